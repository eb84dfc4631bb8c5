// Voice-activity segmenter: cuts one side's 16 kHz mono audio into
// utterances on 20 ms frames, comparing each frame's RMS with a threshold
// that follows an adaptive noise floor.
//
// The worker keeps one per side for a whole run, feeds it every chunk (and
// stretches of silence while the side is quiet) and turns each closed
// utterance into a final transcription job:
//
//   SpeechSegmenter seg(SegmenterSettings::app_values());
//   for (Utterance& u : seg.feed(chunk)) queue(std::move(u));
//   for (Utterance& u : seg.feed_silence(n)) queue(std::move(u));
//   if (auto last = seg.finish()) queue(std::move(*last));
//
// It counts samples only; it knows nothing of speakers, engines or clocks.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace brindlemark {

struct SegmenterSettings {
  float min_rms = 0;              // lowest threshold a frame's RMS is compared with
  float noise_factor = 0;         // speech when RMS reaches this multiple of the noise floor
  uint32_t end_silence_ms = 0;    // unvoiced audio after the last voiced frame that closes
  uint32_t max_utterance_ms = 0;  // reaching this length closes an utterance
  uint32_t pre_roll_ms = 0;       // audio kept from before the first voiced frame
  uint32_t post_roll_ms = 0;      // audio kept after the last voiced frame
  uint32_t min_speech_ms = 0;     // voiced audio an utterance needs to be emitted

  // The values the application uses for every run, live or file.
  static SegmenterSettings app_values() { return {0.005f, 3.0f, 600, 20000, 200, 200, 200}; }
};

struct Utterance {
  std::vector<float> samples;
  uint64_t start = 0;  // first sample, counted from the start of this side's input
};

class SpeechSegmenter {
 public:
  static constexpr size_t kFrame = 320;  // 20 ms

  explicit SpeechSegmenter(SegmenterSettings settings);

  // Utterances closed while these samples were consumed, in closing order.
  std::vector<Utterance> feed(std::span<const float> samples);
  // As if n zeros were fed; while idle at a frame boundary it only advances
  // the position, so a side that is quiet for minutes costs nothing.
  std::vector<Utterance> feed_silence(uint64_t n);
  // The end of the input: closes whatever is open.
  std::optional<Utterance> finish();

  // Samples fed so far.
  uint64_t fed() const { return position_ + frame_.size(); }
  uint64_t position() const { return position_; }
  size_t buffered() const { return frame_.size(); }
  bool has_utterance() const { return open_; }
  uint64_t utterance_start() const { return utterance_start_; }
  // The open utterance's samples (pre-roll included); empty when none.
  std::span<const float> utterance() const {
    return open_ ? std::span<const float>(utterance_) : std::span<const float>();
  }
  float noise_floor() const { return noise_floor_; }
  size_t pre_roll_size() const { return pre_roll_.size(); }

 private:
  std::optional<Utterance> frame_test();
  std::optional<Utterance> close_utterance();
  void reserve_utterance();

  std::vector<float> frame_;
  std::deque<float> pre_roll_;
  // The open utterance's samples while open_. Its storage is kept from one
  // utterance to the next, so a long run does not grow a new buffer every
  // few seconds; an emitted utterance gets an exact copy.
  std::vector<float> utterance_;
  bool open_ = false;
  uint64_t utterance_start_ = 0;
  uint64_t voiced_end_ = 0;
  uint64_t voiced_samples_ = 0;
  uint64_t trailing_silence_ = 0;
  uint64_t position_ = 0;
  SegmenterSettings settings_;
  float noise_floor_ = 0;
};

}  // namespace brindlemark
