// Whether two sounds of one recording (two tracks, or the two channels of
// a stereo track) are plainly the two sides of a call: one speaker each,
// each quiet while the other speaks, and neither heard again in the other
// (a loudspeaker's echo, a second microphone in the same room).
//
//   SidesJudge judge;
//   judge.add(left, right);                      // 16 kHz mono each, as they come
//   SidesVerdict v = judge.verdict();
//   if (v.one_speaker_each) ...                  // transcribe each as its side
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace brindlemark {

struct SidesVerdict {
  bool one_speaker_each = false;
  // Pearson correlation of the two signals: near 1 for one sound in both
  // (ordinary stereo), near 0 for unrelated sounds; 0 when a side is silent.
  double correlation = 0;
  // Of the moments either side is heard, the share both are heard.
  double overlap = 0;
  // A side is never heard on its own (silent, or only the other's echo).
  bool a_silent = false, b_silent = false;
  // How closely the loudness of one side, at some delay up to 300 ms,
  // follows the other's while the other speaks: near 1 when one side's
  // voice is heard again in the other channel, however quiet; near 0 for
  // sides that only hear their own speaker.
  double echo = 0;
};

class SidesJudge {
 public:
  // The next stretch of both sounds, of the same length.
  void add(std::span<const float> a, std::span<const float> b);
  SidesVerdict verdict() const;
  // Seconds heard so far.
  double seconds() const;

 private:
  std::vector<float> level_a_, level_b_;  // mean square of each 10 ms frame
  double part_a_ = 0, part_b_ = 0;
  size_t in_part_ = 0;
  double sa_ = 0, sb_ = 0, saa_ = 0, sbb_ = 0, sab_ = 0;
  size_t n_ = 0;
};

SidesVerdict judge_sides(std::span<const float> a, std::span<const float> b);

}  // namespace brindlemark
