/*
 * Feeds synthetic audio to SpeechSegmenter and checks where utterances begin, end and get cut,
 * down to the sample. Levels are constant within a frame or only flip sign, so a frame's RMS is
 * known beforehand and decides whether it counts as voiced. feed and feed_silence return the
 * utterances they close, finish returns the one still open, and the accessors show the state
 * between calls. The segmenter carries its noise floor, pre-roll and partial frame from call to
 * call, so each scenario starts with a new one.
 */
#include "asr/pipeline/segmenter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace brindlemark {
namespace {

// The literal sample counts below assume 320 samples a frame: 3200 is ten frames, 320000 a
// thousand.
constexpr size_t F = SpeechSegmenter::kFrame;

std::vector<float> frames(size_t n, float level) { return std::vector<float>(n * F, level); }
// Every other frame loud, the others silent: speech whose level does not
// let the noise floor creep up to it.
std::vector<float> speech(size_t n_frames) {
  std::vector<float> out;
  for (size_t i = 0; i < n_frames; ++i) {
    std::vector<float> f = frames(1, i % 2 == 0 ? 0.1f : 0.0f);
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

// The RMS of a frame of constant x, computed as the segmenter does.
float frame_rms(float x) {
  // The sum stays in float because its rounding is part of the result; summing in double could
  // give other last bits and break the exact comparisons.
  float sum = 0;
  for (size_t i = 0; i < F; ++i) sum += x * x;
  return std::sqrt(sum / float(F));
}

// A constant whose frame RMS is exactly `target`, if one lies near it.
std::optional<float> constant_with_rms(float target) {
  // Rounding in the sum can keep the target itself from giving back the target. The search steps
  // down 2000 adjacent floats, then tries 4000 going up and returns the first match. It expects a
  // target between 0 and 1.
  float x = target;
  for (int i = 0; i < 2000; ++i) x = std::nextafter(x, 0.0f);
  for (int i = 0; i < 4000; ++i, x = std::nextafter(x, 1.0f))
    if (frame_rms(x) == target) return x;
  return std::nullopt;
}

SpeechSegmenter make() { return SpeechSegmenter(SegmenterSettings::app_values()); }

TEST(Segmenter, FirstFrameIsComparedWithExactlyTheMinimumRms) {
  auto at = constant_with_rms(0.005f);
  ASSERT_TRUE(at);
  SpeechSegmenter equal = make();
  equal.feed(frames(1, *at));
  EXPECT_TRUE(equal.has_utterance()) << "equality counts as voiced";

  auto below = constant_with_rms(std::nextafter(0.005f, 0.0f));
  ASSERT_TRUE(below);
  SpeechSegmenter quieter = make();
  quieter.feed(frames(1, *below));
  EXPECT_FALSE(quieter.has_utterance());
}

TEST(Segmenter, NoiseFloorAtEqualRmsRisesByTheSlowRule) {
  // Settings whose starting floor (0.25) a constant frame meets exactly.
  SegmenterSettings s = SegmenterSettings::app_values();
  s.min_rms = 0.5f;
  s.noise_factor = 2.0f;
  SpeechSegmenter seg(s);
  const float floor = seg.noise_floor();
  // 0.25 squared is 0.0625, and 320 of those add up to exactly 20, so no search for a constant is
  // needed here.
  ASSERT_EQ(frame_rms(0.25f), floor);
  seg.feed(frames(1, 0.25f));
  EXPECT_EQ(seg.noise_floor(), 0.999f * floor + 0.001f * floor);
}

TEST(Segmenter, NeedsTenVoicedFramesToEmit) {
  struct Case {
    size_t voiced;
    bool emitted;
  };
  for (Case c : {Case{9, false}, Case{10, true}}) {
    SpeechSegmenter seg = make();
    std::vector<Utterance> out = seg.feed(frames(c.voiced, 0.1f));
    // Forty silent frames are more than the thirty that close an utterance, so the nine-frame
    // burst is closed too, but dropped. Ten voiced frames give 3200 + 3200 samples: the speech and
    // ten frames of post-roll, with no pre-roll as nothing came before.
    auto more = seg.feed(frames(40, 0.0f));
    out.insert(out.end(), more.begin(), more.end());
    EXPECT_FALSE(seg.has_utterance());
    ASSERT_EQ(out.size(), c.emitted ? 1u : 0u) << c.voiced;
    if (c.emitted) {
      EXPECT_EQ(out[0].start, 0u);
      EXPECT_EQ(out[0].samples.size(), c.voiced * F + 3200);
    }
  }
}

TEST(Segmenter, ClosesAtTheThirtiethUnvoicedFrameWithPreAndPostRoll) {
  SpeechSegmenter seg = make();
  std::vector<float> lead = frames(20, 0.0f);
  lead[lead.size() - 1] = 0.001f;  // marks the last pre-roll sample
  EXPECT_TRUE(seg.feed(lead).empty());
  EXPECT_TRUE(seg.feed(frames(20, 0.1f)).empty());
  for (int i = 1; i < 30; ++i) ASSERT_TRUE(seg.feed(frames(1, 0.0f)).empty()) << i;
  std::vector<Utterance> out = seg.feed(frames(1, 0.0f));
  ASSERT_EQ(out.size(), 1u);
  // 3200 samples of pre-roll before the first voiced frame at 6400.
  EXPECT_EQ(out[0].start, 6400u - 3200u);
  EXPECT_EQ(out[0].samples.size(), 3200u + 20 * F + 3200u);
  EXPECT_EQ(out[0].samples[3199], 0.001f);
  EXPECT_EQ(out[0].samples[3200], 0.1f);
  EXPECT_EQ(out[0].samples.back(), 0.0f);
  EXPECT_FALSE(seg.has_utterance());
  // The position counts all audio consumed, 20 + 20 + 30 frames, not just what the utterance kept.
  EXPECT_EQ(seg.position(), 70u * F);
}

TEST(Segmenter, PreRollIsShorterRightAfterStartOrTheSilenceShortcut) {
  SpeechSegmenter fresh = make();
  fresh.feed(frames(5, 0.0f));
  fresh.feed(frames(1, 0.1f));
  EXPECT_EQ(fresh.utterance_start(), 0u);
  EXPECT_EQ(fresh.utterance().size(), 6 * F);

  SpeechSegmenter shortcut = make();
  shortcut.feed(frames(20, 0.0f));
  // Skipped silence empties the pre-roll; keeping it would join sound from 1000 frames earlier to
  // the next utterance.
  shortcut.feed_silence(1000 * F);
  EXPECT_EQ(shortcut.pre_roll_size(), 0u);
  shortcut.feed(frames(1, 0.1f));
  EXPECT_EQ(shortcut.utterance_start(), 1020u * F);
  EXPECT_EQ(shortcut.utterance().size(), F);
}

TEST(Segmenter, ContinuousSpeechIsCutAt320000Samples) {
  SpeechSegmenter seg = make();
  std::vector<Utterance> out = seg.feed(speech(999));
  EXPECT_TRUE(out.empty());
  const std::vector<float> all = speech(1001);
  // Slicing one long signal keeps the loud and silent turns in phase; speech(2) would start loud.
  // Frame 999 completes the 1000 frames of the cut, and frame 1000 opens the next utterance
  // without pre-roll.
  out = seg.feed(std::span<const float>(all.data() + 999 * F, 2 * F));  // frames 999 (silent) and 1000 (loud)
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].start, 0u);
  EXPECT_EQ(out[0].samples.size(), 320000u);
  ASSERT_TRUE(seg.has_utterance());
  EXPECT_EQ(seg.utterance_start(), 320000u);
  EXPECT_EQ(seg.utterance().size(), F);
}

TEST(Segmenter, SteadyToneTurnsUnvoicedAsTheNoiseFloorCreepsUp) {
  SpeechSegmenter seg = make();
  std::vector<float> tone(F);
  for (size_t i = 0; i < F; ++i) tone[i] = i % 2 ? -0.1f : 0.1f;
  std::vector<Utterance> out;
  size_t closed_at = 0;
  for (size_t frame = 1; frame <= 500 && !closed_at; ++frame) {
    out = seg.feed(tone);
    if (!out.empty()) closed_at = frame;
  }
  // Frames 1..389 voiced, 390..419 the thirty unvoiced frames that close it.
  EXPECT_EQ(closed_at, 419u);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].start, 0u);
  // 389 voiced frames of 320 samples are 124480, plus 3200 of post-roll.
  EXPECT_EQ(out[0].samples.size(), 127680u);
}

