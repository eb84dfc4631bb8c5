// The records and channels of live capture.
//
// A capture start (audio/capture.h) is given CaptureSettings and returns a
// CaptureHandle. Both sides deliver 16 kHz mono CapturedChunks through
// their ChunkSink onto one unbounded chunk channel; notices travel on one
// unbounded notice channel. The transcription worker owns the handle:
//
//   auto handle = capture::start_capture(settings);
//   while (auto chunk = handle->chunks.recv()) feed(chunk->speaker, chunk->samples);
//   // destroying the handle stops the mixer, then closes the streams
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_sources.h"
#include "audio/host.h"
#include "base/channel.h"
#include "base/thread.h"
#include "core/transcript.h"

namespace brindlemark {

class LevelMeters;

struct CaptureSettings {
  std::optional<std::string> mic_device;       // device id text; absent: the system default microphone
  std::optional<std::string> playback_device;  // device id text; absent: every playback device
  std::shared_ptr<LevelMeters> meters;         // fed by every delivered chunk, when present
  AudioSources sources = AudioSources::Both;
};

using SteadyTime = std::chrono::steady_clock::time_point;

struct CapturedChunk {
  std::vector<float> samples;  // 16 kHz mono
  Speaker speaker = Speaker::Me;
  // When its first sample was heard: set on a side's first chunk and on
  // the first after its sound was lost (a device back, a source that
  // delivered nothing), so the worker places it on the recording's clock.
  // Every other chunk follows the one before it.
  std::optional<SteadyTime> begins{};
};

// The delivery end of one side.
struct ChunkSink {
  Sender<CapturedChunk> sender;
  std::shared_ptr<LevelMeters> meters;
  Speaker speaker = Speaker::Me;

  // Feeds the meters, then sends. A chunk nobody listens to is dropped.
  void deliver(std::vector<float> samples, std::optional<SteadyTime> begins = std::nullopt) const;
};

// Where a PC-audio stream hands its 16 kHz mono chunks: the Others sink
// itself, or a feeder of the mixer when several devices are recorded.
class ChunkCallback {
 public:
  virtual ~ChunkCallback() = default;
  virtual void call_mut(std::vector<float> samples) = 0;
  // A chunk that begins after a loss (see CapturedChunk::begins).
  virtual void call_marked(std::vector<float> samples, std::optional<SteadyTime> begins) {
    (void)begins;
    call_mut(std::move(samples));
  }
  // Delivers one last chunk and gives the callback up.
  static void call_once(std::unique_ptr<ChunkCallback> self, std::vector<float> samples) {
    self->call_mut(std::move(samples));
  }
};

class SinkCallback final : public ChunkCallback {
 public:
  explicit SinkCallback(ChunkSink sink) : sink_(std::move(sink)) {}
  void call_mut(std::vector<float> samples) override { sink_.deliver(std::move(samples)); }
  void call_marked(std::vector<float> samples, std::optional<SteadyTime> begins) override {
    sink_.deliver(std::move(samples), begins);
  }

 private:
  ChunkSink sink_;
};

// One item of the mixer's feed: the device's index and its samples.
struct MixerFeedItem {
  size_t device = 0;
  std::vector<float> samples;
  std::optional<SteadyTime> begins{};
  bool gone = false;  // the device is let go
};

class MixerFeeder final : public ChunkCallback {
 public:
  MixerFeeder(Sender<MixerFeedItem> feed, size_t device) : feed_(std::move(feed)), device_(device) {}
  void call_mut(std::vector<float> samples) override { feed_.send(MixerFeedItem{device_, std::move(samples)}); }
  void call_marked(std::vector<float> samples, std::optional<SteadyTime> begins) override {
    feed_.send(MixerFeedItem{device_, std::move(samples), begins});
  }

 private:
  Sender<MixerFeedItem> feed_;
  size_t device_;
};

struct CaptureError {
  std::string text;
};

// A side that stopped being heard (its device went away, or the sound
// server did) or is heard again once it came back.
struct SideChange {
  Speaker speaker = Speaker::Me;
  bool heard = false;
  std::chrono::steady_clock::time_point at;
  std::string device{};  // set when only this one of the side's devices is meant
};

// Running capture. Destroying it sets the mixer's stop flag, joins the
// mixer thread, then closes the streams in order (microphone first); after
// that nothing more is delivered.
struct CaptureHandle {
  Receiver<CapturedChunk> chunks;
  std::vector<std::unique_ptr<AudioStream>> streams;
  std::shared_ptr<std::atomic<bool>> mixer_stop = std::make_shared<std::atomic<bool>>(false);
  std::optional<Thread> mixer_thread;
  Receiver<std::string> notices;
  // Streams that come back after their device or the sound server went
  // away tell here when a side stops and starts being heard.
  Receiver<SideChange> sides;

  CaptureHandle() = default;
  CaptureHandle(CaptureHandle&&) noexcept = default;
  CaptureHandle& operator=(CaptureHandle&& o) noexcept {
    if (this != &o) {
      stop();
      chunks = std::move(o.chunks);
      streams = std::move(o.streams);
      mixer_stop = std::move(o.mixer_stop);
      mixer_thread = std::move(o.mixer_thread);
      notices = std::move(o.notices);
      sides = std::move(o.sides);
    }
    return *this;
  }
  ~CaptureHandle() { stop(); }

 private:
  void stop();
};

}  // namespace brindlemark
