/*
 * Implements the audio host on PulseAudio's client library, with a loop thread for each
 * connection. A request takes the loop's mutex, starts an asynchronous operation and waits until
 * its callback stores the answer, the connection fails or the deadline passes. PulseHost keeps one
 * connection for queries, while each input stream and device watch opens its own, whose thread
 * also runs the handlers. These run with that mutex held, so they must not call into their own
 * stream or drop it. Once the query connection can't be opened or a query times out, later
 * requests to the server fail at once with that error.
 */
#include "audio/pulse_host.h"

#include <poll.h>

#include <condition_variable>
#include <exception>
#include <mutex>

#include "audio/pulse_api.h"
#include "base/log.h"
#include "base/thread.h"

namespace brindlemark {

namespace {

// Set once, by the first Loop::start; everything else runs on a loop.
const PulseApi* pulse_lib = nullptr;

using Deadline = std::chrono::steady_clock::time_point;

// The server this process last reached, as it names itself to the user:
// PipeWire's PulseAudio service answers the same protocol.
std::mutex server_mu;
// Written by the loop threads of all connections, hence a mutex of its own. It is taken while a
// loop's mutex is held and never the other way round, which keeps the two from deadlocking.
std::string server_known;

void learn_server(const char* server_name) {
  if (!server_name) return;
  std::lock_guard lk(server_mu);
  server_known = std::string_view(server_name).find("PipeWire") != std::string_view::npos ? "PipeWire" : "PulseAudio";
}

std::string server_kind() {
  std::lock_guard lk(server_mu);
  return server_known;
}

// "the sound server (PipeWire)", or without a name before one answered.
std::string server_words() {
  const std::string kind = server_kind();
  return kind.empty() ? std::string("the sound server") : "the sound server (" + kind + ")";
}

// 2000 ms reads as "2 s" and 1500 ms as "1500 ms". The text is also how Impl::run recognises a
// time-out, by comparing errors with it, so the waits have to keep building it here.
std::string timeout_text(std::chrono::milliseconds t) {
  if (t.count() % 1000 == 0) return fmt::format("{} didn't answer within {} s", server_words(), t.count() / 1000);
  return fmt::format("{} didn't answer within {} ms", server_words(), t.count());
}

// A PulseAudio main loop on a thread of our own (named, with the program's
// stack size). Its mutex is held while the loop dispatches and released
// while it polls, so other threads take it to call into the library and
// wait on `cv` for the loop's callbacks, never past a deadline.
class Loop {
 public:
  using Lock = std::unique_lock<std::mutex>;
  class Signal {
   public:
    void notify_all() { cv_.notify_all(); }
    template <class Pred>
    bool wait_until(Lock& lk, Deadline deadline, Pred pred) {
      // Gives up the mutex while it sleeps, which is what lets the loop thread dispatch the
      // awaited callback. The result is the predicate's last value, so false means the deadline
      // passed with nothing settled.
      return cv_.wait_until(lk, deadline, pred);
    }

   private:
    std::condition_variable cv_;
  };

  static Result<std::unique_ptr<Loop>, std::string> start(const std::string& name) {
    static std::once_flag load_once;
    // Runs once per process; when loading fails, pulse_lib stays null and each later start returns
    // the same error. It has to come before the Loop constructor, which already calls through
    // pulse_lib.
    std::call_once(load_once, [] { pulse_lib = pulse_api(); });
    if (!pulse_lib) return Err(pulse_load_error());
    auto loop = std::unique_ptr<Loop>(new Loop());
    if (!loop->ml_) return Err(std::string("the sound server's main loop can't be made"));
    Loop* self = loop.get();
    auto thread = spawn_joinable(name, [self] { self->run(); });
    if (!thread) return Err(thread.error());
    loop->thread_ = std::move(*thread);
    return loop;
  }
  ~Loop() {
    {
      std::lock_guard lk(mu_);
      // Set under the mutex and followed by a wake-up, since the loop may be asleep in a poll
      // without a time limit and would not look at quit_ by itself.
      quit_ = true;
      if (ml_) pulse_lib->pa_mainloop_wakeup(ml_);
    }
    // Joined without the mutex, which the thread needs again to come out of its poll. The main
    // loop is freed only afterwards, as the thread uses it up to its end.
    thread_.join();
    if (ml_) pulse_lib->pa_mainloop_free(ml_);
  }
  pa_mainloop_api* api() { return pulse_lib->pa_mainloop_get_api(ml_); }
  Lock lock() { return Lock(mu_); }
  Signal cv;

