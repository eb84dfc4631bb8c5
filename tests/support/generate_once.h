// Fixtures that a script makes once into the build tree and every test
// process then shares.
//
//   generate_once(dir / "done", {script}, {dir.string()}, dir.parent_path() / "x.lock");
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace brindlemark::testing {

// Runs `/usr/bin/python3 scripts[0] args...` unless `marker` is newer than
// every file in `scripts`. Parallel test processes take turns through a
// file lock, so the script runs once and the others wait for its output.
// Every path is fixed at build time; nothing from outside reaches the shell.
inline void generate_once(const std::filesystem::path& marker, const std::vector<std::filesystem::path>& scripts,
                          const std::vector<std::string>& args, const std::filesystem::path& lock) {
  namespace fs = std::filesystem;
  auto fresh = [&] {
    std::error_code ec;
    const auto made = fs::last_write_time(marker, ec);
    if (ec) return false;
    for (const auto& s : scripts)
      if (made < fs::last_write_time(s)) return false;
    return true;
  };
  if (fresh()) return;
  fs::create_directories(lock.parent_path());
  fs::create_directories(marker.parent_path());
  const int fd = ::open(lock.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0) << "cannot open " << lock;
  if (fd >= 0) ::flock(fd, LOCK_EX);
  if (!fresh()) {
    std::string cmd = "/usr/bin/python3 '" + scripts.front().string() + "'";
    for (const auto& a : args) cmd += " '" + a + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "fixture script failed: " << cmd;
  }
  if (fd >= 0) ::close(fd);
}

}  // namespace brindlemark::testing
