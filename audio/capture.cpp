#include "audio/capture.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>

#include "audio/level_meters.h"
#include "audio/mixer.h"
#include "audio/pulse_host.h"
#include "base/log.h"

namespace brindlemark::capture {

namespace {

auto logger() {
  static auto l = log::get("brindlemark::audio::capture");
  return l;
}

bool host_word_matches(std::string_view word) {
  std::string_view want = kHostWord;
  if (word.size() != want.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(word[i])) != want[i]) return false;
  return true;
}

std::vector<AudioDevice> playback_devices(AudioHost& host) {
  if (auto all = host.devices(DeviceFlow::Render)) return std::move(*all);
  return {};
}

struct SideStreams {
  std::vector<std::unique_ptr<AudioStream>> streams;
  std::optional<Thread> mixer;
};

using SteadyTime = std::chrono::steady_clock::time_point;

// Kinds that leave the stream recording.
bool passing(StreamErrorKind kind) {
  return kind == StreamErrorKind::StreamRerouted || kind == StreamErrorKind::RealtimeDenied ||
         kind == StreamErrorKind::BufferUnderrun;
}

// The streams of one side, so that the side is told as lost only once
// none of them records (one playback device unplugged of several leaves
// PC audio heard), and as heard again once one of them is back.
struct SideWatch {
  Speaker speaker = Speaker::Me;
  Sender<std::string> notices;
  Sender<SideChange> changes;
  std::shared_ptr<LevelMeters> meters;
  std::mutex mu;
  size_t streams = 0;
  size_t down = 0;

  std::string name() const { return speaker == Speaker::Me ? "Your microphone" : "PC audio"; }

  void went_down(SteadyTime at, const std::string& why) {
    std::lock_guard lock(mu);
    if (++down < streams) {
      logger()->warn("{} is heard from fewer devices: {}", name(), why);
      return;
    }
    if (meters) meters->set_lost(speaker, true);
    changes.send(SideChange{speaker, false, at});
    send_notice(notices, name() + " isn't heard: " + why +
                             ". The recording goes on, and Brindlemark hears it again as soon as it's back.");
  }
  void came_back(const std::string& device) {
    std::lock_guard lock(mu);
    const bool was_lost = down >= streams;
    if (down > 0) --down;
    if (!was_lost) {
      logger()->info("{} is heard from {} again", name(), device);
      return;
    }
    if (meters) meters->set_lost(speaker, false);
    changes.send(SideChange{speaker, true, std::chrono::steady_clock::now()});
    send_notice(notices, name() + " is heard again (" + device + ").");
  }
};

// What a failed stream's handler tells the stream's keeper.
struct StreamLink {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<StreamError> failure;
  SteadyTime failed_at;
  bool quit = false;

  void fail(StreamError e) {
    std::lock_guard lock(mu);
    if (failure) return;
    failure = std::move(e);
    failed_at = std::chrono::steady_clock::now();
    cv.notify_all();
  }
};

// How a side's streams are opened again.
struct Lasting {
  HostMaker hosts;
  std::shared_ptr<SideWatch> side;
};

StreamErrorFn lasting_error_handler(std::shared_ptr<ErrorHandlerState> errors, std::shared_ptr<StreamLink> link) {
  return [errors = std::move(errors), link = std::move(link)](StreamError e) {
    if (passing(e.kind)) return on_stream_error(*errors, std::move(e));
    logger()->error("audio stream error ({}): {}", errors->label, e.display());
    link->fail(std::move(e));
  };
}

// A stream that outlives its device: when the one it records fails, its
// own thread ("capture-watch") closes it and opens the device again once
// it is back, or the system default where the side follows it.
class LastingStream final : public AudioStream {
 public:
  LastingStream(const Lasting& lasting, AudioDevice device, bool follow_default, std::shared_ptr<DataHandlerState> data,
                std::shared_ptr<ErrorHandlerState> errors, std::shared_ptr<StreamLink> link,
                std::unique_ptr<AudioStream> first)
      : hosts_(lasting.hosts),
        side_(lasting.side),
        device_(std::move(device)),
        follow_default_(follow_default),
        data_(std::move(data)),
        errors_(std::move(errors)),
        link_(std::move(link)),
        current_(std::move(first)) {}