TEST(Segmenter, SilenceWhileIdleAtAFrameBoundaryOnlyAdvances) {
  SpeechSegmenter seg = make();
  seg.feed(frames(3, 0.001f));
  const float floor = seg.noise_floor();
  EXPECT_GT(seg.pre_roll_size(), 0u);
  // 123457 is no multiple of 320, so the position moves by the exact count, not by whole frames.
  EXPECT_TRUE(seg.feed_silence(123457).empty());
  EXPECT_EQ(seg.position(), 3 * F + 123457);
  EXPECT_EQ(seg.pre_roll_size(), 0u);
  EXPECT_EQ(seg.noise_floor(), floor);
}

TEST(Segmenter, SilenceDuringAnUtteranceClosesIt) {
  SpeechSegmenter seg = make();
  seg.feed(frames(12, 0.1f));
  // One sample short of thirty frames leaves 29 complete and 319 samples buffered; the first
  // sample of the next call completes the thirtieth.
  std::vector<Utterance> out = seg.feed_silence(30 * F - 1);
  EXPECT_TRUE(out.empty());
  out = seg.feed_silence(16000);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].samples.size(), 12 * F + 3200);
  EXPECT_EQ(seg.fed(), 12 * F + 30 * F - 1 + 16000);
}

TEST(Segmenter, SilenceWithAPartialFrameBufferedRunsFrameByFrame) {
  SpeechSegmenter seg = make();
  seg.feed(std::vector<float>(100, 0.0f));
  seg.feed_silence(10 * F);
  EXPECT_EQ(seg.buffered(), 100u);
  EXPECT_EQ(seg.fed(), 100 + 10 * F);
}

