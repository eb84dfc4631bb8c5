// Sample formats, downmix and the resampler: the exact values the speech
// engines see.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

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

struct Step {
  std::vector<float> in;
  std::vector<float> out;
  double position;
  float last;
};

void run_steps(uint32_t rate, const std::vector<Step>& steps) {
  Resampler r(rate);
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    EXPECT_EQ(r.process(s.in), s.out) << "rate " << rate << " chunk " << i;
    EXPECT_DOUBLE_EQ(r.position(), s.position) << "rate " << rate << " chunk " << i;
    EXPECT_EQ(r.last(), s.last) << "rate " << rate << " chunk " << i;
  }
}

TEST(Resampler, PositionsAndValuesAcrossChunkBorders) {
  run_steps(48000, {{{0, 1, 2, 3, 4, 5, 6, 7}, {0, 3, 6}, 1.0, 7}, {{8, 9, 10}, {9}, 1.0, 10}});
  run_steps(44100, {{{0, 1, 2, 3, 4, 5}, {0.0f, 2.7562501430511475f}, 2.75625 * 2 - 6, 5},
                    {{6, 7, 8}, {5.512499809265137f}, 2.75625 * 3 - 9, 8}});
  run_steps(8000, {{{0, 2}, {0, 1}, -1.0, 2}, {{4, 6}, {2, 3, 4, 5}, -1.0, 6}});
  run_steps(16000, {{{1, 2, 3}, {1, 2}, -1.0, 3}, {{4, 5, 6}, {3, 4, 5}, -1.0, 6}});
}

TEST(Resampler, EmptyAndSingleSampleChunks) {
  Resampler r(48000);
  (void)r.process(std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7});  // position 1, last 7
  EXPECT_TRUE(r.process({}).empty());
  EXPECT_EQ(r.position(), 1.0);
  EXPECT_EQ(r.last(), 7.0f);
  EXPECT_TRUE(r.process(std::vector<float>{9}).empty());
  EXPECT_EQ(r.position(), 0.0);
  EXPECT_EQ(r.last(), 9.0f);

  Resampler up(8000);
  (void)up.process(std::vector<float>{0, 2});  // position -1, last 2
  EXPECT_EQ(up.process(std::vector<float>{4}), (std::vector<float>{2, 3}));
}

TEST(Resampler, LongStreamAverageMatchesTheRateRatio) {
  // One second at 44.1 kHz in uneven chunks comes out as one second at 16 kHz.
  Resampler r(44100);
  size_t total = 0, done = 0, chunk = 1;
  while (done < 44100) {
    const size_t n = std::min<size_t>(chunk, 44100 - done);
    total += r.process(std::vector<float>(n, 0.1f)).size();
    done += n;
    chunk = chunk * 7 % 1009 + 1;
  }
  EXPECT_NEAR(static_cast<double>(total), 16000.0, 1.0);
}

struct CollectCallback : ChunkCallback {
  std::vector<std::vector<float>>* got;
  explicit CollectCallback(std::vector<std::vector<float>>* g) : got(g) {}
  void call_mut(std::vector<float> s) override { got->push_back(std::move(s)); }
};

TEST(InputData, StereoFloatAt48kBecomesEveryThirdMonoSample) {
  std::vector<std::vector<float>> got;
  capture::DataHandlerState state;
  state.callback = std::make_unique<CollectCallback>(&got);
  state.resampler = Resampler(48000);
  state.channels = 2;
  std::vector<float> buffer(960);
  for (size_t f = 0; f < 480; ++f) {
    buffer[2 * f] = static_cast<float>(f) / 512.0f;
    buffer[2 * f + 1] = static_cast<float>(f) / 1024.0f;
  }
  for (int round = 0; round < 3; ++round) {
    capture::on_input_data(state, InputBuffer{SampleFormat::F32, buffer.data(), buffer.size()});
    ASSERT_EQ(got.back().size(), 160u);
    for (size_t k = 0; k < 160; ++k) {
      const float l = static_cast<float>(3 * k) / 512.0f, r = static_cast<float>(3 * k) / 1024.0f;
      ASSERT_EQ(got.back()[k], (-0.0f + l + r) / 2.0f) << k;
    }
    EXPECT_EQ(state.resampler.position(), 0.0);
  }
  // A buffer too short for one 16 kHz sample is still delivered, empty.
  int16_t one[2] = {100, 100};
  state.resampler = Resampler(48000);
  capture::on_input_data(state, InputBuffer{SampleFormat::I16, one, 2});
  EXPECT_TRUE(got.back().empty());
  EXPECT_EQ(got.size(), 4u);
}

}  // namespace
}  // namespace brindlemark