  ~LastingStream() override {
    {
      std::lock_guard lock(link_->mu);
      link_->quit = true;
    }
    link_->cv.notify_all();
    if (thread_) thread_->join();
    current_.reset();
  }

  Result<void, std::string> play() override {
    if (current_)
      if (auto r = current_->play(); !r) return r;
    if (thread_) return {};
    auto t = spawn_joinable("capture-watch", [this] { run(); });
    // Without its keeper the stream still records; it only stays lost.
    if (!t) logger()->warn("a failed audio stream won't be opened again: {}", t.error());
    if (t) thread_ = std::move(*t);
    return {};
  }

 private:
  static constexpr std::chrono::milliseconds kFirstPause{500};
  static constexpr std::chrono::milliseconds kLongestPause{5000};

  std::string why(const StreamError& e) const {
    if (e.kind == StreamErrorKind::HostUnavailable) return "the sound server (PulseAudio) stopped";
    return device_name(device_) + " was disconnected";
  }

  void run() {
    std::unique_lock lock(link_->mu);
    for (;;) {
      link_->cv.wait(lock, [&] { return link_->quit || link_->failure; });
      if (link_->quit) return;
      const StreamError error = *link_->failure;
      const SteadyTime at = link_->failed_at;
      // Closed off the lock: its own thread may be in the error handler.
      std::unique_ptr<AudioStream> dead = std::move(current_);
      lock.unlock();
      dead.reset();
      bool told = false;
      std::chrono::milliseconds pause{0};
      std::unique_ptr<AudioStream> fresh;
      for (;;) {
        lock.lock();
        link_->failure.reset();
        if (pause.count() > 0) link_->cv.wait_for(lock, pause, [&] { return link_->quit; });
        if (link_->quit) return;
        lock.unlock();
        fresh = reopen();
        if (fresh) break;
        if (!told) side_->went_down(at, why(error));
        told = true;
        pause = pause.count() == 0 ? kFirstPause : std::min(pause * 2, kLongestPause);
      }
      if (told)
        side_->came_back(device_name(device_));
      else
        logger()->info("audio stream ({}) opened again at once", errors_->label);
      lock.lock();
      current_ = std::move(fresh);
    }
  }

  std::unique_ptr<AudioStream> reopen() {
    std::shared_ptr<AudioHost> host = hosts_ ? hosts_() : nullptr;
    if (!host) return nullptr;
    std::optional<AudioDevice> device;
    if (device_.endpoint_id)
      if (auto all = host->devices(device_.flow))
        for (auto& d : *all)
          if (d.endpoint_id == device_.endpoint_id) device = std::move(d);
    if (!device && follow_default_) {
      auto def = device_.flow == DeviceFlow::Capture ? host->default_input() : host->default_output();
      if (def && *def) device = std::move(**def);
    }
    if (!device) return nullptr;
    auto config = device->flow == DeviceFlow::Capture ? host->default_input_config(*device)
                                                      : host->default_output_config(*device);
    if (!config || !capture_accepts(config->format)) return nullptr;
    // No stream feeds the handler's state now: the old one is closed.
    data_->resampler = Resampler(config->sample_rate);
    data_->channels = config->channels;
    auto stream = host->build_input_stream(
        *device, *config, [data = data_](const InputBuffer& b) { on_input_data(*data, b); },
        lasting_error_handler(errors_, link_));
    if (!stream) return nullptr;
    if (auto played = (*stream)->play(); !played) return nullptr;
    logger()->info("recording {} from {} again", errors_->label, device_name(*device));
    device_ = std::move(*device);
    host_ = std::move(host);
    return std::move(*stream);
  }

