// Filter-bank front ends shared by the Nemotron, Cohere and Granite engines.
//
// Every function is pure: it reads its inputs, allocates its result and keeps
// no state. Audio is 16 kHz mono; the frequency grid is the 257 bins of a
// 512-point FFT and ends at 8000 Hz. The arithmetic (precision and order of
// operations) is fixed so that features agree value for value with the ones
// the models were trained on.
//
// Layouts: a power spectrogram is frame-major (the 257 bins of frame t at
// t * 257), a mel bank is filter-major (filter m at m * 257), and mel
// features are mel-major (filter m, frame t at m * n_frames + t).
//
//   auto window = fbank::hann_window_symmetric();
//   auto bank = fbank::mel_filters_slaney();          // 128 x 257
//   auto feats = fbank::nemotron_log_mel(emphasised, first, n, window, bank);
//   // feats.size() == 128 * n
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace brindlemark::fbank {

inline constexpr size_t kFftSize = 512;
inline constexpr size_t kBins = 257;
inline constexpr size_t kHop = 160;
inline constexpr size_t kMaxWindow = 456;

// Frames t = first_frame .. first_frame + n_frames - 1, frame t centred on
// sample t * 160: window value j multiplies sample t * 160 - 200 + j and lands
// at position 56 + j of the FFT buffer. Samples outside the signal are zero,
// or mirrored without repeating the edge when `reflect` is set. A window
// longer than 456 values is cut to 456 (callers never pass one).
std::vector<float> power_spectrogram(std::span<const float> samples, std::span<const float> window, bool reflect,
                                     size_t first_frame, size_t n_frames);

// out[m * n_frames + t] = sum over k of filters[m * 257 + k] * power[t * 257 + k],
// in single precision and increasing k. Frames or filters beyond what the
// lists hold are left at zero.
std::vector<float> apply_mel_filters(std::span<const float> power, size_t n_frames, std::span<const float> filters,
                                     size_t n_mels);

// 400-point Hann windows: periodic (divisor 400) and symmetric (divisor 399).
std::vector<float> hann_window_periodic();
std::vector<float> hann_window_symmetric();

// HTK-scale triangles peaking at 1 (no area normalisation), n_mels x 257.
std::vector<float> mel_filters_htk(size_t n_mels);
// Slaney-scale, area-normalised triangles: always 128 x 257.
std::vector<float> mel_filters_slaney();

// Log-mel of the Nemotron encoder: power spectrum without reflection, the
// projection on `filters` (filters.size() / 257 bands), then ln(x + 2^-24) in
// single precision. The caller applies pre-emphasis to the samples first.
std::vector<float> nemotron_log_mel(std::span<const float> samples, size_t first_frame, size_t n_frames,
                                    std::span<const float> window, std::span<const float> filters);

// The in-place 512-point radix-2 transform the spectrogram runs, exposed for
// tests: re/im hold 512 values each.
void fft512(double* re, double* im);

}  // namespace brindlemark::fbank
