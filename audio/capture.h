// Live capture: choosing the devices, opening their streams, notices.
//
// start_capture picks the microphone and the playback devices (falling back
// to the defaults when the chosen ones are gone), opens and starts a stream
// for each, runs the "pc-audio-mixer" thread when several playback devices
// are recorded, and returns the running CaptureHandle:
//
//   CaptureSettings settings{.mic_device = cfg.mic_device, .meters = meters};
//   auto handle = capture::start_capture(settings);   // the PulseAudio host
//   if (!handle) report(handle.error().text);
//
// Device ids are "pulse:" followed by the PulseAudio source or sink name;
// the host word compares without regard to case, the name exactly.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/capture_types.h"
#include "audio/host.h"
#include "audio/resample.h"

namespace brindlemark::capture {

constexpr const char* kHostWord = "pulse";

struct AudioDeviceEntry {
  std::string id;    // device id text
  std::string name;  // display name
};

struct AudioDeviceLists {
  std::vector<AudioDeviceEntry> inputs;
  std::vector<AudioDeviceEntry> outputs;
};

// Streams opened on `host` end for good when they fail.
Result<CaptureHandle, CaptureError> start_capture(AudioHost& host, const CaptureSettings& settings);
// A fresh host for each try to reach the sound system, so that a server
// that went away and came back is asked anew.
using HostMaker = std::function<std::shared_ptr<AudioHost>()>;
// Streams that fail (their device removed, the sound server gone) are
// opened again while the recording goes on: on the same device once it is
// back, or, for a side that follows the system's default, on the default;
// tries come at once, then after 0.5 s, doubling up to every 5 s. A stream
// that stands but delivers no sound for about 3 s counts as lost until it
// sounds again. A side none of whose streams records is told on `sides`
// and as a notice, and again once it is heard; with every playback device
// recorded, one device that is lost, skipped, let go or added is told on
// its own. A side on the system's default follows it when it changes.
Result<CaptureHandle, CaptureError> start_capture(const HostMaker& hosts, const CaptureSettings& settings);
// On the system's sound server, with the default time limit per request;
// failed streams are opened again as above.
Result<CaptureHandle, CaptureError> start_capture(const CaptureSettings& settings);

AudioDeviceLists list_audio_devices(AudioHost& host);
AudioDeviceLists list_audio_devices();

// The device's display name, or "Unnamed device".
std::string device_name(const AudioDevice& device);

// Logs the notice (warn) and sends it; a gone receiver drops it.
void send_notice(const Sender<std::string>& notices, std::string text);

// Finds a device by its id text among every device of both flows.
std::optional<AudioDevice> find_device(AudioHost& host, const std::string& id_text);

struct Heartbeat;

// What a stream's data handler owns.
struct DataHandlerState {
  std::optional<ChunkSink> sink;            // the microphone's target
  std::unique_ptr<ChunkCallback> callback;  // PC audio's target
  Resampler resampler{16000};
  size_t channels = 1;
  LiveDownmix downmix;
  // The next chunk says when it begins: the stream's first, and the first
  // after its sound was lost.
  bool mark_next = true;
  std::shared_ptr<Heartbeat> beat;  // counts the buffers, where the side is watched
};

struct ErrorHandlerState {
  Sender<std::string> notices;
  std::string label;   // "microphone" or "PC audio"
  std::string device;  // its display name
  std::string server{};  // what the sound server calls itself; may be empty
};

// What the user is told when a running stream fails: which source and
// device stopped, that what was recorded is kept, what to do, and the
// sound system's own words after "Details:".
std::string stream_failed_text(std::string_view label, std::string_view device, const StreamError& error,
                               std::string_view server = {});

void on_input_data(DataHandlerState& state, const InputBuffer& buffer);
void on_stream_error(ErrorHandlerState& state, StreamError error);

Result<std::unique_ptr<AudioStream>, CaptureError> open_microphone_stream(AudioHost& host, const AudioDevice& device,
                                                                          const StreamConfig& config,
                                                                          Sender<std::string> notices, ChunkSink sink);
Result<std::unique_ptr<AudioStream>, CaptureError> open_loopback_stream(AudioHost& host, const AudioDevice& device,
                                                                        const StreamConfig& config,
                                                                        Sender<std::string> notices,
                                                                        std::unique_ptr<ChunkCallback> callback);
Result<std::unique_ptr<AudioStream>, std::string> open_loopback_device(AudioHost& host,
                                                                       const Sender<std::string>& notices,
                                                                       const AudioDevice& device,
                                                                       std::unique_ptr<ChunkCallback> callback);

}  // namespace brindlemark::capture
