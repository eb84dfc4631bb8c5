// Threads with the stack size and names the program relies on.
//
// Every thread the program starts runs with a 2 MiB stack. spawn_detached
// is for one-shot jobs; spawn_joinable for threads that are stopped and
// joined (the folder watcher, the mixer, the transcription worker). The
// body runs inside a catch-all, so an escaping exception ends only that
// thread and is logged; callers that must report a failure catch it first.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"

namespace brindlemark {

constexpr size_t kThreadStackSize = 2 * 1024 * 1024;

// A joinable thread handle; joining is explicit and idempotent, and the
// destructor detaches (never terminates the process).
class Thread {
 public:
  Thread() = default;
  Thread(Thread&& o) noexcept;
  Thread& operator=(Thread&& o) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  bool joinable() const { return started_; }
  void join();
  void detach();

 private:
  friend Result<Thread, std::string> spawn_joinable(std::string name, std::function<void()> body);
  unsigned long id_ = 0;  // pthread_t
  bool started_ = false;
};

// name: empty for none; longer names are cut to 15 bytes (the kernel limit).
Result<Thread, std::string> spawn_joinable(std::string name, std::function<void()> body);
Result<void, std::string> spawn_detached(std::string name, std::function<void()> body);

// The calling thread's name (for tests and logs).
std::string current_thread_name();

}  // namespace brindlemark
