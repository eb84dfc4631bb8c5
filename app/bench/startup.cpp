// Start-up cost of the program in demo mode: the time from starting the
// process to its first frame on screen, and its resident memory after ten
// seconds of idling without models. Each figure is the median of several
// runs, each on a fresh home folder.
//
//   bench_startup [runs]       (default 5; needs an X server: DISPLAY, or
//                               Xvfb on the PATH, which it then starts)
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

struct Run {
  double first_frame_ms = -1;
  double rss_after_idle_mb = 0;
};

Run run_once(const fs::path& home, double idle_seconds) {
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
    execl(BM_APP_EXE, BM_APP_EXE, "--demo", static_cast<char*>(nullptr));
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
  while (seen.find("first frame drawn") == std::string::npos && (n = read(fds[0], buf, sizeof buf)) > 0)
    seen.append(buf, size_t(n));
  if (seen.find("first frame drawn") != std::string::npos)
    out.first_frame_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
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
  }
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  drain.join();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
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
  std::vector<double> start_ms, rss;
  int status = 0;
  for (int r = 0; r < runs; ++r) {
    Run one = run_once(fs::path(tmpl) / ("home" + std::to_string(r)), 10.0);
    if (one.first_frame_ms < 0) {
      std::fprintf(stderr, "run %d: the program never drew a frame\n", r);
      status = 1;
      break;
    }
    start_ms.push_back(one.first_frame_ms);
    rss.push_back(one.rss_after_idle_mb);
    std::printf("run %d: first frame %.1f ms, resident after 10 s idle %.1f MB\n", r, one.first_frame_ms,
                one.rss_after_idle_mb);
  }
  if (!start_ms.empty())
    std::printf("median of %zu runs: first frame %.1f ms (target <= 150), resident %.1f MB (target <= 150)\n",
                start_ms.size(), median(start_ms), median(rss));
  std::error_code ec;
  fs::remove_all(tmpl, ec);
  if (xvfb > 0) {
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
  }
  return status;
}
