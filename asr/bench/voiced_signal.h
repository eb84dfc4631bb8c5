// A voice-like test signal for the speech benchmarks: a gliding 120 Hz
// buzz with eleven harmonics, swelling four times a second, over faint noise.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace brindlemark::bench {

inline std::vector<float> voiced_signal(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  std::vector<float> s(n);
  double phase = 0;
  for (size_t i = 0; i < n; ++i) {
    const double t = double(i) / 16000.0;
    phase += 2 * M_PI * (120.0 + 20.0 * std::sin(2 * M_PI * 3.0 * t)) / 16000.0;
    double v = 0;
    for (int k = 1; k < 12; ++k) v += std::sin(k * phase) / k;
    s[i] = float(0.1 * v * (0.5 + 0.5 * std::sin(2 * M_PI * 4.0 * t)) + noise(rng));
  }
  return s;
}

}  // namespace brindlemark::bench
