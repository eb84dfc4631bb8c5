// Starting other programs: an argument vector (never a shell), stdin from
// /dev/null or a given byte string, stdout and stderr captured up to a byte
// cap, optional resource limits, and a wall-time limit after which the
// child's whole process group is killed.
//
// The child runs in a process group of its own and dies with its owner:
// dropping a `Process` that is still running kills the group and reaps it,
// and the kernel sends the child SIGKILL if the starting thread ends first.
//
//   ProcessOptions o;
//   o.argv = {"zenity", "--file-selection"};
//   o.timeout = std::chrono::seconds(30);
//   auto done = run_process(o);            // blocks; or spawn_process + poll()
//   if (done && done->exited_ok()) use(done->out);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace brindlemark {

// Limits applied in the child before it runs the program; 0 leaves a limit
// as inherited.
struct ProcessLimits {
  uint64_t address_space_bytes = 0;  // RLIMIT_AS
  uint64_t cpu_seconds = 0;          // RLIMIT_CPU
  bool no_core_dumps = false;        // RLIMIT_CORE = 0
  bool no_file_writes = false;       // RLIMIT_FSIZE = 0
  uint64_t max_open_files = 0;       // RLIMIT_NOFILE
};

// What to do with output past a stream's cap.
enum class OverflowPolicy {
  Discard,  // keep reading and drop the rest, so the child never blocks
  Kill,     // kill the child's group at once (a flood ends the run)
};

struct ProcessOptions {
  // argv[0] is the program: a path when it contains '/', otherwise looked up
  // on PATH.
  std::vector<std::string> argv;
  // Bytes written to the child's stdin, then closed; none reads /dev/null.
  std::optional<std::string> stdin_bytes;
  size_t stdout_cap = 64 * 1024 * 1024;
  size_t stderr_cap = 64 * 1024;
  OverflowPolicy on_overflow = OverflowPolicy::Discard;
  // Zero means no wall-time limit.
  std::chrono::milliseconds timeout{0};
  ProcessLimits limits;
  // Extra "NAME=value" entries placed before the inherited environment.
  std::vector<std::string> extra_env;
};

struct ProcessOutcome {
  enum class Ending { Exited, Signalled, TimedOut, OutputCapped };
  Ending ending = Ending::Exited;
  int exit_code = -1;  // when Exited
  int signal = 0;      // when Signalled (or the signal that ended a killed run)
  std::string out;
  std::string err;
  bool out_truncated = false;
  bool err_truncated = false;

  bool exited_ok() const { return ending == Ending::Exited && exit_code == 0; }
  // "exit status 3", "killed by signal 11 (Segmentation fault)", ...
  std::string describe() const;
};

class Process {
 public:
  Process() = default;
  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Kills the group and reaps the child if it is still running.
  ~Process();

  // Moves data and checks for the end without blocking; the outcome once
  // the child has ended (then every later call returns it again).
  std::optional<ProcessOutcome> poll();
  // Blocks until the child ends (or its time limit kills it).
  ProcessOutcome wait();
  // Kills the child's process group now; wait() then reports Signalled.
  void kill();

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !reaped_; }

 private:
  friend Result<Process, std::string> spawn_process(const ProcessOptions& options);
  friend Result<Process, std::string> spawn_process(ProcessOptions&& options);
  bool step(int wait_ms);
  void close_fds();
  void end_now();
  void finish_kill(ProcessOutcome::Ending why);

  pid_t pid_ = -1;
  int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1, pid_fd_ = -1;
  std::string in_bytes_;
  size_t in_done_ = 0;
  size_t out_cap_ = 0, err_cap_ = 0;
  OverflowPolicy on_overflow_ = OverflowPolicy::Discard;
  std::chrono::steady_clock::time_point deadline_{};
  bool has_deadline_ = false;
  bool reaped_ = false;
  std::chrono::steady_clock::time_point reaped_at_{};
  std::optional<ProcessOutcome::Ending> killed_for_;
  ProcessOutcome outcome_;
  bool done_ = false;
};

// Starts the child; the error says why it could not be started, including a
// program that does not exist or cannot be run ("could not start X: ...").
Result<Process, std::string> spawn_process(const ProcessOptions& options);
// The same, taking over the stdin bytes instead of copying them.
Result<Process, std::string> spawn_process(ProcessOptions&& options);

// spawn_process + wait.
Result<ProcessOutcome, std::string> run_process(const ProcessOptions& options);
Result<ProcessOutcome, std::string> run_process(ProcessOptions&& options);

// The directory of the running executable (/proc/self/exe), for helpers
// installed beside it.
std::string executable_dir();

}  // namespace brindlemark
