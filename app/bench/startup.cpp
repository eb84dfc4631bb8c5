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
// Each round also runs the floor, startup_floor: GLFW and OpenGL alone,
// the same window and context and a comparable first draw with nothing of
// ours, so the figures show what the window system and the driver take on
// this machine and what is left for the program. Subjects take turns, so
// they see the same machine load.
//
// --exe PATH times another build of the program in the same turns (to
// compare two builds); --glx-floor adds the floor with the context made
// through GLX, GLFW's default, which the program only falls back to;
// --idle S waits S seconds before reading the memory (default 10).
//
//   bench_startup [runs] [--drivers] [--exe PATH]... [--glx-floor] [--idle S]
//                       (default 5 runs; needs an X server: DISPLAY, or
//                       Xvfb on the PATH, which it then starts)
#include <sched.h>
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
#include "tests/support/bench_help.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const char* const kFloorLabel = "the floor (GLFW and OpenGL alone)";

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

// One program under test: the application, the floor (GLFW + OpenGL with
// nothing of ours) or another build given with --exe.
struct Subject {
  std::string label;
  std::string exe;
  std::vector<std::string> args;
  std::vector<Run> runs;
};

Run run_once(const Subject& who, const fs::path& home, double idle_seconds, const char* driver) {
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
    std::vector<char*> argv{const_cast<char*>(who.exe.c_str())};
    for (const auto& a : who.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(who.exe.c_str(), argv.data());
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
  // An X server started without -noreset resets when its last client
  // leaves, and a start during the reset waits for it (up to ~0.2 s here).
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  return out;
}

template <typename F>
double median_of(const std::vector<Run>& runs, F field) {
  std::vector<double> v;
  for (const Run& r : runs) v.push_back(field(r));
  return median(v);
}

double load_average() {
  double one = 0;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

// Runs every subject `runs` times, taking turns so that each sees the same
// machine load, and prints each run and the medians. False when a run drew
// no frame.
bool measure(const fs::path& folder, int runs, double idle_seconds, const char* driver,
             std::vector<Subject>& subjects) {
  const std::string label = driver ? std::string(driver) : "default driver";
  for (Subject& who : subjects) who.runs.clear();
  for (int r = 0; r < runs; ++r)
    for (size_t s = 0; s < subjects.size(); ++s) {
      Subject& who = subjects[s];
      const auto home = folder / (label + "-" + std::to_string(s) + "-home" + std::to_string(r));
      Run one = run_once(who, home, idle_seconds, driver);
      if (one.first_frame_ms < 0) {
        std::fprintf(stderr, "%s, %s, run %d: the program never drew a frame\n", label.c_str(), who.label.c_str(), r);
        return false;
      }
      who.runs.push_back(one);
      std::printf(
          "%s, %s, run %d: first frame %.1f ms (loading %.0f, window and OpenGL %.0f, application %.0f, first "
          "frame %.0f); resident after %.0f s idle %.1f MB (GL driver's files %.1f MB, %d shared libraries "
          "mapped); load %.1f\n",
          label.c_str(), who.label.c_str(), r, one.first_frame_ms, one.loading_ms, one.window_ms, one.app_ms,
          one.frame_ms, idle_seconds, one.rss_after_idle_mb, one.maps.driver_mb, one.maps.shared_objects,
          load_average());
      std::fflush(stdout);
    }
  for (const Subject& who : subjects) {
    const double rss = median_of(who.runs, [](const Run& r) { return r.rss_after_idle_mb; });
    const double driver_rss = median_of(who.runs, [](const Run& r) { return r.maps.driver_mb; });
    std::printf(
        "%s, %s, median of %d runs: first frame %.1f ms (target <= 150; loading %.0f, window and OpenGL %.0f, "
        "application %.0f, first frame %.0f), resident %.1f MB (target <= 150; GL driver's files %.1f MB, the "
        "rest %.1f MB)\n",
        label.c_str(), who.label.c_str(), runs, median_of(who.runs, [](const Run& r) { return r.first_frame_ms; }),
        median_of(who.runs, [](const Run& r) { return r.loading_ms; }),
        median_of(who.runs, [](const Run& r) { return r.window_ms; }),
        median_of(who.runs, [](const Run& r) { return r.app_ms; }),
        median_of(who.runs, [](const Run& r) { return r.frame_ms; }), rss, driver_rss, rss - driver_rss);
  }
  // The program's own share: its medians above the floor's, measured in
  // the same turns.
  if (subjects.size() >= 2 && subjects[1].label == kFloorLabel) {
    auto above = [&](auto field) { return median_of(subjects[0].runs, field) - median_of(subjects[1].runs, field); };
    std::printf(
        "%s, the program above the floor: first frame +%.1f ms (loading %+.0f, window and OpenGL %+.0f, "
        "application %+.0f, first frame %+.0f); the floor is what GLFW, X and the driver take alone\n",
        label.c_str(), above([](const Run& r) { return r.first_frame_ms; }),
        above([](const Run& r) { return r.loading_ms; }), above([](const Run& r) { return r.window_ms; }),
        above([](const Run& r) { return r.app_ms; }), above([](const Run& r) { return r.frame_ms; }));
  }
  std::printf("load average (1 min) at the end: %.1f\n", load_average());
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (brindlemark::asked_for_help(
          argc, argv,
          "usage: bench_startup [runs] [--drivers] [--exe PATH]... [--glx-floor] [--idle S]\n  runs        starts per "
          "program (default 5); needs DISPLAY or Xvfb on the PATH\n  --drivers   time the graphics drivers' load too\n "
          " --exe PATH  another program to start beside this build's\n  --glx-floor the floor of a bare GLX window\n  "
          "--idle S    seconds to watch each program idle\n"))
    return 0;
  int runs = 5;
  bool drivers = false;
  double idle_seconds = 10.0;
  bool glx_floor = false;
  std::vector<Subject> subjects{{"the program", BM_APP_EXE, {"--demo"}, {}}};
  if (fs::exists(BM_FLOOR_EXE)) subjects.push_back({kFloorLabel, BM_FLOOR_EXE, {}, {}});
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--drivers") == 0)
      drivers = true;
    else if (std::strcmp(argv[i], "--exe") == 0 && i + 1 < argc)
      subjects.push_back({argv[i + 1], argv[i + 1], {"--demo"}, {}}), ++i;
    else if (std::strcmp(argv[i], "--glx-floor") == 0)
      glx_floor = true;
    else if (std::strcmp(argv[i], "--idle") == 0 && i + 1 < argc)
      idle_seconds = std::max(0.0, std::atof(argv[++i]));
    else
      runs = std::max(1, atoi(argv[i]));
  }
  if (glx_floor && fs::exists(BM_FLOOR_EXE))
    subjects.push_back({"the floor through GLX", BM_FLOOR_EXE, {"--native"}, {}});
  pid_t xvfb = -1;
  if (!getenv("DISPLAY")) {
    xvfb = fork();
    if (xvfb == 0) {
      execlp("Xvfb", "Xvfb", ":93", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    setenv("DISPLAY", ":93", 1);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  sched_getaffinity(0, sizeof cpus, &cpus);
  std::printf("%d processors to run on, load average (1 min) %.1f\n", CPU_COUNT(&cpus), load_average());
  std::string tmpl = (fs::temp_directory_path() / "bm-startup-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  bool ok = measure(tmpl, runs, idle_seconds, nullptr, subjects);
  if (ok && drivers)
    for (const char* driver : {"llvmpipe", "softpipe"}) ok = ok && measure(tmpl, runs, idle_seconds, driver, subjects);
  std::error_code ec;
  fs::remove_all(tmpl, ec);
  if (xvfb > 0) {
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
  }
  return ok ? 0 : 1;
}