  HostMaker hosts_;
  std::shared_ptr<SideWatch> side_;
  AudioDevice device_;
  bool follow_default_;
  std::shared_ptr<DataHandlerState> data_;
  std::shared_ptr<ErrorHandlerState> errors_;
  std::shared_ptr<StreamLink> link_;
  std::shared_ptr<AudioHost> host_;  // the one the current stream came from
  std::unique_ptr<AudioStream> current_;
  std::optional<Thread> thread_;
};

Result<std::unique_ptr<AudioStream>, CaptureError> open_stream(AudioHost& host, const AudioDevice& device,
                                                               const StreamConfig& config, Sender<std::string> notices,
                                                               std::shared_ptr<DataHandlerState> data,
                                                               std::string label, const Lasting* lasting = nullptr,
                                                               bool follow_default = false);

Result<std::unique_ptr<AudioStream>, std::string> open_loopback_on(AudioHost& host, const Sender<std::string>& notices,
                                                                   const AudioDevice& device,
                                                                   std::unique_ptr<ChunkCallback> callback,
                                                                   const Lasting* lasting, bool follow_default) {
  auto config = host.default_output_config(device);
  if (!config) return Err(std::move(config.error()));
  auto data = std::make_shared<DataHandlerState>();
  data->callback = std::move(callback);
  auto stream = open_stream(host, device, *config, notices, std::move(data), "PC audio", lasting, follow_default);
  if (!stream) return Err(std::move(stream.error().text));
  return std::move(*stream);
}

Result<std::unique_ptr<AudioStream>, std::string> open_mic_side(AudioHost& host, const CaptureSettings& settings,
                                                                const Sender<CapturedChunk>& chunks,
                                                                const Sender<std::string>& notices,
                                                                const Lasting* lasting) {
  std::optional<AudioDevice> device;
  if (settings.mic_device) {
    device = find_device(host, *settings.mic_device);
    if (!device) send_notice(notices, "The chosen microphone isn't connected, so the system default is used.");
  }
  // A chosen microphone is waited for when it goes; the default is followed.
  const bool follow_default = !device;
  if (!device) {
    auto def = host.default_input();
    if (!def) return Err(def.error());
    if (!*def) return Err(std::string("no microphone found"));
    device = std::move(**def);
  }
  auto config = host.default_input_config(*device);
  if (!config) return Err(config.error());
  auto data = std::make_shared<DataHandlerState>();
  data->sink = ChunkSink{chunks, settings.meters, Speaker::Me};
  auto stream = open_stream(host, *device, *config, notices, std::move(data), "microphone", lasting, follow_default);
  if (!stream) return Err(std::move(stream.error().text));
  return std::move(*stream);
}

Result<SideStreams, std::string> open_pc_side(AudioHost& host, const CaptureSettings& settings,
                                              const Sender<CapturedChunk>& chunks, const Sender<std::string>& notices,
                                              const std::shared_ptr<std::atomic<bool>>& mixer_stop,
                                              const Lasting* lasting) {
  ChunkSink sink{chunks, settings.meters, Speaker::Others};
  std::vector<AudioDevice> devices;
  bool chosen = false;
  if (settings.playback_device) {
    if (auto d = find_device(host, *settings.playback_device)) {
      devices.push_back(std::move(*d));
      chosen = true;
    } else {
      send_notice(notices, "The chosen playback device isn't connected, so every playback device is recorded.");
    }
  }
  if (!chosen) {
    devices = playback_devices(host);
    if (devices.empty()) {
      auto def = host.default_output();
      if (!def) return Err(def.error());
      if (!*def) return Err(std::string("no playback device"));
      devices.push_back(std::move(**def));
    }
  }

  SideStreams side;
  if (devices.size() == 1) {
    // The one playback device there was, unless chosen, gives way to the
    // default when it does not come back.
    auto stream =
        open_loopback_on(host, notices, devices[0], std::make_unique<SinkCallback>(std::move(sink)), lasting, !chosen);
    if (!stream) return Err(std::move(stream.error()));
    side.streams.push_back(std::move(*stream));
    return side;
  }

  auto [feed_tx, feed_rx] = channel<MixerFeedItem>();
  std::string last_error;
  for (const auto& d : devices) {
    const size_t index = side.streams.size();
    auto stream = open_loopback_on(host, notices, d, std::make_unique<MixerFeeder>(feed_tx, index), lasting, false);
    if (stream) {
      logger()->debug("recording PC audio from {}", device_name(d));
      side.streams.push_back(std::move(*stream));
    } else {
      logger()->debug("skipping playback device {}: {}", device_name(d), stream.error());
      last_error = std::move(stream.error());
    }
  }
  feed_tx = Sender<MixerFeedItem>();
  if (side.streams.empty()) return Err(std::move(last_error));

  const size_t count = side.streams.size();
  auto shared_rx = std::make_shared<Receiver<MixerFeedItem>>(std::move(feed_rx));
  auto thread = spawn_joinable("pc-audio-mixer", [shared_rx, sink, mixer_stop, count]() mutable {
    run_pc_audio_mixer(std::move(*shared_rx), std::move(sink), mixer_stop, count);
  });
  if (!thread) {
    side.streams.clear();
    return Err(std::move(thread.error()));
  }
  side.mixer = std::move(*thread);
  return side;
}

}  // namespace

