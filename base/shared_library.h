// Libraries the program opens when it first needs them instead of linking
// them: every linked library (and each of its own dependencies) is mapped
// and relocated at every start, before the window can appear.
//
//   auto libs = SharedLibraries::open({"libfoo.so.1"});
//   if (libs) auto* f = reinterpret_cast<int (*)(int)>(libs->find("foo_run"));
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace brindlemark {

class SharedLibraries {
 public:
  // Opens every library by its file name (a soname, found the way the
  // dynamic linker finds it); they stay open for the life of the process.
  // The error is the dynamic linker's for the first that failed.
  static Result<SharedLibraries, std::string> open(std::initializer_list<const char*> names);

  // The symbol from the first of the libraries that has it, or nullptr.
  void* find(const char* symbol) const;

 private:
  std::vector<void*> handles_;
};

// A table of functions from libraries opened at run time: a struct with one
// BM_FUNCTION_MEMBER(name) for each, filled by BM_FIND_FUNCTION(name).
#define BM_FUNCTION_MEMBER(name) decltype(&::name) name = nullptr;
#define BM_FIND_FUNCTION(name) \
  if (!(table.name = reinterpret_cast<decltype(table.name)>(libs.find(#name)))) return #name;

template <class Table>
struct LoadedTable {
  Table table;
  bool ok = false;
  std::string error;  // for the user: what could not be loaded, and why

  const Table* get() const { return ok ? &table : nullptr; }
};

// Opens the libraries and fills the table with `fill(libs, table)`, which
// returns the name of the first function it could not find, or nullptr.
// `what` names the libraries in the error ("the audio decoder (FFmpeg)").
template <class Table, class Fill>
LoadedTable<Table> load_table(std::initializer_list<const char*> names, const std::string& what, Fill fill) {
  LoadedTable<Table> out;
  auto libs = SharedLibraries::open(names);
  if (!libs) {
    out.error = what + " couldn't be loaded: " + libs.error();
    return out;
  }
  if (const char* missing = fill(std::as_const(*libs), out.table)) {
    out.error = what + " couldn't be loaded: it has no " + missing;
    return out;
  }
  out.ok = true;
  return out;
}

}  // namespace brindlemark
