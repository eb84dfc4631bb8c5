// A zenity that logs its arguments (NUL-separated) and answers with the
// output and exit status the test scripts; it stands first on PATH while
// the object lives.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/tests/app_support.h"
#include "tests/support/scoped_env.h"

namespace brindlemark::testing {

// The script and the test talk through files in one folder: out, err and status are read anew at
// each call, so answers can change between calls, and argv is emptied first, so it holds the last
// call only.
class FakeZenity {
 public:
  using path = std::filesystem::path;
  FakeZenity() : env_({"PATH", "DISPLAY", "WAYLAND_DISPLAY", "FAKE_ZENITY_DIR"}) {
    std::filesystem::create_directories(dir_.path() / "bin");
    const path script = dir_.path() / "bin/zenity";
    std::ofstream(script) << "#!/bin/sh\n"
                             ": > \"$FAKE_ZENITY_DIR/argv\"\n"
                             "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$FAKE_ZENITY_DIR/argv\"; done\n"
                             "cat \"$FAKE_ZENITY_DIR/out\"\n"
                             "echo \"$(cat \"$FAKE_ZENITY_DIR/err\")\" >&2\n"
                             "exit \"$(cat \"$FAKE_ZENITY_DIR/status\")\"\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    // The system folders stay on PATH because the script itself needs cat.
    env_.set("PATH", (dir_.path() / "bin").string() + ":/usr/bin:/bin");
    env_.set("DISPLAY", ":99");
    env_.unset("WAYLAND_DISPLAY");
    env_.set("FAKE_ZENITY_DIR", dir_.path().string());
    // Until a test says otherwise, zenity prints nothing and exits with 1.
    answer("", 1);
  }
  void answer(const std::string& out, int status, const std::string& err = "") {
    std::ofstream(dir_.path() / "out", std::ios::binary) << out;
    std::ofstream(dir_.path() / "err") << err;
    std::ofstream(dir_.path() / "status") << status;
  }
  // Splits at each NUL, so empty arguments and line breaks survive: "a\0\0b\0" gives "a", "" and
  // "b".
  std::vector<std::string> argv() const {
    std::vector<std::string> out;
    std::string all = testing::file_bytes(dir_.path() / "argv"), cur;
    for (char c : all) {
      if (c == '\0') {
        out.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    return out;
  }
  void no_zenity_on_path() { env_.set("PATH", (dir_.path() / "empty").string()); }
  void no_display() { env_.unset("DISPLAY"); }

 private:
  // Declared before env_, so it is destroyed after it: the folder outlasts the variables that
  // point into it.
  ScratchDir dir_;
  ScopedEnv env_;
};

}  // namespace brindlemark::testing
