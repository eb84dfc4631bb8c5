#include "audio/file_sides.h"

#include <algorithm>
#include <cmath>

namespace brindlemark {

namespace {

constexpr size_t kFrame = 160;     // 10 ms at 16 kHz
constexpr size_t kMaxLag = 30;     // 300 ms: a call's echo path, a room's second microphone
constexpr double kEchoFollows = 0.5;

// A frame is heard when it is within 20 dB of the side's loud level (the
// 95th percentile) and above -50 dBFS.
std::vector<bool> heard(const std::vector<float>& levels) {
  std::vector<float> sorted = levels;
  std::sort(sorted.begin(), sorted.end());
  const double loud = sorted.empty() ? 0 : sorted[sorted.size() * 95 / 100];
  const double floor = std::max(1e-5, loud * 0.01);  // mean squares: -50 dBFS, 20 dB
  std::vector<bool> out(levels.size());
  for (size_t i = 0; i < levels.size(); ++i) out[i] = levels[i] > floor;
  return out;
}

// While `speaker` speaks, how closely `other`'s loudness (in dB, `lag`
// frames later) follows the speaker's, best over the lags: an echo or a
// leak of the speaker's voice keeps its ups and downs at any level, where
// the other side's own microphone only hears its room.
double follows(const std::vector<float>& speaker, const std::vector<bool>& speaking, const std::vector<float>& other) {
  const auto db = [](float ms) { return 10.0 * std::log10(double(ms) + 1e-10); };
  double best = 0;
  const size_t n = std::min(speaker.size(), other.size());
  for (size_t lag = 0; lag <= kMaxLag; ++lag) {
    double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    size_t m = 0;
    for (size_t t = 0; t + lag < n; ++t) {
      // The speaker's own moments: heard, and louder than the other side
      // (not its leak of the other's voice, which follows the other way).
      if (!speaking[t] || speaker[t] <= other[t]) continue;
      const double x = db(speaker[t]), y = db(other[t + lag]);
      sx += x;
      sy += y;
      sxx += x * x;
      syy += y * y;
      sxy += x * y;
      ++m;
    }
    if (m < 50) return 0;  // half a second of speech at least
    const double vx = sxx - sx * sx / double(m), vy = syy - sy * sy / double(m);
    // A side that stays at one level (digital silence) follows nothing.
    if (vx <= 1e-6 * double(m) || vy <= 1e-6 * double(m)) continue;
    best = std::max(best, (sxy - sx * sy / double(m)) / std::sqrt(vx * vy));
  }
  return best;
}

}  // namespace

void SidesJudge::add(std::span<const float> a, std::span<const float> b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const double x = a[i], y = b[i];
    sa_ += x;
    sb_ += y;
    saa_ += x * x;
    sbb_ += y * y;
    sab_ += x * y;
    part_a_ += x * x;
    part_b_ += y * y;
    if (++in_part_ == kFrame) {
      level_a_.push_back(float(part_a_ / kFrame));
      level_b_.push_back(float(part_b_ / kFrame));
      part_a_ = part_b_ = 0;
      in_part_ = 0;
    }
  }
  n_ += n;
}

double SidesJudge::seconds() const { return double(n_) / 16000.0; }

SidesVerdict SidesJudge::verdict() const {
  SidesVerdict v;
  const size_t frames = level_a_.size();
  if (frames == 0) return v;
  const double m = double(n_);
  const double va = saa_ - sa_ * sa_ / m, vb = sbb_ - sb_ * sb_ / m;
  // A silent side is related to nothing: no sign of one sound in both.
  v.correlation = va > 1e-12 * m && vb > 1e-12 * m ? (sab_ - sa_ * sb_ / m) / std::sqrt(va * vb) : 0.0;
  const std::vector<bool> ha = heard(level_a_), hb = heard(level_b_);
  size_t only_a = 0, only_b = 0, both = 0;
  for (size_t f = 0; f < frames; ++f) {
    both += ha[f] && hb[f];
    only_a += ha[f] && !hb[f];
    only_b += hb[f] && !ha[f];
  }
  const size_t either = only_a + only_b + both;
  v.overlap = either ? double(both) / double(either) : 0;
  const size_t half_second = 50;
  v.a_silent = only_a < half_second;
  v.b_silent = only_b < half_second;
  v.echo = std::max(follows(level_a_, ha, level_b_), follows(level_b_, hb, level_a_));
  // Each side speaks on its own for half a second at least, they seldom
  // speak at once, their sounds are unrelated, and neither is heard again
  // in the other.
  v.one_speaker_each = !v.a_silent && !v.b_silent && v.overlap < 0.2 && std::abs(v.correlation) < 0.3 &&
                       v.echo < kEchoFollows;
  return v;
}

SidesVerdict judge_sides(std::span<const float> a, std::span<const float> b) {
  SidesJudge judge;
  judge.add(a, b);
  return judge.verdict();
}

}  // namespace brindlemark
