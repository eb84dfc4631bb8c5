/*
 * Checks windows, mel filter banks, power spectra and log-mel values against literal numbers, sums
 * that can be worked out by hand and a double-precision reference. Windows and banks are made
 * first and passed into the spectrum functions. A bank is one flat array with a row of 257 bins
 * per filter, so bin k of filter m lies at m * 257 + k.
 */
#include "asr/frontend/fbank.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fixtures.h"

using namespace brindlemark;

namespace {

// Bins come out in ascending order, so front() of the result is the lowest bin of the filter.
std::vector<size_t> nonzero_bins(const std::vector<float>& bank, size_t filter) {
  std::vector<size_t> out;
  for (size_t k = 0; k < fbank::kBins; ++k)
    if (bank[filter * fbank::kBins + k] != 0.0f) out.push_back(k);
  return out;
}

}  // namespace

TEST(FilterBankWindows, HannValues) {
  // The periodic window divides by 400: its peak of 1 falls on index 200, and index 399 mirrors
  // index 1. The symmetric one divides by 399: both ends are 0 and the peak lies between 199 and
  // 200, which are equal.
  auto p = fbank::hann_window_periodic();
  auto s = fbank::hann_window_symmetric();
  ASSERT_EQ(p.size(), 400u);
  ASSERT_EQ(s.size(), 400u);
  EXPECT_EQ(p[0], 0.0f);
  EXPECT_FLOAT_EQ(p[1], 6.1683757e-5f);
  EXPECT_FLOAT_EQ(p[399], 6.1683757e-5f);
  EXPECT_EQ(p[200], 1.0f);
  EXPECT_EQ(s[0], 0.0f);
  EXPECT_EQ(s[399], 0.0f);
  EXPECT_FLOAT_EQ(s[199], 0.9999845f);
  EXPECT_FLOAT_EQ(s[200], 0.9999845f);
}

TEST(FilterBankBanks, SlaneyLiteralWeights) {
  auto bank = fbank::mel_filters_slaney();
  ASSERT_EQ(bank.size(), 128u * 257u);
  EXPECT_EQ(nonzero_bins(bank, 0), (std::vector<size_t>{1}));
  EXPECT_FLOAT_EQ(bank[1], 0.028377542f);
  EXPECT_EQ(nonzero_bins(bank, 1), (std::vector<size_t>{1, 2}));
  // Slaney weights are divided by the triangle's width in Hz. Filters 0 and 1 overlap at bin 1,
  // where they add up to 0.0284 + 0.0144 = 0.0428 and not to 1.
  EXPECT_FLOAT_EQ(bank[257 + 1], 0.014389008f);
  EXPECT_FLOAT_EQ(bank[257 + 2], 0.013988535f);
  EXPECT_EQ(nonzero_bins(bank, 127).front(), 244u);
  for (size_t m = 0; m < 128; ++m) EXPECT_EQ(bank[m * 257], 0.0f) << "filter " << m;
}

TEST(FilterBankBanks, HtkLiteralWeights) {
  auto bank = fbank::mel_filters_htk(80);
  ASSERT_EQ(bank.size(), 80u * 257u);
  EXPECT_EQ(nonzero_bins(bank, 0), (std::vector<size_t>{1}));
  EXPECT_FLOAT_EQ(bank[1], 0.5998988f);
  EXPECT_EQ(nonzero_bins(bank, 1), (std::vector<size_t>{1, 2}));
  // The HTK triangles keep a height of 1, so the falling side of filter 0 and the rising side of
  // filter 1 add up to 0.5998988 + 0.4001012 = 1 at bin 1.
  EXPECT_FLOAT_EQ(bank[257 + 1], 0.4001012f);
  EXPECT_FLOAT_EQ(bank[257 + 2], 0.25400326f);
  for (size_t m = 0; m < 80; ++m) EXPECT_EQ(bank[m * 257], 0.0f) << "filter " << m;
  EXPECT_TRUE(fbank::mel_filters_htk(0).empty());
}

