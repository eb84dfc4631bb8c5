// The program itself under the test X server: window title and size, the
// exit status of a signal close, the error path without a display, and
// single quick clicks and key taps as a user makes them.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "app/platform/window.h"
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

// An X server for one test alone. The suite's X server is shared by tests
// running side by side, whose windows open at the same place: one standing
// over the window under test takes its clicks and hides its pixels.
class PrivateXServer {
 public:
  PrivateXServer() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    // The server writes its display number once it accepts connections.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    while (pid_ > 0 && poll(&p, 1, 10000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty() && c == '\n') display_ = ":" + number;
  }
  ~PrivateXServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  // Empty when the server did not start.
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// The window's pixels in geometry g ("WxH+X+Y", window coordinates).
std::string grab(const std::string& display, const std::string& wid, const std::string& g) {
  return run_capture("DISPLAY=" + display + " import -window " + wid + " -crop " + g + " +repage rgb:- 2>/dev/null");
}

void xdo(const std::string& display, const std::string& args) {
  run_capture("DISPLAY=" + display + " xdotool " + args + " 2>&1");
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

// The exit handlers must not run: other threads may still be inside the
// graphics driver or a recording when the display goes.
TEST(Window, LostDisplayEndsTheProcessAtOnce) {
  BM_REQUIRE_X_SERVER();
  EXPECT_EXIT(
      {
        brindlemark::end_process_on_display_loss();
        void* x11 = dlopen("libX11.so.6", RTLD_NOW);
        if (!x11) std::_Exit(4);
        auto open = reinterpret_cast<void* (*)(const char*)>(dlsym(x11, "XOpenDisplay"));
        auto fd = reinterpret_cast<int (*)(void*)>(dlsym(x11, "XConnectionNumber"));
        auto sync = reinterpret_cast<int (*)(void*, int)>(dlsym(x11, "XSync"));
        void* d = open(nullptr);
        if (!d) std::_Exit(4);
        std::atexit([] { std::_Exit(3); });
        shutdown(fd(d), SHUT_RDWR);
        sync(d, 0);
        std::_Exit(5);
      },
      ::testing::ExitedWithCode(1), "connection to the display was lost");
}

TEST(Window, NoDisplayIsAnErrorWithStatusOne) {
  std::string out =
      run_capture("env -u DISPLAY -u WAYLAND_DISPLAY '" BM_APP_EXE "' 2>&1 1>/dev/null; echo \"status=$?\"");
  EXPECT_NE(out.find("Error: "), std::string::npos) << out;
  EXPECT_NE(out.find("status=1"), std::string::npos) << out;
}

// xdotool presses and releases within a millisecond, so both reach the
// program between two frames; each must still count.
TEST(Window, QuickClickAndKeyTapRegister) {
  PrivateXServer x;
  ASSERT_FALSE(x.display().empty()) << "the test's own X server (Xvfb) did not start";
  const std::string& d = x.display();
  char home[] = "/tmp/bm-window-test-XXXXXX";
  ASSERT_NE(mkdtemp(home), nullptr);
  pid_t pid = spawn({"/usr/bin/env", std::string("HOME=") + home, "DISPLAY=" + d, BM_APP_EXE, "--demo"});
  ASSERT_GT(pid, 0);
  std::string wid =
      run_capture("DISPLAY=" + d + " timeout 10 xdotool search --sync --onlyvisible --name '^Brindlemark \\(demo\\)$'");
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
    before = grab(d, wid, radio);
  }
  ASSERT_NE(before.find_first_not_of('\0'), std::string::npos) << "the window was never painted";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  before = grab(d, wid, radio);
  xdo(d, "mousemove --window " + wid + " 600 436");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  xdo(d, "click 1");
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_TRUE(grab(d, wid, radio) != before) << "a single click on the \"Fastest\" card was lost";

  // "Skip for now" at the foot of the page, reached with the wheel: one
  // click opens the main pages, whose selected rail row stands where the
  // setup page has plain background.
  const std::string rail = "40x8+60+76";
  const std::string setup = grab(d, wid, rail);
  xdo(d, "mousemove --window " + wid + " 600 500");
  for (int i = 0; i < 40; ++i) xdo(d, "click 5");
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  xdo(d, "mousemove --window " + wid + " 482 685");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  xdo(d, "click 1");
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_TRUE(grab(d, wid, rail) != setup) << "a single click on \"Skip for now\" was lost";
  // Ctrl+F tapped once focuses the meeting search; typing then shows.
  const std::string field = "200x20+12+313";
  xdo(d, "mousemove --window " + wid + " 900 500");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string empty = grab(d, wid, field);
  xdo(d, "key ctrl+f");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  xdo(d, "type --delay 30 abc");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(grab(d, wid, field) != empty) << "a tapped Ctrl+F was lost";

  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  std::filesystem::remove_all(home);
}
