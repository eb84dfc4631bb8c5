/*
 * Turns each side's samples into a ring of block peaks and the times it was last fed and last
 * heard, then judges from those times whether to warn of silence. feed fills a side's slot, and
 * the readers take the same slot's mutex for a short copy. When feed throws, the slot is poisoned:
 * later samples are ignored, and its levels read as zeros and its times as none.
 */
#include "audio/level_meters.h"

#include <algorithm>
#include <cmath>

namespace brindlemark {

LevelMeters::LevelMeters(std::function<TimePoint()> now) : now_(std::move(now)) {}

void LevelMeters::feed(Speaker speaker, std::span<const float> samples) {
  Slot& s = slot(speaker);
  std::lock_guard lock(s.mu);
  if (s.poisoned) return;
  try {
    for (float x : samples) {
      const float a = std::fabs(x);
      if (a > s.block_peak) s.block_peak = a;  // false for NaN: the peak stays
      // A block may span several calls: 200 samples and then 120 finish one, because peak and
      // count stay in the slot between chunks.
      if (++s.block_len == kBlock) {
        s.history[s.history_next] = std::min(s.block_peak, 1.0f);
        s.history_next = (s.history_next + 1) % kHistory;
        if (s.history_len < kHistory) ++s.history_len;
        if (s.block_peak >= kSoundPeak) s.last_sound = now_();
        s.block_peak = 0.0f;
        s.block_len = 0;
      }
    }
    // Set for silent samples too, so last_audio tells that the stream runs and last_sound that
    // something was heard.
    s.last_audio = now_();
  } catch (...) {
    s.poisoned = true;
  }
}

void LevelMeters::reset() {
  for (Speaker sp : {Speaker::Me, Speaker::Others}) {
    Slot& s = slot(sp);
    std::lock_guard lock(s.mu);
    if (s.poisoned) continue;
    s.history_next = 0;
    s.history_len = 0;
    s.last_audio.reset();
    s.last_sound.reset();
    s.block_len = 0;
    s.block_peak = 0.0f;
    s.lost = false;
  }
}

void LevelMeters::set_lost(Speaker speaker, bool lost) {
  Slot& s = slot(speaker);
  std::lock_guard lock(s.mu);
  s.lost = lost;
  if (!lost) return;
  // A length of zero is enough to flatten the meter, as recent_levels reads no more than
  // history_len entries. last_sound is kept, so silence is still counted from it.
  s.history_len = 0;
  s.block_len = 0;
  s.block_peak = 0.0f;
}

bool LevelMeters::lost(Speaker speaker) {
  Slot& s = slot(speaker);
  std::lock_guard lock(s.mu);
  return s.lost;
}

std::optional<LevelMeters::TimePoint> LevelMeters::last_audio_at(Speaker speaker) {
  Slot& s = slot(speaker);
  std::lock_guard lock(s.mu);
  if (s.poisoned) return std::nullopt;
  return s.last_audio;
}

std::optional<LevelMeters::TimePoint> LevelMeters::last_sound_at(Speaker speaker) {
  Slot& s = slot(speaker);
  std::lock_guard lock(s.mu);
  if (s.poisoned) return std::nullopt;
  return s.last_sound;
}

size_t LevelMeters::block_len(Speaker speaker) {
  Slot& s = slot(speaker);
  std::lock_guard lock(s.mu);
  return s.block_len;
}

std::vector<float> LevelMeters::recent_levels(Speaker speaker, size_t n) {
  std::vector<float> out(n, 0.0f);
  Slot& s = slot(speaker);
  std::lock_guard lock(s.mu);
  if (s.poisoned) return out;
  const size_t k = std::min(n, s.history_len);
  // The k newest entries, oldest first, end at history_next (mod the ring).
  size_t from = (s.history_next + kHistory - k) % kHistory;
  // With n = 48 and k = 10, entries 0 to 37 stay zero and 38 to 47 are filled. Adding kHistory
  // first keeps the unsigned start from wrapping: history_next 3 and k 10 give 293.
  for (size_t i = 0; i < k; ++i) out[n - k + i] = s.history[(from + i) % kHistory];
  return out;
}

std::optional<SilenceWarning> LevelMeters::silence_warning(AudioSources sources, TimePoint started_at) {
  const TimePoint now = now_();
  auto whole_seconds = [&](TimePoint since) -> int64_t {
    // An audio thread may record a sound after `now` was read; such a later time counts as zero
    // seconds ago.
    if (since >= now) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
  };
  const int64_t S = whole_seconds(started_at);
  const auto me = last_sound_at(Speaker::Me);
  const auto others = last_sound_at(Speaker::Others);
  const int64_t M = me ? whole_seconds(*me) : S;
  const int64_t P = others ? whole_seconds(*others) : S;
  // A side that is not being heard says so before any silence does.
  if (sources != AudioSources::PcOnly && lost(Speaker::Me)) return SilenceWarning::MicrophoneLost;
  if (sources != AudioSources::MicOnly && lost(Speaker::Others)) return SilenceWarning::PcAudioLost;
  switch (sources) {
    case AudioSources::MicOnly:
      if (M >= 30) return SilenceWarning::MicrophoneSilent;
      return std::nullopt;
    case AudioSources::PcOnly:
      if (P >= 30) return SilenceWarning::PcAudioSilent;
      return std::nullopt;
    case AudioSources::Both:
      if (M >= 30 && P >= 30) return me || others ? SilenceWarning::NothingHeardSince : SilenceWarning::NothingHeard;
      // One side is blamed only while the other was heard within 10 seconds: M = 40 with P = 5
      // warns of the microphone, with P = 20 of nothing, and from P = 30 the case above applies.
      if (M >= 30) {
        if (others && P < 10) return SilenceWarning::MicrophoneSilent;
        return std::nullopt;
      }
      if (me && M < 10 && P >= 30) return SilenceWarning::PcAudioSilent;
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace brindlemark
