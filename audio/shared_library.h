// Libraries the program opens when it first needs them instead of linking
// them: every linked library (and each of its own dependencies) is mapped
// and relocated at every start, before the window can appear.
//
//   auto libs = SharedLibraries::open({"libfoo.so.1"});
//   if (libs) auto* f = reinterpret_cast<int (*)(int)>(libs->find("foo_run"));
#pragma once

#include <initializer_list>
#include <string>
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

}  // namespace brindlemark
