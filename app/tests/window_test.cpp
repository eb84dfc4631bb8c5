// The program itself under the test X server: window title and size, the
// exit status of a signal close, the error path without a display, and
// single quick clicks and key taps as a user makes them.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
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
#include <type_traits>

#include "app/platform/window.h"
#include "app/tests/fake_zenity.h"
#include "app/theme/palette.h"
#include "store/store.h"
#include "tests/support/services.h"
#include "tests/support/shell.h"

extern char** environ;

namespace {

using brindlemark::testing::run_capture;

// `log`: the file that takes the program's output, when not empty.
pid_t spawn(std::vector<std::string> args, char** env = environ, const std::string& log = {}) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!log.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// An X server for one test alone. The suite's X server is shared by tests
// running side by side, whose windows open at the same place: one standing
// over the window under test takes its clicks and hides its pixels.
class PrivateXServer {
 public:
  explicit PrivateXServer(const std::string& screen = "1920x1080x24") {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      // -noreset: the resources given with xrdb outlast its connection, as
      // on a desktop, where the server never goes without clients.
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp", "-noreset",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    // The server writes its display number once it accepts connections.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    while (pid_ > 0 && poll(&p, 1, 60000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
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

// Xlib, opened at run time, for the messages a window manager sends that
// xdotool has no command for.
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
union XEvent {
  int type;
  ClientMessage message;
  long pad[24];  // the size of Xlib's event union
};
constexpr int kClientMessage = 33;

struct Xlib {
  void* (*open)(const char*) = nullptr;
  unsigned long (*atom)(void*, const char*, int) = nullptr;
  int (*send)(void*, unsigned long, int, long, XEvent*) = nullptr;
  unsigned long (*root_of)(void*) = nullptr;
  int (*select)(void*, unsigned long, long) = nullptr;
  int (*pending)(void*) = nullptr;
  int (*next)(void*, XEvent*) = nullptr;
  int (*fd_of)(void*) = nullptr;
  int (*sync)(void*, int) = nullptr;
  int (*close)(void*) = nullptr;
};

// nullptr when libX11 or one of its functions is missing.
const Xlib* xlib() {
  static const Xlib table = [] {
    Xlib x;
    void* lib = dlopen("libX11.so.6", RTLD_NOW);
    if (!lib) return x;
    const auto find = [lib](auto& f, const char* name) { f = reinterpret_cast<std::decay_t<decltype(f)>>(dlsym(lib, name)); };
    find(x.open, "XOpenDisplay");
    find(x.atom, "XInternAtom");
    find(x.send, "XSendEvent");
    find(x.root_of, "XDefaultRootWindow");
    find(x.select, "XSelectInput");
    find(x.pending, "XPending");
    find(x.next, "XNextEvent");
    find(x.fd_of, "XConnectionNumber");
    find(x.sync, "XSync");
    find(x.close, "XCloseDisplay");
    return x;
  }();
  const Xlib& x = table;
  const bool whole = x.open && x.atom && x.send && x.root_of && x.select && x.pending && x.next && x.fd_of &&
                     x.sync && x.close;
  return whole ? &table : nullptr;
}

// A WM_PROTOCOLS message for `wid` naming `protocol`, as window managers
// send them.
XEvent protocol_message(const Xlib& x, void* d, const std::string& wid, const char* protocol) {
  XEvent e{};
  e.message.type = kClientMessage;
  e.message.window = std::stoul(wid);
  e.message.message_type = x.atom(d, "WM_PROTOCOLS", 0);
  e.message.format = 32;
  e.message.data[0] = long(x.atom(d, protocol, 0));
  e.message.data[1] = 0;  // CurrentTime
  return e;
}

// What a window manager sends when the user closes a window (Alt+F4, its
// close button): a WM_DELETE_WINDOW client message.
bool send_delete_window(const std::string& display, const std::string& wid) {
  const Xlib* x = xlib();
  void* d = x ? x->open(display.c_str()) : nullptr;
  if (!d) return false;
  XEvent e = protocol_message(*x, d, wid, "WM_DELETE_WINDOW");
  const bool sent = x->send(d, e.message.window, 0, 0, &e) != 0;
  x->sync(d, 0);
  x->close(d);
  return sent;
}

// Pings the program's window as a window manager does (_NET_WM_PING) and
// waits for its answer, which the window system library sends from the
// program's own event loop: once it is back, the program has read every
// event the X server queued for it before the ping. False when no answer
// came within `limit`.
bool ping_window(const std::string& display, const std::string& wid, std::chrono::seconds limit) {
  const Xlib* x = xlib();
  void* d = x ? x->open(display.c_str()) : nullptr;
  if (!d) return false;
  constexpr long kSubstructureNotifyMask = 1L << 19;
  const unsigned long root = x->root_of(d);
  x->select(d, root, kSubstructureNotifyMask);  // where the answer goes
  static long stamp = 1000;
  XEvent e = protocol_message(*x, d, wid, "_NET_WM_PING");
  e.message.data[1] = ++stamp;
  e.message.data[2] = long(e.message.window);
  bool answered = false;
  if (x->send(d, e.message.window, 0, 0, &e) != 0) {
    x->sync(d, 0);
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!answered && std::chrono::steady_clock::now() < until) {
      while (!answered && x->pending(d) > 0) {
        XEvent got{};
        x->next(d, &got);
        answered = got.type == kClientMessage && got.message.window == root && got.message.data[1] == stamp;
      }
      pollfd p{x->fd_of(d), POLLIN, 0};
      if (!answered) poll(&p, 1, 100);
    }
  }
  x->close(d);
  return answered;
}

// Every wait's bound: what a loaded machine needs, many times over.
constexpr int kLimitSeconds = 60;

template <class F>
bool eventually(F&& done, int seconds = kLimitSeconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

// What a program run with window=debug logging wrote to `log` from byte
// `from` on.
std::string log_from(const std::filesystem::path& log, size_t from) {
  std::ifstream in(log, std::ios::binary);
  in.seekg(std::streamoff(from));
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
size_t log_size(const std::filesystem::path& log) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(log, ec);
  return ec ? 0 : size_t(n);
}

// Waits until the program has drawn all the test did so far. Its answer to
// a ping says it has read every event sent before; an idle line its run
// loop writes after that answer came, that it has drawn them and has
// nothing left to finish. (Every idle line follows a read of the
// connection, and one written once the answer is back follows the read
// that took the ping, or a later one.) A second ping wakes the loop for
// such a line: the one after the first may be written before the answer
// is seen here. The failure names what did not come.
::testing::AssertionResult comes_to_rest(const std::string& display, const std::string& wid,
                                         const std::filesystem::path& log) {
  if (!ping_window(display, wid, std::chrono::seconds(kLimitSeconds)))
    return ::testing::AssertionFailure() << "the program did not answer a ping";
  const size_t from = log_size(log);
  if (!ping_window(display, wid, std::chrono::seconds(kLimitSeconds)))
    return ::testing::AssertionFailure() << "the program did not answer a second ping";
  if (!eventually([&] { return log_from(log, from).find("idle after frame ") != std::string::npos; }))
    return ::testing::AssertionFailure() << "the window never came to rest; the program's last words:\n"
                                         << log_from(log, std::max(from, size_t(4000)) - 4000);
  return ::testing::AssertionSuccess();
}

// The environment entries that make the program write the lines the waits
// read.
const char* const kWindowLog = "BRINDLEMARK_LOG=brindlemark::window=debug,brindlemark::app=info";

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
  const std::filesystem::path log = std::filesystem::path(home) / "program.log";
  pid_t pid = spawn({"/usr/bin/env", std::string("HOME=") + home, "DISPLAY=" + d, kWindowLog, "NO_COLOR=1",
                     BM_APP_EXE, "--demo"},
                    environ, log.string());
  ASSERT_GT(pid, 0);
  std::string wid =
      run_capture("DISPLAY=" + d + " timeout 60 xdotool search --sync --onlyvisible --name '^Brindlemark \\(demo\\)$'");
  wid = wid.substr(0, wid.find('\n'));
  ASSERT_FALSE(wid.empty());

  // The "Fastest" card on the setup page, hovered long enough for a timed
  // frame to be due around the click: a single click selects it, which
  // fills its radio mark.
  const std::string radio = "12x12+335+423";
  // Under load the first frame may take a while: wait for painted pixels.
  std::string before;
  ASSERT_TRUE(eventually([&] { return (before = grab(d, wid, radio)).find_first_not_of('\0') != std::string::npos; }))
      << "the window was never painted";
  ASSERT_TRUE(comes_to_rest(d, wid, log));
  before = grab(d, wid, radio);
  xdo(d, "mousemove --window " + wid + " 600 436");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the user's pause before the click
  xdo(d, "click 1");
  EXPECT_TRUE(eventually([&] { return grab(d, wid, radio) != before; }))
      << "a single click on the \"Fastest\" card was lost";

  // "Skip for now" at the foot of the page, reached with the wheel: one
  // click opens the main pages, whose selected rail row stands where the
  // setup page has plain background.
  const std::string rail = "40x8+60+76";
  const std::string setup = grab(d, wid, rail);
  xdo(d, "mousemove --window " + wid + " 600 500");
  for (int i = 0; i < 40; ++i) xdo(d, "click 5");
  ASSERT_TRUE(comes_to_rest(d, wid, log));
  xdo(d, "mousemove --window " + wid + " 482 685");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the user's pause before the click
  xdo(d, "click 1");
  EXPECT_TRUE(eventually([&] { return grab(d, wid, rail) != setup; }))
      << "a single click on \"Skip for now\" was lost";
  // Ctrl+F tapped once focuses the meeting search; typing then shows.
  const std::string field = "200x20+12+313";
  xdo(d, "mousemove --window " + wid + " 900 500");
  ASSERT_TRUE(comes_to_rest(d, wid, log));
  const std::string empty = grab(d, wid, field);
  xdo(d, "key ctrl+f");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the user's pause before typing
  xdo(d, "type --delay 30 abc");
  EXPECT_TRUE(eventually([&] { return grab(d, wid, field) != empty; })) << "a tapped Ctrl+F was lost";

  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  std::filesystem::remove_all(home);
}

namespace {

// The program on an X server of its own, past the first-run page, with the
// pointer resting on the empty top bar: in demo mode, or in normal mode
// with setup done and the database that `prepare` leaves in the data
// folder. Waits go by the program's own signals (its answer to a ping, the
// idle line of its run loop) or poll the window's pixels, within bounds a
// loaded machine keeps: it may take seconds for a frame.
class DemoWindow {
 public:
  // `launcher` comes before the program's own command (taskset and its
  // arguments, say).
  // `window_manager`: a window manager (openbox) runs on the test's X
  // server, with its workspaces and iconified windows.
  explicit DemoWindow(bool demo = true, const std::function<void(const std::filesystem::path&)>& prepare = {},
                      const std::vector<std::string>& launcher = {}, bool window_manager = false) {
    if (x_.display().empty()) return;
    char home[] = "/tmp/bm-window-test-XXXXXX";
    if (!mkdtemp(home)) return;
    home_ = home;
    if (window_manager) {
      wm_pid_ = spawn({"/usr/bin/env", "HOME=" + home_.string(), "DISPLAY=" + x_.display(), "openbox"}, environ,
                      (home_ / "openbox.log").string());
      // Running once it names its check window on the root window.
      if (wm_pid_ <= 0 || !eventually([&] {
            return run_capture("DISPLAY=" + x_.display() + " xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null")
                       .find("window id") != std::string::npos;
          }))
        return;
    }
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
                                              kWindowLog,
                                              "NO_COLOR=1",
                                              BM_APP_EXE};
    args.insert(args.end(), command.begin(), command.end());
    if (demo) args.push_back("--demo");
    pid_ = spawn(args, environ, log().string());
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
      settle();
      move(482, 685);
      settle();
      xdo("click 1");
      if (!eventually([&] { return grab(rail) != setup; })) return;
    }
    move(400, 26);
    settle();
    ready_ = true;
  }
  ~DemoWindow() {
    close();
    if (wm_pid_ > 0) {
      kill(wm_pid_, SIGTERM);
      waitpid(wm_pid_, nullptr, 0);
    }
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
  const std::string& wid() const { return wid_; }
  const std::string& display() const { return x_.display(); }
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
    const size_t from = log_size();
    xdo("key ctrl+r");
    if (!eventually([&] { return program_log(from).find("recording started: ") != std::string::npos; })) return false;
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the meeting's length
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
  // A click after the pointer has come to rest over the place.
  void click(int x, int y) const {
    move(x, y);
    settle();
    xdo("click 1");
  }
  void settle() const { EXPECT_TRUE(comes_to_rest(x_.display(), wid_, log())); }
  std::filesystem::path log() const { return home_ / "program.log"; }
  std::string program_log(size_t from) const { return log_from(log(), from); }
  size_t log_size() const { return ::log_size(log()); }
  template <class F>
  static bool eventually(F&& done, int seconds = kLimitSeconds) {
    return ::eventually(std::forward<F>(done), seconds);
  }

 private:
  PrivateXServer x_;
  std::filesystem::path home_;
  pid_t wm_pid_ = -1;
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
    EXPECT_TRUE(w.eventually([&] { return w.grab(field) != typed; }))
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
  EXPECT_TRUE(w.eventually([&] { return w.grab(menu_area) == closed; })) << "Escape left the row menu open";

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
  w.settle();
  const std::string kept = w.grab(notes);
  EXPECT_NE(kept, empty) << "Escape emptied the notes";
  w.click(36, 183);  // Stats
  w.settle();
  w.click(100, 388);
  EXPECT_TRUE(w.eventually([&] { return w.grab(notes) == kept; })) << "the notes came back changed";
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
    w.settle();
    w.click(36, 579);  // "Delete…"
    ASSERT_TRUE(w.eventually([&] { return w.grab(bar) != bare; })) << "the delete dialog did not open";
    for (const std::string& key : keys) {
      w.settle();
      w.xdo("key " + key);
    }
    EXPECT_TRUE(w.eventually([&] { return w.grab(bar) == bare; })) << "the dialog stayed open";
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
  w.settle();
  EXPECT_TRUE(w.grab(whole) == before) << "something showed while Ctrl+Tab was held";
  w.xdo("keyup ctrl");
  w.settle();
  EXPECT_TRUE(w.grab(whole) == before) << "Ctrl+Tab left something on screen";
}

// The stored meeting's row, then its notes, each once the window is at rest.
static void into_the_notes(const DemoWindow& w) {
  w.click(100, 388);
  w.settle();
  w.click(420, 420);
  w.settle();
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
    into_the_notes(w);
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
  brindlemark::Uuid id;
  // The program's own log, where the waits for its rest read too.
  DemoWindow w(false, [&](const std::filesystem::path& data) { id = store_one_meeting(data); });
  ASSERT_TRUE(w.ready()) << "the window did not reach its main pages";
  into_the_notes(w);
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
  const std::string said = w.program_log(0);
  const std::string hidden = "window off the screen for the close, ";
  const size_t at = said.find(hidden);
  ASSERT_NE(at, std::string::npos) << said.substr(said.size() > 2000 ? said.size() - 2000 : 0);
  // Each key is a press, a character and a release.
  EXPECT_GE(std::atoi(said.c_str() + at + hidden.size()), int(typed.size())) << said.substr(at, 120);
}

// A close whose writes wait (another program holds the database) asks
// its question in the window: one the user had iconified and left on
// another workspace comes back for it, on the workspace the user is on.
// Once the other program lets go, the writes go through and the program
// ends by itself with every note kept.
TEST(Window, ACloseQuestionComesBackToTheUsersWorkspace) {
  if (run_capture("command -v openbox").empty()) GTEST_SKIP() << "openbox is not installed (scripts/setup brings it)";
  brindlemark::Uuid id;
  std::filesystem::path db;
  DemoWindow w(
      false,
      [&](const std::filesystem::path& data) {
        id = store_one_meeting(data);
        db = data / "brindlemark.sqlite";
      },
      {}, true);
  ASSERT_TRUE(w.ready()) << "the window did not reach its main pages";
  const std::string& d = w.display();
  const auto xprop = [&](const std::string& what) {
    return run_capture("DISPLAY=" + d + " xprop -id " + w.wid() + " " + what + " 2>/dev/null");
  };
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  into_the_notes(w);
  const std::string typed = "hires: five";
  w.xdo("type --delay 20 '" + typed + "'");
  EXPECT_TRUE(w.eventually([&] { return w.program_log(0).find("writes wait for the database") != std::string::npos; }));

  w.xdo("windowminimize " + w.wid());
  w.xdo("set_desktop_for_window " + w.wid() + " 3");
  ASSERT_TRUE(w.eventually([&] {
    const std::string state = xprop("WM_STATE _NET_WM_DESKTOP");
    return state.find("Iconic") != std::string::npos && state.find("= 3") != std::string::npos;
  })) << xprop("WM_STATE _NET_WM_DESKTOP");
  const size_t from = w.log_size();
  ASSERT_TRUE(w.send_window_close());
  EXPECT_TRUE(w.eventually([&] { return w.program_log(from).find("close asked while") != std::string::npos; }));
  EXPECT_TRUE(w.eventually([&] {
    const std::string state = xprop("WM_STATE _NET_WM_DESKTOP");
    return state.find("Normal") != std::string::npos && state.find("= 0") != std::string::npos;
  })) << "the window stayed out of view: "
      << xprop("WM_STATE _NET_WM_DESKTOP");
  EXPECT_TRUE(w.eventually([&] {
    return run_capture("DISPLAY=" + d + " xwininfo -id " + w.wid()).find("IsViewable") != std::string::npos;
  }));

  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  ASSERT_TRUE(w.wait_end(std::chrono::seconds(kLimitSeconds))) << "the program did not end by itself";
  expect_notes_stored(w.data_folder(), id, typed);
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
  EXPECT_TRUE(w.eventually([&] { return w.grab(whole) != before; })) << "Tab after Skip showed nothing";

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
        });
  };
  EXPECT_TRUE(chooser("--file-selection")) << "Enter did not press \"Transcribe a file…\"";

  std::filesystem::remove(std::filesystem::path(std::getenv("FAKE_ZENITY_DIR")) / "argv");
  w.settle();
  w.xdo("key ctrl+comma");
  w.settle();
  w.xdo("key Return");
  EXPECT_TRUE(chooser("--directory")) << "Enter did not press the first Settings control";
}

