#include "audio/resample.h"

#include <cmath>

namespace brindlemark {

std::vector<float> downmix_to_mono(std::span<const float> samples, size_t channels) {
  if (channels <= 1) return std::vector<float>(samples.begin(), samples.end());
  size_t frames = samples.size() / channels;
  std::vector<float> out(frames);
  const float divisor = static_cast<float>(channels);
  for (size_t i = 0; i < frames; ++i) {
    // Starting from -0 keeps the sign of an all-negative-zero frame, as a
    // plain fold over the frame does.
    float sum = -0.0f;
    const float* frame = samples.data() + i * channels;
    for (size_t c = 0; c < channels; ++c) sum += frame[c];
    out[i] = sum / divisor;
  }
  return out;
}

Resampler::Resampler(uint32_t rate) : step_(static_cast<double>(rate == 0 ? 1 : rate) / 16000.0) {}

std::vector<float> Resampler::process(std::span<const float> x) {
  const double n = static_cast<double>(x.size());
  std::vector<float> out;
  out.reserve(static_cast<size_t>(std::floor(n / step_)) + 1);
  double p = position_;
  while (p < n - 1.0) {
    const auto i = static_cast<int64_t>(std::floor(p));
    const auto frac = static_cast<float>(p - static_cast<double>(i));
    const float a = i >= 0 ? x[static_cast<size_t>(i)] : last_;
    const float b = i + 1 >= 0 ? x[static_cast<size_t>(i + 1)] : last_;
    const float w = 1.0f - frac;
    const float pa = w * a;
    const float pb = frac * b;
    out.push_back(pa + pb);
    p += step_;
  }
  position_ = p - n;
  if (!x.empty()) last_ = x.back();
  return out;
}

}  // namespace brindlemark
