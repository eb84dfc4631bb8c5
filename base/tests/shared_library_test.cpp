// Libraries opened at run time: a missing library or function is an error
// the user can read, naming what could not be loaded and why.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/shared_library.h"

namespace brindlemark {
namespace {

struct StringApi {
  BM_FUNCTION_MEMBER(strlen)
};

// Looks up `strlen` under another name, like a library of the wrong version.
#define BM_FIND_AS(member, symbol) \
  if (!(table.member = reinterpret_cast<decltype(table.member)>(libs.find(symbol)))) return symbol;

TEST(SharedLibraries, TableLoadsOrSaysWhatIsMissing) {
  auto strlen_named = [](const char* symbol) {
    return [symbol](const SharedLibraries& libs, StringApi& table) -> const char* {
      BM_FIND_AS(strlen, symbol)
      return nullptr;
    };
  };

  auto found = load_table<StringApi>({"libc.so.6"}, "the C library", strlen_named("strlen"));
  ASSERT_TRUE(found.ok) << found.error;
  ASSERT_NE(found.get(), nullptr);
  EXPECT_EQ(found.get()->strlen("four"), 4u);

  auto no_library = load_table<StringApi>({"libc.so.6", "libbm-not-installed.so.7"}, "the frobnicator (libfrob)",
                                          strlen_named("strlen"));
  EXPECT_FALSE(no_library.ok);
  EXPECT_EQ(no_library.get(), nullptr);
  EXPECT_EQ(no_library.error.rfind("the frobnicator (libfrob) couldn't be loaded: ", 0), 0u) << no_library.error;
  EXPECT_NE(no_library.error.find("libbm-not-installed.so.7"), std::string::npos) << no_library.error;

  auto no_function = load_table<StringApi>({"libc.so.6"}, "the C library", strlen_named("bm_no_such_function"));
  EXPECT_FALSE(no_function.ok);
  EXPECT_EQ(no_function.error, "the C library couldn't be loaded: it has no bm_no_such_function");
}

}  // namespace
}  // namespace brindlemark