namespace {

// Where the ink of a part of a screenshot lies: the pixels far from the
// colour of its top-left corner, and of those, how many are the text's
// own colour (sharp text) rather than a blend with the background.
struct Ink {
  int left = 0, top = 0, right = -1, bottom = -1;
  int full = 0, blended = 0;
  int width() const { return right - left + 1; }
  int height() const { return bottom - top + 1; }
};

Ink ink_of(const std::string& rgb, int width, int height) {
  Ink ink;
  if (rgb.size() != size_t(width) * height * 3 || rgb.empty()) return ink;
  const auto at = [&](int x, int y, int c) { return int(uint8_t(rgb[(size_t(y) * width + x) * 3 + c])); };
  int darkest = 0;
  std::vector<int> distance(size_t(width) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      int d = 0;
      for (int c = 0; c < 3; ++c) d += std::abs(at(x, y, c) - at(0, 0, c));
      distance[size_t(y) * width + x] = d;
      darkest = std::max(darkest, d);
    }
  ink.left = width;
  ink.top = height;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const int d = distance[size_t(y) * width + x];
      if (d * 4 < darkest) continue;
      ink.left = std::min(ink.left, x);
      ink.right = std::max(ink.right, x);
      ink.top = std::min(ink.top, y);
      ink.bottom = std::max(ink.bottom, y);
      if (d * 10 >= darkest * 9)
        ++ink.full;
      else
        ++ink.blended;
    }
  return ink;
}

}  // namespace