 private:
  Loop() : ml_(pulse_lib->pa_mainloop_new()) {
    if (ml_) pulse_lib->pa_mainloop_set_poll_func(ml_, &Loop::poll_fn, this);
  }
  void run() {
    Lock lk(mu_);
    held_ = &lk;
    while (!quit_)
      if (pulse_lib->pa_mainloop_iterate(ml_, 1, nullptr) < 0) break;
    held_ = nullptr;
  }
  static int poll_fn(struct pollfd* fds, unsigned long n, int timeout, void* userdata) {
    auto* self = static_cast<Loop*>(userdata);
    // The library calls this from inside pa_mainloop_iterate in run, on the loop thread, and held_
    // leads to the lock on that thread's stack. The mutex is let go just for the poll and taken
    // back before any callback is dispatched, so callbacks and other threads' calls never overlap.
    self->held_->unlock();
    int r = ::poll(fds, n, timeout);
    self->held_->lock();
    return r;
  }
  pa_mainloop* ml_;
  std::mutex mu_;
  Lock* held_ = nullptr;
  bool quit_ = false;
  Thread thread_;
};

// One connection to the server with its own loop.
class Connection {
 public:
  // Makes two waits, one for the connection and one for the server's name, each with the full time
  // limit: at 2000 ms a slow server can hold the caller for nearly 4 s before this fails.
  static Result<std::unique_ptr<Connection>, std::string> open(const PulseOptions& options, const std::string& name) {
    auto loop = Loop::start(name);
    if (!loop) return Err(loop.error());
    auto c = std::unique_ptr<Connection>(new Connection(std::move(*loop), options.timeout));
    if (auto r = c->connect(options); !r) return Err(r.error());
    return c;
  }
  ~Connection() {
    {
      auto lk = loop_->lock();
      // Cleared first, so the state change the disconnect itself causes doesn't reach on_lost.
      pulse_lib->pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pulse_lib->pa_context_disconnect(ctx_);
      pulse_lib->pa_context_unref(ctx_);
    }
    // The context was made on this loop's API, so the loop goes last, and its thread with it.
    loop_.reset();
  }

  Loop& loop() { return *loop_; }
  pa_context* ctx() { return ctx_; }
  Deadline deadline() const { return std::chrono::steady_clock::now() + timeout_; }
  std::string timeout_text() const { return brindlemark::timeout_text(timeout_); }
  bool failed() const {
    auto s = pulse_lib->pa_context_get_state(ctx_);
    return s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED;
  }
  std::string error_text() const { return pulse_lib->pa_strerror(pulse_lib->pa_context_errno(ctx_)); }

  // Called on the loop thread when the connection breaks after it was ready.
  std::function<void()> on_lost;

  // Waits for an operation whose callback sets `done`; cancels it on time-out.
  Result<void, std::string> await(Loop::Lock& lk, pa_operation* op, const bool& done) {
    if (!op) return Err(error_text());
    bool ok = loop_->cv.wait_until(lk, deadline(), [&] { return done || failed(); });
    // `done` and the callback's data stand on the caller's stack. Cancelling keeps a late answer
    // from writing there after this returns.
    if (!ok) pulse_lib->pa_operation_cancel(op);
    pulse_lib->pa_operation_unref(op);
    if (!ok) return Err(timeout_text());
    // The wait also ends when the connection fails, and without an answer that is the server's
    // error. An answer that came before the failure still counts.
    if (!done) return Err(error_text());
    return {};
  }

