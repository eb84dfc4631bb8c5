// Transcript lines rendered for prompts, fitted into budgets; notes, terms
// sentence and speaker presence.
#include <gtest/gtest.h>

#include "core/prompts.h"
#include "core/tests/lines.h"

using namespace brindlemark;
using namespace brindlemark::testing;
namespace p = brindlemark::prompts;

// Times are cut down to whole seconds, so 999 ms shows as 00:00 and 3599999 ms as 59:59. Hours
// appear from 3600000 ms on, without a leading zero: 3725000 ms is 1 h, 2 min and 5 s.
TEST(TranscriptText, FormatLineTable) {
  struct Case {
    TranscriptLine line;
    const char* shown;
  } cases[] = {
      {me(65000, "hello"), "[01:05] Me: hello"},
      {others(3725000, "ok"), "[1:02:05] Others: ok"},
      {me(3599999, "x"), "[59:59] Me: x"},
      {me(3600000, "x"), "[1:00:00] Me: x"},
      {me(36000000, "x"), "[10:00:00] Me: x"},
      {others(0, " \u3000 "), "[00:00] Others: "},
      {me(999, "\t padded text \n"), "[00:00] Me: padded text"},
  };
  for (const auto& c : cases) EXPECT_EQ(p::format_line(c.line), c.shown);
}

TEST(TranscriptText, PartialLinesAreSkipped) {
  const std::vector<TranscriptLine> only_partial = {partial(me(0, "hel")), partial(others(1000, "wh"))};
  EXPECT_EQ(p::transcript_text(only_partial), "");
  // No marker here, even with a tiny budget: partial lines do not count as left out.
  EXPECT_EQ(p::fit_transcript(only_partial, 10, true), "");
  EXPECT_EQ(p::fit_transcript(only_partial, 10, false), "");
  EXPECT_EQ(p::speaker_presence(only_partial), SpeakerPresence::Nobody);
  const std::vector<TranscriptLine> mixed = {me(0, "one"), partial(others(1000, "tw")), others(2000, "three")};
  EXPECT_EQ(p::transcript_text(mixed), "[00:00] Me: one\n[00:02] Others: three");
}

TEST(TranscriptText, MarkersAreTheirExactBytes) {
  EXPECT_EQ(p::MIDDLE_LEFT_OUT.size(), 40u);
  EXPECT_EQ(p::EARLIER_LEFT_OUT.size(), 32u);
  // The ellipsis takes three bytes in UTF-8, so four bytes cover it and its bracket.
  EXPECT_EQ(p::MIDDLE_LEFT_OUT.substr(0, 4), "[\xE2\x80\xA6");
  EXPECT_EQ(p::EARLIER_LEFT_OUT.substr(p::EARLIER_LEFT_OUT.size() - 4), "\xE2\x80\xA6]");
}

// With keep_head, whole lines from the start may fill a third of the budget, and the end gets what
// the head did not use. For 48 that is 16 bytes of head, one line, then 32 for the last two.
TEST(TranscriptText, FitTranscriptTable) {
  // Five lines of 15 bytes each, 16 with their break: 80 in all.
  std::vector<TranscriptLine> five;
  std::vector<std::string> r;
  for (int i = 0; i < 5; ++i) {
    five.push_back(me(uint64_t(i) * 1000, "ab" + std::to_string(i + 1)));
    r.push_back(p::format_line(five.back()));
    // Every budget in the table is worked out from this length, so the test stops if it changes.
    ASSERT_EQ(r.back().size(), 15u);
  }
  const std::string mid(p::MIDDLE_LEFT_OUT), early(p::EARLIER_LEFT_OUT);
  struct Case {
    // Each line is charged for a break, the last one too: the joined text is 79 bytes, yet a
    // budget of 79 already drops a line. The marker is not charged, so it appears even at 0.
    uint32_t budget;
    bool keep_head;
    std::string fitted;
  } cases[] = {
      {80, true, r[0] + "\n" + r[1] + "\n" + r[2] + "\n" + r[3] + "\n" + r[4]},  // exactly the budget: no marker
      {80, false, r[0] + "\n" + r[1] + "\n" + r[2] + "\n" + r[3] + "\n" + r[4]},
      {79, true, r[0] + "\n" + mid + "\n" + r[2] + "\n" + r[3] + "\n" + r[4]},  // head 16 <= 26, tail 48 <= 63
      {79, false, early + "\n" + r[1] + "\n" + r[2] + "\n" + r[3] + "\n" + r[4]},
      {30, true, mid + "\n" + r[4]},  // a 16-byte first line exceeds 30 / 3: empty head
      {48, true, r[0] + "\n" + mid + "\n" + r[3] + "\n" + r[4]},
      {15, false, early},  // not even one line fits: the marker alone
      {0, true, mid},
  };
  for (const auto& c : cases)
    EXPECT_EQ(p::fit_transcript(five, c.budget, c.keep_head), c.fitted) << c.budget << " " << c.keep_head;
}

