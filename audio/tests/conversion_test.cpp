// Sample formats, downmix and the resampler: the exact values the speech
// engines see.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <span>

#include "audio/capture.h"
#include "audio/resample.h"
#include "audio/sample_format.h"

namespace brindlemark {
namespace {

template <class T>
std::vector<float> convert(SampleFormat f, std::vector<T> raw) {
  return to_float_samples(InputBuffer{f, raw.data(), raw.size()});
}

TEST(SampleFormat, IntegerFormatsScaleByPowersOfTwo) {
  EXPECT_EQ(convert<uint8_t>(SampleFormat::U8, {0, 128, 255}), (std::vector<float>{-1.0f, 0.0f, 0.9921875f}));
  EXPECT_EQ(convert<int16_t>(SampleFormat::I16, {-32768, 0, 32767}),
            (std::vector<float>{-1.0f, 0.0f, 0.999969482421875f}));
  EXPECT_EQ(convert<uint16_t>(SampleFormat::U16, {0, 32768, 65535}),
            (std::vector<float>{-1.0f, 0.0f, 0.999969482421875f}));
  // The value is rounded to single precision before scaling, so the largest
  // positive 32-bit sample lands exactly on 1.0.
  EXPECT_EQ(convert<int32_t>(SampleFormat::I32, {2147483647, -2147483647 - 1, 1 << 30}),
            (std::vector<float>{1.0f, -1.0f, 0.5f}));
  EXPECT_EQ(convert<float>(SampleFormat::F32, {1.5f, -0.25f}), (std::vector<float>{1.5f, -0.25f}));
}

TEST(SampleFormat, OnlyFiveFormatsAreAcceptedAndEveryFormatHasItsName) {
  const std::vector<std::pair<SampleFormat, const char*>> all = {
      {SampleFormat::I8, "I8"},       {SampleFormat::I16, "I16"},       {SampleFormat::I24, "I24"},
      {SampleFormat::I32, "I32"},     {SampleFormat::I64, "I64"},       {SampleFormat::U8, "U8"},
      {SampleFormat::U16, "U16"},     {SampleFormat::U24, "U24"},       {SampleFormat::U32, "U32"},
      {SampleFormat::U64, "U64"},     {SampleFormat::F32, "F32"},       {SampleFormat::F64, "F64"},
      {SampleFormat::DsdU8, "DsdU8"}, {SampleFormat::DsdU16, "DsdU16"}, {SampleFormat::DsdU32, "DsdU32"}};
  for (auto [f, name] : all) {
    EXPECT_EQ(sample_format_name(f), name);
    const bool accepted = f == SampleFormat::F32 || f == SampleFormat::I16 || f == SampleFormat::I32 ||
                          f == SampleFormat::U8 || f == SampleFormat::U16;
    EXPECT_EQ(capture_accepts(f), accepted) << name;
  }
}

TEST(Downmix, MeanOfEachFrameAndPartialFramesDropped) {
  const std::vector<float> x = {0.5f, -0.5f, 1.0f, 0.0f, 0.25f};
  EXPECT_EQ(downmix_to_mono(x, 2), (std::vector<float>{0.0f, 0.5f}));
  EXPECT_TRUE(downmix_to_mono(std::vector<float>{1.0f, 2.0f}, 3).empty());
  EXPECT_EQ(downmix_to_mono(x, 1), x);
  EXPECT_EQ(downmix_to_mono(x, 0), x);
  // A frame of negative zeros keeps its sign: the sum starts at -0.
  auto z = downmix_to_mono(std::vector<float>{-0.0f, -0.0f}, 2);
  ASSERT_EQ(z.size(), 1u);
  EXPECT_TRUE(std::signbit(z[0]));
}

// A signal of many tones between `lo` and `hi` Hz, at `rate`.
std::vector<float> tones(uint32_t rate, double lo, double hi, size_t n, int count = 120) {
  std::vector<float> x(n);
  for (int k = 0; k < count; ++k) {
    const double f = lo + (hi - lo) * (k + 0.5) / count;
    const double phase = 2.399963 * k;  // spread, so the tones never add up in one spike
    for (size_t i = 0; i < n; ++i)
      x[i] += static_cast<float>(0.02 * std::sin(2 * M_PI * f * static_cast<double>(i) / rate + phase));
  }
  return x;
}

double rms(std::span<const float> x) {
  double s = 0;
  for (float v : x) s += double(v) * v;
  return x.empty() ? 0 : std::sqrt(s / double(x.size()));
}

std::vector<float> resample_whole(uint32_t rate, std::span<const float> x) {
  Resampler r(rate);
  auto out = r.process(x);
  auto tail = r.flush();
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

TEST(Resampler, AnyChunkingGivesTheSameSignalOfTheRightLength) {
  for (uint32_t rate : {8000u, 16000u, 22050u, 44100u, 48000u, 96000u}) {
    const std::vector<float> x = tones(rate, 100, 3000, rate * 3 / 2, 7);
    const std::vector<float> whole = resample_whole(rate, x);
    EXPECT_NEAR(double(whole.size()), 24000.0, 1.0) << rate;
    Resampler r(rate);
    std::vector<float> got;
    size_t done = 0, chunk = 1;
    while (done < x.size()) {
      const size_t n = std::min(chunk, x.size() - done);
      auto part = r.process(std::span<const float>(x).subspan(done, n));
      got.insert(got.end(), part.begin(), part.end());
      done += n;
      chunk = chunk * 7 % 1009 + 1;  // uneven, some of one sample
    }
    auto tail = r.flush();
    got.insert(got.end(), tail.begin(), tail.end());
    ASSERT_EQ(got.size(), whole.size()) << rate;
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], whole[i], 1e-6) << rate << " at " << i;
    EXPECT_TRUE(r.process({}).empty());
    EXPECT_TRUE(r.error().empty());
  }
  // 16 kHz passes through untouched.
  const std::vector<float> x = {0.5f, -0.25f, 1.0f};
  EXPECT_EQ(Resampler(16000).process(x), x);
}

TEST(Resampler, SoundAbove8kHzIsFilteredAndSpeechBandKept) {
  for (uint32_t rate : {44100u, 48000u}) {
    const size_t n = rate * 2;
    const std::vector<float> high = tones(rate, 9000, 20000, n);
    const std::vector<float> out = resample_whole(rate, high);
    const double down = 20 * std::log10(rms(high) / rms(std::span<const float>(out).subspan(800, out.size() - 1600)));
    std::printf("  %u Hz: 9-20 kHz noise comes out %.1f dB down\n", rate, down);
    EXPECT_GE(down, 30.0) << rate;
    // A 1 kHz tone keeps its level and its place in time.
    std::vector<float> tone(n);
    for (size_t i = 0; i < n; ++i) tone[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 1000 * double(i) / rate));
    const std::vector<float> t = resample_whole(rate, tone);
    double worst = 0;
    for (size_t k = 800; k + 800 < t.size(); ++k)
      worst = std::max(worst, std::abs(t[k] - 0.5 * std::sin(2 * M_PI * 1000 * double(k) / 16000)));
    EXPECT_LT(worst, 0.005) << rate;
  }
}

