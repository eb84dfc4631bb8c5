#include "audio/pulse_host.h"

#include <poll.h>
#include <pulse/pulseaudio.h>

#include <condition_variable>
#include <exception>
#include <mutex>

#include "base/log.h"
#include "base/thread.h"

namespace brindlemark {

namespace {

using Deadline = std::chrono::steady_clock::time_point;

std::string timeout_text(std::chrono::milliseconds t) {
  if (t.count() % 1000 == 0) return fmt::format("the sound server (PulseAudio) didn't answer within {} s", t.count() / 1000);
  return fmt::format("the sound server (PulseAudio) didn't answer within {} ms", t.count());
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
      return cv_.wait_until(lk, deadline, pred);
    }

   private:
    std::condition_variable cv_;
  };

  static Result<std::unique_ptr<Loop>, std::string> start(const std::string& name) {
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
      quit_ = true;
      if (ml_) pa_mainloop_wakeup(ml_);
    }
    thread_.join();
    if (ml_) pa_mainloop_free(ml_);
  }
  pa_mainloop_api* api() { return pa_mainloop_get_api(ml_); }
  Lock lock() { return Lock(mu_); }
  Signal cv;

 private:
  Loop() : ml_(pa_mainloop_new()) {
    if (ml_) pa_mainloop_set_poll_func(ml_, &Loop::poll_fn, this);
  }
  void run() {
    Lock lk(mu_);
    held_ = &lk;
    while (!quit_)
      if (pa_mainloop_iterate(ml_, 1, nullptr) < 0) break;
    held_ = nullptr;
  }
  static int poll_fn(struct pollfd* fds, unsigned long n, int timeout, void* userdata) {
    auto* self = static_cast<Loop*>(userdata);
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
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    loop_.reset();
  }

  Loop& loop() { return *loop_; }
  pa_context* ctx() { return ctx_; }
  Deadline deadline() const { return std::chrono::steady_clock::now() + timeout_; }
  std::string timeout_text() const { return brindlemark::timeout_text(timeout_); }
  bool failed() const {
    auto s = pa_context_get_state(ctx_);
    return s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED;
  }
  std::string error_text() const { return pa_strerror(pa_context_errno(ctx_)); }

  // Called on the loop thread when the connection breaks after it was ready.
  std::function<void()> on_lost;

  // Waits for an operation whose callback sets `done`; cancels it on time-out.
  Result<void, std::string> await(Loop::Lock& lk, pa_operation* op, const bool& done) {
    if (!op) return Err(error_text());
    bool ok = loop_->cv.wait_until(lk, deadline(), [&] { return done || failed(); });
    if (!ok) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (!ok) return Err(timeout_text());
    if (!done) return Err(error_text());
    return {};
  }

 private:
  Connection(std::unique_ptr<Loop> loop, std::chrono::milliseconds timeout)
      : loop_(std::move(loop)), timeout_(timeout) {
    auto lk = loop_->lock();
    ctx_ = pa_context_new(loop_->api(), "Brindlemark");
  }
  Result<void, std::string> connect(const PulseOptions& options) {
    auto lk = loop_->lock();
    pa_context_set_state_callback(ctx_, &Connection::state_cb, this);
    if (pa_context_connect(ctx_, options.server ? options.server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) <
        0)
      return Err("the sound server (PulseAudio) can't be reached: " + error_text());
    bool ok = loop_->cv.wait_until(lk, deadline(), [&] {
      auto s = pa_context_get_state(ctx_);
      return s == PA_CONTEXT_READY || s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED;
    });
    if (!ok) return Err(timeout_text());
    if (pa_context_get_state(ctx_) != PA_CONTEXT_READY)
      return Err("the sound server (PulseAudio) can't be reached: " + error_text());
    ready_ = true;
    return {};
  }
  static void state_cb(pa_context* c, void* userdata) {
    auto* self = static_cast<Connection*>(userdata);
    auto s = pa_context_get_state(c);
    if (self->ready_ && (s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED) && self->on_lost) self->on_lost();
    self->loop_->cv.notify_all();
  }

  std::unique_ptr<Loop> loop_;
  std::chrono::milliseconds timeout_;
  pa_context* ctx_ = nullptr;
  bool ready_ = false;
};

