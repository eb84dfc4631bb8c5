#include "asr/frontend/whisper_mel.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "base/platform/cpu_budget.h"
#include "base/thread.h"

namespace brindlemark::mel {
namespace {

struct Complex {
  double re, im;
};
inline Complex mul(Complex a, Complex b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }

// Exact 400-point DFT as a mixed-radix (4, 4, 5, 5) decimation-in-time FFT
// in double precision. Two real frames go through one complex transform
// (one as the real, one as the imaginary part) and are separated afterwards
// by conjugate symmetry, which halves the work per frame.
class Fft400 {
 public:
  Fft400() {
    for (size_t j = 0; j < kWindow; ++j) {
      const double a = -2.0 * M_PI * double(j) / double(kWindow);
      w_[j] = {std::cos(a), std::sin(a)};
    }
  }
  void run(const Complex* in, Complex* out) const { step(in, out, kWindow, 1, 0); }

 private:
  static constexpr size_t kFactors[4] = {4, 4, 5, 5};

  void step(const Complex* in, Complex* out, size_t n, size_t stride, int level) const {
    if (n == 1) {
      out[0] = in[0];
      return;
    }
    const size_t r = kFactors[level];
    const size_t m = n / r;
    for (size_t q = 0; q < r; ++q) step(in + q * stride, out + q * m, m, stride * r, level + 1);
    const size_t tw = kWindow / n;    // W_n^j = w_[j * tw]
    const size_t root = kWindow / r;  // W_r^j = w_[j * root]
    Complex t[5];
    for (size_t k = 0; k < m; ++k) {
      t[0] = out[k];
      for (size_t q = 1; q < r; ++q) t[q] = mul(out[q * m + k], w_[(q * k * tw) % kWindow]);
      for (size_t p = 0; p < r; ++p) {
        Complex acc = t[0];
        for (size_t q = 1; q < r; ++q) {
          const Complex v = mul(t[q], w_[(q * p * root) % kWindow]);
          acc.re += v.re;
          acc.im += v.im;
        }
        out[p * m + k] = acc;
      }
    }
  }

