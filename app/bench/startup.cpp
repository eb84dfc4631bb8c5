// Start-up cost of the program in demo mode: the time from starting the
// process to its first frame on screen, and its resident memory after ten
// seconds of idling without models. Each figure is the median of several
// runs, each on a fresh home folder.
//
// The time is split by the program's own log lines: loading (the dynamic
// linker and everything before the window code runs), the window and its
// OpenGL context (mostly the graphics driver), the application (settings,
// database, fonts), and the first frame itself. The resident memory is
// split into what the graphics driver's libraries map (Mesa's software
// renderer and LLVM, which a GPU driver does not load) and the rest.
//
// With --drivers the runs are repeated with each of Mesa's software
// drivers (llvmpipe, softpipe), chosen by GALLIUM_DRIVER for the benchmark
// only: the program itself never picks a driver.
//
// --exe PATH times another build of the program (to compare two builds
// under the same machine load).
//
//   bench_startup [runs] [--drivers] [--exe PATH]   (default 5; needs an X
//                       server: DISPLAY, or Xvfb on the PATH, which it
//                       then starts)
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const char* g_exe = BM_APP_EXE;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// The resident set of a process in MB, from /proc.
double rss_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0.0;
}

// Mesa's software renderer: the GL driver and the compiler it brings.
bool is_gl_driver_file(const std::string& path) {
  for (const char* part : {"/dri/", "libLLVM", "libgallium", "libGLX_mesa", "libglapi", "libz3"})
    if (path.find(part) != std::string::npos) return true;
  return false;
}

struct Mapped {
  double driver_mb = 0;  // resident in the GL driver's files
  int shared_objects = 0;
};

// Walks /proc/PID/smaps: the resident memory of the driver's files and the
// number of distinct shared libraries mapped.
Mapped mapped(pid_t pid) {
  Mapped out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string line, file;
  std::vector<std::string> libraries;
  while (std::getline(in, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17) {
      const auto slash = line.find('/');
      file = slash == std::string::npos ? std::string() : line.substr(slash);
      if (file.find(".so") != std::string::npos &&
          std::find(libraries.begin(), libraries.end(), file) == libraries.end())
        libraries.push_back(file);
    } else if (line.rfind("Rss:", 0) == 0 && is_gl_driver_file(file)) {
      out.driver_mb += std::stod(line.substr(4)) / 1024.0;
    }
  }
  out.shared_objects = int(libraries.size());
  return out;
}

// The N of the first log line "<what> after N ms", or -1.
double logged_ms(const std::string& log, const std::string& what) {
  const auto at = log.find(what + " after ");
  if (at == std::string::npos) return -1;
  return std::atof(log.c_str() + at + what.size() + 7);
}

struct Run {
  double first_frame_ms = -1;
  double loading_ms = 0;  // process start until the window code starts
  double window_ms = 0;   // window and OpenGL context
  double app_ms = 0;      // the application's own set-up
  double frame_ms = 0;    // the first frame
  double rss_after_idle_mb = 0;
  Mapped maps;
};