std::optional<SampleFormat> from_pulse(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE: return SampleFormat::F32;
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
    case PA_SAMPLE_ALAW:  // companded formats are expanded by the server
    case PA_SAMPLE_ULAW: return SampleFormat::I16;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE: return SampleFormat::I32;
    case PA_SAMPLE_U8: return SampleFormat::U8;
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE: return SampleFormat::I24;
    default: return std::nullopt;
  }
}

std::optional<pa_sample_format_t> to_pulse(SampleFormat f) {
  switch (f) {
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32NE;
    case SampleFormat::I16: return PA_SAMPLE_S16NE;
    case SampleFormat::I32: return PA_SAMPLE_S32NE;
    case SampleFormat::U8: return PA_SAMPLE_U8;
    default: return std::nullopt;
  }
}

StreamErrorKind kind_of(int pa_error) {
  switch (pa_error) {
    case PA_ERR_KILLED:
    case PA_ERR_NOENTITY: return StreamErrorKind::DeviceNotAvailable;
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_CONNECTIONTERMINATED: return StreamErrorKind::HostUnavailable;
    case PA_ERR_ACCESS: return StreamErrorKind::PermissionDenied;
    case PA_ERR_INVALID: return StreamErrorKind::InvalidArgument;
    case PA_ERR_BUSY: return StreamErrorKind::DeviceBusy;
    case PA_ERR_NOTSUPPORTED:
    case PA_ERR_NOTIMPLEMENTED: return StreamErrorKind::UnsupportedOperation;
    default: return StreamErrorKind::BackendSpecific;
  }
}

struct SpecResult {
  bool done = false;
  bool found = false;
  pa_sample_spec spec{};
  std::string name;
  std::optional<std::string> label;
  std::string monitor;
  bool is_monitor = false;
};

