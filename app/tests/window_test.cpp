// The program itself under the test X server: window title and size, the
// exit status of a signal close, and the error path without a display.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>

#include "tests/support/services.h"

extern char** environ;

namespace {

std::string run_capture(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

pid_t spawn(std::vector<std::string> args, char** env = environ) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), env);
  return pid;
}

}  // namespace

TEST(Window, DemoWindowOpensAndClosesOnSigterm) {
  BM_REQUIRE_X_SERVER();
  pid_t pid = spawn({BM_APP_EXE, "--demo"});
  ASSERT_GT(pid, 0);
  std::string tree;
  std::smatch m;
  std::regex line("\"Brindlemark \\(demo\\)\".*?(\\d+)x(\\d+)\\+");
  bool found = false;
  for (int i = 0; i < 100 && !found; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    tree = run_capture("xwininfo -root -tree 2>/dev/null");
    found = std::regex_search(tree, m, line);
  }
  ASSERT_TRUE(found) << tree;
  EXPECT_EQ(m[1].str(), "1280");
  EXPECT_EQ(m[2].str(), "800");
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Window, NoDisplayIsAnErrorWithStatusOne) {
  std::string out =
      run_capture("env -u DISPLAY -u WAYLAND_DISPLAY '" BM_APP_EXE "' 2>&1 1>/dev/null; echo \"status=$?\"");
  EXPECT_NE(out.find("Error: "), std::string::npos) << out;
  EXPECT_NE(out.find("status=1"), std::string::npos) << out;
}