 private:
  Connection(std::unique_ptr<Loop> loop, std::chrono::milliseconds timeout)
      : loop_(std::move(loop)), timeout_(timeout) {
    auto lk = loop_->lock();
    ctx_ = pulse_lib->pa_context_new(loop_->api(), "Brindlemark");
  }
  Result<void, std::string> connect(const PulseOptions& options) {
    auto lk = loop_->lock();
    pulse_lib->pa_context_set_state_callback(ctx_, &Connection::state_cb, this);
    // Without a given server the library picks its default one. NOAUTOSPAWN keeps it from starting
    // a daemon, so a server that isn't running is an error here.
    if (pulse_lib->pa_context_connect(ctx_, options.server ? options.server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN,
                                      nullptr) < 0)
      return Err(server_words() + " can't be reached: " + error_text());
    bool ok = loop_->cv.wait_until(lk, deadline(), [&] {
      auto s = pulse_lib->pa_context_get_state(ctx_);
      return s == PA_CONTEXT_READY || s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED;
    });
    if (!ok) return Err(timeout_text());
    if (pulse_lib->pa_context_get_state(ctx_) != PA_CONTEXT_READY)
      return Err(server_words() + " can't be reached: " + error_text());
    // From here on a broken connection is told through on_lost; before this, connect returns the
    // failure itself.
    ready_ = true;
    // Which server this is, for what the user is told of it.
    bool named = false;
    struct Ask {
      bool* named;
      Loop* loop;
    } ask{&named, loop_.get()};
    auto* op = pulse_lib->pa_context_get_server_info(
        ctx_,
        [](pa_context*, const pa_server_info* i, void* u) {
          auto* a = static_cast<Ask*>(u);
          if (i) learn_server(i->server_name);
          *a->named = true;
          a->loop->cv.notify_all();
        },
        &ask);
    if (auto r = await(lk, op, named); !r) return Err(r.error());
    return {};
  }
  static void state_cb(pa_context* c, void* userdata) {
    auto* self = static_cast<Connection*>(userdata);
    auto s = pulse_lib->pa_context_get_state(c);
    if (self->ready_ && (s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED) && self->on_lost) self->on_lost();
    self->loop_->cv.notify_all();
  }

  std::unique_ptr<Loop> loop_;
  std::chrono::milliseconds timeout_;
  pa_context* ctx_ = nullptr;
  bool ready_ = false;
};

// The NE formats are in the machine's own byte order, so samples can be read in place without
// swapping. A format without a case here gives none, which PulseStream::connect answers as an
// unsupported configuration.
std::optional<pa_sample_format_t> to_pulse(SampleFormat f) {
  switch (f) {
    case SampleFormat::F32:
      return PA_SAMPLE_FLOAT32NE;
    case SampleFormat::I16:
      return PA_SAMPLE_S16NE;
    case SampleFormat::I32:
      return PA_SAMPLE_S32NE;
    case SampleFormat::U8:
      return PA_SAMPLE_U8;
    default:
      return std::nullopt;
  }
}

// A killed stream and a missing entity both mean that the device is gone, and a refused or ended
// connection that the server is. Codes without a case become BackendSpecific.
StreamErrorKind kind_of(int pa_error) {
  switch (pa_error) {
    case PA_ERR_KILLED:
    case PA_ERR_NOENTITY:
      return StreamErrorKind::DeviceNotAvailable;
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_CONNECTIONTERMINATED:
      return StreamErrorKind::HostUnavailable;
    case PA_ERR_ACCESS:
      return StreamErrorKind::PermissionDenied;
    case PA_ERR_INVALID:
      return StreamErrorKind::InvalidArgument;
    case PA_ERR_BUSY:
      return StreamErrorKind::DeviceBusy;
    case PA_ERR_NOTSUPPORTED:
    case PA_ERR_NOTIMPLEMENTED:
      return StreamErrorKind::UnsupportedOperation;
    default:
      return StreamErrorKind::BackendSpecific;
  }
}

// What the server tells of one source or sink.
struct DeviceInfo {
  std::string name;
  std::optional<std::string> label;
  pa_sample_spec spec{};
  std::string record_from;  // the source a capture stream connects to
  bool is_monitor = false;
};

// A plain source is recorded under its own name; a valid monitor_of_sink marks one that carries
// what a sink plays. The strings are copied because the library keeps the struct only for the
// callback.
DeviceInfo describe(const pa_source_info& i) {
  DeviceInfo d{i.name ? i.name : "", std::nullopt, i.sample_spec, i.name ? i.name : "",
               i.monitor_of_sink != PA_INVALID_INDEX};
  if (i.description) d.label = i.description;
  return d;
}

// A sink can't be recorded itself, so record_from names its monitor source, while `name` stays the
// sink's own for later lookups.
DeviceInfo describe(const pa_sink_info& i) {
  DeviceInfo d{i.name ? i.name : "", std::nullopt, i.sample_spec, i.monitor_source_name ? i.monitor_source_name : "",
               false};
  if (i.description) d.label = i.description;
  return d;
}

AudioDevice device_from(const DeviceInfo& info, DeviceFlow flow) {
  AudioDevice d;
  if (!info.name.empty()) d.endpoint_id = info.name;
  d.label = info.label;
  d.flow = flow;
  d.host_key = info.record_from;
  return d;
}

struct InfoQuery {
  std::vector<DeviceInfo> found;
  bool done = false;
  Loop* loop = nullptr;
};

// The callback of every source and sink query, by name or as a list.
template <class Info>
void on_info(pa_context*, const Info* i, int eol, void* userdata) {
  auto* q = static_cast<InfoQuery*>(userdata);
  // The library calls this once per item with eol 0, then once more with eol positive at the end
  // or negative on an error. So `done` is set even when nothing was found, and a lookup of an
  // unknown name ends with `found` empty.
  if (eol == 0 && i) {
    q->found.push_back(describe(*i));
    return;
  }
  q->done = true;
  q->loop->cv.notify_all();
}

// A recording on a connection of its own. connect must succeed before play is called, as play
// reads stream_. Until the loop thread has ended, the stream's state is touched only under the
// loop's mutex, by the callbacks there and by connect, play and the destructor elsewhere.
class PulseStream final : public AudioStream {
 public:
  PulseStream(std::unique_ptr<Connection> conn, SampleFormat format, InputDataFn on_data, StreamErrorFn on_error)
      : conn_(std::move(conn)), format_(format), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}

