// Channels between threads.
//
// Channel<T> is unbounded and multi-producer; the GUI thread only polls it
// with try_recv. BoundedChannel<T> makes senders wait while it is full.
// Either end may close: a send to a channel whose receiver is gone fails
// (the sender learns nobody listens), and a receiver sees Closed once every
// sender is gone and the queue is empty.
//
//   auto [tx, rx] = channel<JobMsg>();
//   std::thread([tx] { tx.send(JobMsg{...}); }).detach();
//   while (auto msg = rx.try_recv()) apply(*msg);
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace brindlemark {

enum class RecvStatus { Ok, Empty, Closed, Timeout };

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mu;
  std::condition_variable readable;
  std::condition_variable writable;
  std::deque<T> queue;
  size_t capacity = 0;  // 0: unbounded
  size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { attach(); }
  Sender(const Sender& o) : s_(o.s_) { attach(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept { std::swap(s_, o.s_); return *this; }
  ~Sender() { detach(); }

  // False when the receiver is gone (the value is dropped).
  bool send(T value) const {
    if (!s_) return false;
    std::unique_lock lock(s_->mu);
    if (s_->capacity)
      s_->writable.wait(lock, [&] { return !s_->receiver_alive || s_->queue.size() < s_->capacity; });
    if (!s_->receiver_alive) return false;
    s_->queue.push_back(std::move(value));
    lock.unlock();
    s_->readable.notify_one();
    return true;
  }
  bool receiver_alive() const {
    if (!s_) return false;
    std::lock_guard lock(s_->mu);
    return s_->receiver_alive;
  }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  void attach() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    ++s_->senders;
  }
  void detach() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mu);
      --s_->senders;
    }
    s_->readable.notify_all();
    s_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Never blocks.
  std::optional<T> try_recv() {
    RecvStatus st;
    return try_recv(st);
  }
  std::optional<T> try_recv(RecvStatus& status) {
    if (!s_) { status = RecvStatus::Closed; return std::nullopt; }
    std::unique_lock lock(s_->mu);
    return pop(lock, status);
  }
  // Blocks until a value arrives or every sender is gone.
  std::optional<T> recv() {
    if (!s_) return std::nullopt;
    std::unique_lock lock(s_->mu);
    s_->readable.wait(lock, [&] { return !s_->queue.empty() || s_->senders == 0; });
    RecvStatus st;
    return pop(lock, st);
  }
  template <class Rep, class Period>
  std::optional<T> recv_timeout(std::chrono::duration<Rep, Period> d, RecvStatus& status) {
    if (!s_) { status = RecvStatus::Closed; return std::nullopt; }
    std::unique_lock lock(s_->mu);
    if (!s_->readable.wait_for(lock, d, [&] { return !s_->queue.empty() || s_->senders == 0; })) {
      status = RecvStatus::Timeout;
      return std::nullopt;
    }
    return pop(lock, status);
  }
  // True once every sender is gone and nothing is left to read.
  bool closed() const {
    if (!s_) return true;
    std::lock_guard lock(s_->mu);
    return s_->senders == 0 && s_->queue.empty();
  }
  explicit operator bool() const { return s_ != nullptr; }

  void close() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mu);
      s_->receiver_alive = false;
      s_->queue.clear();
    }
    s_->writable.notify_all();
    s_.reset();
  }

 private:
  std::optional<T> pop(std::unique_lock<std::mutex>& lock, RecvStatus& status) {
    if (s_->queue.empty()) {
      status = s_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty;
      return std::nullopt;
    }
    T v = std::move(s_->queue.front());
    s_->queue.pop_front();
    lock.unlock();
    s_->writable.notify_one();
    status = RecvStatus::Ok;
    return v;
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto s = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>();
  s->capacity = capacity ? capacity : 1;
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace brindlemark