struct CollectCallback : ChunkCallback {
  std::vector<std::vector<float>>* got;
  explicit CollectCallback(std::vector<std::vector<float>>* g) : got(g) {}
  void call_mut(std::vector<float> s) override { got->push_back(std::move(s)); }
};

TEST(InputData, StereoFloatAt48kBecomesTheResampledMeanOfItsChannels) {
  std::vector<std::vector<float>> got;
  capture::DataHandlerState state;
  state.callback = std::make_unique<CollectCallback>(&got);
  state.resampler = Resampler(48000);
  state.channels = 2;
  Resampler peer(48000);
  std::vector<float> buffer(960), mean(480);
  size_t total = 0;
  for (int round = 0; round < 20; ++round) {
    for (size_t f = 0; f < 480; ++f) {
      const double t = double(round * 480 + f) / 48000;
      buffer[2 * f] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440 * t));
      buffer[2 * f + 1] = static_cast<float>(0.1 * std::sin(2 * M_PI * 1300 * t));
      mean[f] = (-0.0f + buffer[2 * f] + buffer[2 * f + 1]) / 2.0f;
    }
    capture::on_input_data(state, InputBuffer{SampleFormat::F32, buffer.data(), buffer.size()});
    EXPECT_EQ(got.back(), peer.process(mean)) << round;
    total += got.back().size();
  }
  // The filter's look-ahead is all that is held back: 10 ms give 160 samples.
  EXPECT_NEAR(double(total), 20 * 160.0, 32.0);
  EXPECT_EQ(got.back().size(), 160u);
  // A buffer too short for one 16 kHz sample is still delivered, empty.
  int16_t one[2] = {100, 100};
  state.resampler = Resampler(48000);
  capture::on_input_data(state, InputBuffer{SampleFormat::I16, one, 2});
  EXPECT_TRUE(got.back().empty());
  EXPECT_EQ(got.size(), 21u);
}

// A stream whose left channel stays silent (a second reader on a
// monitor that was suspended gets one on PipeWire) keeps the level of the
// right: the dead channel leaves the mean, and joins it again once it sounds.
TEST(InputData, AChannelThatStaysSilentLeavesTheDownmix) {
  LiveDownmix mix(2);
  std::vector<float> frames;
  for (int i = 0; i < 16000; ++i) {
    frames.push_back(0.0f);
    frames.push_back(0.4f);
  }
  const std::vector<float> out = mix.process(frames);
  ASSERT_EQ(out.size(), 16000u);
  EXPECT_EQ(out[100], 0.2f) << "briefly silent: still the mean";
  EXPECT_EQ(out.back(), 0.4f) << "silent for half a second: left out";
  EXPECT_EQ(mix.process(std::vector<float>{0.2f, 0.4f}), std::vector<float>{0.3f}) << "sounding again";
  EXPECT_EQ(mix.process(std::vector<float>{0.0f, 0.0f}), std::vector<float>{0.0f});
}

}  // namespace
}  // namespace brindlemark