  ~PulseStream() override {
    {
      auto lk = conn_->loop().lock();
      conn_->on_lost = nullptr;
      // Null when connect was refused before creating the stream. The callbacks come off before
      // the disconnect, so ending the stream on purpose isn't reported as an error.
      if (stream_) {
        pulse_lib->pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pulse_lib->pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pulse_lib->pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
        pulse_lib->pa_stream_set_moved_callback(stream_, nullptr, nullptr);
        pulse_lib->pa_stream_disconnect(stream_);
        pulse_lib->pa_stream_unref(stream_);
      }
    }
    conn_.reset();  // the loop thread ends here, so no handler runs past this point
    // Emptied only now, because a device lookup begun in moved_cb may still call on_error_ until
    // the loop thread has ended.
    on_data_ = nullptr;
    on_error_ = nullptr;
  }

  Result<void, std::string> connect(const std::string& source, const StreamConfig& config) {
    if (config.channels < 1) return Err(std::string("channel count must be at least 1"));
    if (config.sample_rate < 1) return Err(std::string("sample rate must be at least 1 Hz"));
    auto pf = to_pulse(config.format);
    if (!pf) return Err(std::string(stream_error_description(StreamErrorKind::UnsupportedConfig)));
    pa_sample_spec spec{*pf, config.sample_rate, static_cast<uint8_t>(config.channels)};
    // The cast above would turn 258 channels into 2, a valid count, so the uncut number is checked
    // as well.
    if (config.channels > PA_CHANNELS_MAX || !pulse_lib->pa_sample_spec_valid(&spec))
      return Err(std::string(stream_error_description(StreamErrorKind::UnsupportedConfig)));

    auto lk = conn_->loop().lock();
    stream_ = pulse_lib->pa_stream_new(conn_->ctx(), "Brindlemark capture", &spec, nullptr);
    if (!stream_) return Err(conn_->error_text());
    pulse_lib->pa_stream_set_state_callback(stream_, &PulseStream::state_cb, this);
    pulse_lib->pa_stream_set_read_callback(stream_, &PulseStream::read_cb, this);
    pulse_lib->pa_stream_set_overflow_callback(stream_, &PulseStream::overflow_cb, this);
    pulse_lib->pa_stream_set_moved_callback(stream_, &PulseStream::moved_cb, this);
    conn_->on_lost = [this] { report(StreamError{StreamErrorKind::HostUnavailable, std::nullopt}); };

    pa_buffer_attr attr;
    // The value -1 leaves a size to the server; tlength, prebuf and minreq matter only for
    // playback. fragsize asks for pieces of 20 ms: at 48 kHz with two channels of 4-byte floats
    // that is 960 frames of 8 bytes, or 7680 bytes.
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(pulse_lib->pa_usec_to_bytes(20000, &spec));
    // A stream on the default names no device, so the server moves it
    // when the default changes; any other stays on its device, and ends
    // when that goes (capture opens it again once it is back).
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_ADJUST_LATENCY | (config.follow_default ? 0 : PA_STREAM_DONT_MOVE));
    if (pulse_lib->pa_stream_connect_record(stream_, config.follow_default ? nullptr : source.c_str(), &attr, flags) <
        0)
      return Err(conn_->error_text());
    bool ok = conn_->loop().cv.wait_until(lk, conn_->deadline(), [&] {
      auto s = pulse_lib->pa_stream_get_state(stream_);
      return s == PA_STREAM_READY || s == PA_STREAM_FAILED || s == PA_STREAM_TERMINATED;
    });
    if (!ok) return Err(conn_->timeout_text());
    if (pulse_lib->pa_stream_get_state(stream_) != PA_STREAM_READY) return Err(conn_->error_text());
    // Set under the lock and only on success: until then state_cb reports nothing, because a
    // refused stream is told through connect's result.
    ready_ = true;
    return {};
  }