void send_notice(const Sender<std::string>& notices, std::string text) {
  logger()->warn("{}", text);
  notices.send(std::move(text));
}

std::string device_name(const AudioDevice& device) { return device.label ? *device.label : "Unnamed device"; }

std::optional<AudioDevice> find_device(AudioHost& host, const std::string& id_text) {
  const auto colon = id_text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  if (!host_word_matches(std::string_view(id_text).substr(0, colon))) return std::nullopt;
  const std::string_view id = std::string_view(id_text).substr(colon + 1);
  for (DeviceFlow flow : {DeviceFlow::Capture, DeviceFlow::Render})
    if (auto all = host.devices(flow))
      for (auto& d : *all)
        if (d.endpoint_id && *d.endpoint_id == id) return std::move(d);
  return std::nullopt;
}

AudioDeviceLists list_audio_devices(AudioHost& host) {
  AudioDeviceLists lists;
  // A failed query empties only its own direction's list.
  for (DeviceFlow flow : {DeviceFlow::Capture, DeviceFlow::Render}) {
    auto all = host.devices(flow);
    if (!all) continue;
    for (const auto& d : *all) {
      if (!d.endpoint_id) continue;
      AudioDeviceEntry e{std::string(kHostWord) + ":" + *d.endpoint_id, device_name(d)};
      (flow == DeviceFlow::Capture ? lists.inputs : lists.outputs).push_back(std::move(e));
    }
  }
  return lists;
}

AudioDeviceLists list_audio_devices() {
  PulseHost host;
  return list_audio_devices(host);
}

Result<CaptureHandle, CaptureError> start_capture(const CaptureSettings& settings) {
  return start_capture([] { return std::make_shared<PulseHost>(); }, settings);
}