TEST(Segmenter, FinishAppendsTheBufferedRestButKeepsThePostRollCut) {
  struct Case {
    size_t silent_frames;
    size_t expected;
  };
  // With 15 silent frames the tail is 4800 + 100 samples and is trimmed to 3200. With 2 it is 640
  // + 100, under the limit, so all of it stays.
  for (Case c : {Case{15, 10 * F + 3200}, Case{2, 12 * F + 100}}) {
    SpeechSegmenter seg = make();
    seg.feed(frames(10, 0.1f));
    seg.feed(frames(c.silent_frames, 0.0f));
    seg.feed(std::vector<float>(100, 0.0f));
    auto out = seg.finish();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->samples.size(), c.expected);
    EXPECT_EQ(seg.position(), (10 + c.silent_frames) * F + 100);
  }
}

TEST(Segmenter, FinishWithNothingOpenGivesNothing) {
  SpeechSegmenter seg = make();
  // Loud as they are, 200 samples never fill a frame, so they are never judged voiced, yet finish
  // still counts them in the position.
  seg.feed(std::vector<float>(200, 0.5f));
  EXPECT_FALSE(seg.finish());
  EXPECT_EQ(seg.position(), 200u);

  SpeechSegmenter short_burst = make();
  short_burst.feed(frames(5, 0.1f));
  EXPECT_FALSE(short_burst.finish()) << "too little speech";
}

}  // namespace
}  // namespace brindlemark
