/*
 * Checks the Whisper mel frontend: filter banks and log-mel values against stored reference
 * arrays, then silence, frame counts and worker counts. The tests build a filter bank first and
 * pass it to the spectrogram along with its band count, and the two must agree.
 */
#include "asr/frontend/whisper_mel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "base/platform/cpu_budget.h"
#include "fixtures.h"
#include "tests/support/scoped_env.h"

using namespace brindlemark;

TEST(WhisperMel, FilterBanksMatchReference) {
  const auto& ref = fixtures::reference();
  fixtures::expect_close(mel::whisper_mel_filters(80), ref.get("whisper_filters80"), 1e-6, "80 bands");
  fixtures::expect_close(mel::whisper_mel_filters(128), ref.get("whisper_filters128"), 1e-6, "128 bands");
  // The first triangle starts at 0 Hz, the last ends at 8000 Hz.
  auto bank = mel::whisper_mel_filters(80);
  EXPECT_EQ(bank[0], 0.0f);
  EXPECT_GT(bank[1], 0.0f);
  // Bands are stored one after another with 201 bins each, so this is the last bin of the last of
  // 80 bands.
  EXPECT_EQ(bank[79 * 201 + 200], 0.0f);
  EXPECT_GT(bank[79 * 201 + 199], 0.0f);
}

TEST(WhisperMel, SilenceFloorsEveryValue) {
  auto filters = mel::whisper_mel_filters(80);
  for (size_t n : {size_t(0), size_t(159)}) {
    auto s = mel::log_mel_spectrogram(std::vector<float>(n, 0.0f), filters, 80, 2);
    ASSERT_EQ(s.frames, 1500u);
    ASSERT_EQ(s.values.size(), 80u * 1500u);
    // Whisper floors power at 1e-10, whose log10 is -10, and then scales by (x + 4) / 4, which
    // gives -1.5.
    for (float v : s.values) ASSERT_EQ(v, -1.5f);
  }
}

TEST(WhisperMel, FrameCountPadsToWholeUnitsPlusOne) {
  auto filters = mel::whisper_mel_filters(80);
  // A frame is 160 samples. The count rounds up to units of 1500 and adds one more unit: 1500
  // frames give 3000, while 1501 need two units and give 4500.
  const std::vector<std::pair<size_t, size_t>> cases = {
      {160 * 1499, 3000}, {16000, 3000}, {160 * 1500, 3000}, {160 * 1501, 4500}, {480000, 4500}};
  for (auto [n, frames] : cases) {
    auto s = mel::log_mel_spectrogram(std::vector<float>(n, 0.01f), filters, 80, 4);
    EXPECT_EQ(s.frames, frames) << n << " samples";
    EXPECT_EQ(s.values.size(), 80u * frames);
  }
}

TEST(WhisperMel, SpectrogramMatchesReferenceForAnyWorkerCount) {
  const auto& ref = fixtures::reference();
  const std::vector<float>& signal = ref.get("signal");
  auto filters = mel::whisper_mel_filters(80);
  auto one = mel::log_mel_spectrogram(signal, filters, 80, 1);
  ASSERT_EQ(float(one.frames), ref.get("whisper_frames").at(0));
  fixtures::expect_close(one.values, ref.get("whisper_log_mel80"), 1e-4, "log-mel");
  for (unsigned w : {2u, 3u, 8u, 12u}) {
    auto other = mel::log_mel_spectrogram(signal, filters, 80, w);
    // Exact equality, without a tolerance: splitting the work must not change a single value.
    EXPECT_EQ(other.values, one.values) << w << " workers";
  }
}

TEST(WhisperMel, WorkersComeFromTheThreadBudget) {
  brindlemark::testing::ScopedEnv env({"BRINDLEMARK_THREADS"});
  // A budget of 40 must be cut to 12, the upper limit.
  for (auto [set, workers] : std::vector<std::pair<const char*, unsigned>>{{"1", 1}, {"3", 3}, {"40", 12}}) {
    env.set("BRINDLEMARK_THREADS", set);
    EXPECT_EQ(mel::workers(), workers) << set;
  }
  env.unset("BRINDLEMARK_THREADS");
  EXPECT_GE(mel::workers(), 1u);
  EXPECT_LE(mel::workers(), std::min(cpu::allowed_cores(), mel::kMostWorkers));
}