class PulseStream final : public AudioStream {
 public:
  PulseStream(std::unique_ptr<Connection> conn, SampleFormat format, InputDataFn on_data, StreamErrorFn on_error)
      : conn_(std::move(conn)), format_(format), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}

  ~PulseStream() override {
    {
      auto lk = conn_->loop().lock();
      conn_->on_lost = nullptr;
      if (stream_) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
      }
    }
    conn_.reset();  // the loop thread ends here, so no handler runs past this point
    on_data_ = nullptr;
    on_error_ = nullptr;
  }

  Result<void, std::string> connect(const std::string& source, const StreamConfig& config) {
    if (config.channels < 1) return Err(std::string("channel count must be at least 1"));
    if (config.sample_rate < 1) return Err(std::string("sample rate must be at least 1 Hz"));
    auto pf = to_pulse(config.format);
    if (!pf) return Err(std::string(stream_error_description(StreamErrorKind::UnsupportedConfig)));
    pa_sample_spec spec{*pf, config.sample_rate, static_cast<uint8_t>(config.channels)};
    if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec))
      return Err(std::string(stream_error_description(StreamErrorKind::UnsupportedConfig)));

    auto lk = conn_->loop().lock();
    stream_ = pa_stream_new(conn_->ctx(), "Brindlemark capture", &spec, nullptr);
    if (!stream_) return Err(conn_->error_text());
    pa_stream_set_state_callback(stream_, &PulseStream::state_cb, this);
    pa_stream_set_read_callback(stream_, &PulseStream::read_cb, this);
    pa_stream_set_overflow_callback(stream_, &PulseStream::overflow_cb, this);
    conn_->on_lost = [this] { report(StreamError{StreamErrorKind::HostUnavailable, std::nullopt}); };

    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(20000, &spec));
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) return Err(conn_->error_text());
    bool ok = conn_->loop().cv.wait_until(lk, conn_->deadline(), [&] {
      auto s = pa_stream_get_state(stream_);
      return s == PA_STREAM_READY || s == PA_STREAM_FAILED || s == PA_STREAM_TERMINATED;
    });
    if (!ok) return Err(conn_->timeout_text());
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return Err(conn_->error_text());
    ready_ = true;
    return {};
  }

  // The stream records from the moment it connects, so starting it only
  // checks that it still stands.
  Result<void, std::string> play() override {
    auto lk = conn_->loop().lock();
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return Err(conn_->error_text());
    return {};
  }

 private:
  void report(StreamError e) {
    if (reported_ || !on_error_) return;
    reported_ = true;
    try {
      on_error_(std::move(e));
    } catch (...) {
    }
  }
  static void state_cb(pa_stream* s, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    auto st = pa_stream_get_state(s);
    if (self->ready_ && (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED)) {
      int err = pa_context_errno(pa_stream_get_context(s));
      StreamErrorKind kind = kind_of(err);
      std::optional<std::string> text;
      if (kind == StreamErrorKind::BackendSpecific) text = pa_strerror(err);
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
  static void read_cb(pa_stream* s, size_t, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    const size_t bytes = sample_bytes(self->format_);
    for (;;) {
      const void* data = nullptr;
      size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
      if (data && self->on_data_) {  // data == nullptr is a hole in the record buffer: nothing to convert
        try {
          self->on_data_(InputBuffer{self->format_, data, n / bytes});
        } catch (const std::exception& e) {
          log::get("brindlemark::audio::capture")->error("audio data handler failed: {}", e.what());
        } catch (...) {
        }
      }
      pa_stream_drop(s);
    }
  }

  std::unique_ptr<Connection> conn_;
  SampleFormat format_;
  InputDataFn on_data_;
  StreamErrorFn on_error_;
  pa_stream* stream_ = nullptr;
  bool ready_ = false;
  bool reported_ = false;
};

}  // namespace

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
    auto lk = (*c)->loop().lock();
    auto r = (*c)->await(lk, start((*c)->ctx()), done);
    if (!r && r.error() == (*c)->timeout_text()) dead = r.error();
    return r;
  }

  struct ListCtx {
    std::vector<AudioDevice>* out;
    bool done = false;
    Loop* loop;
  };

  Result<SpecResult, std::string> info(const std::string& name, bool sink) {
    auto c = connection();
    if (!c) return Err(c.error());
    struct Ctx {
      SpecResult r;
      Loop* loop;
    } cx{{}, &(*c)->loop()};
    auto r = run(
        [&](pa_context* ctx) -> pa_operation* {
          if (sink)
            return pa_context_get_sink_info_by_name(
                ctx, name.c_str(),
                [](pa_context*, const pa_sink_info* i, int eol, void* u) {
                  auto* cx = static_cast<Ctx*>(u);
                  if (eol == 0 && i) {
                    cx->r.found = true;
                    cx->r.spec = i->sample_spec;
                    cx->r.name = i->name ? i->name : "";
                    if (i->description) cx->r.label = i->description;
                    cx->r.monitor = i->monitor_source_name ? i->monitor_source_name : "";
                  } else {
                    cx->r.done = true;
                    cx->loop->cv.notify_all();
                  }
                },
                &cx);
          return pa_context_get_source_info_by_name(
              ctx, name.c_str(),
              [](pa_context*, const pa_source_info* i, int eol, void* u) {
                auto* cx = static_cast<Ctx*>(u);
                if (eol == 0 && i) {
                  cx->r.found = true;
                  cx->r.spec = i->sample_spec;
                  cx->r.name = i->name ? i->name : "";
                  if (i->description) cx->r.label = i->description;
                  cx->r.monitor = i->name ? i->name : "";
                  cx->r.is_monitor = i->monitor_of_sink != PA_INVALID_INDEX;
                } else {
                  cx->r.done = true;
                  cx->loop->cv.notify_all();
                }
              },
              &cx);
        },
        cx.r.done);
    if (!r) return Err(r.error());
    return cx.r;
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
          return pa_context_get_server_info(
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
    return std::make_pair(cx.source, cx.sink);
  }
};

PulseHost::PulseHost(PulseOptions options) : impl_(std::make_unique<Impl>()) { impl_->options = std::move(options); }
PulseHost::~PulseHost() = default;

namespace {
AudioDevice device_from(const SpecResult& r, DeviceFlow flow) {
  AudioDevice d;
  if (!r.name.empty()) d.endpoint_id = r.name;
  d.label = r.label;
  d.flow = flow;
  d.host_key = r.monitor;
  return d;
}
}  // namespace

