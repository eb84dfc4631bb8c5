// Level meters and the silence-warning matrix, on a clock the test moves.
#include <gtest/gtest.h>

#include <cmath>

#include "audio/level_meters.h"

namespace brindlemark {
namespace {

using namespace std::chrono_literals;

// Feeds made-up samples to the level meters and checks the stored peaks, the times of last audio
// and last sound, and the warning that follows from them. Each test hands the meters a function
// that reads its own clock, then moves `t` between feeds, so ages are exact and nothing sleeps.
// That function points at the clock, which must stay in place and outlive the meters; the tests
// declare it first.
struct FakeClock {
  // An hour past zero leaves room to step back, as the matrix does by up to 45 s.
  LevelMeters::TimePoint t{std::chrono::hours(1)};
  std::function<LevelMeters::TimePoint()> fn() {
    return [this] { return t; };
  }
};

TEST(LevelMeters, BlocksRunAcrossChunksAndPeaksAreCapped) {
  FakeClock clock;
  LevelMeters m(clock.fn());
  m.feed(Speaker::Me, std::vector<float>(319, 0.5f));
  EXPECT_EQ(m.block_len(Speaker::Me), 319u);
  // 319 samples are one short of a block, so no level is stored yet and the answer is padding.
  EXPECT_EQ(m.recent_levels(Speaker::Me, 1), std::vector<float>{0.0f});
  // Arriving audio is timed at once, while sound is timed only when a block completes.
  EXPECT_EQ(m.last_audio_at(Speaker::Me), clock.t);
  EXPECT_FALSE(m.last_sound_at(Speaker::Me));
  clock.t += 1s;
  // Sample 320 completes the block. Its peak is the largest magnitude, 0.75 from -0.75, not the
  // 0.5 of the earlier chunk, and the sound gets the time of this later feed.
  m.feed(Speaker::Me, std::vector<float>{-0.75f});
  EXPECT_EQ(m.recent_levels(Speaker::Me, 1), std::vector<float>{0.75f});
  EXPECT_EQ(m.last_sound_at(Speaker::Me), clock.t);

  // 100 + 220 samples complete one block; a peak of 1.7 is stored as 1.0.
  m.feed(Speaker::Others, std::vector<float>(100, 0.1f));
  m.feed(Speaker::Others, std::vector<float>(220, 1.7f));
  EXPECT_EQ(m.recent_levels(Speaker::Others, 2), (std::vector<float>{0.0f, 1.0f}));
  // The sides are separate.
  EXPECT_EQ(m.recent_levels(Speaker::Me, 2), (std::vector<float>{0.0f, 0.75f}));
}

TEST(LevelMeters, SoundThresholdAndNaN) {
  struct Case {
    float peak;
    // The threshold is 0.02 inclusive and applies to the magnitude, so -0.02 is sound and 0.0199
    // is not.
    bool sound;
  } cases[] = {{0.02f, true}, {0.0199f, false}, {-0.02f, true}, {0.0f, false}};
  for (const auto& c : cases) {
    FakeClock clock;
    LevelMeters m(clock.fn());
    std::vector<float> block(320, 0.0f);
    block[100] = c.peak;
    // The NaN comes right after the peak, so a running maximum that took it over would lose the
    // peak.
    block[101] = std::nanf("");
    m.feed(Speaker::Me, block);
    EXPECT_EQ(m.last_sound_at(Speaker::Me).has_value(), c.sound) << c.peak;
    EXPECT_EQ(m.recent_levels(Speaker::Me, 1)[0], std::fabs(c.peak));
  }
}

TEST(LevelMeters, HistoryKeepsThreeHundredBlocksAndRecentLevelsPads) {
  FakeClock clock;
  LevelMeters m(clock.fn());
  for (int i = 0; i < 10; ++i) m.feed(Speaker::Me, std::vector<float>(320, 0.01f * static_cast<float>(i + 1)));
  auto levels = m.recent_levels(Speaker::Me, 48);
  ASSERT_EQ(levels.size(), 48u);
  // Padding goes in front: 48 asked for less 10 stored gives 38 zeros, and the newest level is
  // last.
  for (int i = 0; i < 38; ++i) EXPECT_EQ(levels[i], 0.0f);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(levels[38 + i], 0.01f * static_cast<float>(i + 1));
  EXPECT_TRUE(m.recent_levels(Speaker::Me, 0).empty());

  std::vector<float> many;
  // One chunk carries all 301 blocks; block b has the level b / 1000, so block 300 ends the list
  // at 0.3.
  for (int b = 0; b < 301; ++b) many.insert(many.end(), 320, static_cast<float>(b) / 1000.0f);
  m.reset();
  m.feed(Speaker::Me, many);
  auto all = m.recent_levels(Speaker::Me, 301);
  EXPECT_EQ(all[0], 0.0f);  // only 300 are kept
  EXPECT_EQ(all[1], 1.0f / 1000.0f);
  EXPECT_EQ(all[300], 300.0f / 1000.0f);
}

TEST(LevelMeters, EmptyChunkAndReset) {
  FakeClock clock;
  LevelMeters m(clock.fn());
  // An empty chunk still counts as audio arriving, but not as sound.
  m.feed(Speaker::Others, {});
  EXPECT_EQ(m.last_audio_at(Speaker::Others), clock.t);
  EXPECT_FALSE(m.last_sound_at(Speaker::Others));
  EXPECT_EQ(m.block_len(Speaker::Others), 0u);
  // 330 samples make one finished block and 10 left over, giving the reset both a stored level and
  // a partial block to clear.
  m.feed(Speaker::Others, std::vector<float>(330, 0.5f));
  m.reset();
  EXPECT_FALSE(m.last_audio_at(Speaker::Others));
  EXPECT_FALSE(m.last_sound_at(Speaker::Others));
  EXPECT_EQ(m.block_len(Speaker::Others), 0u);
  EXPECT_EQ(m.recent_levels(Speaker::Others, 2), (std::vector<float>{0.0f, 0.0f}));
}

// The rows pin these rules: a side is silent once its last sound, or the start if it was never
// heard, is 30 s back. With both sides recorded, one silent side is reported only if the other was
// heard lately: 5 s ago is enough, 12 s is not. A lost device that belongs to the recorded sources
// is reported without any wait.
TEST(LevelMeters, SilenceWarningMatrix) {
  using W = std::optional<SilenceWarning>;
  struct Case {
    const char* name;
    AudioSources sources;
    std::optional<double> mic_heard_ago;  // seconds before now; none: never
    std::optional<double> pc_heard_ago;
    double since_start;
    W want;
    std::optional<Speaker> lost = std::nullopt;  // a side whose device went away
  } cases[] = {
      {"both, mic silent 45 s, pc 5 s ago", AudioSources::Both, 45, 5, 60, SilenceWarning::MicrophoneSilent},
      {"both, mic silent 45 s, pc 15 s ago", AudioSources::Both, 45, 15, 60, std::nullopt},
      // Once something was heard, it is not "nothing heard yet".
      {"both, mic silent 45 s, pc 30 s ago", AudioSources::Both, 45, 30, 60, SilenceWarning::NothingHeardSince},
      {"both, mic lost, pc 1 s ago", AudioSources::Both, 2, 1, 60, SilenceWarning::MicrophoneLost, Speaker::Me},
      {"both, pc lost, 5 s in", AudioSources::Both, {}, {}, 5, SilenceWarning::PcAudioLost, Speaker::Others},
      {"mic only, pc lost is not its side", AudioSources::MicOnly, 1, {}, 60, std::nullopt, Speaker::Others},
      {"both, nothing ever, 29.9 s in", AudioSources::Both, {}, {}, 29.9, std::nullopt},
      {"both, nothing ever, 30 s in", AudioSources::Both, {}, {}, 30, SilenceWarning::NothingHeard},
      {"both, pc never, mic 3 s ago, 40 s in", AudioSources::Both, 3, {}, 40, SilenceWarning::PcAudioSilent},
      {"both, pc never, mic 12 s ago, 40 s in", AudioSources::Both, 12, {}, 40, std::nullopt},
      {"both, mic never, pc 2 s ago, 40 s in", AudioSources::Both, {}, 2, 40, SilenceWarning::MicrophoneSilent},
      {"both, mic never, pc never heard but start ahead", AudioSources::Both, {}, {}, -5, std::nullopt},
      {"mic only ignores pc", AudioSources::MicOnly, 1, {}, 100, std::nullopt},
      {"mic only, mic 30 s ago", AudioSources::MicOnly, 30, 1, 100, SilenceWarning::MicrophoneSilent},
      {"mic only, mic 29.99 s ago", AudioSources::MicOnly, 29.99, {}, 100, std::nullopt},
      {"pc only, pc never, 31 s in", AudioSources::PcOnly, 1, {}, 31, SilenceWarning::PcAudioSilent},
      {"pc only, pc 10 s ago", AudioSources::PcOnly, {}, 10, 100, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    LevelMeters m(clock.fn());
    const auto now = clock.t;
    auto at = [&](double ago) {
      // Goes through fractional seconds so that 29.9 and 29.99 stay below the 30 s limit. A
      // negative age lies ahead: -5 puts the start 5 s after now.
      return now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(ago));
    };
    const std::vector<float> loud(320, 0.5f);
    // Feed the older side first so both times land where the case wants them.
    std::vector<std::pair<double, Speaker>> feeds;
    // Nothing is sorted here. The microphone goes first, and in each row with both times it is the
    // older one; a new row must keep to that or the clock runs backwards between feeds.
    if (c.mic_heard_ago) feeds.push_back({*c.mic_heard_ago, Speaker::Me});
    if (c.pc_heard_ago) feeds.push_back({*c.pc_heard_ago, Speaker::Others});
    for (auto& [ago, who] : feeds) {
      clock.t = at(ago);
      m.feed(who, loud);
    }
    // The warning call is given only the start, so the meters take the present from this clock.
    clock.t = now;
    if (c.lost) {
      // Set after the feeds, so in the row that loses the microphone there is a stored 0.5 to
      // flatten and a sound only 2 s old that must not hide the loss.
      m.set_lost(*c.lost, true);
      // Its meter goes flat rather than keep its last waveform.
      EXPECT_EQ(m.recent_levels(*c.lost, 2), std::vector<float>(2, 0.0f)) << c.name;
    }
    EXPECT_EQ(m.silence_warning(c.sources, at(c.since_start)), c.want) << c.name;
    if (c.lost) {
      m.set_lost(*c.lost, false);
      EXPECT_FALSE(m.lost(*c.lost)) << c.name;
    }
  }
}

}  // namespace
}  // namespace brindlemark
