// Cores kept busy by spinning threads while a benchmark measures, so that
// its figures can be taken beside other work (`--busy N`).
//
//   BusyCores busy(4);         // spinning from here
//   ...measure...
//   double ms = busy.cpu_ms(); // their CPU time, to leave out of a figure
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace brindlemark {

class BusyCores {
 public:
  explicit BusyCores(int n) {
    for (int i = 0; i < n; ++i)
      threads_.emplace_back([this] {
        volatile uint64_t x = 0;
        while (!stop_.load(std::memory_order_relaxed)) x = x + 1;
      });
  }
  ~BusyCores() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }
  BusyCores(const BusyCores&) = delete;
  BusyCores& operator=(const BusyCores&) = delete;

  // The CPU time the spinning threads have taken so far.
  double cpu_ms() {
    double sum = 0;
    for (std::thread& t : threads_) {
      clockid_t id;
      timespec ts{};
      if (pthread_getcpuclockid(t.native_handle(), &id) == 0 && clock_gettime(id, &ts) == 0)
        sum += double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
    }
    return sum;
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace brindlemark
