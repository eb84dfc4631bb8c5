// Whether two sounds of one recording (two tracks, or the two channels of
// a stereo track) are plainly the two sides of a call: one speaker each,
// each quiet while the other speaks.
//
//   SidesVerdict v = judge_sides(left, right);   // 16 kHz mono each
//   if (v.one_speaker_each) ...                  // transcribe each as its side
#pragma once

#include <span>

namespace brindlemark {

struct SidesVerdict {
  bool one_speaker_each = false;
  // Pearson correlation of the two signals: near 1 for one sound in both
  // (ordinary stereo), near 0 for unrelated sounds.
  double correlation = 0;
  // Of the moments either side is heard, the share both are heard.
  double overlap = 0;
};

SidesVerdict judge_sides(std::span<const float> a, std::span<const float> b);

}  // namespace brindlemark