TEST(FilterBankSpectrum, SilenceAndEmptyInput) {
  auto window = fbank::hann_window_symmetric();
  auto bank = fbank::mel_filters_slaney();
  for (const std::vector<float>& s : {std::vector<float>{}, std::vector<float>(1000, 0.0f)}) {
    auto mel = fbank::nemotron_log_mel(s, 0, 5, window, bank);
    ASSERT_EQ(mel.size(), 128u * 5u);
    // This is the natural logarithm of 2^-24, the floor that keeps silence finite. Empty input
    // still yields the five frames asked for.
    for (float v : mel) ASSERT_FLOAT_EQ(v, -16.635532f);
  }
  EXPECT_TRUE(fbank::power_spectrogram(std::vector<float>(100, 1.0f), window, true, 0, 0).empty());
}

TEST(FilterBankSpectrum, EdgeSamplesFollowPaddingMode) {
  // A rectangular window of 456 ones makes the power at bin 0 the squared
  // sum of the samples the frame sees, which shows the lookup rule directly.
  const std::vector<float> ones(456, 1.0f);
  struct Case {
    std::vector<float> samples;
    bool reflect;
    size_t frame;
    double expected_sum;
  };
  // Reflection repeats every 2 * (n - 1) samples. For two samples that is 2, and half of the 456
  // positions from -200 to 255 are odd, so the sum is 228 * 1 + 228 * 2 = 684. One sample would
  // give a period of 0 and needs its own rule.
  const std::vector<Case> cases = {
      // frame 0 reads -200..255: zeros before the signal without reflection
      {std::vector<float>(1000, 1.0f), false, 0, 256.0},
      {std::vector<float>(1000, 1.0f), true, 0, 456.0},
      // one sample: every position reads it
      {std::vector<float>{0.5f}, true, 3, 228.0},
      {std::vector<float>{0.5f}, false, 0, 0.5},
      // two samples [1, 2]: B = 2, odd indices read 2, even ones read 1
      {std::vector<float>{1.0f, 2.0f}, true, 0, 228.0 * 1.0 + 228.0 * 2.0},
      {std::vector<float>{}, true, 0, 0.0},
  };
  for (const Case& c : cases) {
    auto p = fbank::power_spectrogram(c.samples, ones, c.reflect, c.frame, 1);
    ASSERT_EQ(p.size(), 257u);
    // The tolerance grows with the power: 456 squared is 207936 and allows about 208, while an
    // expected 0 still allows 0.001.
    EXPECT_NEAR(p[0], c.expected_sum * c.expected_sum, 1e-3 * (1 + c.expected_sum * c.expected_sum))
        << "reflect " << c.reflect << " frame " << c.frame << " len " << c.samples.size();
  }
}

TEST(FilterBankSpectrum, MatchesDoublePrecisionReference) {
  const fixtures::Reference& ref = fixtures::reference();
  auto window = fbank::hann_window_symmetric();
  auto periodic = fbank::hann_window_periodic();
  auto slaney = fbank::mel_filters_slaney();
  auto htk = fbank::mel_filters_htk(80);
  // Banks and windows are compared before the spectra that use them, so a wrong table shows up
  // under its own name.
  fixtures::expect_close(slaney, ref.get("slaney"), 1e-6, "slaney bank");
  fixtures::expect_close(htk, ref.get("htk80"), 1e-6, "htk bank");
  fixtures::expect_close(periodic, ref.get("hann_periodic"), 1e-7, "periodic window");
  fixtures::expect_close(window, ref.get("hann_symmetric"), 1e-7, "symmetric window");

  const std::vector<float>& signal = ref.get("signal");
  // frames 3..10 of the Nemotron log-mel, and a reflected run from frame 0
  auto nemo = fbank::nemotron_log_mel(signal, 3, 8, window, slaney);
  fixtures::expect_close(nemo, ref.get("nemotron_log_mel"), 2e-4, "nemotron log-mel");
  auto refl = fbank::power_spectrogram(signal, periodic, true, 0, 6);
  fixtures::expect_close_relative(refl, ref.get("power_reflect"), 1e-5, "reflected power");
}
