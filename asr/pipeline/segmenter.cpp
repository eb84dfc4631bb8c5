/*
 * Turns a stream of samples into utterances with a small state machine that is either idle or
 * inside an open utterance. feed gathers samples into whole frames, and frame_test judges each
 * one, moves the noise floor and opens, extends or closes the utterance. While idle, the latest
 * audio is kept as pre-roll and becomes the start of the next utterance. position_ counts the
 * samples of finished frames, and utterance starts derive from it, so each path that consumes
 * input must advance it. finish must come last to release an utterance still open.
 */
#include "asr/pipeline/segmenter.h"

#include <algorithm>
#include <cmath>

namespace brindlemark {

namespace {
// 16 kHz gives 16 samples per millisecond, so 200 ms is 3200 samples, or 10 frames.
constexpr uint64_t ms_to_samples(uint32_t ms) { return uint64_t(ms) * 16; }
}  // namespace

SpeechSegmenter::SpeechSegmenter(SegmenterSettings settings)
    : settings_(settings), noise_floor_(settings.min_rms / settings.noise_factor) {
  // The first frame's threshold is then exactly min_rms.
  frame_.reserve(kFrame);
}

void SpeechSegmenter::reserve_utterance() {
  // Room for the longest utterance (plus a frame's slack) once per side.
  if (utterance_.capacity() == 0) utterance_.reserve(ms_to_samples(settings_.max_utterance_ms) + kFrame);
}

std::optional<Utterance> SpeechSegmenter::frame_test() {
  float sum = 0.0f;
  for (float s : frame_) sum += s * s;
  const float rms = std::sqrt(sum / float(kFrame));

  // Taken before the floor moves, so a frame is judged by the frames before it: a floor of 0.004
  // and a factor of 3 need an RMS of 0.012.
  float threshold = settings_.noise_factor * noise_floor_;
  // A noise_factor of 0 makes the constructor divide by zero, and 0 times that floor is NaN.
  if (std::isnan(threshold)) threshold = settings_.min_rms;
  threshold = std::max(settings_.min_rms, threshold);

  // Falls fast toward quieter frames, rises slowly toward louder ones.
  if (noise_floor_ > rms)
    noise_floor_ = 0.9f * noise_floor_ + 0.1f * rms;
  else
    noise_floor_ = 0.999f * noise_floor_ + 0.001f * rms;

  const bool voiced = rms >= threshold;
  const uint64_t before = position_;
  position_ += kFrame;

  std::optional<Utterance> out;
  if (open_) {
    utterance_.insert(utterance_.end(), frame_.begin(), frame_.end());
    if (voiced) {
      voiced_samples_ += kFrame;
      voiced_end_ = utterance_.size();
      trailing_silence_ = 0;
    } else {
      trailing_silence_ += kFrame;
    }
    // With 600 ms of end silence this closes on the 30th unvoiced frame in a row; a voiced frame
    // restarts the count.
    if (trailing_silence_ >= ms_to_samples(settings_.end_silence_ms) ||
        utterance_.size() >= ms_to_samples(settings_.max_utterance_ms))
      out = close_utterance();
  } else if (voiced) {
    reserve_utterance();
    utterance_.assign(pre_roll_.begin(), pre_roll_.end());
    utterance_.insert(utterance_.end(), frame_.begin(), frame_.end());
    open_ = true;
    // The pre-roll ends exactly where this frame begins: a frame at 16000 with 3200 samples of
    // pre-roll starts the utterance at 12800.
    utterance_start_ = before - pre_roll_.size();
    voiced_end_ = pre_roll_.size() + kFrame;
    voiced_samples_ = kFrame;
    trailing_silence_ = 0;
    pre_roll_.clear();
  } else {
    pre_roll_.insert(pre_roll_.end(), frame_.begin(), frame_.end());
    const uint64_t keep = ms_to_samples(settings_.pre_roll_ms);
    if (pre_roll_.size() > keep) pre_roll_.erase(pre_roll_.begin(), pre_roll_.end() - keep);
  }
  frame_.clear();
  return out;
}

std::optional<Utterance> SpeechSegmenter::close_utterance() {
  open_ = false;
  std::optional<Utterance> out;
  // Counts voiced frames in total, not in a row; an utterance with too few, such as a click, is
  // dropped.
  if (voiced_samples_ >= ms_to_samples(settings_.min_speech_ms)) {
    // Silence beyond the post-roll is cut off; the min covers an utterance closed before that much
    // audio followed its last voiced frame.
    const uint64_t keep = std::min<uint64_t>(utterance_.size(), voiced_end_ + ms_to_samples(settings_.post_roll_ms));
    out = Utterance{std::vector<float>(utterance_.begin(), utterance_.begin() + keep), utterance_start_};
  }
  utterance_.clear();
  return out;
}

std::vector<Utterance> SpeechSegmenter::feed(std::span<const float> samples) {
  std::vector<Utterance> out;
  while (!samples.empty()) {
    // An incomplete frame waits in frame_ for the next call: 500 samples fed to an empty frame
    // test 320 and leave 180.
    const size_t take = std::min(samples.size(), kFrame - frame_.size());
    frame_.insert(frame_.end(), samples.begin(), samples.begin() + take);
    samples = samples.subspan(take);
    if (frame_.size() == kFrame) {
      if (auto u = frame_test()) out.push_back(std::move(*u));
    }
  }
  return out;
}

std::vector<Utterance> SpeechSegmenter::feed_silence(uint64_t n) {
  static const float zeros[kFrame] = {};
  std::vector<Utterance> out;
  while (n > 0) {
    if (!open_ && frame_.empty()) {
      // The old pre-roll no longer touches the next frame after a skip; keeping it would make the
      // next utterance's start wrong.
      pre_roll_.clear();
      position_ += n;
      break;
    }
    const uint64_t step = std::min<uint64_t>(n, kFrame);
    for (Utterance& u : feed(std::span<const float>(zeros, step))) out.push_back(std::move(u));
    n -= step;
  }
  return out;
}

std::optional<Utterance> SpeechSegmenter::finish() {
  const size_t rest = frame_.size();
  // The incomplete last frame is added untested, so it counts as neither speech nor silence and
  // survives only within the post-roll.
  if (open_) utterance_.insert(utterance_.end(), frame_.begin(), frame_.end());
  frame_.clear();
  position_ += rest;
  if (!open_) return std::nullopt;
  return close_utterance();
}

}  // namespace brindlemark