  // The stream records from the moment it connects, so starting it only
  // checks that it still stands.
  Result<void, std::string> play() override {
    auto lk = conn_->loop().lock();
    if (pulse_lib->pa_stream_get_state(stream_) != PA_STREAM_READY) return Err(conn_->error_text());
    return {};
  }

 private:
  void report(StreamError e) {
    // A broken connection can end the stream as well, so on_lost and state_cb may both come here;
    // the first one wins and the handler hears of the end once. Overflows and moves don't pass
    // through this flag, since the stream goes on after them.
    if (reported_ || !on_error_) return;
    reported_ = true;
    // The call comes through the library's C code, which an exception must not unwind, so whatever
    // the handler throws stops here.
    try {
      on_error_(std::move(e));
    } catch (...) {
    }
  }
  static void state_cb(pa_stream* s, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    auto st = pulse_lib->pa_stream_get_state(s);
    if (self->ready_ && (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED)) {
      int err = pulse_lib->pa_context_errno(pulse_lib->pa_stream_get_context(s));
      StreamErrorKind kind = kind_of(err);
      std::optional<std::string> text;
      // The other kinds have fitting words of their own in display, so only an unclassified error
      // carries the library's text.
      if (kind == StreamErrorKind::BackendSpecific) text = pulse_lib->pa_strerror(err);
      self->report(StreamError{kind, std::move(text)});
    }
    self->conn_->loop().cv.notify_all();
  }
  static void overflow_cb(pa_stream*, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    if (!self->on_error_) return;
    try {
      self->on_error_(StreamError{StreamErrorKind::BufferUnderrun, std::nullopt});
    } catch (...) {
    }
  }
  // The server moved the stream to the new default: told with the new
  // device's description once the server has given it.
  static void moved_cb(pa_stream* s, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    const char* name = pulse_lib->pa_stream_get_device_name(s);
    if (!name) return;
    // The name belongs to the stream, so a copy is kept for the answer, where it stands in when
    // the device has no description.
    self->moved_to_ = name;
    // This is the loop thread, which can't wait for an answer it has to dispatch itself, so the
    // rest happens in the callback. The operation can be let go right away, since the library
    // keeps its own hold on it until the answer has come.
    auto* op = pulse_lib->pa_context_get_source_info_by_name(
        self->conn_->ctx(), name,
        [](pa_context*, const pa_source_info* i, int eol, void* u) {
          auto* me = static_cast<PulseStream*>(u);
          if (eol != 0 || !i) return;
          me->tell_moved(i->description ? i->description : me->moved_to_);
        },
        self);
    if (op)
      pulse_lib->pa_operation_unref(op);
    else
      self->tell_moved(self->moved_to_);
  }
  void tell_moved(const std::string& device) {
    if (!on_error_) return;
    try {
      on_error_(StreamError{StreamErrorKind::StreamRerouted, device});
    } catch (...) {
    }
  }
  static void read_cb(pa_stream* s, size_t, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    const size_t bytes = sample_bytes(self->format_);
    // One notice may stand for several fragments, so this reads until the buffer is empty. An
    // empty buffer, with n at 0, must not be dropped; a hole has null data but n above 0, and
    // without the drop the next peek would return it again.
    for (;;) {
      const void* data = nullptr;
      size_t n = 0;
      if (pulse_lib->pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
      if (data && self->on_data_) {  // data == nullptr is a hole in the record buffer: nothing to convert
        try {
          // n is in bytes, while the count passed on is of single samples over all channels: 7680
          // bytes of 4-byte floats are 1920 samples, or 960 stereo frames. The data belongs to the
          // stream until the drop below, so the handler has to use or copy it before it returns.
          self->on_data_(InputBuffer{self->format_, data, n / bytes});
        } catch (const std::exception& e) {
          log::get("brindlemark::audio::capture")->error("audio data handler failed: {}", e.what());
        } catch (...) {
        }
      }
      pulse_lib->pa_stream_drop(s);
    }
  }

  std::unique_ptr<Connection> conn_;
  SampleFormat format_;
  InputDataFn on_data_;
  StreamErrorFn on_error_;
  pa_stream* stream_ = nullptr;
  bool ready_ = false;
  bool reported_ = false;
  std::string moved_to_;
};

}  // namespace

