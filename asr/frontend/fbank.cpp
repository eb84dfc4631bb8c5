/*
 * Turns audio samples into power spectra and mel features, and builds the windows and triangular
 * filter banks those steps take as input. nemotron_log_mel chains the path: power_spectrogram
 * windows each frame and runs fft512, apply_mel_filters projects the bins onto the bands, then the
 * logarithm is taken. Windows and banks come from the caller, so they can be built once and
 * reused. The one shared object is the constant twiddle table, built on first use.
 */
#include "asr/frontend/fbank.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace brindlemark::fbank {
namespace {

constexpr double kTwoPi = 6.283185307179586;
// Must stay the base-2 logarithm of kFftSize (2^9 = 512), since it sets how many index bits are
// reversed.
constexpr size_t kLog2Fft = 9;

// Butterfly twiddles, stage by stage. Each entry is cos/sin of exactly the
// angle k * (-2pi / s) the transform is defined with, so looking it up gives
// the same bits as evaluating it inside the loop.
struct Twiddles {
  // stage s = 2^(q+1) uses entries [offset(q), offset(q) + s/2)
  std::array<double, kFftSize> cos{};
  // offset(q) is 2^q - 1, so stage s = 8 (q = 2) uses entries 3 to 6; all stages together fill 511
  // of the 512.
  std::array<double, kFftSize> sin{};
  std::array<uint16_t, kFftSize> bitrev{};
  Twiddles() {
    size_t at = 0;
    for (size_t s = 2; s <= kFftSize; s *= 2) {
      const double step = -kTwoPi / double(s);
      for (size_t k = 0; k < s / 2; ++k, ++at) {
        const double a = double(k) * step;
        cos[at] = std::cos(a);
        sin[at] = std::sin(a);
      }
    }
    for (size_t i = 0; i < kFftSize; ++i) {
      size_t r = 0;
      // Mirrors the nine index bits: 1 becomes 256 and 3 becomes 384.
      for (size_t b = 0; b < kLog2Fft; ++b) r |= ((i >> b) & 1u) << (kLog2Fft - 1 - b);
      bitrev[i] = uint16_t(r);
    }
  }
};

const Twiddles& twiddles() {
  static const Twiddles t;
  return t;
}

float sample_at(std::span<const float> s, long long i, bool reflect) {
  const long long len = (long long)s.size();
  if (i >= 0 && i < len) return s[size_t(i)];
  if (!reflect || len == 0) return 0.0f;
  // A single sample would make the period below zero, and the modulo would divide by it.
  if (len == 1) return s[0];
  // Mirroring repeats every 2 * len - 2 samples. With len = 4 the period is 6: index -1 wraps to 5
  // and reads s[1], index 4 reads s[2].
  const long long b = 2 * len - 2;
  long long r = i % b;
  if (r < 0) r += b;
  return r < len ? s[size_t(r)] : s[size_t(b - r)];
}

// Bin frequency in Hz on the 257-bin grid.
double bin_hz(size_t k) { return k == kBins - 1 ? 8000.0 : (double(k) * 8000.0) * 0.00390625; }

// Needs n_mels + 2 strictly increasing edges; two equal neighbours would divide by zero. Adjacent
// filters share edges, so each one peaks where the next begins.
std::vector<float> triangles(std::span<const double> points, size_t n_mels, bool area_normalise) {
  std::vector<float> bank(n_mels * kBins, 0.0f);
  for (size_t m = 0; m < n_mels; ++m) {
    const double l = points[m], c = points[m + 1], r = points[m + 2];
    const double enorm = 2.0 / (r - l);
    for (size_t k = 0; k < kBins; ++k) {
      const double f = bin_hz(k);
      // The lower of the two slopes is the triangle, and outside [l, r] it is negative and
      // clipped. With edges 0, 100, 200, bin 1 (31.25 Hz) gets min(0.3125, 1.6875) = 0.3125.
      double w = std::max(0.0, std::min((f - l) / (c - l), (r - f) / (r - c)));
      if (area_normalise) w *= enorm;
      bank[m * kBins + k] = float(w);
    }
  }
  return bank;
}

std::vector<float> hann(double divisor) {
  std::vector<float> w(400);
  for (size_t n = 0; n < w.size(); ++n) w[n] = float(0.5 - 0.5 * std::cos((double(n) * kTwoPi) / divisor));
  return w;
}

}  // namespace

