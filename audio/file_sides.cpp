#include "audio/file_sides.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace brindlemark {

namespace {

constexpr size_t kFrame = 480;  // 30 ms at 16 kHz

std::vector<double> frame_levels(std::span<const float> x, size_t frames) {
  std::vector<double> out(frames);
  for (size_t f = 0; f < frames; ++f) {
    double s = 0;
    for (size_t i = f * kFrame; i < (f + 1) * kFrame; ++i) s += double(x[i]) * x[i];
    out[f] = std::sqrt(s / kFrame);
  }
  return out;
}

// A frame is heard when it is within 20 dB of the side's loud level (the
// 95th percentile) and above -50 dBFS: another side's speech leaking in
// at a low level is no speech of this side.
std::vector<bool> heard(const std::vector<double>& levels) {
  std::vector<double> sorted = levels;
  std::sort(sorted.begin(), sorted.end());
  const double loud = sorted.empty() ? 0 : sorted[sorted.size() * 95 / 100];
  const double floor = std::max(0.00316, loud * 0.1);
  std::vector<bool> out(levels.size());
  for (size_t i = 0; i < levels.size(); ++i) out[i] = levels[i] > floor;
  return out;
}

}  // namespace

SidesVerdict judge_sides(std::span<const float> a, std::span<const float> b) {
  SidesVerdict v;
  const size_t n = std::min(a.size(), b.size());
  const size_t frames = n / kFrame;
  if (frames == 0) return v;
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  for (size_t i = 0; i < frames * kFrame; ++i) {
    sa += a[i];
    sb += b[i];
    saa += double(a[i]) * a[i];
    sbb += double(b[i]) * b[i];
    sab += double(a[i]) * b[i];
  }
  const double m = double(frames * kFrame);
  const double va = saa - sa * sa / m, vb = sbb - sb * sb / m;
  v.correlation = va > 0 && vb > 0 ? (sab - sa * sb / m) / std::sqrt(va * vb) : 1.0;
  const std::vector<bool> ha = heard(frame_levels(a, frames)), hb = heard(frame_levels(b, frames));
  size_t only_a = 0, only_b = 0, both = 0;
  for (size_t f = 0; f < frames; ++f) {
    both += ha[f] && hb[f];
    only_a += ha[f] && !hb[f];
    only_b += hb[f] && !ha[f];
  }
  const size_t either = only_a + only_b + both;
  v.overlap = either ? double(both) / double(either) : 0;
  // Each side speaks on its own for half a second at least, they seldom speak
  // at once, and their sounds are unrelated.
  const size_t half_second = 8000 / kFrame;
  v.one_speaker_each =
      only_a >= half_second && only_b >= half_second && v.overlap < 0.2 && std::abs(v.correlation) < 0.3;
  return v;
}

}  // namespace brindlemark
