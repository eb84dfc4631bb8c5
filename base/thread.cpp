/*
 * Starts pthreads with a fixed stack size and returns a readable error when one can't be created.
 * Both spawn functions go through start_thread, which hands the name and body to trampoline in a
 * heap-allocated Start. In a Thread, started_ means the handle still owes a join or a detach;
 * whichever comes first clears it.
 */
#include "base/thread.h"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <memory>

#include "base/log.h"

namespace brindlemark {

namespace {

struct Start {
  std::string name;
  std::function<void()> body;
};

void* trampoline(void* arg) {
  // The new thread owns the Start from here, so it is freed after the body ends, by an exception
  // too.
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  if (!start->name.empty()) {
    // pthread_setname_np refuses a longer name instead of cutting it, and the thread would keep
    // its inherited name.
    std::string cut = start->name.substr(0, 15);
    pthread_setname_np(pthread_self(), cut.c_str());
  }
  try {
    start->body();
  } catch (const std::exception& e) {
    log::get("base")->error("thread {} ended by an exception: {}", start->name, e.what());
  } catch (...) {
    log::get("base")->error("thread {} ended by an unknown exception", start->name);
  }
  return nullptr;
}

// A detached thread is made detached: detaching it after the start leaves a
// moment in which it runs joinable.
Result<pthread_t, std::string> start_thread(std::string name, std::function<void()> body, bool detached) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kThreadStackSize);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* start = new Start{std::move(name), std::move(body)};
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, trampoline, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread ran, so trampoline never took the Start over.
    delete start;
    return Err(std::string(std::strerror(rc)) + " (os error " + std::to_string(rc) + ")");
  }
  return tid;
}

}  // namespace

Thread::Thread(Thread&& o) noexcept : id_(o.id_), started_(o.started_) { o.started_ = false; }

Thread& Thread::operator=(Thread&& o) noexcept {
  if (this != &o) {
    // Lets the thread held so far run on by itself; overwriting id_ first would lose the id needed
    // to detach it.
    detach();
    id_ = o.id_;
    started_ = o.started_;
    o.started_ = false;
  }
  return *this;
}

Thread::~Thread() { detach(); }

void Thread::join() {
  if (!started_) return;
  // Cleared first, so a later join(), detach() or destructor does nothing: a pthread id must not
  // be joined or detached twice.
  started_ = false;
  pthread_join(static_cast<pthread_t>(id_), nullptr);
}

void Thread::detach() {
  if (!started_) return;
  started_ = false;
  pthread_detach(static_cast<pthread_t>(id_));
}

Result<Thread, std::string> spawn_joinable(std::string name, std::function<void()> body) {
  auto tid = start_thread(std::move(name), std::move(body), false);
  if (!tid) return Err(tid.error());
  Thread t;
  t.id_ = static_cast<unsigned long>(*tid);
  t.started_ = true;
  return t;
}

Result<void, std::string> spawn_detached(std::string name, std::function<void()> body) {
  auto tid = start_thread(std::move(name), std::move(body), true);
  if (!tid) return Err(tid.error());
  return {};
}

std::string current_thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

}  // namespace brindlemark
