// The PulseAudio host: microphones are sources that are not monitors, PC
// audio is a sink's monitor source, device ids are source and sink names.
//
// Every stream has its own connection and its own main-loop thread (named
// "pulse-mic" or "pulse-pc"), records in fragments of about 20 ms so that a
// quiet side is not mistaken for silence, and asks for 32-bit floats at the
// device's rate whatever the device runs (the server converts). A stream
// on the system's default follows it when it changes; any other never
// follows the server to another device (a removed device ends its stream;
// capture opens it again once it is back).
//
// Each request to the server waits at most `timeout`: a sound server that
// does not answer gives an error naming it instead of a frozen caller, and
// once it has failed to answer the same host fails further requests at once.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "audio/host.h"

namespace brindlemark {

struct PulseOptions {
  std::optional<std::string> server;  // absent: the library's default (PULSE_SERVER, the user's runtime socket)
  std::chrono::milliseconds timeout{5000};
};

class PulseHost final : public AudioHost {
 public:
  explicit PulseHost(PulseOptions options = {});
  ~PulseHost() override;

  std::string server_name() override;
  Result<std::unique_ptr<DeviceWatch>, std::string> watch_devices(DeviceFlow flow,
                                                                  std::function<void()> changed) override;
  Result<std::vector<AudioDevice>, std::string> devices(DeviceFlow flow) override;
  Result<std::optional<AudioDevice>, std::string> default_input() override;
  Result<std::optional<AudioDevice>, std::string> default_output() override;
  Result<StreamConfig, std::string> default_input_config(const AudioDevice& device) override;
  Result<StreamConfig, std::string> default_output_config(const AudioDevice& device) override;
  Result<std::unique_ptr<AudioStream>, std::string> build_input_stream(const AudioDevice& device,
                                                                       const StreamConfig& config, InputDataFn on_data,
                                                                       StreamErrorFn on_error) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace brindlemark