Result<std::vector<AudioDevice>, std::string> PulseHost::devices() {
  std::vector<AudioDevice> out;
  auto c = impl_->connection();
  if (!c) return Err(c.error());
  Impl::ListCtx cx{&out, false, &(*c)->loop()};
  auto r = impl_->run(
      [&](pa_context* ctx) {
        return pa_context_get_source_info_list(
            ctx,
            [](pa_context*, const pa_source_info* i, int eol, void* u) {
              auto* cx = static_cast<Impl::ListCtx*>(u);
              if (eol != 0 || !i) {
                cx->done = true;
                cx->loop->cv.notify_all();
                return;
              }
              if (i->monitor_of_sink != PA_INVALID_INDEX) return;  // a sink's monitor is PC audio, not a microphone
              AudioDevice d;
              if (i->name && *i->name) d.endpoint_id = i->name;
              if (i->description) d.label = i->description;
              d.flow = DeviceFlow::Capture;
              d.host_key = i->name ? i->name : "";
              cx->out->push_back(std::move(d));
            },
            &cx);
      },
      cx.done);
  if (!r) return Err(r.error());
  cx.done = false;
  r = impl_->run(
      [&](pa_context* ctx) {
        return pa_context_get_sink_info_list(
            ctx,
            [](pa_context*, const pa_sink_info* i, int eol, void* u) {
              auto* cx = static_cast<Impl::ListCtx*>(u);
              if (eol != 0 || !i) {
                cx->done = true;
                cx->loop->cv.notify_all();
                return;
              }
              AudioDevice d;
              if (i->name && *i->name) d.endpoint_id = i->name;
              if (i->description) d.label = i->description;
              d.flow = DeviceFlow::Render;
              d.host_key = i->monitor_source_name ? i->monitor_source_name : "";
              cx->out->push_back(std::move(d));
            },
            &cx);
      },
      cx.done);
  if (!r) return Err(r.error());
  return out;
}

Result<std::optional<AudioDevice>, std::string> PulseHost::default_input() {
  auto names = impl_->defaults();
  if (!names) return Err(names.error());
  if (names->first.empty()) return std::optional<AudioDevice>();
  auto info = impl_->info(names->first, false);
  if (!info) return Err(info.error());
  if (!info->found || info->is_monitor) return std::optional<AudioDevice>();
  return std::optional<AudioDevice>(device_from(*info, DeviceFlow::Capture));
}

Result<std::optional<AudioDevice>, std::string> PulseHost::default_output() {
  auto names = impl_->defaults();
  if (!names) return Err(names.error());
  if (names->second.empty()) return std::optional<AudioDevice>();
  auto info = impl_->info(names->second, true);
  if (!info) return Err(info.error());
  if (!info->found) return std::optional<AudioDevice>();
  return std::optional<AudioDevice>(device_from(*info, DeviceFlow::Render));
}

namespace {
Result<StreamConfig, std::string> config_from(const SpecResult& r) {
  if (!r.found) return Err(std::string(stream_error_description(StreamErrorKind::DeviceNotAvailable)));
  auto f = from_pulse(r.spec.format);
  if (!f) return Err(std::string("Device audio format could not be mapped to a supported format"));
  return StreamConfig{r.spec.channels, r.spec.rate, *f};
}
}  // namespace

Result<StreamConfig, std::string> PulseHost::default_input_config(const AudioDevice& device) {
  if (device.flow != DeviceFlow::Capture) return Err(std::string("Device does not support input"));
  auto info = impl_->info(device.host_key, false);
  if (!info) return Err(info.error());
  return config_from(*info);
}

Result<StreamConfig, std::string> PulseHost::default_output_config(const AudioDevice& device) {
  if (device.flow != DeviceFlow::Render || !device.endpoint_id) return Err(std::string("Device does not support output"));
  auto info = impl_->info(*device.endpoint_id, true);
  if (!info) return Err(info.error());
  return config_from(*info);
}

Result<std::unique_ptr<AudioStream>, std::string> PulseHost::build_input_stream(const AudioDevice& device,
                                                                                const StreamConfig& config,
                                                                                InputDataFn on_data,
                                                                                StreamErrorFn on_error) {
  if (impl_->dead) return Err(*impl_->dead);
  auto conn = Connection::open(impl_->options, device.flow == DeviceFlow::Capture ? "pulse-mic" : "pulse-pc");
  if (!conn) return Err(conn.error());
  auto stream = std::make_unique<PulseStream>(std::move(*conn), config.format, std::move(on_data), std::move(on_error));
  if (auto r = stream->connect(device.host_key, config); !r) return Err(r.error());
  return std::unique_ptr<AudioStream>(std::move(stream));
}

}  // namespace brindlemark
