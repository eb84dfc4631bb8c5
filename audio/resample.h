// Downmix to mono and the streaming resampler to 16 kHz.
//
// Every source (capture streams, recording files) is brought to the 16 kHz
// mono float form the speech engines take:
//
//   Resampler r(48000);
//   for (auto& buffer : buffers) {
//     auto mono = downmix_to_mono(buffer, 2);
//     deliver(r.process(mono));   // state carries across buffer borders
//   }
//   deliver(r.flush());           // the filter's look-ahead, at the stream's end
//
// Resampling goes through FFmpeg's libswresample with its default filter,
// the one `ffmpeg -ar 16000` uses: a windowed-sinc low-pass below 8 kHz.
// Picking samples without one (or interpolating between neighbours) folds
// everything above 8 kHz (fans, keys, sibilants at 48 kHz) back into the
// speech band. The filter looks a few samples ahead, so the first chunks
// give a little less than their share and flush() gives the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace brindlemark {

constexpr uint32_t kPipelineRate = 16000;

// Mean of each interleaved frame; a trailing partial frame is dropped.
// 0 or 1 channels return a copy.
std::vector<float> downmix_to_mono(std::span<const float> samples, size_t channels);

// The downmix of a live stream: a channel that has stayed exactly silent
// for half a second while another carries sound is left out of the mean
// until it sounds again, so a device (or a sound server) that delivers one
// dead channel does not halve the level of the rest.
class LiveDownmix {
 public:
  static constexpr uint64_t kDeadAfter = 8000;  // frames, at 16 kHz and more: at most half a second
  explicit LiveDownmix(size_t channels = 1) : channels_(channels), silent_(channels, 0) {}
  std::vector<float> process(std::span<const float> samples);
  size_t channels() const { return channels_; }

 private:
  size_t channels_;
  std::vector<uint64_t> silent_;  // frames each channel has been silent for
};

class Resampler {
 public:
  // rate: the input rate in Hz; 16 kHz passes through untouched. A rate of
  // 0 is treated as 1 Hz.
  explicit Resampler(uint32_t rate);
  Resampler(Resampler&&) noexcept;
  Resampler& operator=(Resampler&&) noexcept;
  ~Resampler();

  std::vector<float> process(std::span<const float> input);
  // What the filter still holds, as if the input ended with silence; the
  // resampler starts over afterwards.
  std::vector<float> flush();

  uint32_t rate() const { return rate_; }
  // Why nothing comes out (the library could not be loaded), or empty.
  const std::string& error() const;

  struct Filter;

 private:
  uint32_t rate_;
  std::unique_ptr<Filter> filter_;
};

}  // namespace brindlemark
