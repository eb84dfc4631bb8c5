// The program itself under the test X server: window title and size, the
// exit status of a signal close, the error path without a display, and
// single quick clicks and key taps as a user makes them.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "tests/support/services.h"
#include "tests/support/shell.h"

extern char** environ;

namespace {

using brindlemark::testing::run_capture;

pid_t spawn(std::vector<std::string> args, char** env = environ) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), env);
  return pid;
}

// The window's pixels in geometry g ("WxH+X+Y", window coordinates).
std::string grab(const std::string& wid, const std::string& g) {
  return run_capture("import -window " + wid + " -crop " + g + " +repage rgb:- 2>/dev/null");
}

void xdo(const std::string& args) { run_capture("xdotool " + args + " 2>&1"); }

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

// xdotool presses and releases within a millisecond, so both reach the
// program between two frames; each must still count. Disabled: under the
// X server of scripts/run-tests the window reads back black, so it cannot
// judge there yet; run it by hand on a plain Xvfb with
// --gtest_also_run_disabled_tests.
TEST(Window, DISABLED_QuickClickAndKeyTapRegister) {
  BM_REQUIRE_X_SERVER();
  char home[] = "/tmp/bm-window-test-XXXXXX";
  ASSERT_NE(mkdtemp(home), nullptr);
  pid_t pid = spawn({"/usr/bin/env", std::string("HOME=") + home, BM_APP_EXE, "--demo"});
  ASSERT_GT(pid, 0);
  std::string wid = run_capture("timeout 10 xdotool search --sync --onlyvisible --name '^Brindlemark \\(demo\\)$'");
  wid = wid.substr(0, wid.find('\n'));
  ASSERT_FALSE(wid.empty());

  // The "Fastest" card on the setup page, hovered long enough for a timed
  // frame to be due around the click: a single click selects it, which
  // fills its radio mark.
  const std::string radio = "12x12+335+423";
  // Under load the first frame may take a while: wait for painted pixels.
  std::string before;
  for (int i = 0; i < 200 && before.find_first_not_of('\0') == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    before = grab(wid, radio);
  }
  ASSERT_NE(before.find_first_not_of('\0'), std::string::npos) << "the window was never painted";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  before = grab(wid, radio);
  xdo("mousemove --window " + wid + " 600 436");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  xdo("click 1");
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_TRUE(grab(wid, radio) != before) << "a single click on the \"Fastest\" card was lost";

  // "Skip for now" at the foot of the page, reached with the wheel: one
  // click opens the main pages, whose selected rail row stands where the
  // setup page has plain background.
  const std::string rail = "40x8+60+76";
  const std::string setup = grab(wid, rail);
  xdo("mousemove --window " + wid + " 600 500");
  for (int i = 0; i < 40; ++i) xdo("click 5");
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  xdo("mousemove --window " + wid + " 482 685");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  xdo("click 1");
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_TRUE(grab(wid, rail) != setup) << "a single click on \"Skip for now\" was lost";
  // Ctrl+F tapped once focuses the meeting search; typing then shows.
  const std::string field = "200x20+12+313";
  xdo("mousemove --window " + wid + " 900 500");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string empty = grab(wid, field);
  xdo("key ctrl+f");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  xdo("type --delay 30 abc");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(grab(wid, field) != empty) << "a tapped Ctrl+F was lost";

  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  std::filesystem::remove_all(home);
}
