/*
 * Checks that meeting kinds and summary styles survive the trip to their text keys and back, and
 * what unknown keys turn into: a kind falls back to General, a style gives no value.
 */
#include <gtest/gtest.h>

#include "core/meeting_kind.h"

using namespace brindlemark;

// White space around a key, Unicode spaces included, and letter case are ignored. Inside the key
// nothing is forgiven: "stand-up" is General.
TEST(MeetingKind, FromKeyTable) {
  struct Case {
    const char* key;
    MeetingKind kind;
  } cases[] = {
      {"standup", MeetingKind::Standup},  {"  standup \t", MeetingKind::Standup},
      {"STANDUP", MeetingKind::Standup},  {"\u00a0one_on_one\u2003", MeetingKind::OneOnOne},
      {"stand-up", MeetingKind::General}, {"one-on-one", MeetingKind::General},
      {"", MeetingKind::General},         {"Customer_Call", MeetingKind::CustomerCall},
      {"lectures", MeetingKind::General},
  };
  for (const auto& c : cases) EXPECT_EQ(meeting_kind_from_key(c.key), c.kind) << c.key;
  // Catches a kind whose key is missing from the reverse lookup, which would come back as General.
  for (MeetingKind k : kAllMeetingKinds) EXPECT_EQ(meeting_kind_from_key(meeting_kind_key(k)), k);
}

TEST(SummaryStyle, KeysRoundTripAndUnknownIsNone) {
  EXPECT_EQ(summary_style_from_key(summary_style_key(SummaryStyle::Concise)), SummaryStyle::Concise);
  EXPECT_EQ(summary_style_from_key(summary_style_key(SummaryStyle::Standard)), SummaryStyle::Standard);
  // Unlike kinds, style keys are case-sensitive.
  EXPECT_FALSE(summary_style_from_key("Concise"));
}