Run run_once(const fs::path& home, double idle_seconds, const char* driver) {
  Run out;
  fs::create_directories(home);
  int fds[2];
  if (pipe(fds) != 0) return out;
  const auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    setenv("HOME", home.c_str(), 1);
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) unsetenv(v);
    setenv("BRINDLEMARK_LOG", "error,brindlemark::window=info", 1);
    setenv("NO_COLOR", "1", 1);
    if (driver) setenv("GALLIUM_DRIVER", driver, 1);
    execl(g_exe, g_exe, "--demo", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return out;
  }
  std::string seen;
  char buf[4096];
  ssize_t n;
  while (seen.find("first frame drawn after") == std::string::npos && (n = read(fds[0], buf, sizeof buf)) > 0)
    seen.append(buf, size_t(n));
  // The line is complete once its unit has arrived.
  while (seen.find(" ms", seen.find("first frame drawn after")) == std::string::npos &&
         (n = read(fds[0], buf, sizeof buf)) > 0)
    seen.append(buf, size_t(n));
  if (seen.find("first frame drawn after") != std::string::npos) {
    out.first_frame_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const double window = logged_ms(seen, "window and OpenGL ready");
    const double app = logged_ms(seen, "application ready");
    const double frame = logged_ms(seen, "first frame drawn");
    out.loading_ms = out.first_frame_ms - frame;
    out.window_ms = window;
    out.app_ms = app - window;
    out.frame_ms = frame - app;
  }
  // Keep draining the pipe so the program never blocks on its log.
  std::thread drain([fd = fds[0]] {
    char b[4096];
    while (read(fd, b, sizeof b) > 0) {
    }
    close(fd);
  });
  if (out.first_frame_ms >= 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(idle_seconds));
    out.rss_after_idle_mb = rss_mb(pid);
    out.maps = mapped(pid);
  }
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  drain.join();
  return out;
}

// Runs the program `runs` times with one driver and prints each run and
// the medians. False when a run drew no frame.
bool measure(const fs::path& folder, int runs, const char* driver) {
  std::vector<double> total, loading, window, app, frame, rss, driver_rss;
  const std::string label = driver ? driver : "default driver";
  for (int r = 0; r < runs; ++r) {
    Run one = run_once(folder / (label + "-home" + std::to_string(r)), 10.0, driver);
    if (one.first_frame_ms < 0) {
      std::fprintf(stderr, "%s, run %d: the program never drew a frame\n", label.c_str(), r);
      return false;
    }
    total.push_back(one.first_frame_ms);
    loading.push_back(one.loading_ms);
    window.push_back(one.window_ms);
    app.push_back(one.app_ms);
    frame.push_back(one.frame_ms);
    rss.push_back(one.rss_after_idle_mb);
    driver_rss.push_back(one.maps.driver_mb);
    std::printf(
        "%s, run %d: first frame %.1f ms (loading %.0f, window and OpenGL %.0f, application %.0f, first frame "
        "%.0f); resident after 10 s idle %.1f MB (GL driver's files %.1f MB, %d shared libraries mapped)\n",
        label.c_str(), r, one.first_frame_ms, one.loading_ms, one.window_ms, one.app_ms, one.frame_ms,
        one.rss_after_idle_mb, one.maps.driver_mb, one.maps.shared_objects);
    std::fflush(stdout);
  }
  std::printf(
      "%s, median of %d runs: first frame %.1f ms (target <= 150; loading %.0f, window and OpenGL %.0f, "
      "application %.0f, first frame %.0f), resident %.1f MB (target <= 150; GL driver's files %.1f MB, the "
      "rest %.1f MB)\n",
      label.c_str(), runs, median(total), median(loading), median(window), median(app), median(frame), median(rss),
      median(driver_rss), median(rss) - median(driver_rss));
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  bool drivers = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--drivers") == 0)
      drivers = true;
    else if (std::strcmp(argv[i], "--exe") == 0 && i + 1 < argc)
      g_exe = argv[++i];
    else
      runs = std::max(1, atoi(argv[i]));
  }
  pid_t xvfb = -1;
  if (!getenv("DISPLAY")) {
    xvfb = fork();
    if (xvfb == 0) {
      execlp("Xvfb", "Xvfb", ":93", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", static_cast<char*>(nullptr));
      _exit(127);
    }
    setenv("DISPLAY", ":93", 1);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::string tmpl = (fs::temp_directory_path() / "bm-startup-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  bool ok = measure(tmpl, runs, nullptr);
  if (ok && drivers)
    for (const char* driver : {"llvmpipe", "softpipe"}) ok = ok && measure(tmpl, runs, driver);
  std::error_code ec;
  fs::remove_all(tmpl, ec);
  if (xvfb > 0) {
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
  }
  return ok ? 0 : 1;
}