// A final line with blank text is still printed and paid for, but its speaker does not count as
// having spoken.
TEST(TranscriptText, BlankLineCountsForBudgetButNotPresence) {
  const std::vector<TranscriptLine> lines = {others(0, "  "), me(1000, "hi")};
  EXPECT_EQ(p::transcript_text(lines), "[00:00] Others: \n[00:01] Me: hi");
  EXPECT_EQ(p::speaker_presence(lines), SpeakerPresence::OnlyMe);
  // 17 + 15 bytes with their breaks: a budget of 31 leaves the blank line out.
  EXPECT_EQ(p::fit_transcript(lines, 31, false), std::string(p::EARLIER_LEFT_OUT) + "\n[00:01] Me: hi");
}

// Only final lines with visible text count, so the partial line from Me leaves OnlyOthers.
TEST(TranscriptText, SpeakerPresenceTable) {
  struct Case {
    std::vector<TranscriptLine> lines;
    SpeakerPresence presence;
  } cases[] = {
      {{}, SpeakerPresence::Nobody},
      {{me(0, " ")}, SpeakerPresence::Nobody},
      {{me(0, "a")}, SpeakerPresence::OnlyMe},
      {{others(0, "a"), partial(me(0, "b"))}, SpeakerPresence::OnlyOthers},
      {{others(0, "a"), me(0, "b")}, SpeakerPresence::Both},
  };
  for (const auto& c : cases) EXPECT_EQ(p::speaker_presence(c.lines), c.presence);
}

// Each line that is not blank gives one note and loses at most one list mark. The mark needs a
// blank after it, so "7)Seven" stays whole; "12." is removed, but the four digits of "1234." are
// kept as text.
TEST(TranscriptText, ParseNotesTable) {
  struct Case {
    // Lines are trimmed before the mark is looked for, which is why a dash followed only by blanks
    // remains as a note.
    const char* notes;
    std::vector<std::string> parsed;
  } cases[] = {
      {"- Budget\r\n2) Hiring plan\n\n1234. Launch", {"Budget", "Hiring plan", "1234. Launch"}},
      {"* 3. Numbered point", {"3. Numbered point"}},  // only the bullet goes
      {"-", {"-"}},
      {"\u2022 Dot\n\u2013 Dash\n+ Plus", {"Dot", "Dash", "Plus"}},
      {"12. Twelve\n7)Seven\n8.\n9)", {"Twelve", "7)Seven", "8.", "9)"}},
      {"  \n\t\n", {}},
      {"-  \n-x", {"-", "-x"}},  // a dash with blanks after it trims to a lone dash
  };
  for (const auto& c : cases) EXPECT_EQ(p::parse_notes(c.notes), c.parsed) << c.notes;
}

TEST(TranscriptText, TermsInstruction) {
  EXPECT_FALSE(p::terms_instruction({}));
  // Terms made only of blanks, the no-break space included, count as no terms, so there is no
  // sentence with an empty list.
  EXPECT_FALSE(p::terms_instruction({" ", "\u00a0"}));
  // Comparing the optional directly makes a missing sentence a plain test failure. The terms are
  // trimmed, joined with commas and closed with a full stop.
  EXPECT_EQ(p::terms_instruction({"Ana", " Bo "}),
            "These names and terms may come up; spell them exactly like this, also where the transcript misspells or "
            "mishears them, and spell a first name or surname used on its own the same way: Ana, Bo.");
}
