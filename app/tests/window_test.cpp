// The program itself under the test X server: window title and size, the
// exit status of a signal close, the error path without a display, and
// single quick clicks and key taps as a user makes them.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "app/platform/window.h"
#include "app/tests/fake_zenity.h"
#include "app/theme/palette.h"
#include "store/store.h"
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
  return run_capture("DISPLAY=" + display + " import -window " + wid + " -crop " + g +
                     " +repage -depth 8 rgb:- 2>/dev/null");
}

void xdo(const std::string& display, const std::string& args) {
  run_capture("DISPLAY=" + display + " xdotool " + args + " 2>&1");
}

// What a window manager sends when the user closes a window (Alt+F4, its
// close button): a WM_DELETE_WINDOW client message. xdotool has no command
// for it, so it is sent here through Xlib, opened at run time.
bool send_delete_window(const std::string& display, const std::string& wid) {
  struct ClientMessage {
    int type;
    unsigned long serial;
    int send_event;
    void* display;
    unsigned long window;
    unsigned long message_type;
    int format;
    long data[5];
  };
  union Event {
    ClientMessage message;
    long pad[24];  // the size of Xlib's event union
  };
  void* x11 = dlopen("libX11.so.6", RTLD_NOW);
  if (!x11) return false;
  auto open = reinterpret_cast<void* (*)(const char*)>(dlsym(x11, "XOpenDisplay"));
  auto atom = reinterpret_cast<unsigned long (*)(void*, const char*, int)>(dlsym(x11, "XInternAtom"));
  auto send = reinterpret_cast<int (*)(void*, unsigned long, int, long, Event*)>(dlsym(x11, "XSendEvent"));
  auto sync = reinterpret_cast<int (*)(void*, int)>(dlsym(x11, "XSync"));
  auto close = reinterpret_cast<int (*)(void*)>(dlsym(x11, "XCloseDisplay"));
  void* d = open && atom && send && sync && close ? open(display.c_str()) : nullptr;
  if (!d) return false;
  Event e{};
  e.message.type = 33;  // ClientMessage
  e.message.window = std::stoul(wid);
  e.message.message_type = atom(d, "WM_PROTOCOLS", 0);
  e.message.format = 32;
  e.message.data[0] = long(atom(d, "WM_DELETE_WINDOW", 0));
  e.message.data[1] = 0;  // CurrentTime
  const bool sent = send(d, e.message.window, 0, 0, &e) != 0;
  sync(d, 0);
  close(d);
  return sent;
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

namespace {

// The program on an X server of its own, past the first-run page, with the
// pointer resting on the empty top bar: in demo mode, or in normal mode
// with setup done and the database that `prepare` leaves in the data
// folder. Every wait polls the window's pixels: a loaded machine may take
// seconds for a frame.
class DemoWindow {
 public:
  // `launcher` comes before the program's own command (taskset and its
  // arguments, say).
  explicit DemoWindow(bool demo = true, const std::function<void(const std::filesystem::path&)>& prepare = {},
                      const std::vector<std::string>& launcher = {}) {
    if (x_.display().empty()) return;
    char home[] = "/tmp/bm-window-test-XXXXXX";
    if (!mkdtemp(home)) return;
    home_ = home;
    std::filesystem::create_directories(home_ / ".config/brindlemark");
    std::filesystem::create_directories(data_folder());
    if (prepare) prepare(data_folder());
    // The consent notice is answered already, so Ctrl+R records at once.
    std::FILE* f = std::fopen((home_ / ".config/brindlemark/config.json").c_str(), "w");
    if (!f) return;
    std::fputs(demo ? "{\"consent_ack\": true}" : "{\"consent_ack\": true, \"setup_done\": true}", f);
    std::fclose(f);
    std::vector<std::string> args = launcher;
    const std::vector<std::string> command = {"/usr/bin/env",
                                              "-u",
                                              "GTK_THEME",
                                              "-u",
                                              "BRINDLEMARK_MODELS",
                                              "HOME=" + home_.string(),
                                              "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
                                              "XDG_DATA_HOME=" + (home_ / ".local/share").string(),
                                              "DISPLAY=" + x_.display(),
                                              BM_APP_EXE};
    args.insert(args.end(), command.begin(), command.end());
    if (demo) args.push_back("--demo");
    pid_ = spawn(args);
    if (pid_ <= 0) return;
    const std::string title = demo ? "'^Brindlemark \\(demo\\)$'" : "'^Brindlemark$'";
    wid_ = run_capture("DISPLAY=" + x_.display() + " timeout 30 xdotool search --sync --onlyvisible --name " + title);
    wid_ = wid_.substr(0, wid_.find('\n'));
    if (wid_.empty()) return;
    const std::string rail = "40x8+60+76";
    if (!eventually([&] { return grab(rail).find_first_not_of('\0') != std::string::npos; })) return;
    if (demo) {
      // "Skip for now" at the foot of the first-run page; the main pages show
      // the selected rail row where the first-run page has plain background.
      const std::string setup = grab(rail);
      move(600, 500);
      for (int i = 0; i < 40; ++i) xdo("click 5");
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      move(482, 685);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      xdo("click 1");
      if (!eventually([&] { return grab(rail) != setup; })) return;
    }
    move(400, 26);
    settle();
    ready_ = true;
  }
  ~DemoWindow() {
    close();
    if (!home_.empty()) std::filesystem::remove_all(home_);
  }
  // Closes the window as the window manager would; true when the program
  // ended with status 0.
  bool close() { return close_by(SIGTERM); }
  // Closes the window with a signal, or (0) as the window manager does;
  // true when the program ended with status 0, within `limit` when one is
  // given (else it is killed).
  bool close_by(int sig, std::optional<std::chrono::seconds> limit = std::nullopt) {
    if (pid_ <= 0) return false;
    if (sig == 0 ? !send_delete_window(x_.display(), wid_) : kill(pid_, sig) != 0) return false;
    return wait_end(limit);
  }
  pid_t pid() const { return pid_; }
  bool send_window_close() const { return send_delete_window(x_.display(), wid_); }
  // Whether the window is mapped (no window manager here: hidden is unmapped).
  bool visible() const {
    return run_capture("DISPLAY=" + x_.display() + " xdotool search --onlyvisible --name '^Brindlemark$' 2>/dev/null")
               .find_first_of("0123456789") != std::string::npos;
  }
  // Waits for the program's end; true when it ended with status 0.
  bool wait_end(std::optional<std::chrono::seconds> limit = std::nullopt) {
    if (pid_ <= 0) return false;
    int status = 0;
    if (limit) {
      const auto until = std::chrono::steady_clock::now() + *limit;
      while (waitpid(pid_, &status, WNOHANG) == 0)
        if (std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } else {
          kill(pid_, SIGKILL);
          waitpid(pid_, nullptr, 0);
          pid_ = -1;
          return false;
        }
    } else {
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  std::filesystem::path data_folder() const { return home_ / ".local/share/brindlemark"; }
  // The first row of the meeting list.
  static constexpr const char* kFirstRow = "200x40+20+366";
  // Records a short meeting with Ctrl+R; `empty_row` receives the pixels
  // of the first row before there was one.
  bool record_meeting(std::string& empty_row) const {
    empty_row = grab(kFirstRow);
    xdo("key ctrl+r");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    xdo("key ctrl+r");
    if (!eventually([&] { return grab(kFirstRow) != empty_row; })) return false;
    settle();
    return true;
  }
  bool ready() const { return ready_; }

  std::string grab(const std::string& g) const { return ::grab(x_.display(), wid_, g); }
  void xdo(const std::string& args) const { ::xdo(x_.display(), args); }
  void move(int x, int y) const {
    xdo("mousemove --window " + wid_ + " " + std::to_string(x) + " " + std::to_string(y));
  }
  void click(int x, int y) const {
    move(x, y);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    xdo("click 1");
  }
  // Waits until the window shows the same pixels twice in a row.
  void settle() const {
    std::string last = grab("1280x800+0+0");
    eventually([&] {
      std::string now = grab("1280x800+0+0");
      return std::exchange(last, now) == now;
    });
  }
  template <class F>
  static bool eventually(F&& done, int seconds = 30) {
    for (int i = 0; i < seconds * 10; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

 private:
  PrivateXServer x_;
  std::filesystem::path home_;
  pid_t pid_ = -1;
  std::string wid_;
  bool ready_ = false;
};

// The data folder's database holding one meeting, whose notes the test types.
brindlemark::Uuid store_one_meeting(const std::filesystem::path& data) {
  auto store = brindlemark::Store::open(data / "brindlemark.sqlite");
  if (!store) return {};
  brindlemark::Meeting m = brindlemark::new_meeting("Budget review");
  m.ended_at = m.started_at + std::chrono::minutes(30);  // a meeting that ended, not one cut off
  (void)store->save_meeting(m);
  return m.id;
}

// After the program ended: that meeting alone, with exactly the typed notes.
void expect_notes_stored(const std::filesystem::path& data, const brindlemark::Uuid& id, const std::string& typed) {
  auto store = brindlemark::Store::open(data / "brindlemark.sqlite");
  ASSERT_TRUE(store.ok());
  auto meetings = store->list_meetings();
  ASSERT_TRUE(meetings.ok());
  ASSERT_EQ(meetings->size(), 1u);
  EXPECT_EQ(meetings->front().id, id);
  EXPECT_EQ(meetings->front().shorthand, typed);
}

}  // namespace

// With the pointer at rest no event arrives, yet the hover text must come
// after its delay; the empty top bar lies under the window buttons.
TEST(Window, TopBarHoverTextAppearsWithThePointerStill) {
  DemoWindow w;
  ASSERT_TRUE(w.ready()) << "the demo window did not reach its main pages";
  const std::string below_close = "260x60+1020+56";  // where "Close" shows, under the button
  const std::string before = w.grab(below_close);
  w.move(1257, 26);
  EXPECT_TRUE(w.eventually([&] { return w.grab(below_close) != before; })) << "the hover text of Close never appeared";
}

// Keys typed right after a focus request reach the ask box: Ctrl+K from
// another page, and New, whose first key used to be lost.
TEST(Window, KeysAfterAFocusRequestReachTheAskBox) {
  DemoWindow w;
  ASSERT_TRUE(w.ready()) << "the demo window did not reach its main pages";
  const std::string field = "276x28+916+716";
  // A key counts as landed when Backspace then changes the field again.
  auto key_landed = [&](const char* what) {
    w.xdo("type --delay 40 q");
    w.settle();
    const std::string typed = w.grab(field);
    w.xdo("key BackSpace");
    EXPECT_TRUE(w.eventually([&] { return w.grab(field) != typed; }, 10))
        << "the key typed after " << what << " did not reach the ask box";
  };
  w.click(36, 183);  // Stats
  w.settle();
  w.xdo("key ctrl+k");
  key_landed("Ctrl+K from the Stats page");

  // A question opens a conversation, which enables New.
  w.xdo("type --delay 20 budget");
  w.xdo("key Return");
  w.settle();
  w.click(1202, 82);  // New
  key_landed("New");
}

// The delete dialog's backdrop covers the window without any further input,
// and Escape closes the row menu that leads to it.
TEST(Window, DeleteDialogBackdropIsDrawnWithoutFurtherInput) {
  DemoWindow w;
  ASSERT_TRUE(w.ready()) << "the demo window did not reach its main pages";
  const std::string row = DemoWindow::kFirstRow;
  std::string no_meeting;
  ASSERT_TRUE(w.record_meeting(no_meeting)) << "no meeting was recorded";

  const std::string menu_area = "200x180+12+410";
  const std::string closed = w.grab(menu_area);
  w.click(215, 388);  // the row's menu button
  ASSERT_TRUE(w.eventually([&] { return w.grab(menu_area) != closed; })) << "the row menu did not open";
  w.xdo("key Escape");
  EXPECT_TRUE(w.eventually([&] { return w.grab(menu_area) == closed; }, 10)) << "Escape left the row menu open";

  // The empty top bar, plain surface, under the backdrop once it is in.
  const std::string bar = "1x1+400+26";
  const std::string bare = w.grab(bar);
  ASSERT_EQ(bare.size(), 3u);
  const auto& p = brindlemark::Palette::LIGHT;
  const double a = double((p.scrim >> IM_COL32_A_SHIFT) & 0xFF) / 255.0;
  const int shifts[3] = {IM_COL32_R_SHIFT, IM_COL32_G_SHIFT, IM_COL32_B_SHIFT};
  auto covered = [&] {
    const std::string px = w.grab(bar);
    if (px.size() != 3) return false;
    for (int c = 0; c < 3; ++c) {
      const double want = (uint8_t(bare[c])) * (1 - a) + double((p.scrim >> shifts[c]) & 0xFF) * a;
      if (std::abs(double(uint8_t(px[c])) - want) > 2.5) return false;
    }
    return true;
  };
  w.click(215, 388);
  ASSERT_TRUE(w.eventually([&] { return w.grab(menu_area) != closed; })) << "the row menu did not open again";
  w.click(36, 579);  // "Delete…"; the pointer then rests on the dialog's backdrop
  EXPECT_TRUE(w.eventually(covered)) << "the delete dialog's backdrop was not drawn";
}

// Escape in the notes keeps what was typed: on screen after another page
// and back, and in the database.
TEST(Window, EscapeInTheNotesKeepsThemOnScreenAndInTheStore) {
  brindlemark::Uuid id;
  DemoWindow w(false, [&](const std::filesystem::path& data) { id = store_one_meeting(data); });
  ASSERT_TRUE(w.ready()) << "the window did not reach its main pages";
  w.click(100, 388);  // the meeting's row
  w.settle();
  const std::string notes = "240x24+300+268";  // the first line of the notes field
  const std::string empty = w.grab(notes);
  w.click(420, 420);
  const std::string typed = "decisions: ship v2 on friday";
  w.xdo("type --delay 20 '" + typed + "'");
  ASSERT_TRUE(w.eventually([&] { return w.grab(notes) != empty; })) << "the typing did not show";
  w.settle();
  w.xdo("key Escape");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  w.settle();
  const std::string kept = w.grab(notes);
  EXPECT_NE(kept, empty) << "Escape emptied the notes";
  w.click(36, 183);  // Stats
  w.settle();
  w.click(100, 388);
  EXPECT_TRUE(w.eventually([&] { return w.grab(notes) == kept; }, 10)) << "the notes came back changed";
  ASSERT_TRUE(w.close());
  expect_notes_stored(w.data_folder(), id, typed);
}

// The delete dialog opens on Keep: Space and Enter without moving the focus
// keep the meeting, and so does Enter after Escape, which brings the ring
// back from Delete.
TEST(Window, DeleteDialogAnswersSpaceAndEnterWithKeep) {
  DemoWindow w;
  ASSERT_TRUE(w.ready()) << "the demo window did not reach its main pages";
  const std::string row = DemoWindow::kFirstRow;
  std::string no_meeting;
  ASSERT_TRUE(w.record_meeting(no_meeting)) << "no meeting was recorded";
  const std::string bar = "1x1+400+26";  // the empty top bar, under the backdrop while a dialog shows
  const std::string bare = w.grab(bar);
  const std::vector<std::vector<std::string>> answers = {{"space"}, {"Return"}, {"Right", "Escape", "Return"}};
  for (const auto& keys : answers) {
    SCOPED_TRACE(keys.front());
    w.click(215, 388);  // the row's menu button
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    w.click(36, 579);  // "Delete…"
    ASSERT_TRUE(w.eventually([&] { return w.grab(bar) != bare; })) << "the delete dialog did not open";
    for (const std::string& key : keys) {
      w.settle();
      w.xdo("key " + key);
    }
    EXPECT_TRUE(w.eventually([&] { return w.grab(bar) == bare; }, 10)) << "the dialog stayed open";
    w.settle();
    EXPECT_TRUE(w.grab(row) != no_meeting) << "the meeting was deleted";
  }
}

// The program has one window: Ctrl+Tab shows no switcher while held, and
// leaves nothing behind once let go.
TEST(Window, CtrlTabDrawsNoWindowSwitcher) {
  DemoWindow w;
  ASSERT_TRUE(w.ready()) << "the demo window did not reach its main pages";
  w.click(36, 183);  // Stats, so that a panel has the keys
  w.move(400, 26);
  w.settle();
  const std::string whole = "1280x800+0+0";
  const std::string before = w.grab(whole);
  w.xdo("keydown ctrl");
  w.xdo("key Tab");
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_TRUE(w.grab(whole) == before) << "something showed while Ctrl+Tab was held";
  w.xdo("keyup ctrl");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  w.settle();
  EXPECT_TRUE(w.grab(whole) == before) << "Ctrl+Tab left something on screen";
}

// Keys typed at full speed right before a close are all kept: the queue
// still holds most of them when the close arrives.
TEST(Window, CloseKeepsEveryKeyTypedJustBeforeIt) {
  const struct {
    const char* how;
    int sig;  // 0: the window manager's close
  } cases[] = {{"the window manager", 0}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    brindlemark::Uuid id;
    DemoWindow w(false, [&](const std::filesystem::path& data) { id = store_one_meeting(data); });
    ASSERT_TRUE(w.ready()) << "the window did not reach its main pages";
    w.click(100, 388);  // the meeting's row
    w.settle();
    w.click(420, 420);  // the notes
    w.settle();
    const std::string typed = std::string("closed by ") + c.how + ", typed at full speed";
    w.xdo("type --delay 0 '" + typed + "'");
    ASSERT_TRUE(w.close_by(c.sig)) << "the program did not end cleanly";
    expect_notes_stored(w.data_folder(), id, typed);
  }
}

// The window goes off the screen as soon as a close arrives, before it
// takes the keys typed ahead of it: here every key and the close reach the
// program together (typed and sent while it was stopped). All of them are
// kept.
TEST(Window, ACloseWithKeysWaitingHidesTheWindowBeforeTakingThem) {
  const std::string log =
      (std::filesystem::temp_directory_path() / ("bm-close-log-" + std::to_string(getpid()))).string();
  brindlemark::Uuid id;
  DemoWindow w(false, [&](const std::filesystem::path& data) { id = store_one_meeting(data); },
               {"/usr/bin/env", "BRINDLEMARK_LOG=brindlemark::window=trace", "/bin/sh", "-c",
                "exec >" + log + "; exec \"$0\" \"$@\""});
  ASSERT_TRUE(w.ready()) << "the window did not reach its main pages";
  w.click(100, 388);  // the meeting's row
  w.settle();
  w.click(420, 420);  // the notes
  w.settle();
  const std::string typed = "forty keys typed while the program was busy";
  ASSERT_EQ(kill(w.pid(), SIGSTOP), 0);
  w.xdo("type --delay 0 '" + typed + "'");
  ASSERT_TRUE(w.send_window_close());
  const auto resumed = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(w.pid(), SIGCONT), 0);
  EXPECT_TRUE(DemoWindow::eventually([&] { return !w.visible(); })) << "the window stayed on the screen";
  const auto gone = std::chrono::steady_clock::now();
  ASSERT_TRUE(w.wait_end()) << "the program did not end cleanly";
  const auto ended = std::chrono::steady_clock::now();
  const auto ms = [&](auto t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t - resumed).count(); };
  std::printf("close with %zu keys waiting: window gone within %lld ms, program ended after %lld ms\n", typed.size(),
              static_cast<long long>(ms(gone)), static_cast<long long>(ms(ended)));
  expect_notes_stored(w.data_folder(), id, typed);
  std::ifstream in(log);
  const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(log);
  const std::string hidden = "window off the screen for the close, ";
  const size_t at = said.find(hidden);
  ASSERT_NE(at, std::string::npos) << said.substr(said.size() > 2000 ? said.size() - 2000 : 0);
  // Each key is a press, a character and a release.
  EXPECT_GE(std::atoi(said.c_str() + at + hidden.size()), int(typed.size())) << said.substr(at, 120);
}

// A close in the first seconds, while the full font set is still being
// built (its builder held back for minutes here), ends the program at once:
// nothing of the user's waits on that thread.
TEST(Window, CloseNeverWaitsForTheFullFontSet) {
  const struct {
    const char* how;
    int sig;  // 0: the window manager's close
  } cases[] = {{"the window manager", 0}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    DemoWindow w(false, {}, {"/usr/bin/env", "BRINDLEMARK_TEST_FONT_DELAY_MS=600000"});
    ASSERT_TRUE(w.ready()) << "the window did not reach its main pages";
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(w.close_by(c.sig, std::chrono::seconds(30))) << "the close waited for the font builder";
  }
}

namespace {

// Processes spinning at normal priority on one CPU, for as long as the
// object lives: a busy machine for a program kept to that CPU.
class BusyCpu {
 public:
  BusyCpu(int cpu, int loops) {
    for (int i = 0; i < loops; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        sched_setaffinity(0, sizeof set, &set);
        volatile unsigned long n = 0;
        while (true) n = n + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyCpu() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

// One of the CPUs this test may run on.
int some_allowed_cpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  int last = 0;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) last = c;
  return last;
}

}  // namespace

// A session's end on a busy machine: SIGTERM right after a click and
// typing, while four loops share the program's CPU. The keys have left the
// X server, but a slow frame may still be drawing and none of them read
// from the connection yet; none may be lost.
TEST(Window, SigtermUnderLoadKeepsEveryKeyTyped) {
  const int cpu = some_allowed_cpu();
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    brindlemark::Uuid id;
    DemoWindow w(false, [&](const std::filesystem::path& data) { id = store_one_meeting(data); },
                 {"/usr/bin/taskset", "-c", std::to_string(cpu)});
    ASSERT_TRUE(w.ready()) << "the window did not reach its main pages";
    w.click(100, 388);  // the meeting's row
    w.settle();
    const std::string typed = "thirty keys typed at once " + std::to_string(1000 + run);
    {
      BusyCpu busy(cpu, 4);
      // The click's frames are still being drawn, slowly, as the keys come.
      w.click(420, 420);  // the notes
      w.xdo("type --delay 0 '" + typed + "'");
      ASSERT_TRUE(w.close_by(SIGTERM)) << "the program did not end cleanly";
    }
    expect_notes_stored(w.data_folder(), id, typed);
  }
}

// The keyboard alone: after Skip on the first-run page one Tab shows a
// ring, Tab goes on across the panels to "Transcribe a file…" in the top
// bar, and Enter presses it; Ctrl+, puts the focus on the first Settings
// control ("Change…"), which Enter presses too. Both open a file chooser.
TEST(Window, KeyboardAloneReachesTheTopBarAndSettings) {
  brindlemark::testing::FakeZenity zenity;  // before the program, whose PATH it sets
  DemoWindow w;
  ASSERT_TRUE(w.ready()) << "the demo window did not reach its main pages";
  const std::string whole = "1280x800+0+0";
  const std::string before = w.grab(whole);
  w.xdo("key Tab");
  EXPECT_TRUE(w.eventually([&] { return w.grab(whole) != before; }, 10)) << "Tab after Skip showed nothing";

  // Left of "Transcribe a file…", where its ring alone is drawn.
  const std::string ring = "8x16+726+18";
  const std::string bare = w.grab(ring);
  bool reached = false;
  for (int i = 0; i < 40 && !reached; ++i) {
    w.xdo("key Tab");
    w.settle();
    reached = w.grab(ring) != bare;
  }
  ASSERT_TRUE(reached) << "Tab never reached \"Transcribe a file…\"";
  w.xdo("key Return");
  const auto chooser = [&](const char* kind) {
    return w.eventually(
        [&] {
          const auto argv = zenity.argv();
          return std::find(argv.begin(), argv.end(), kind) != argv.end();
        },
        10);
  };
  EXPECT_TRUE(chooser("--file-selection")) << "Enter did not press \"Transcribe a file…\"";

  std::filesystem::remove(std::filesystem::path(std::getenv("FAKE_ZENITY_DIR")) / "argv");
  w.settle();
  w.xdo("key ctrl+comma");
  w.settle();
  w.xdo("key Return");
  EXPECT_TRUE(chooser("--directory")) << "Enter did not press the first Settings control";
}
