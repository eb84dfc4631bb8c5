/*
 * Turns interleaved float audio into 16 kHz mono. Frames are averaged to mono, either statelessly
 * or with silence counters kept per channel, and the result passes through a Filter that owns one
 * libswresample context. The counters and the filter carry state between calls, so one object
 * serves one stream and its buffers must arrive in order. If the context cannot be opened,
 * conversion gives empty output and error() holds the reason.
 */
#include "audio/resample.h"

#include <climits>

#include "audio/ffmpeg_api.h"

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

// The counters advance before the mean is taken, so a channel rejoins in the very frame it sounds
// again. With stereo frames of 0.8 and 0 from the start, the output is 0.4 for the first 7999
// frames and 0.8 from the 8000th on.
std::vector<float> LiveDownmix::process(std::span<const float> samples) {
  if (channels_ <= 1) return std::vector<float>(samples.begin(), samples.end());
  const size_t frames = samples.size() / channels_;
  std::vector<float> out(frames);
  for (size_t i = 0; i < frames; ++i) {
    const float* frame = samples.data() + i * channels_;
    for (size_t c = 0; c < channels_; ++c) silent_[c] = frame[c] == 0.0f ? silent_[c] + 1 : 0;
    float sum = -0.0f;
    size_t used = 0;
    for (size_t c = 0; c < channels_; ++c)
      if (silent_[c] < kDeadAfter) {
        sum += frame[c];
        ++used;
      }
    // Every channel silent long enough: the frame is silence anyway.
    out[i] = used ? sum / static_cast<float>(used) : 0.0f;
  }
  return out;
}

struct Resampler::Filter {
  const SwrApi* api = nullptr;
  // Null while no context is open; convert then returns nothing.
  SwrContext* swr = nullptr;
  std::string error;

  explicit Filter(uint32_t rate) { open(rate); }
  ~Filter() { close(); }

  void open(uint32_t rate) {
    api = swr_api();
    if (!api) {
      error = swr_load_error();
      return;
    }
    AVChannelLayout mono{};
    mono.order = AV_CHANNEL_ORDER_NATIVE;
    mono.nb_channels = 1;
    mono.u.mask = AV_CH_LAYOUT_MONO;
    // The library takes the rate as an int, so larger values are clamped.
    const int in_rate = rate > INT_MAX ? INT_MAX : static_cast<int>(rate);
    if (api->swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_FLT, static_cast<int>(kPipelineRate), &mono,
                                 AV_SAMPLE_FMT_FLT, in_rate, 0, nullptr) < 0 ||
        api->swr_init(swr) < 0) {
      close();
      error = "the resampler refused the rate of " + std::to_string(rate) + " Hz";
    }
  }
  void close() {
    if (swr) api->swr_free(&swr);
  }

  // in == nullptr drains what the filter holds.
  std::vector<float> convert(const float* in, size_t n) {
    std::vector<float> out;
    if (!swr) return out;
    while (n > 0 || in == nullptr) {
      // Lengths are int too, so long input goes in pieces: 20,000,000 samples become 16,777,216
      // and then 3,222,784.
      const int take = n > size_t(1) << 24 ? 1 << 24 : static_cast<int>(n);
      // An upper bound that counts samples already held; the vector is trimmed below to what was
      // written.
      const int room = api->swr_get_out_samples(swr, take);
      if (room <= 0) break;
      const size_t at = out.size();
      out.resize(at + static_cast<size_t>(room));
      uint8_t* dst[1] = {reinterpret_cast<uint8_t*>(out.data() + at)};
      const uint8_t* src[1] = {reinterpret_cast<const uint8_t*>(in)};
      const int got = api->swr_convert(swr, dst, room, in ? src : nullptr, take);
      out.resize(at + static_cast<size_t>(got > 0 ? got : 0));
      // One call drains everything, and with n at 0 the loop would not end by itself.
      if (in == nullptr) break;
      in += take;
      n -= static_cast<size_t>(take);
    }
    return out;
  }
};

Resampler::Resampler(uint32_t rate) : rate_(rate == 0 ? 1 : rate) {
  if (rate_ != kPipelineRate) filter_ = std::make_unique<Filter>(rate_);
}
// Defaulted here because unique_ptr needs the complete Filter to delete it.
Resampler::Resampler(Resampler&&) noexcept = default;
Resampler& Resampler::operator=(Resampler&&) noexcept = default;
Resampler::~Resampler() = default;

std::vector<float> Resampler::process(std::span<const float> x) {
  if (!filter_) return std::vector<float>(x.begin(), x.end());
  // An empty span may carry a null pointer, which convert would take as a request to drain.
  if (x.empty()) return {};
  return filter_->convert(x.data(), x.size());
}

std::vector<float> Resampler::flush() {
  if (!filter_) return {};
  std::vector<float> out = filter_->convert(nullptr, 0);
  // A drained context takes no more input: the stream starts over.
  filter_->close();
  filter_->open(rate_);
  return out;
}

const std::string& Resampler::error() const {
  static const std::string none;
  return filter_ ? filter_->error : none;
}

}  // namespace brindlemark
