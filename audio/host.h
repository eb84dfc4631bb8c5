// The sound system as capture sees it: devices, their default formats and
// input streams. PulseHost (audio/pulse_host.h) is the real one; tests of
// the capture start use their own.
//
//   PulseHost host;
//   auto mics = host.devices(DeviceFlow::Capture);  // or DeviceFlow::Render
//   auto config = host.default_output_config(dev);  // a render device's mix format
//   auto stream = host.build_input_stream(dev, *config, on_data, on_error);
//   (*stream)->play();                              // dropping it stops capture
//
// An input stream on a render device records what that device plays.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/sample_format.h"
#include "base/result.h"

namespace brindlemark {

enum class DeviceFlow : uint8_t { Capture, Render };

struct AudioDevice {
  std::optional<std::string> endpoint_id;  // stable id; absent when the host can't read it
  std::optional<std::string> label;        // display name; absent when the host can't read it
  DeviceFlow flow = DeviceFlow::Capture;
  std::string host_key;  // the host's own handle (for PulseAudio: the source to record)
};

struct StreamConfig {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::F32;
  // The stream records from whatever device is the system's default, and
  // moves with it when the default changes (told as StreamRerouted, with
  // the new device's name as the error's text).
  bool follow_default = false;
};

enum class StreamErrorKind : uint8_t {
  DeviceBusy,
  StreamRerouted,
  DeviceNotAvailable,
  HostUnavailable,
  InvalidArgument,
  PermissionDenied,
  RealtimeDenied,
  ResourceExhausted,
  StreamInvalidated,
  UnsupportedConfig,
  UnsupportedOperation,
  BufferUnderrun,
  BackendSpecific,
  Other,
};

// The sound system's description of a kind.
std::string_view stream_error_description(StreamErrorKind kind);

struct StreamError {
  StreamErrorKind kind = StreamErrorKind::Other;
  std::optional<std::string> text;  // the sound system's own words, when it gave any
  // The error's own text, or else its kind's description.
  std::string display() const;
};

class AudioStream {
 public:
  virtual ~AudioStream() = default;  // stops the stream and releases both handlers
  virtual Result<void, std::string> play() = 0;
};

using InputDataFn = std::function<void(const InputBuffer&)>;
using StreamErrorFn = std::function<void(StreamError)>;

// Dropping it ends the watch; no call of its handler runs past that.
class DeviceWatch {
 public:
  virtual ~DeviceWatch() = default;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // What the sound server calls itself, for the user ("PipeWire",
  // "PulseAudio"); empty while the host has not reached one.
  virtual std::string server_name() { return {}; }
  // Calls `changed` on a thread of the host's whenever a device of `flow`
  // comes or goes, and once more when the watch itself breaks (the sound
  // server went away), until the handle is dropped.
  virtual Result<std::unique_ptr<DeviceWatch>, std::string> watch_devices(DeviceFlow flow,
                                                                          std::function<void()> changed) {
    (void)flow;
    (void)changed;
    return Err(std::string("this sound system doesn't tell when devices come and go"));
  }
  // Every present device of one flow, in the host's order. The two flows
  // are asked apart, so one failing query leaves the other list intact.
  virtual Result<std::vector<AudioDevice>, std::string> devices(DeviceFlow flow) = 0;
  // The system's default microphone / playback device; none when it has none.
  virtual Result<std::optional<AudioDevice>, std::string> default_input() = 0;
  virtual Result<std::optional<AudioDevice>, std::string> default_output() = 0;
  // "Device does not support input" / "... output" for the wrong flow.
  virtual Result<StreamConfig, std::string> default_input_config(const AudioDevice& device) = 0;
  virtual Result<StreamConfig, std::string> default_output_config(const AudioDevice& device) = 0;
  // Handlers run on the stream's own thread, never two at once.
  virtual Result<std::unique_ptr<AudioStream>, std::string> build_input_stream(const AudioDevice& device,
                                                                               const StreamConfig& config,
                                                                               InputDataFn on_data,
                                                                               StreamErrorFn on_error) = 0;
};

}  // namespace brindlemark