// Holds the query connection, opened by the first request that needs it and then kept. `query` and
// `dead` have no lock of their own, so requests to one host have to come one at a time.
struct PulseHost::Impl {
  PulseOptions options;
  std::unique_ptr<Connection> query;
  std::optional<std::string> dead;  // the server failed once: later requests fail at once

  Result<Connection*, std::string> connection() {
    if (dead) return Err(*dead);
    if (!query) {
      auto c = Connection::open(options, "pulse-query");
      if (!c) {
        dead = c.error();
        return Err(c.error());
      }
      query = std::move(*c);
    }
    return query.get();
  }

  template <class Start>
  Result<void, std::string> run(Start start, bool& done) {
    auto c = connection();
    if (!c) return Err(c.error());
    // Taken before `start` makes the request and held until await sleeps, so the callback can't
    // run before the wait is set up.
    auto lk = (*c)->loop().lock();
    auto r = (*c)->await(lk, start((*c)->ctx()), done);
    // Here only a time-out marks the server as dead; another failure, such as a refused request,
    // leaves later ones free to try.
    if (!r && r.error() == (*c)->timeout_text()) dead = r.error();
    return r;
  }

  // Runs one source or sink query; `start` is given the context and the
  // query's userdata.
  template <class Start>
  Result<std::vector<DeviceInfo>, std::string> infos(Start start) {
    auto c = connection();
    if (!c) return Err(c.error());
    InfoQuery q;
    q.loop = &(*c)->loop();
    auto r = run([&](pa_context* ctx) { return start(ctx, &q); }, q.done);
    if (!r) return Err(r.error());
    return std::move(q.found);
  }

  Result<std::optional<DeviceInfo>, std::string> info(const std::string& name, DeviceFlow flow) {
    auto r = infos([&](pa_context* ctx, InfoQuery* q) {
      return flow == DeviceFlow::Render
                 ? pulse_lib->pa_context_get_sink_info_by_name(ctx, name.c_str(), on_info<pa_sink_info>, q)
                 : pulse_lib->pa_context_get_source_info_by_name(ctx, name.c_str(), on_info<pa_source_info>, q);
    });
    if (!r) return Err(r.error());
    // An unknown name is no error at this level: default_device turns it into no device, and
    // config into an unavailable one.
    if (r->empty()) return std::optional<DeviceInfo>();
    return std::optional<DeviceInfo>(std::move(r->front()));
  }

  Result<std::pair<std::string, std::string>, std::string> defaults() {
    auto c = connection();
    if (!c) return Err(c.error());
    struct Ctx {
      bool done = false;
      std::string sink, source;
      Loop* loop;
    } cx;
    cx.loop = &(*c)->loop();
    auto r = run(
        [&](pa_context* ctx) {
          return pulse_lib->pa_context_get_server_info(
              ctx,
              [](pa_context*, const pa_server_info* i, void* u) {
                auto* cx = static_cast<Ctx*>(u);
                if (i && i->default_sink_name) cx->sink = i->default_sink_name;
                if (i && i->default_source_name) cx->source = i->default_source_name;
                cx->done = true;
                cx->loop->cv.notify_all();
              },
              &cx);
        },
        cx.done);
    if (!r) return Err(r.error());
    // The source comes first and the sink second; default_device picks by that order.
    return std::make_pair(cx.source, cx.sink);
  }

  // Asks twice, for the names and then for the details, so the default may vanish in between. The
  // lookup then finds nothing and the result is none, the same as when the server names no
  // default.
  Result<std::optional<AudioDevice>, std::string> default_device(DeviceFlow flow) {
    auto names = defaults();
    if (!names) return Err(names.error());
    const std::string& name = flow == DeviceFlow::Capture ? names->first : names->second;
    if (name.empty()) return std::optional<AudioDevice>();
    auto found = info(name, flow);
    if (!found) return Err(found.error());
    // A monitor as the default source is PC audio, not a microphone.
    if (!*found || (*found)->is_monitor) return std::optional<AudioDevice>();
    return std::optional<AudioDevice>(device_from(**found, flow));
  }

