/*
 * Starts child programs and gathers their output through pipes. The parent prepares everything
 * that allocates, forks, and learns over a report pipe whether the exec worked. The resulting
 * object then owns the child and the parent's pipe ends. Polling and waiting both drive one shared
 * step that feeds stdin, drains the outputs, enforces the deadline and reaps the child. Data moves
 * only inside that step, so an owner that neither polls nor waits can leave the child blocked on a
 * full pipe and its time limit unenforced.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

extern char** environ;

namespace brindlemark {

namespace {

// For ENOENT this gives "No such file or directory (os error 2)".
std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// Resetting to -1 makes a second close of the same variable harmless; the cleanup paths here rely
// on that.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Resolved in the parent: between fork and exec only async-signal-safe calls
// are allowed, and a PATH search allocates.
std::optional<std::string> find_program(const std::string& name) {
  // A path is not checked here; if it cannot be run, execve fails in the child and the errno comes
  // back through the report pipe.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // The <= lets a trailing colon count as an empty last entry: "/bin:" is searched as "/bin" and
  // then ".".
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// An unprivileged process cannot raise its hard limit, so setrlimit fails when hard is above the
// current one. With value 100 and an existing hard limit of 60, the fallback sets the soft limit
// to 60 and leaves the hard one alone.
void set_limit(int resource, rlim_t value, rlim_t hard) {
  struct rlimit rl;
  rl.rlim_cur = value;
  rl.rlim_max = hard;
  if (::setrlimit(resource, &rl) != 0) {
    // Lowering the soft limit alone still works where the hard one is below.
    if (::getrlimit(resource, &rl) == 0) {
      rl.rlim_cur = std::min<rlim_t>(value, rl.rlim_max);
      ::setrlimit(resource, &rl);
    }
  }
}

// Sends the raw errno to the parent, which is blocked reading the other end. _exit skips exit
// handlers and stdio flushing, which would otherwise run a second time on state copied from the
// parent.
[[noreturn]] void child_fail(int report_fd, int err) {
  ssize_t ignored = ::write(report_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// Writing to a pipe whose reader has gone raises SIGPIPE; the program must not
// die of a child that stopped reading, so the signal is held and discarded.
ssize_t write_without_sigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t n = ::write(fd, data, size);
  int saved = errno;
  if (n < 0 && saved == EPIPE) {
    sigset_t pending;
    sigpending(&pending);
    // The pending SIGPIPE must be taken before the old mask returns, or unblocking would deliver
    // it. If the caller already had it blocked, it is left pending.
    if (sigismember(&pending, SIGPIPE) && !sigismember(&old_set, SIGPIPE)) {
      struct timespec zero = {0, 0};
      sigtimedwait(&pipe_set, nullptr, &zero);
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return n;
}

// How long step() keeps reading after the child is reaped. A grandchild may hold the pipes open,
// and without a bound wait() would last as long as it does.
constexpr auto kDrainGrace = std::chrono::milliseconds(200);

}  // namespace

std::string ProcessOutcome::describe() const {
  switch (ending) {
    case Ending::Exited:
      return "exit status " + std::to_string(exit_code);
    case Ending::Signalled: {
      const char* name = ::strsignal(signal);
      return "killed by signal " + std::to_string(signal) + (name ? std::string(" (") + name + ")" : "");
    }
    case Ending::TimedOut:
      return "timed out";
    case Ending::OutputCapped:
      return "output over the limit";
  }
  return "";
}

// The default member values describe an object with no child, so the end_now() inside the
// assignment finds nothing to kill or close.
Process::Process(Process&& o) noexcept { *this = std::move(o); }

Process& Process::operator=(Process&& o) noexcept {
  if (this == &o) return *this;
  // Whatever this object was running is killed and reaped before its fields are overwritten. The
  // source's pid and descriptors become -1, so its destructor leaves the moved child alone.
  end_now();
  pid_ = std::exchange(o.pid_, -1);
  in_fd_ = std::exchange(o.in_fd_, -1);
  out_fd_ = std::exchange(o.out_fd_, -1);
  err_fd_ = std::exchange(o.err_fd_, -1);
  pid_fd_ = std::exchange(o.pid_fd_, -1);
  in_bytes_ = std::move(o.in_bytes_);
  in_done_ = o.in_done_;
  out_cap_ = o.out_cap_;
  err_cap_ = o.err_cap_;
  on_overflow_ = o.on_overflow_;
  deadline_ = o.deadline_;
  has_deadline_ = o.has_deadline_;
  reaped_ = o.reaped_;
  reaped_at_ = o.reaped_at_;
  killed_for_ = o.killed_for_;
  outcome_ = std::move(o.outcome_);
  done_ = o.done_;
  return *this;
}

Process::~Process() { end_now(); }

void Process::end_now() {
  // Signals go out only before reaping, because afterwards the pid may belong to another process.
  // The waitpid blocks until the child is gone, so no zombie remains.
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  close_fds();
}

void Process::close_fds() {
  close_fd(in_fd_);
  close_fd(out_fd_);
  close_fd(err_fd_);
  close_fd(pid_fd_);
}

void Process::kill() {
  if (running() && !killed_for_) finish_kill(ProcessOutcome::Ending::Signalled);
}

// Only the first reason is kept, so a later kill cannot relabel a timeout. The child is not reaped
// here; a later part of step() or a later round does that and sets the outcome.
void Process::finish_kill(ProcessOutcome::Ending why) {
  if (!killed_for_) killed_for_ = why;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

// One round of moving data and checking the end; true once the outcome is set.
bool Process::step(int wait_ms) {
  if (done_) return true;
  // With no child the outcome keeps its defaults, Exited with code -1, so exited_ok() is false.
  if (pid_ <= 0) {
    done_ = true;
    return true;
  }
  auto now = std::chrono::steady_clock::now();
  if (has_deadline_ && !reaped_ && !killed_for_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now).count();
    if (left <= 0) {
      finish_kill(ProcessOutcome::Ending::TimedOut);
    } else if (wait_ms < 0 || left < wait_ms) {
      // The cast drops fractions, so one is added to wake after the deadline and not just before
      // it: 7.6 ms left counts as 7 and waits 8.
      wait_ms = static_cast<int>(left) + 1;
    }
  }
  // Without a pidfd (old kernels) the end of the child is noticed by polling.
  if (pid_fd_ < 0 && !reaped_ && (wait_ms < 0 || wait_ms > 10)) wait_ms = 10;
  if (reaped_) {
    // Never sleeps past the grace period: 50 ms after reaping, a wait of -1 becomes about 150 ms,
    // while a wait of 0 stays 0.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(reaped_at_ + kDrainGrace - now).count();
    wait_ms = static_cast<int>(std::max<long>(0, std::min<long>(wait_ms < 0 ? left : wait_ms, left)));
  }

  pollfd fds[4];
  int n = 0;
  // Closed descriptors are left out, which shifts the others, so each slot remembers its position
  // and -1 means not polled. The pidfd needs no slot: it turns readable when the child exits,
  // which is enough to wake the poll.
  int in_slot = -1, out_slot = -1, err_slot = -1;
  if (in_fd_ >= 0) fds[in_slot = n++] = {in_fd_, POLLOUT, 0};
  if (out_fd_ >= 0) fds[out_slot = n++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[err_slot = n++] = {err_fd_, POLLIN, 0};
  if (pid_fd_ >= 0 && !reaped_) fds[n++] = {pid_fd_, POLLIN, 0};
  if (n > 0) {
    int rc = ::poll(fds, n, wait_ms);
    if (rc < 0 && errno != EINTR) wait_ms = 0;
  } else if (wait_ms > 0) {
    ::usleep(static_cast<useconds_t>(wait_ms) * 1000);
  }

  if (in_slot >= 0 && fds[in_slot].revents) {
    while (in_done_ < in_bytes_.size()) {
      ssize_t w = write_without_sigpipe(in_fd_, in_bytes_.data() + in_done_,
                                        std::min<size_t>(in_bytes_.size() - in_done_, 65536));
      if (w > 0) {
        in_done_ += static_cast<size_t>(w);
      } else {
        if (w < 0 && (errno == EAGAIN || errno == EINTR)) break;
        in_done_ = in_bytes_.size();  // the child stopped reading
      }
    }
    // Closing the pipe is how the child sees end of input; empty input comes straight here. The
    // swap gives the buffer's memory back, which clear() need not do.
    if (in_done_ >= in_bytes_.size()) {
      close_fd(in_fd_);
      std::string().swap(in_bytes_);
    }
  }

  // Reads until the pipe is empty, which needs a non-blocking descriptor. With a cap of 100 and 90
  // bytes held, a read of 30 keeps 10 and sets the truncated flag; output that exactly fills the
  // cap does not set it.
  auto drain = [&](int slot, int& fd, std::string& sink, size_t cap, bool& truncated) {
    if (slot < 0 || !fds[slot].revents) return;
    char buf[65536];
    for (;;) {
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r > 0) {
        size_t room = cap > sink.size() ? cap - sink.size() : 0;
        sink.append(buf, std::min<size_t>(room, static_cast<size_t>(r)));
        if (static_cast<size_t>(r) > room) {
          truncated = true;
          if (on_overflow_ == OverflowPolicy::Kill) {
            if (!reaped_) finish_kill(ProcessOutcome::Ending::OutputCapped);
            close_fd(fd);
            return;
          }
        }
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno == EAGAIN) return;
      close_fd(fd);  // end of stream or a read error
      return;
    }
  };
  drain(out_slot, out_fd_, outcome_.out, out_cap_, outcome_.out_truncated);
  drain(err_slot, err_fd_, outcome_.err, err_cap_, outcome_.err_truncated);

  if (!reaped_) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      reaped_at_ = std::chrono::steady_clock::now();
      close_fd(pid_fd_);
      // The recorded reason outranks the wait status: a timed-out child dies of SIGKILL but is
      // reported as TimedOut with signal 9. After kill(), even a child that managed to exit by
      // itself is reported as Signalled.
      if (killed_for_ && *killed_for_ != ProcessOutcome::Ending::Signalled) {
        outcome_.ending = *killed_for_;
        outcome_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      } else if (WIFEXITED(status) && !killed_for_) {
        outcome_.ending = ProcessOutcome::Ending::Exited;
        outcome_.exit_code = WEXITSTATUS(status);
      } else {
        outcome_.ending = ProcessOutcome::Ending::Signalled;
        outcome_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
      }
      // The group may hold on to the pipes after the child has gone; what is
      // left of a killed run is not worth waiting for.
      if (killed_for_) {
        close_fd(out_fd_);
        close_fd(err_fd_);
      }
    } else if (r < 0 && errno == ECHILD) {
      reaped_ = true;
      reaped_at_ = std::chrono::steady_clock::now();
      outcome_.ending = ProcessOutcome::Ending::Signalled;
      outcome_.signal = 0;
    }
  }

  if (reaped_) {
    // Reaping alone does not finish the run, since the last output may still sit in the pipes.
    // Both must reach their end, or the grace must run out.
    bool drained = out_fd_ < 0 && err_fd_ < 0;
    if (drained || std::chrono::steady_clock::now() >= reaped_at_ + kDrainGrace) {
      close_fds();
      done_ = true;
    }
  }
  return done_;
}

std::optional<ProcessOutcome> Process::poll() {
  if (!step(0)) return std::nullopt;
  return outcome_;
}

ProcessOutcome Process::wait() {
  while (!step(-1)) {
  }
  return outcome_;
}

Result<Process, std::string> spawn_process(const ProcessOptions& options) {
  if (options.argv.empty() || options.argv[0].empty())
    return Err(std::string("could not start a program: no program named"));
  const std::string& name = options.argv[0];
  auto program = find_program(name);
  if (!program) return Err("could not start " + name + ": " + os_error(ENOENT));

  std::vector<char*> argv;
  // These pointers refer to strings inside options, which must stay unchanged until the fork has
  // copied them.
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : options.extra_env) envp.push_back(const_cast<char*>(e.c_str()));
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // The key includes the "=", so an extra "LANG=C" replaces an inherited LANG but leaves
    // LANGUAGE in place.
    auto key = entry.substr(0, entry.find('=') + 1);
    bool overridden = std::any_of(options.extra_env.begin(), options.extra_env.end(), [&](const std::string& x) {
      return std::string_view(x).substr(0, key.size()) == key;
    });
    if (!overridden) envp.push_back(*e);
  }
  envp.push_back(nullptr);

  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, in_pipe[2] = {-1, -1}, report[2] = {-1, -1};
  int null_fd = -1;
  auto close_all = [&] {
    for (int* p : {out_pipe, err_pipe, in_pipe, report}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
    close_fd(null_fd);
  };
  // Close-on-exec keeps these descriptors out of the program; the dup2 copies on 0, 1 and 2 do not
  // carry the flag. On the report pipe it also signals success, as a working exec closes the write
  // end.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0 ||
      (options.stdin_bytes && ::pipe2(in_pipe, O_CLOEXEC) != 0)) {
    int e = errno;
    close_all();
    return Err("could not start " + name + ": " + os_error(e));
  }
  if (!options.stdin_bytes) {
    null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0) {
      int e = errno;
      close_all();
      return Err("could not start " + name + ": " + os_error(e));
    }
  }
  const int child_in = options.stdin_bytes ? in_pipe[0] : null_fd;
  const ProcessLimits lim = options.limits;
  const pid_t parent = ::getpid();
  const char* path = program->c_str();

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    close_all();
    return Err("could not start " + name + ": " + os_error(e));
  }
  if (pid == 0) {
    // Child: async-signal-safe calls only.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal will come; a changed parent pid
    // reveals that.
    if (::getppid() != parent) ::_exit(127);
    // The signal mask and ignored signals survive exec, so both are reset or the program would
    // inherit the parent's settings.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (::dup2(child_in, 0) < 0 || ::dup2(out_pipe[1], 1) < 0 || ::dup2(err_pipe[1], 2) < 0)
      child_fail(report[1], errno);
    if (lim.address_space_bytes) set_limit(RLIMIT_AS, lim.address_space_bytes, lim.address_space_bytes);
    // A second of grace above the soft limit: SIGXCPU first, SIGKILL after.
    if (lim.cpu_seconds) set_limit(RLIMIT_CPU, lim.cpu_seconds, lim.cpu_seconds + 1);
    if (lim.no_core_dumps) set_limit(RLIMIT_CORE, 0, 0);
    // RLIMIT_FSIZE applies to files and not to pipes, so captured output still flows.
    if (lim.no_file_writes) set_limit(RLIMIT_FSIZE, 0, 0);
    if (lim.max_open_files) set_limit(RLIMIT_NOFILE, lim.max_open_files, lim.max_open_files);
    ::execve(path, argv.data(), envp.data());
    child_fail(report[1], errno);
  }

  ::setpgid(pid, pid);  // also here, so a kill right after the start reaches the group
  // The parent must drop the child's ends: while it held a write end itself, reads would never see
  // end of stream, and the report read below would hang.
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  close_fd(in_pipe[0]);
  close_fd(null_fd);
  close_fd(report[1]);
  int child_errno = 0;
  ssize_t got;
  do {
    // Blocks until exec closes the pipe, giving 0 bytes, or until the child sends an errno. In the
    // second case the child is reaped here, as no Process will own it.
    got = ::read(report[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  close_fd(report[0]);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close_all();
    return Err("could not start " + name + ": " + os_error(child_errno));
  }

  Process p;
  p.pid_ = pid;
  p.out_fd_ = std::exchange(out_pipe[0], -1);
  p.err_fd_ = std::exchange(err_pipe[0], -1);
  p.in_fd_ = std::exchange(in_pipe[1], -1);
  // step() reads and writes until EAGAIN, so a blocking descriptor would hang it. The child's own
  // pipe ends stay blocking.
  for (int fd : {p.out_fd_, p.err_fd_, p.in_fd_})
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (options.stdin_bytes) p.in_bytes_ = *options.stdin_bytes;  // large inputs come through the && form
  p.out_cap_ = options.stdout_cap;
  p.err_cap_ = options.stderr_cap;
  p.on_overflow_ = options.on_overflow;
#ifdef SYS_pidfd_open
  // On failure this stays -1, and step() falls back to short polling.
  p.pid_fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (p.pid_fd_ >= 0) ::fcntl(p.pid_fd_, F_SETFD, FD_CLOEXEC);
#endif
  // The clock starts only after the exec has succeeded; a negative timeout counts as no limit,
  // like zero.
  if (options.timeout.count() > 0) {
    p.has_deadline_ = true;
    p.deadline_ = std::chrono::steady_clock::now() + options.timeout;
  }
  return p;
}

Result<Process, std::string> spawn_process(ProcessOptions&& options) {
  std::optional<std::string> bytes = std::move(options.stdin_bytes);
  // An empty string makes the const overload create the stdin pipe without copying the data. The
  // real bytes can be moved in afterwards because nothing is written before the first step().
  options.stdin_bytes = bytes ? std::optional<std::string>(std::string()) : std::nullopt;  // keeps the pipe
  auto p = spawn_process(static_cast<const ProcessOptions&>(options));
  if (p && bytes) p->in_bytes_ = std::move(*bytes);
  return p;
}

Result<ProcessOutcome, std::string> run_process(ProcessOptions&& options) {
  auto p = spawn_process(std::move(options));
  if (!p) return Err(p.error());
  // With no timeout set this blocks for as long as the child runs.
  return p->wait();
}

Result<ProcessOutcome, std::string> run_process(const ProcessOptions& options) {
  auto p = spawn_process(options);
  if (!p) return Err(p.error());
  return p->wait();
}

std::string executable_dir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<size_t>(n));
  auto slash = path.rfind('/');
  // "/opt/app/run" gives "/opt/app", and "/run" keeps its slash and gives "/".
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace brindlemark