// The window at the display's scale: with Xft.dpi at 192 (given with xrdb
// before the start, as a desktop does) the window's logical size and its
// text take twice the pixels they take at 96, and the text is rasterised
// at that size, not stretched. A change while it runs is followed.
TEST(Window, FollowsTheDisplaysScale) {
  PrivateXServer x("3840x2160x24");
  ASSERT_FALSE(x.display().empty()) << "the test's own X server (Xvfb) did not start";
  const std::string& d = x.display();
  char home[] = "/tmp/bm-window-test-XXXXXX";
  ASSERT_NE(mkdtemp(home), nullptr);
  const std::filesystem::path log = std::filesystem::path(home) / "program.log";
  const auto set_dpi = [&](int dpi) {
    const std::string out =
        run_capture("echo 'Xft.dpi: " + std::to_string(dpi) + "' | DISPLAY=" + d + " xrdb -merge 2>&1");
    EXPECT_EQ(out, "") << "xrdb -merge";
  };
  const auto geometry = [&](const std::string& wid) {
    const std::string g = run_capture("DISPLAY=" + d + " xdotool getwindowgeometry " + wid + " 2>/dev/null");
    std::smatch m;
    if (!std::regex_search(g, m, std::regex("Geometry: (\\d+)x(\\d+)"))) return std::string("none");
    return m[1].str() + "x" + m[2].str();
  };
  // The first-run page's heading ("Set up Brindlemark"), in a band given
  // in logical pixels.
  const auto heading = [&](const std::string& wid, int scale) {
    const int w = 300 * scale, h = 36 * scale;
    return ink_of(grab(d, wid, std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(310 * scale) + "+" +
                                   std::to_string(188 * scale)),
                  w, h);
  };
  struct Run {
    pid_t pid = -1;
    std::string wid;
  };
  const auto start = [&]() {
    Run r;
    r.pid = spawn({"/usr/bin/env", "-u", "GDK_SCALE", std::string("HOME=") + home, "DISPLAY=" + d,
                   "BRINDLEMARK_LOG=brindlemark::window=debug,brindlemark::app=debug", "NO_COLOR=1", BM_APP_EXE,
                   "--demo"},
                  environ, log.string());
    r.wid = run_capture("DISPLAY=" + d + " timeout 60 xdotool search --sync --onlyvisible --pid " +
                        std::to_string(r.pid) + " 2>/dev/null");
    r.wid = r.wid.substr(0, r.wid.find('\n'));
    return r;
  };
  const auto stop = [&](Run& r) {
    kill(r.pid, SIGTERM);
    int status = 0;
    waitpid(r.pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  // The full font set is in when its line is written; the window then rests.
  // Its builder runs at background priority: on a machine kept busy it gets
  // a few per cent of a processor, and the set at scale 2 (some seconds of
  // work alone) takes minutes.
  const auto full_fonts = [&](size_t from) {
    return eventually([&] { return log_from(log, from).find("a new font set (") != std::string::npos; }, 420);
  };
  const auto ready = [&](const Run& r, size_t from) -> ::testing::AssertionResult {
    if (r.wid.empty()) return ::testing::AssertionFailure() << "no window:\n" << log_from(log, 0);
    if (!full_fonts(from)) return ::testing::AssertionFailure() << "no full font set:\n" << log_from(log, from);
    return comes_to_rest(d, r.wid, log);
  };

  Run at96 = start();
  ASSERT_TRUE(ready(at96, 0));
  EXPECT_EQ(geometry(at96.wid), "1280x800");
  const Ink small = heading(at96.wid, 1);
  ASSERT_GT(small.height(), 8) << "no heading where it was looked for";
  EXPECT_TRUE(stop(at96));

  set_dpi(192);
  Run at192 = start();
  ASSERT_TRUE(ready(at192, 0));
  EXPECT_EQ(geometry(at192.wid), "2560x1600");
  const Ink large = heading(at192.wid, 2);
  EXPECT_NEAR(large.height(), 2 * small.height(), 2);
  EXPECT_NEAR(large.width(), 2 * small.width(), 3);
  EXPECT_NEAR(large.top, 2 * small.top, 4);  // the baseline is rounded at each size
  // Strokes twice as wide with edges as narrow: the share of blended
  // pixels falls; a stretched small raster would keep or raise it.
  const double small_share = double(small.blended) / (small.full + small.blended);
  const double large_share = double(large.blended) / (large.full + large.blended);
  EXPECT_LT(large_share, small_share * 0.8) << small.full << "/" << small.blended << " at 96 dpi, " << large.full
                                             << "/" << large.blended << " at 192";

  // Back to 96 while it runs: the same logical size, text as at the start.
  const size_t from = log_size(log);
  set_dpi(96);
  EXPECT_TRUE(eventually([&] { return geometry(at192.wid) == "1280x800"; })) << geometry(at192.wid);
  ASSERT_TRUE(ready(at192, from));
  const Ink again = heading(at192.wid, 1);
  EXPECT_EQ(again.height(), small.height());
  EXPECT_EQ(again.width(), small.width());
  EXPECT_TRUE(stop(at192));
  std::filesystem::remove_all(home);
}