  // The server converts whatever the device runs (24-bit cards, companded
  // formats) to the 32-bit floats the pipeline takes; its rate and channels
  // are kept, for the resampler and the downmix.
  Result<StreamConfig, std::string> config(const std::string& name, DeviceFlow flow) {
    auto found = info(name, flow);
    if (!found) return Err(found.error());
    if (!*found) return Err(std::string(stream_error_description(StreamErrorKind::DeviceNotAvailable)));
    const pa_sample_spec& spec = (*found)->spec;
    if (spec.channels < 1 || spec.rate < 1)
      return Err(fmt::format("{} doesn't say how its sound is laid out", (*found)->label.value_or(name)));
    return StreamConfig{spec.channels, spec.rate, SampleFormat::F32};
  }
};

PulseHost::PulseHost(PulseOptions options) : impl_(std::make_unique<Impl>()) { impl_->options = std::move(options); }
// Defined here, where Impl is complete, as the unique_ptr needs the full type to delete it.
PulseHost::~PulseHost() = default;

Result<std::vector<AudioDevice>, std::string> PulseHost::devices(DeviceFlow flow) {
  std::vector<AudioDevice> out;
  if (flow == DeviceFlow::Capture) {
    auto sources = impl_->infos([](pa_context* ctx, InfoQuery* q) {
      return pulse_lib->pa_context_get_source_info_list(ctx, on_info<pa_source_info>, q);
    });
    if (!sources) return Err(sources.error());
    for (const auto& s : *sources)
      if (!s.is_monitor) out.push_back(device_from(s, DeviceFlow::Capture));  // a sink's monitor is PC audio
    return out;
  }
  auto sinks = impl_->infos([](pa_context* ctx, InfoQuery* q) {
    return pulse_lib->pa_context_get_sink_info_list(ctx, on_info<pa_sink_info>, q);
  });
  if (!sinks) return Err(sinks.error());
  for (const auto& s : *sinks) out.push_back(device_from(s, DeviceFlow::Render));
  return out;
}

Result<std::optional<AudioDevice>, std::string> PulseHost::default_input() {
  return impl_->default_device(DeviceFlow::Capture);
}

Result<std::optional<AudioDevice>, std::string> PulseHost::default_output() {
  return impl_->default_device(DeviceFlow::Render);
}

Result<StreamConfig, std::string> PulseHost::default_input_config(const AudioDevice& device) {
  if (device.flow != DeviceFlow::Capture) return Err(std::string("Device does not support input"));
  return impl_->config(device.host_key, DeviceFlow::Capture);
}

Result<StreamConfig, std::string> PulseHost::default_output_config(const AudioDevice& device) {
  // The lookup below needs the sink's own name, which is in endpoint_id; host_key holds the name
  // of its monitor, a source. That is why a render device without an endpoint_id is refused.
  if (device.flow != DeviceFlow::Render || !device.endpoint_id)
    return Err(std::string("Device does not support output"));
  return impl_->config(*device.endpoint_id, DeviceFlow::Render);
}

namespace {

// Why the server refused a stream, in the user's words.
std::string refusal_words(const std::string& error) {
  // PulseStream::connect returns only text, so the cause is recognised by the library's wording in
  // it. Text that fits no case is shown as it came, in brackets.
  if (error.find("No such entity") != std::string::npos) return "it is no longer connected";
  if (error.find("Access denied") != std::string::npos) return "the system doesn't let Brindlemark record from it";
  if (error.find("Invalid argument") != std::string::npos || error.find("Not supported") != std::string::npos)
    return server_words() + " can't give its sound in a form Brindlemark reads (" + error + ")";
  return server_words() + " refused it (" + error + ")";
}

// The server's news of one kind of device, on a connection of its own.
class PulseDeviceWatch final : public DeviceWatch {
 public:
  PulseDeviceWatch(std::unique_ptr<Connection> conn, pa_subscription_mask_t mask, pa_subscription_event_type_t facility,
                   std::function<void()> changed)
      : conn_(std::move(conn)), mask_(mask), facility_(facility), changed_(std::move(changed)) {}
  ~PulseDeviceWatch() override {
    {
      auto lk = conn_->loop().lock();
      // The same order as in PulseStream: callbacks off under the lock, then the connection with
      // its thread, and the handler last, once nothing can call it.
      conn_->on_lost = nullptr;
      pulse_lib->pa_context_set_subscribe_callback(conn_->ctx(), nullptr, nullptr);
    }
    conn_.reset();
    changed_ = nullptr;
  }
  Result<void, std::string> start() {
    auto lk = conn_->loop().lock();
    conn_->on_lost = [this] { tell(); };
    pulse_lib->pa_context_set_subscribe_callback(conn_->ctx(), &PulseDeviceWatch::event_cb, this);
    bool done = false;
    struct Ask {
      bool* done;
      Loop* loop;
    } ask{&done, &conn_->loop()};
    auto* op = pulse_lib->pa_context_subscribe(
        conn_->ctx(), mask_,
        [](pa_context*, int, void* u) {
          auto* a = static_cast<Ask*>(u);
          *a->done = true;
          a->loop->cv.notify_all();
        },
        &ask);
    return conn_->await(lk, op, done);
  }