namespace {

Result<CaptureHandle, CaptureError> start_capture_on(AudioHost& host, const CaptureSettings& settings,
                                                     const HostMaker* hosts) {
  auto [chunk_tx, chunk_rx] = channel<CapturedChunk>();
  auto [notice_tx, notice_rx] = channel<std::string>();
  auto [side_tx, side_rx] = channel<SideChange>();
  auto mixer_stop = std::make_shared<std::atomic<bool>>(false);

  const bool want_mic = settings.sources != AudioSources::PcOnly;
  const bool want_pc = settings.sources != AudioSources::MicOnly;
  const auto lasting_for = [&](Speaker speaker) -> std::optional<Lasting> {
    if (!hosts) return std::nullopt;
    auto side = std::make_shared<SideWatch>();
    side->speaker = speaker;
    side->notices = notice_tx;
    side->changes = side_tx;
    side->meters = settings.meters;
    return Lasting{*hosts, std::move(side)};
  };
  const std::optional<Lasting> mic_lasting = lasting_for(Speaker::Me), pc_lasting = lasting_for(Speaker::Others);
  side_tx = Sender<SideChange>();

  std::unique_ptr<AudioStream> mic;
  std::string mic_error;
  if (want_mic) {
    auto r = open_mic_side(host, settings, chunk_tx, notice_tx, mic_lasting ? &*mic_lasting : nullptr);
    if (r)
      mic = std::move(*r);
    else
      mic_error = std::move(r.error());
  }
  std::optional<SideStreams> pc;
  std::string pc_error;
  if (want_pc) {
    auto r = open_pc_side(host, settings, chunk_tx, notice_tx, mixer_stop, pc_lasting ? &*pc_lasting : nullptr);
    if (r)
      pc = std::move(*r);
    else
      pc_error = std::move(r.error());
  }
  for (auto [lasting, count] :
       {std::pair{&mic_lasting, size_t(mic ? 1 : 0)}, std::pair{&pc_lasting, pc ? pc->streams.size() : size_t(0)}}) {
    if (!*lasting) continue;
    std::lock_guard lock((*lasting)->side->mu);
    (*lasting)->side->streams = count;
  }

  switch (settings.sources) {
    case AudioSources::MicOnly:
      if (!mic)
        return Err(
            CaptureError{"The microphone can't be recorded: check that it is connected and chosen in Settings, then "
                         "press Start again. Details: " +
                         mic_error});
      break;
    case AudioSources::PcOnly:
      if (!pc)
        return Err(
            CaptureError{"The PC's sound can't be recorded: check the sound settings, then press Start again. "
                         "Details: " +
                         pc_error});
      break;
    case AudioSources::Both:
      if (!mic && !pc)
        return Err(
            CaptureError{"Neither the microphone nor the PC's sound can be recorded: check that the sound "
                         "server (PulseAudio or PipeWire) runs and a microphone is connected, then press Start "
                         "again. Details: microphone: " +
                         mic_error + "; PC audio: " + pc_error});
      if (!mic)
        send_notice(notice_tx,
                    "The microphone can't be recorded, so only the PC's sound is: check that it is connected, then "
                    "press Stop and Start again to record both. Details: " +
                        mic_error);
      if (!pc)
        send_notice(notice_tx,
                    "The PC's sound can't be recorded, so only the microphone is: check the sound settings, then "
                    "press Stop and Start again to record both. Details: " +
                        pc_error);
      break;
  }

  CaptureHandle handle;
  handle.chunks = std::move(chunk_rx);
  handle.notices = std::move(notice_rx);
  handle.sides = std::move(side_rx);
  handle.mixer_stop = mixer_stop;
  if (mic) handle.streams.push_back(std::move(mic));
  if (pc) {
    for (auto& s : pc->streams) handle.streams.push_back(std::move(s));
    if (pc->mixer) handle.mixer_thread = std::move(pc->mixer);
  }
  return handle;
}

}  // namespace

Result<CaptureHandle, CaptureError> start_capture(AudioHost& host, const CaptureSettings& settings) {
  return start_capture_on(host, settings, nullptr);
}

Result<CaptureHandle, CaptureError> start_capture(const HostMaker& hosts, const CaptureSettings& settings) {
  std::shared_ptr<AudioHost> host = hosts ? hosts() : nullptr;
  if (!host) return Err(CaptureError{"no sound system to record from"});
  return start_capture_on(*host, settings, &hosts);
}

void on_input_data(DataHandlerState& state, const InputBuffer& buffer) {
  std::vector<float> samples = to_float_samples(buffer);
  std::vector<float> mono = downmix_to_mono(samples, state.channels);
  std::vector<float> out = state.resampler.process(mono);
  if (state.sink)
    state.sink->deliver(std::move(out));
  else if (state.callback)
    state.callback->call_mut(std::move(out));
}

void on_stream_error(ErrorHandlerState& state, StreamError error) {
  if (passing(error.kind)) {
    logger()->debug("audio stream ({}): {}", state.label, error.display());
    return;
  }
  logger()->error("audio stream error ({}, {}): {}", state.label, state.device, error.display());
  state.notices.send(stream_failed_text(state.label, state.device, error));
}

