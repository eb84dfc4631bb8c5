// A sound system the capture start can be tested against: devices with
// chosen formats and failures, streams that record when they close and let
// the test push buffers and errors into them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "audio/host.h"

namespace brindlemark::testing {

// Answers device lists, defaults, formats and stream openings from the descriptions a test puts
// into `devs`, turning an error set there into a failed result. Opening a stream notes it in
// `events` and `live`, and the stream's destructor writes back through a raw host pointer. The
// host must therefore outlive the streams it built. Until a stream closes, a test reaches it
// through `live` and calls its callbacks directly.
struct FakeDevice {
  std::optional<std::string> id;
  std::optional<std::string> label;
  DeviceFlow flow = DeviceFlow::Capture;
  StreamConfig config{2, 48000, SampleFormat::F32};
  std::optional<std::string> config_error;
  std::optional<std::string> build_error;
  std::optional<std::string> play_error;
};

class FakeHost;

class FakeStream final : public AudioStream {
 public:
  FakeStream(FakeHost* host, std::string key, InputDataFn d, StreamErrorFn e)
      : host_(host), key_(std::move(key)), on_data(std::move(d)), on_error(std::move(e)) {}
  ~FakeStream() override;
  Result<void, std::string> play() override;
  FakeHost* host_;
  std::string key_;
  InputDataFn on_data;
  StreamErrorFn on_error;
  bool playing = false;
};

class FakeHost final : public AudioHost {
 public:
  std::vector<FakeDevice> devs;
  std::optional<std::string> default_in, default_out;  // ids of the defaults
  std::optional<std::string> enumeration_error;
  std::optional<std::string> render_enumeration_error;  // only the playback query fails
  std::vector<std::string> events;                      // "open <id>", "close <id>", in order
  // The pointers don't own their streams; whoever received the stream from `build_input_stream`
  // does.
  std::map<std::string, FakeStream*> live;

  FakeDevice& add(std::string id, DeviceFlow flow, std::optional<std::string> label = std::nullopt) {
    // `id` is copied, not moved, because the label argument reads it too and the order of
    // evaluation isn't fixed. Without a label, "mic" becomes "mic label"; a device with none needs
    // `add_raw`.
    return add_raw(id, label ? label : std::optional<std::string>(id + " label"), flow);
  }
  // The reference points into `devs`, so the next add may leave it dangling: set the errors and
  // the format before adding another device.
  FakeDevice& add_raw(std::optional<std::string> id, std::optional<std::string> label, DeviceFlow flow) {
    FakeDevice d;
    d.id = std::move(id);
    d.label = std::move(label);
    d.flow = flow;
    devs.push_back(std::move(d));
    return devs.back();
  }
  // The flow must match as well as the id, so one id can name both a capture and a render device.
  const FakeDevice* find(const AudioDevice& d) const {
    for (const auto& f : devs)
      if (f.id == d.endpoint_id && f.flow == d.flow) return &f;
    return nullptr;
  }
  // Devices without an id all share one host key, and with it one place in `live`.
  static AudioDevice as_device(const FakeDevice& f) { return AudioDevice{f.id, f.label, f.flow, f.id.value_or("")}; }

  Result<std::vector<AudioDevice>, std::string> devices(DeviceFlow flow) override {
    if (enumeration_error) return Err(*enumeration_error);
    if (flow == DeviceFlow::Render && render_enumeration_error) return Err(*render_enumeration_error);
    std::vector<AudioDevice> out;
    for (const auto& f : devs)
      if (f.flow == flow) out.push_back(as_device(f));
    return out;
  }
  // An unset id, or one no device carries, is a success holding no device, not an error.
  Result<std::optional<AudioDevice>, std::string> pick(const std::optional<std::string>& id) {
    if (!id) return std::optional<AudioDevice>();
    for (const auto& f : devs)
      if (f.id == id) return std::optional<AudioDevice>(as_device(f));
    return std::optional<AudioDevice>();
  }
  Result<std::optional<AudioDevice>, std::string> default_input() override { return pick(default_in); }
  Result<std::optional<AudioDevice>, std::string> default_output() override { return pick(default_out); }
  // The flow is checked before the lookup, so a device of the wrong kind gets the refusal even
  // when it has left `devs`.
  Result<StreamConfig, std::string> config_of(const AudioDevice& d, DeviceFlow want, const char* refusal) {
    if (d.flow != want) return Err(std::string(refusal));
    const FakeDevice* f = find(d);
    if (!f) return Err(std::string("gone"));
    if (f->config_error) return Err(*f->config_error);
    return f->config;
  }
  Result<StreamConfig, std::string> default_input_config(const AudioDevice& d) override {
    return config_of(d, DeviceFlow::Capture, "Device does not support input");
  }
  Result<StreamConfig, std::string> default_output_config(const AudioDevice& d) override {
    return config_of(d, DeviceFlow::Render, "Device does not support output");
  }
  Result<std::unique_ptr<AudioStream>, std::string> build_input_stream(const AudioDevice& d, const StreamConfig&,
                                                                       InputDataFn on_data,
                                                                       StreamErrorFn on_error) override {
    const FakeDevice* f = find(d);
    // Refused before anything is recorded: a failed build leaves no "open" event.
    if (f && f->build_error) return Err(*f->build_error);
    auto s = std::make_unique<FakeStream>(this, d.host_key, std::move(on_data), std::move(on_error));
    events.push_back("open " + d.host_key);
    live[d.host_key] = s.get();
    return std::unique_ptr<AudioStream>(std::move(s));
  }
  const FakeDevice* by_key(const std::string& key) const {
    for (const auto& f : devs)
      if (f.id == key) return &f;
    return nullptr;
  }
};

inline FakeStream::~FakeStream() {
  host_->events.push_back("close " + key_);
  host_->live.erase(key_);
}

inline Result<void, std::string> FakeStream::play() {
  // Looked up at play time, so a `play_error` set after the stream was built still counts. On
  // failure `playing` stays false.
  const FakeDevice* f = host_->by_key(key_);
  if (f && f->play_error) return Err(*f->play_error);
  playing = true;
  return {};
}

}  // namespace brindlemark::testing
