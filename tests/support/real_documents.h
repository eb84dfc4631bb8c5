// Office documents made by real office programs, from Debian packages that
// ship them as examples and templates: fetched once into the build tree
// by tests/fixtures/fetch_real_documents.sh, shared by every test program.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/process.h"

namespace brindlemark::testing {

// The folder the packages were unpacked into (their usr/... below it).
inline const std::filesystem::path& real_documents_root() {
  namespace fs = std::filesystem;
  static const fs::path root = [] {
    fs::path dest = fs::path(BM_BINARY_DIR) / "fixtures" / "real-documents";
    fs::create_directories(dest);
    // Several test processes may start at once: one fetches, the others wait.
    int fd = ::open((dest / "lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (fd >= 0) ::flock(fd, LOCK_EX);
    if (!fs::exists(dest / "ready")) {
      ProcessOptions o;
      o.argv = {"sh", std::string(BM_SOURCE_DIR) + "/tests/fixtures/fetch_real_documents.sh", dest.string()};
      o.timeout = std::chrono::minutes(5);
      auto r = run_process(o);
      if (!r.ok() || !r->exited_ok())
        ADD_FAILURE() << "fetching the real documents failed (the Debian archive and apt-get download are needed): "
                      << (r.ok() ? r->err : r.error());
    }
    if (fd >= 0) ::close(fd);
    return dest / "root";
  }();
  return root;
}

}  // namespace brindlemark::testing
