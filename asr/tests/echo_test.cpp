/*
 * Checks the steps that tell whether microphone speech repeats what the PC played. Text is cut
 * into normalised words, the share of microphone words found in order in the PC text is compared
 * with a threshold, and PC lines near a time span are gathered as the text to compare with.
 */
#include "asr/pipeline/echo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "asr/pipeline/worker.h"

namespace brindlemark {
namespace {

using ::testing::ElementsAre;

TEST(EchoWords, SplitsAtWhiteSpaceKeepsLettersAndNumbersAndLowerCases) {
  EXPECT_THAT(echo::echo_words("(Hello, World - it's 5pm!)"), ElementsAre("hello", "world", "its", "5pm"));
  // U+00A0 and U+2003 separate words like plain spaces. Lower-casing keeps ß, so STRASSE and
  // Straße stay two different words.
  EXPECT_THAT(echo::echo_words("  STRASSE\u00a0\u2003Stra\u00dfe\tÉTÉ  "), ElementsAre("strasse", "straße", "été"));
  EXPECT_THAT(echo::echo_words("\u0130stanbul"), ElementsAre("i\u0307stanbul")) << "full lower-casing";
  EXPECT_THAT(echo::echo_words("Ⅻ ٣ ½"), ElementsAre("ⅻ", "٣", "½")) << "every kind of number";
  EXPECT_TRUE(echo::echo_words(" -- ... !").empty());
}

TEST(EchoSimilarity, IsTheOrderedShareOfMicrophoneWordsFoundInThePcText) {
  struct Case {
    const char* mic;
    const char* other;
    float expected;
  };
  // The score is the number of words matched in order, divided by the microphone's word count. Of
  // "a b c d e", three are found in "a x b y c", so 3 / 5 = 0.6. A microphone text without words
  // scores 0.
  const Case cases[] = {
      {"We should ship it Friday.", "So we should ship it on Friday", 1.0f},
      {"yes", "no", 0.0f},
      {"a b c d e", "a x b y c", 0.6f},
      {"a b c d e", "a x b", 0.4f},
      {"a b c d e", "e d c b a", 0.2f},  // order matters
      {"?!", "anything at all", 0.0f},
      {"hello", "", 0.0f},
      {"hello there", "... hello, THERE!", 1.0f},
  };
  for (const Case& c : cases) EXPECT_FLOAT_EQ(echo::echo_similarity(c.mic, c.other), c.expected) << c.mic;
  EXPECT_GE(echo::echo_similarity("a b c d e", "a x b y c"), echo::kEchoThreshold) << "3 of 5 counts as an echo";
  EXPECT_LT(echo::echo_similarity("a b c d e", "a x b"), echo::kEchoThreshold);
}

TEST(EchoWindow, PcLinesWithinTwoSecondsOfTheSpanCount) {
  PipelineOptions options;
  TranscriptionPipeline p(options);
  p.pc_history.push_back({"early", 1000, 8000, Speaker::Others, true});  // ends 2000 before 10000
  p.pc_history.push_back({"too early", 1000, 7999, Speaker::Others, true});
  p.pc_history.push_back({"late", 14000, 15000, Speaker::Others, true});  // starts 2000 after 12000
  p.pc_history.push_back({"too late", 14001, 15000, Speaker::Others, true});
  // The open line is kept apart from the history and joined last, although it starts at 11000 and
  // "late" at 14000.
  p.pc_partial = TranscriptLine{"open", 11000, 11500, Speaker::Others, false};
  EXPECT_EQ(p.others_text_around(10000, 12000), "early late open");
  EXPECT_EQ(p.others_text_around(20000, 20100), "");
}

}  // namespace
}  // namespace brindlemark
