// Scratch folders of a benchmark that go also when the run is interrupted
// (Ctrl+C, SIGTERM, SIGHUP): a thread of its own waits for those signals,
// removes every folder still registered and then lets the signal end the
// process as it would have.
//
//   int main() {
//     auto& scratch = ScratchFolders::start();   // first, before any thread
//     fs::path dir = scratch.make("bm-frames-");
//     ...
//     scratch.remove(dir);
#pragma once

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace brindlemark {

class ScratchFolders {
 public:
  // Blocks the signals in the calling thread, so every thread started
  // after it inherits that and only the waiting thread takes them.
  static ScratchFolders& start() {
    static ScratchFolders* one = [] {
      auto* s = new ScratchFolders();
      sigset_t set;
      sigemptyset(&set);
      for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      std::thread([s, set] {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) return;
        s->remove_all();
        signal(sig, SIG_DFL);
        sigset_t just;
        sigemptyset(&just);
        sigaddset(&just, sig);
        pthread_sigmask(SIG_UNBLOCK, &just, nullptr);
        raise(sig);
      }).detach();
      return s;
    }();
    return *one;
  }

  // A new folder under the temporary folder, named prefix + six characters.
  std::filesystem::path make(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) return {};
    std::lock_guard lock(mu_);
    folders_.insert(tmpl);
    return tmpl;
  }

  void remove(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::lock_guard lock(mu_);
    folders_.erase(dir);
  }

 private:
  ScratchFolders() = default;
  void remove_all() {
    std::lock_guard lock(mu_);
    for (const auto& dir : folders_) {
      std::error_code ec;
      // Twice: the benchmark may still be writing into it.
      std::filesystem::remove_all(dir, ec);
      std::filesystem::remove_all(dir, ec);
    }
    folders_.clear();
  }
  std::mutex mu_;
  std::set<std::filesystem::path> folders_;
};

}  // namespace brindlemark
