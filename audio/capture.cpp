#include "audio/capture.h"

#include <algorithm>
#include <cctype>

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

Result<std::unique_ptr<AudioStream>, std::string> open_mic_side(AudioHost& host, const CaptureSettings& settings,
                                                                const Sender<CapturedChunk>& chunks,
                                                                const Sender<std::string>& notices) {
  std::optional<AudioDevice> device;
  if (settings.mic_device) {
    device = find_device(host, *settings.mic_device);
    if (!device) send_notice(notices, "The chosen microphone isn't connected, so the system default is used.");
  }
  if (!device) {
    auto def = host.default_input();
    if (!def) return Err(def.error());
    if (!*def) return Err(std::string("no microphone found"));
    device = std::move(**def);
  }
  auto config = host.default_input_config(*device);
  if (!config) return Err(config.error());
  auto stream =
      open_microphone_stream(host, *device, *config, notices, ChunkSink{chunks, settings.meters, Speaker::Me});
  if (!stream) return Err(std::move(stream.error().text));
  return std::move(*stream);
}

Result<SideStreams, std::string> open_pc_side(AudioHost& host, const CaptureSettings& settings,
                                              const Sender<CapturedChunk>& chunks, const Sender<std::string>& notices,
                                              const std::shared_ptr<std::atomic<bool>>& mixer_stop) {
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
    auto stream = open_loopback_device(host, notices, devices[0], std::make_unique<SinkCallback>(std::move(sink)));
    if (!stream) return Err(std::move(stream.error()));
    side.streams.push_back(std::move(*stream));
    return side;
  }

  auto [feed_tx, feed_rx] = channel<MixerFeedItem>();
  std::string last_error;
  for (const auto& d : devices) {
    const size_t index = side.streams.size();
    auto stream = open_loopback_device(host, notices, d, std::make_unique<MixerFeeder>(feed_tx, index));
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
  PulseHost host;
  return start_capture(host, settings);
}

Result<CaptureHandle, CaptureError> start_capture(AudioHost& host, const CaptureSettings& settings) {
  auto [chunk_tx, chunk_rx] = channel<CapturedChunk>();
  auto [notice_tx, notice_rx] = channel<std::string>();
  auto mixer_stop = std::make_shared<std::atomic<bool>>(false);

  const bool want_mic = settings.sources != AudioSources::PcOnly;
  const bool want_pc = settings.sources != AudioSources::MicOnly;

  std::unique_ptr<AudioStream> mic;
  std::string mic_error;
  if (want_mic) {
    auto r = open_mic_side(host, settings, chunk_tx, notice_tx);
    if (r)
      mic = std::move(*r);
    else
      mic_error = std::move(r.error());
  }
  std::optional<SideStreams> pc;
  std::string pc_error;
  if (want_pc) {
    auto r = open_pc_side(host, settings, chunk_tx, notice_tx, mixer_stop);
    if (r)
      pc = std::move(*r);
    else
      pc_error = std::move(r.error());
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
  handle.mixer_stop = mixer_stop;
  if (mic) handle.streams.push_back(std::move(mic));
  if (pc) {
    for (auto& s : pc->streams) handle.streams.push_back(std::move(s));
    if (pc->mixer) handle.mixer_thread = std::move(pc->mixer);
  }
  return handle;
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
  switch (error.kind) {
    case StreamErrorKind::StreamRerouted:
    case StreamErrorKind::RealtimeDenied:
    case StreamErrorKind::BufferUnderrun:
      logger()->debug("audio stream ({}): {}", state.label, error.display());
      return;
    default:
      break;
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
                                                               std::string label) {
  if (!capture_accepts(config.format))
    return Err(CaptureError{"unsupported sample format " + std::string(sample_format_name(config.format))});
  data->resampler = Resampler(config.sample_rate);
  data->channels = config.channels;
  auto error_state =
      std::make_shared<ErrorHandlerState>(ErrorHandlerState{std::move(notices), std::move(label), device_name(device)});
  auto stream = host.build_input_stream(
      device, config, [data](const InputBuffer& b) { on_input_data(*data, b); },
      [error_state](StreamError e) { on_stream_error(*error_state, std::move(e)); });
  if (!stream) return Err(CaptureError{std::move(stream.error())});
  if (auto played = (*stream)->play(); !played) {
    stream->reset();
    return Err(CaptureError{std::move(played.error())});
  }
  return std::move(*stream);
}

}  // namespace

Result<std::unique_ptr<AudioStream>, CaptureError> open_microphone_stream(AudioHost& host, const AudioDevice& device,
                                                                          const StreamConfig& config,
                                                                          Sender<std::string> notices, ChunkSink sink) {
  auto data = std::make_shared<DataHandlerState>();
  data->sink = std::move(sink);
  return open_stream(host, device, config, std::move(notices), std::move(data), "microphone");
}

Result<std::unique_ptr<AudioStream>, CaptureError> open_loopback_stream(AudioHost& host, const AudioDevice& device,
                                                                        const StreamConfig& config,
                                                                        Sender<std::string> notices,
                                                                        std::unique_ptr<ChunkCallback> callback) {
  auto data = std::make_shared<DataHandlerState>();
  data->callback = std::move(callback);
  return open_stream(host, device, config, std::move(notices), std::move(data), "PC audio");
}

Result<std::unique_ptr<AudioStream>, std::string> open_loopback_device(AudioHost& host,
                                                                       const Sender<std::string>& notices,
                                                                       const AudioDevice& device,
                                                                       std::unique_ptr<ChunkCallback> callback) {
  auto config = host.default_output_config(device);
  if (!config) return Err(std::move(config.error()));
  auto stream = open_loopback_stream(host, device, *config, notices, std::move(callback));
  if (!stream) return Err(std::move(stream.error().text));
  return std::move(*stream);
}

}  // namespace brindlemark::capture