  Complex w_[kWindow];
};

const Fft400& fft() {
  static const Fft400 f;
  return f;
}

// The non-zero span of each band's weights, so a band sum only visits the
// bins its triangle covers (zero weights add nothing to the sum).
struct Band {
  size_t lo = 0, hi = 0;  // [lo, hi)
};

struct Job {
  std::span<const float> padded;  // F * 160 samples
  std::span<const float> window;
  std::span<const float> filters;
  std::span<const Band> bands;
  size_t n_mel = 0;
  size_t frames = 0;
};

// Computes frames first, first + stride, ... into `out`, frame after frame
// (n_mel values each, in the order the frames are visited).
void run_frames(const Job& job, size_t first, size_t stride, std::vector<float>& out) {
  Complex z[kWindow], freq[kWindow];
  float power[2][kBins];
  std::vector<size_t> mine;
  for (size_t i = first; i < job.frames; i += stride) mine.push_back(i);
  out.assign(mine.size() * job.n_mel, 0.0f);
  for (size_t at = 0; at < mine.size(); at += 2) {
    const bool pair = at + 1 < mine.size();
    const float* a = job.padded.data() + mine[at] * kHop;
    const float* b = pair ? job.padded.data() + mine[at + 1] * kHop : nullptr;
    const size_t avail_a = job.padded.size() - mine[at] * kHop;
    const size_t avail_b = pair ? job.padded.size() - mine[at + 1] * kHop : 0;
    for (size_t j = 0; j < kWindow; ++j) {
      const float xa = j < avail_a ? job.window[j] * a[j] : 0.0f;
      const float xb = j < avail_b ? job.window[j] * b[j] : 0.0f;
      z[j] = {double(xa), double(xb)};
    }
    fft().run(z, freq);
    for (size_t k = 0; k < kBins; ++k) {
      const Complex p = freq[k], q = freq[(kWindow - k) % kWindow];
      // X_a = (Z_k + conj Z_-k) / 2, X_b = (Z_k - conj Z_-k) / 2i
      const double ar = 0.5 * (p.re + q.re), ai = 0.5 * (p.im - q.im);
      const double br = 0.5 * (p.im + q.im), bi = -0.5 * (p.re - q.re);
      float pa = float(ar * ar + ai * ai), pb = float(br * br + bi * bi);
      if (k != 0 && k != kBins - 1) {
        pa = pa + pa;  // bins k and 400 - k carry the same power
        pb = pb + pb;
      }
      power[0][k] = pa;
      power[1][k] = pb;
    }
    for (size_t f = 0; f < (pair ? 2u : 1u); ++f) {
      float* dst = out.data() + (at + f) * job.n_mel;
      for (size_t m = 0; m < job.n_mel; ++m) {
        const float* w = job.filters.data() + m * kBins;
        float e = 0.0f;
        for (size_t k = job.bands[m].lo; k < job.bands[m].hi; ++k) e += power[f][k] * w[k];
        dst[m] = std::log10(std::max(e, 1e-10f));
      }
    }
  }
}

}  // namespace

std::vector<float> whisper_window() {
  std::vector<float> w(kWindow);
  for (size_t j = 0; j < kWindow; ++j) w[j] = (1.0f - std::cos(float(j) * 6.2831855f / 400.0f)) * 0.5f;
  return w;
}

std::vector<float> whisper_mel_filters(uint64_t n_mel) {
  std::vector<double> f(kBins);
  for (size_t k = 0; k < kBins - 1; ++k) f[k] = double(k) * 8000.0 / 200.0;
  f[kBins - 1] = 8000.0;
  std::vector<double> hz(n_mel + 2);
  for (size_t j = 0; j < hz.size(); ++j) {
    const double m = double(j) * 45.245640471924965 / double(n_mel + 1);
    hz[j] = m >= 14.999999999999998 ? 1000.0 * std::exp((m - 14.999999999999998) * 0.06875177742094912)
                                    : m * 66.66666666666667;
  }
  std::vector<float> bank(n_mel * kBins, 0.0f);
  for (size_t b = 0; b < n_mel; ++b) {
    for (size_t k = 0; k < kBins; ++k) {
      const double rising = (f[k] - hz[b]) / (hz[b + 1] - hz[b]);
      const double falling = (hz[b + 2] - f[k]) / (hz[b + 2] - hz[b + 1]);
      const double w = std::max(0.0, std::min(rising, falling)) * 2.0 / (hz[b + 2] - hz[b]);
      bank[b * kBins + k] = float(w);
    }
  }
  return bank;
}

Spectrogram log_mel_spectrogram(std::span<const float> samples, std::span<const float> filters, uint64_t n_mel,
                                unsigned workers, std::span<const unsigned> cpus) {
  const size_t n = samples.size();
  const size_t c = n / kHop;
  const size_t frames = (c + kPadFrames - 1) / kPadFrames * kPadFrames + kPadFrames;
  // A bank shorter than n_mel rows gives no energy for the missing rows.
  const size_t rows = std::min<size_t>(n_mel, filters.size() / kBins);

  std::vector<float> padded(frames * kHop, 0.0f);
  std::copy_n(samples.begin(), std::min(n, padded.size()), padded.begin());
  const std::vector<float> window = whisper_window();
  std::vector<Band> bands(n_mel);
  for (size_t m = 0; m < rows; ++m) {
    const float* w = filters.data() + m * kBins;
    size_t lo = 0, hi = kBins;
    while (lo < kBins && w[lo] == 0.0f) ++lo;
    while (hi > lo && w[hi - 1] == 0.0f) --hi;
    bands[m] = {lo, hi};
  }
  const Job job{padded, window, filters, bands, size_t(n_mel), frames};

  // Worker t takes frames t, t + W, t + 2W, ...; each writes only its own
  // buffer, and the buffers are laid into the matrix in worker order after
  // the join. Every cell comes from exactly one worker, so the result is the
  // same for any worker count.
  const unsigned w_count = std::max(1u, workers);
  std::vector<std::vector<float>> parts(w_count);
  std::vector<Thread> threads;
  std::vector<bool> started(w_count, false);
  // A fixed share per worker: each is on a core of its own, or anywhere.
  const bool placed = w_count > 1 && cpus.size() >= w_count;
  for (unsigned t = 1; t < w_count; ++t) {
    const std::optional<unsigned> cpu = placed ? std::optional<unsigned>(cpus[t]) : std::nullopt;
    auto th = spawn_joinable("log-mel", [&job, &parts, t, w_count, cpu] {
      if (cpu) cpu::run_on(cpu);
      run_frames(job, t, w_count, parts[t]);
    });
    if (th) {
      threads.push_back(std::move(*th));
      started[t] = true;
    }
  }
  {
    std::optional<cpu::OnCpu> on_core;
    if (placed) on_core.emplace(cpus[0]);
    run_frames(job, 0, w_count, parts[0]);
  }
  for (Thread& th : threads) th.join();
  // A worker that could not be started leaves its frames to this thread.
  for (unsigned t = 1; t < w_count; ++t)
    if (!started[t]) run_frames(job, t, w_count, parts[t]);

  Spectrogram out;
  out.frames = frames;
  out.values.assign(size_t(n_mel) * frames, 0.0f);
  for (unsigned t = 0; t < w_count; ++t) {
    const std::vector<float>& part = parts[t];
    size_t at = 0;
    for (size_t i = t; i < frames; i += w_count, ++at)
      for (size_t m = 0; m < n_mel; ++m) out.values[m * frames + i] = part[at * n_mel + m];
  }
  float top = -std::numeric_limits<float>::infinity();
  for (float v : out.values) top = std::max(top, v);
  const float floor = top - 8.0f;
  for (float& v : out.values) v = std::max(v, floor) / 4.0f + 1.0f;
  return out;
}

Spectrogram log_mel_spectrogram(std::span<const float> samples, std::span<const float> filters, uint64_t n_mel) {
  const auto computing = cpu::Budget::shared().enter(cpu::Engine::Transcription);
  const cpu::Budget::Grant grant = cpu::Budget::shared().grant(cpu::Engine::Transcription);
  const unsigned n = std::min(grant.threads, kMostWorkers);
  return log_mel_spectrogram(samples, filters, n_mel, n, grant.first(n));
}

unsigned workers() { return std::min(cpu::Budget::shared().threads(cpu::Engine::Transcription), kMostWorkers); }

}  // namespace brindlemark::mel
