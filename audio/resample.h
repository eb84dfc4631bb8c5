// Downmix to mono and the streaming linear resampler to 16 kHz.
//
// Every source (capture streams, recording files) is brought to the 16 kHz
// mono float form the speech engines take:
//
//   Resampler r(48000);
//   for (auto& buffer : buffers) {
//     auto mono = downmix_to_mono(buffer, 2);
//     deliver(r.process(mono));   // state carries across buffer borders
//   }
//
// The arithmetic is fixed to the operation: two-point linear interpolation,
// no low-pass filter, so results are reproducible sample for sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace brindlemark {

constexpr uint32_t kPipelineRate = 16000;

// Mean of each interleaved frame; a trailing partial frame is dropped.
// 0 or 1 channels return a copy.
std::vector<float> downmix_to_mono(std::span<const float> samples, size_t channels);

class Resampler {
 public:
  // rate: the input rate in Hz. A rate of 0 is treated as 1 Hz so that the
  // step stays positive and process() always ends.
  explicit Resampler(uint32_t rate);

  std::vector<float> process(std::span<const float> input);

  double step() const { return step_; }
  // Where the next output lies, in input samples from the next chunk's
  // first sample (-1 is the previous chunk's last sample).
  double position() const { return position_; }
  float last() const { return last_; }

 private:
  double step_;
  double position_ = 0.0;
  float last_ = 0.0f;
};

}  // namespace brindlemark