 private:
  static void event_cb(pa_context*, pa_subscription_event_type_t t, uint32_t, void* userdata) {
    auto* self = static_cast<PulseDeviceWatch*>(userdata);
    const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    // A device's volume or port changing says nothing of which devices there are.
    if (facility == self->facility_ && type != PA_SUBSCRIPTION_EVENT_CHANGE) self->tell();
  }
  void tell() {
    if (!changed_) return;
    try {
      changed_();
    } catch (const std::exception& e) {
      log::get("brindlemark::audio::capture")->error("device watch handler failed: {}", e.what());
    } catch (...) {
    }
  }

  std::unique_ptr<Connection> conn_;
  pa_subscription_mask_t mask_;
  pa_subscription_event_type_t facility_;
  std::function<void()> changed_;
};

}  // namespace

std::string PulseHost::server_name() { return server_kind(); }

Result<std::unique_ptr<DeviceWatch>, std::string> PulseHost::watch_devices(DeviceFlow flow,
                                                                           std::function<void()> changed) {
  // `dead` is only read here: failing to open the watch's connection doesn't stop other requests,
  // as a failure of the query connection does.
  if (impl_->dead) return Err(*impl_->dead);
  auto conn = Connection::open(impl_->options, "pulse-watch");
  if (!conn) return Err(conn.error());
  // Mask and facility must name the same kind of device: the mask picks what the server sends, the
  // facility what event_cb lets through.
  const bool render = flow == DeviceFlow::Render;
  auto watch = std::make_unique<PulseDeviceWatch>(std::move(*conn),
                                                  render ? PA_SUBSCRIPTION_MASK_SINK : PA_SUBSCRIPTION_MASK_SOURCE,
                                                  render ? PA_SUBSCRIPTION_EVENT_SINK : PA_SUBSCRIPTION_EVENT_SOURCE,
                                                  std::move(changed));
  if (auto r = watch->start(); !r) return Err(r.error());
  return std::unique_ptr<DeviceWatch>(std::move(watch));
}

Result<std::unique_ptr<AudioStream>, std::string> PulseHost::build_input_stream(const AudioDevice& device,
                                                                                const StreamConfig& config,
                                                                                InputDataFn on_data,
                                                                                StreamErrorFn on_error) {
  if (impl_->dead) return Err(*impl_->dead);
  // A server that stops answering while streams are opened fails the
  // remaining ones at once rather than one time limit each.
  const std::string hung = timeout_text(impl_->options.timeout);
  // Each stream gets a connection and thread of its own, so a slow handler on one holds up neither
  // the other streams nor the queries.
  auto conn = Connection::open(impl_->options, device.flow == DeviceFlow::Capture ? "pulse-mic" : "pulse-pc");
  if (!conn) {
    if (conn.error() == hung) impl_->dead = conn.error();
    return Err(conn.error());
  }
  auto stream = std::make_unique<PulseStream>(std::move(*conn), config.format, std::move(on_data), std::move(on_error));
  if (auto r = stream->connect(device.host_key, config); !r) {
    if (r.error() == hung) {
      impl_->dead = r.error();
      return Err(r.error());
    }
    const std::string name = device.label ? *device.label : device.endpoint_id.value_or(device.host_key);
    return Err(name + " can't be recorded: " + refusal_words(r.error()));
  }
  return std::unique_ptr<AudioStream>(std::move(stream));
}

}  // namespace brindlemark
