// Whisper's log-mel front end: the Slaney-scale filter bank made once per
// engine load, and the log-mel spectrogram of one chunk of 16 kHz audio.
//
// The constants (400-sample window, hop 160, 201 bins, padding to whole
// 15 s units plus one more, 8-unit dynamic range, x / 4 + 1 scaling) are the
// ones the models were trained with, so none of them is a tuning knob.
//
//   auto filters = mel::whisper_mel_filters(80);          // 80 x 201
//   auto [values, frames] = mel::log_mel_spectrogram(samples, filters, 80);
//   // values[m * frames + i]: band m, frame i
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace brindlemark::mel {

inline constexpr size_t kBins = 201;
inline constexpr size_t kWindow = 400;
inline constexpr size_t kHop = 160;
inline constexpr size_t kPadFrames = 1500;

struct Spectrogram {
  std::vector<float> values;  // n_mel rows of `frames` values
  size_t frames = 0;
};

// n_mel triangles of 201 weights each, row after row.
std::vector<float> whisper_mel_filters(uint64_t n_mel);

// Frames are shared among `workers` threads (at least 1; 1 runs everything on
// the calling thread). The result does not depend on the worker count. With
// a CPU for each worker in `cpus`, worker t runs on cpus[t] (the calling
// thread is worker 0).
Spectrogram log_mel_spectrogram(std::span<const float> samples, std::span<const float> filters, uint64_t n_mel,
                                unsigned workers, std::span<const unsigned> cpus = {});
// Same, on the threads and cores cpu::Budget grants transcription now (at
// most kMostWorkers threads); counts as transcription while it runs.
Spectrogram log_mel_spectrogram(std::span<const float> samples, std::span<const float> filters, uint64_t n_mel);

// More workers than this gain nothing on one 30 s chunk.
inline constexpr unsigned kMostWorkers = 12;
// What cpu::Budget grants transcription now, at most kMostWorkers.
unsigned workers();

// The 400-point periodic Hann window in single precision.
std::vector<float> whisper_window();

}  // namespace brindlemark::mel
