// Work sharing inside a custom ggml node. ggml hands a custom node its
// thread index and count only, and a fixed share per thread makes the whole
// node wait for a thread the system keeps off its core (on a busy machine,
// for a whole time slice). Here the threads take runs of items as they come
// for more.
//
//   void task(ggml_tensor* dst, int, int nth, void*) {
//     layers::share_items(dst, nth, rows, [&](int64_t from, int64_t to) { ... });
//   }
#pragma once

#include <ggml.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace brindlemark::layers {

// Hands out the runs of one execution of a node. A custom node gets no share
// of ggml's own counters and nothing that is reset per execution, so each
// thread looks the node's counter up on entry, and the last of its threads
// to leave drops it.
class RunQueue {
 public:
  RunQueue(const ggml_tensor* node, int threads) : node_(node), threads_(threads) {
    std::lock_guard<std::mutex> lock(mutex());
    std::unique_ptr<Entry>& e = entries()[node];
    if (!e) e = std::make_unique<Entry>();
    entry_ = e.get();
  }
  ~RunQueue() {
    std::lock_guard<std::mutex> lock(mutex());
    if (++entry_->left == threads_) entries().erase(node_);
  }
  RunQueue(const RunQueue&) = delete;
  RunQueue& operator=(const RunQueue&) = delete;
  int64_t next() { return entry_->next.fetch_add(1, std::memory_order_relaxed); }

 private:
  struct Entry {
    std::atomic<int64_t> next{0};
    int left = 0;
  };
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::unordered_map<const ggml_tensor*, std::unique_ptr<Entry>>& entries() {
    static std::unordered_map<const ggml_tensor*, std::unique_ptr<Entry>> e;
    return e;
  }
  const ggml_tensor* node_;
  int threads_;
  Entry* entry_;
};

// Calls f(from, to) on runs of neighbouring items of [0, items), about
// `runs_per_thread` runs per thread: more runs even out slow threads, fewer
// keep more neighbours in one cache. Every one of the node's `threads`
// threads must call it once per execution.
template <class F>
void share_items(const ggml_tensor* node, int threads, int64_t items, F&& f, int64_t runs_per_thread = 4) {
  const int64_t run = std::max<int64_t>(1, items / (int64_t(threads) * runs_per_thread));
  RunQueue queue(node, threads);
  for (int64_t from; (from = queue.next() * run) < items;) f(from, std::min(items, from + run));
}

}  // namespace brindlemark::layers
