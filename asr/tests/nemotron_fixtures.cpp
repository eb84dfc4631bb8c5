#include "nemotron_fixtures.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace fs = std::filesystem;

namespace nemotron_fixtures {
namespace {

const fs::path kScript = fs::path(BM_SOURCE_DIR) / "tests/fixtures/make_nemotron_fixtures.py";
const fs::path kShared = fs::path(BM_SOURCE_DIR) / "tests/fixtures/make_asr_fixtures.py";  // its log-mel

bool fresh(const fs::path& dir) {
  std::error_code ec;
  auto out = fs::last_write_time(dir / "expected.json", ec);
  if (ec) return false;
  return out >= fs::last_write_time(kScript) && out >= fs::last_write_time(kShared);
}

}  // namespace

const fs::path& folder() {
  static const fs::path dir = [] {
    const fs::path d = fs::path(BM_BINARY_DIR) / "fixtures" / "nemotron";
    if (fresh(d)) return d;
    fs::create_directories(d);
    const fs::path lock = d.parent_path() / "nemotron-fixtures.lock";
    const int fd = ::open(lock.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << "cannot open " << lock;
    if (fd >= 0) ::flock(fd, LOCK_EX);
    if (!fresh(d)) {
      // Both paths are fixed at build time; nothing from outside reaches the shell.
      const std::string cmd = "/usr/bin/python3 '" + kScript.string() + "' '" + d.string() + "'";
      EXPECT_EQ(std::system(cmd.c_str()), 0) << "fixture script failed: " << cmd;
    }
    if (fd >= 0) ::close(fd);
    return d;
  }();
  return dir;
}

std::vector<float> clip(const std::string& name) {
  std::ifstream in(folder() / (name + ".f32"), std::ios::binary | std::ios::ate);
  EXPECT_TRUE(in) << "no clip " << name;
  std::vector<float> x(size_t(in.tellg()) / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(x.data()), std::streamsize(x.size() * sizeof(float)));
  return x;
}

}  // namespace nemotron_fixtures