std::string stream_failed_text(std::string_view label, std::string_view device, const StreamError& error) {
  struct Advice {
    StreamErrorKind kind;
    std::string_view why;
    std::string_view todo;
  };
  static constexpr Advice kAdvice[] = {
      {StreamErrorKind::DeviceNotAvailable, "the device is no longer there (unplugged or switched off)",
       "Plug it back in or choose another one in Settings"},
      {StreamErrorKind::HostUnavailable, "the sound server (PulseAudio or PipeWire) stopped answering",
       "Wait until the sound server runs again (or restart the computer)"},
      {StreamErrorKind::DeviceBusy, "another program is using the device", "Close the other program"},
      {StreamErrorKind::PermissionDenied, "the system doesn't let Brindlemark record from it",
       "Allow recording in the sound settings"},
  };
  std::string_view why = "the sound system reported an error";
  std::string_view todo = "Check the sound settings";
  for (const Advice& advice : kAdvice)
    if (advice.kind == error.kind) {
      why = advice.why;
      todo = advice.todo;
    }
  const std::string source = label == "microphone" ? "the microphone" : "the PC's sound";
  return "Recording from " + source + " (" + std::string(device) + ") stopped: " + std::string(why) +
         ". What was recorded before is kept. " + std::string(todo) + ", then press Stop and Start again. Details: " +
         error.display();
}

namespace {

Result<std::unique_ptr<AudioStream>, CaptureError> open_stream(AudioHost& host, const AudioDevice& device,
                                                               const StreamConfig& config, Sender<std::string> notices,
                                                               std::shared_ptr<DataHandlerState> data,
                                                               std::string label, const Lasting* lasting,
                                                               bool follow_default) {
  if (!capture_accepts(config.format))
    return Err(CaptureError{"unsupported sample format " + std::string(sample_format_name(config.format))});
  data->resampler = Resampler(config.sample_rate);
  if (!data->resampler.error().empty()) return Err(CaptureError{data->resampler.error()});
  data->channels = config.channels;
  auto error_state =
      std::make_shared<ErrorHandlerState>(ErrorHandlerState{std::move(notices), std::move(label), device_name(device)});
  auto link = lasting ? std::make_shared<StreamLink>() : nullptr;
  StreamErrorFn on_error =
      lasting ? lasting_error_handler(error_state, link)
              : StreamErrorFn([error_state](StreamError e) { on_stream_error(*error_state, std::move(e)); });
  auto stream = host.build_input_stream(
      device, config, [data](const InputBuffer& b) { on_input_data(*data, b); }, on_error);
  if (!stream) return Err(CaptureError{std::move(stream.error())});
  std::unique_ptr<AudioStream> out = std::move(*stream);
  if (lasting)
    out = std::make_unique<LastingStream>(*lasting, device, follow_default, data, error_state, link, std::move(out));
  if (auto played = out->play(); !played) {
    out.reset();
    return Err(CaptureError{std::move(played.error())});
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<AudioStream>, CaptureError> open_microphone_stream(AudioHost& host, const AudioDevice& device,
                                                                          const StreamConfig& config,
                                                                          Sender<std::string> notices, ChunkSink sink) {
  auto data = std::make_shared<DataHandlerState>();
  data->sink = std::move(sink);
  return open_stream(host, device, config, std::move(notices), std::move(data), "microphone", nullptr, false);
}

Result<std::unique_ptr<AudioStream>, CaptureError> open_loopback_stream(AudioHost& host, const AudioDevice& device,
                                                                        const StreamConfig& config,
                                                                        Sender<std::string> notices,
                                                                        std::unique_ptr<ChunkCallback> callback) {
  auto data = std::make_shared<DataHandlerState>();
  data->callback = std::move(callback);
  return open_stream(host, device, config, std::move(notices), std::move(data), "PC audio", nullptr, false);
}

Result<std::unique_ptr<AudioStream>, std::string> open_loopback_device(AudioHost& host,
                                                                       const Sender<std::string>& notices,
                                                                       const AudioDevice& device,
                                                                       std::unique_ptr<ChunkCallback> callback) {
  return open_loopback_on(host, notices, device, std::move(callback), nullptr, false);
}

}  // namespace brindlemark::capture
