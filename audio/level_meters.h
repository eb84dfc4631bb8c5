// Level meters of both sides and the silence warnings derived from them.
//
// One shared instance lives as long as the App. Capture feeds it from the
// audio threads (through ChunkSink::deliver), the GUI reads it each frame:
//
//   auto meters = std::make_shared<LevelMeters>();
//   meters->feed(Speaker::Me, chunk);                    // audio thread
//   auto bars = meters->recent_levels(Speaker::Me, 48);  // GUI thread
//   if (auto w = meters->silence_warning(AudioSources::Both, started)) show(*w);
//
// Each side has its own mutex, so the microphone's callback never waits for
// the PC side's and the reverse.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "audio/audio_sources.h"
#include "core/transcript.h"

namespace brindlemark {

enum class SilenceWarning : uint8_t {
  MicrophoneSilent = 0,
  PcAudioSilent = 1,
  NothingHeard = 2,
  // Sound was heard earlier, but neither side has had any for 30 seconds.
  NothingHeardSince = 3,
  // The side's device (or the sound server) went away; it is taken back
  // once it returns.
  MicrophoneLost = 4,
  PcAudioLost = 5,
};

class LevelMeters {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  static constexpr size_t kBlock = 320;       // 20 ms at 16 kHz
  static constexpr size_t kHistory = 300;     // 6 s of blocks
  static constexpr float kSoundPeak = 0.02f;  // a block at least this loud counts as sound

  // now: the monotonic clock; tests pass their own.
  explicit LevelMeters(std::function<TimePoint()> now = Clock::now);

  void feed(Speaker speaker, std::span<const float> samples);
  void reset();
  // A side whose device went away shows a flat meter (never its last
  // waveform) until it is heard again.
  void set_lost(Speaker speaker, bool lost);
  bool lost(Speaker speaker);
  std::optional<TimePoint> last_audio_at(Speaker speaker);
  std::optional<TimePoint> last_sound_at(Speaker speaker);
  // Exactly n entries: zeros, then the newest history entries oldest first.
  std::vector<float> recent_levels(Speaker speaker, size_t n);
  std::optional<SilenceWarning> silence_warning(AudioSources sources, TimePoint started_at);

  // Samples in the current, unfinished block (for tests and the demo meter).
  size_t block_len(Speaker speaker);

 private:
  struct Slot {
    std::mutex mu;
    bool poisoned = false;  // a failure inside the slot's lock; the slot is unusable from then on
    // The newest kHistory block peaks, as a ring: the audio thread never
    // allocates here. `history_len` entries are valid, the newest just
    // before `history_next`.
    std::array<float, kHistory> history{};
    size_t history_next = 0;
    size_t history_len = 0;
    std::optional<TimePoint> last_audio;
    std::optional<TimePoint> last_sound;
    size_t block_len = 0;
    float block_peak = 0.0f;
    bool lost = false;
  };
  Slot& slot(Speaker s) { return slots_[static_cast<size_t>(s)]; }

  std::function<TimePoint()> now_;
  std::array<Slot, 2> slots_;
};

}  // namespace brindlemark