void fft512(double* re, double* im) {
  const Twiddles& tw = twiddles();
  for (size_t i = 0; i < kFftSize; ++i) {
    const size_t j = tw.bitrev[i];
    // Swapping only when j > i handles each pair once; a second swap would undo the first.
    if (j > i) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  size_t table = 0;
  for (size_t s = 2; s <= kFftSize; s *= 2) {
    const size_t half = s / 2;
    for (size_t block = 0; block < kFftSize; block += s) {
      for (size_t k = 0; k < half; ++k) {
        const double c = tw.cos[table + k], sn = tw.sin[table + k];
        const size_t a = block + k, b = a + half;
        // Both products are taken before re[b] and im[b] are overwritten, and entry a is updated
        // last because b's new value needs its old one.
        const double tr = c * re[b] - sn * im[b];
        const double ti = c * im[b] + sn * re[b];
        re[b] = re[a] - tr;
        im[b] = im[a] - ti;
        re[a] = re[a] + tr;
        im[a] = im[a] + ti;
      }
    }
    table += half;
  }
}

std::vector<float> power_spectrogram(std::span<const float> samples, std::span<const float> window, bool reflect,
                                     size_t first_frame, size_t n_frames) {
  const size_t len = std::min(window.size(), kMaxWindow);
  std::vector<float> out(n_frames * kBins);
  std::array<double, kFftSize> re{}, im{};
  for (size_t f = 0; f < n_frames; ++f) {
    const long long t = (long long)(first_frame + f);
    // The transform works in place, so the buffers still hold the previous frame's spectrum.
    re.fill(0.0);
    im.fill(0.0);
    for (size_t j = 0; j < len; ++j) {
      // Signed arithmetic is required: frame 0 starts at sample -200, frame 2 at 120.
      const long long i = t * (long long)kHop - 200 + (long long)j;
      re[56 + j] = double(sample_at(samples, i, reflect)) * double(window[j]);
    }
    fft512(re.data(), im.data());
    float* row = out.data() + f * kBins;
    for (size_t k = 0; k < kBins; ++k) row[k] = float(re[k] * re[k] + im[k] * im[k]);
  }
  return out;
}

std::vector<float> apply_mel_filters(std::span<const float> power, size_t n_frames, std::span<const float> filters,
                                     size_t n_mels) {
  std::vector<float> out(n_mels * n_frames, 0.0f);
  // Only the loops are clamped; the output keeps its full size and its n_frames row stride.
  const size_t frames = std::min(n_frames, power.size() / kBins);
  const size_t mels = std::min(n_mels, filters.size() / kBins);
  for (size_t m = 0; m < mels; ++m) {
    const float* w = filters.data() + m * kBins;
    for (size_t t = 0; t < frames; ++t) {
      const float* p = power.data() + t * kBins;
      float acc = 0.0f;
      for (size_t k = 0; k < kBins; ++k) acc += w[k] * p[k];
      out[m * n_frames + t] = acc;
    }
  }
  return out;
}

std::vector<float> hann_window_periodic() { return hann(400.0); }
std::vector<float> hann_window_symmetric() { return hann(399.0); }

std::vector<float> mel_filters_htk(size_t n_mels) {
  std::vector<double> points(n_mels + 2);
  for (size_t i = 0; i < points.size(); ++i) {
    const double x = ((double(i) * 2840.023046708319) / double(n_mels + 1)) / 2595.0;
    // Edges are evenly spaced in mel and converted back to Hz, running from 0 to about 8000.
    points[i] = (std::pow(10.0, x) - 1.0) * 700.0;
  }
  return triangles(points, n_mels, false);
}

std::vector<float> mel_filters_slaney() {
  constexpr size_t n_mels = 128;
  std::vector<double> points(n_mels + 2);
  for (size_t i = 0; i < points.size(); ++i) {
    const double m = (double(i) * 45.245640471924965) / 129.0;
    // Linear up to 1000 Hz at m = 15, exponential above; both branches agree there, and the last
    // edge lands at about 8000 Hz.
    points[i] = m < 15.0 ? (m * 200.0) / 3.0 : std::exp(((m - 15.0) * 1.8562979903656263) / 27.0) * 1000.0;
  }
  return triangles(points, n_mels, true);
}

std::vector<float> nemotron_log_mel(std::span<const float> samples, size_t first_frame, size_t n_frames,
                                    std::span<const float> window, std::span<const float> filters) {
  const size_t n_mels = filters.size() / kBins;
  const std::vector<float> power = power_spectrogram(samples, window, false, first_frame, n_frames);
  std::vector<float> mel = apply_mel_filters(power, n_frames, filters, n_mels);
  constexpr float kFloor = 5.9604645e-8f;  // 2^-24
  // The floor keeps empty bands finite: zero energy gives about -16.64 instead of minus infinity.
  for (float& v : mel) v = std::log(v + kFloor);
  return mel;
}

}  // namespace brindlemark::fbank
