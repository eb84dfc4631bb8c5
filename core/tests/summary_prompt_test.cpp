// The summary request: which rule lines each combination of kind, notes,
// speakers, live and style carries, the user message, and one reviewed
// golden request per kind of meeting.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/prompts.h"
#include "core/tests/lines.h"

using namespace brindlemark;
using namespace brindlemark::testing;
namespace p = brindlemark::prompts;

namespace {

// The section that holds the main points, indexed by the numeric value of the meeting kind. A new
// kind or a changed order needs the same change here and in the next array.
const char* kSection[] = {"Key points", "Updates", "Updates", "Discussion", "Discussion", "Main ideas"};
// Whether the kind has a rule line of its own, by the same index.
const bool kHasExtraRule[] = {false, true, true, true, false, true};

// The smallest transcript for each speaker presence. Nobody is not simply an empty list: a partial
// line and a final line of spaces must both count as silence.
std::vector<TranscriptLine> lines_for(SpeakerPresence presence) {
  switch (presence) {
    case SpeakerPresence::Nobody:
      return {partial(me(0, "hel")), others(1000, "   ")};
    case SpeakerPresence::OnlyMe:
      return {me(0, "Note to self: call the bank.")};
    case SpeakerPresence::OnlyOthers:
      return {others(0, "Welcome to the lecture.")};
    case SpeakerPresence::Both:
      // Both falls through to the return below the switch, which leaves a return on every path.
      break;
  }
  return {me(0, "Hi all."), others(2000, "Hi, let's begin.")};
}

// Searching backwards from position 0 looks at the start only, not through the whole string.
bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// Returns npos when no line matches; the callers use it only to ask whether a rule is there.
size_t index_of_prefix(const std::vector<std::string>& lines, std::string_view prefix) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (starts_with(lines[i], prefix)) return i;
  return std::string::npos;
}

// Defines the format of the golden files: both limits, then every message under its role. A change
// here alters all of them at once.
std::string render(const GenerationRequest& r) {
  std::ostringstream out;
  out << "max_tokens: " << r.max_tokens << "\ntemperature: " << r.temperature << "\n";
  for (const auto& m : r.messages) out << "--- " << chat_role_name(m.role) << "\n" << m.content << "\n";
  return out.str();
}

}  // namespace

// Walks through 32 combinations for each kind. The first eight system lines are fixed in place,
// and from there an index steps over the optional ones in their required order. For a standup with
// notes, live, with only the user speaking, that is the kind's rule at 8, notes at 9 to 11, the
// "you" rule at 12, live at 13, presence at 14 and style at 15, so 16 lines.
TEST(SummaryPrompt, RuleLinesForEveryCombination) {
  const SpeakerPresence presences[] = {SpeakerPresence::Nobody, SpeakerPresence::OnlyMe, SpeakerPresence::OnlyOthers,
                                       SpeakerPresence::Both};
  // Parallel to the presences above. When both sides speak there is nothing to warn about, hence
  // the null entry.
  const char* presence_rule[] = {"- The transcript is empty.", "- Only the user speaks in this transcript;",
                                 "- The user does not speak in this transcript;", nullptr};
  for (MeetingKind kind : kAllMeetingKinds)
    for (bool notes : {false, true})
      for (size_t pi = 0; pi < 4; ++pi)
        for (bool live : {false, true})
          for (SummaryStyle style : {SummaryStyle::Standard, SummaryStyle::Concise}) {
            const size_t k = size_t(kind);
            const bool general = kind == MeetingKind::General;
            const std::string section = kSection[k];
            SCOPED_TRACE(::testing::Message() << "kind " << k << " notes " << notes << " presence " << pi << " live "
                                              << live << " concise " << (style == SummaryStyle::Concise));
            SummaryOptions opts{{}, kind, style, live};
            // Notes made only of white space have to behave like no notes at all.
            const auto r = p::summary_prompt(lines_for(presences[pi]), notes ? "- budget\n- hiring" : " \n ", opts);
            const auto sys = split(system_text(r));

            EXPECT_EQ(sys[0],
                      "You write the summary of a meeting from its transcript, anchored on the user's own notes.");
            EXPECT_EQ(sys[1], p::SPEAKERS_LINE);
            EXPECT_EQ(sys[2], "Rules:");
            // Also proves that no rule contains a line break, as its second half would not start
            // with a dash.
            for (size_t i = 3; i < sys.size(); ++i) EXPECT_TRUE(starts_with(sys[i], "- ")) << sys[i];
            // The headings name the same section the notes and style rules use.
            EXPECT_TRUE(starts_with(sys[6], "- Use these Markdown headings, in this order: ## Overview"));
            // The section name must agree between headings, notes rules and style rule, or the
            // model would be told to fill a section that it was not told to write.
            EXPECT_NE(sys[6].find("## " + section), std::string::npos);
            EXPECT_EQ(starts_with(sys[7], "- Under Action items"), general);
            EXPECT_EQ(starts_with(sys[7], "- For action items and next steps"), !general);

            // The next line to check. Each branch below moves it by the number of lines it
            // expects.
            size_t next = 8;
            if (kHasExtraRule[k]) ++next;  // the kind's own rule
            // Notes bring two lines, and a third for every kind but General. Without notes there
            // is a single line, which says where the points come from instead.
            if (notes) {
              EXPECT_NE(sys[next].find(general ? "Key points start with one point per note"
                                               : "The " + section + " section starts with one point per note"),
                        std::string::npos);
              EXPECT_EQ(sys[next + 1], general ? "- Do not number the key points."
                                               : "- Do not number the points under " + section + ".");
              next += 2;
              if (!general) {
                EXPECT_TRUE(
                    starts_with(sys[next], "- Always begin with ## Overview. Only the " + section + " section"));
                ++next;
              }
            } else {
              EXPECT_EQ(sys[next], general ? "- The user wrote no notes. Key points are the main topics in the order "
                                             "they came up."
                                           : "- The user wrote no notes. The " + section +
                                                 " section covers the main topics in the order they came up.");
              ++next;
            }
            // Looks through the whole text, so a notes rule that slipped in elsewhere is found
            // too.
            EXPECT_EQ(index_of_prefix(sys, "- The user's notes are numbered") != std::string::npos, notes);
            EXPECT_TRUE(starts_with(sys[next], "- Refer to the user as \"you\""));
            ++next;
            if (live) {
              EXPECT_TRUE(starts_with(sys[next], "- The meeting is still going on."));
              ++next;
            }
            // The position was checked above; this also rules out the live line when the meeting
            // is over.
            EXPECT_EQ(index_of_prefix(sys, "- The meeting is still going on.") != std::string::npos, live);
            if (presence_rule[pi]) {
              EXPECT_TRUE(starts_with(sys[next], presence_rule[pi])) << sys[next];
              ++next;
            }
            // Only the first three entries are compared, since the fourth is null. It makes sure
            // that two presence rules never appear together.
            for (size_t other = 0; other < 3; ++other)
              if (other != pi) {
                EXPECT_EQ(index_of_prefix(sys, presence_rule[other]), std::string::npos);
              }
            if (style == SummaryStyle::Concise)
              EXPECT_TRUE(starts_with(sys[next], "- Keep it short: the Overview is one sentence"));
            else
              EXPECT_TRUE(starts_with(sys[next], "- Under " + section + ", write each point as a short bold lead"));
            // The style rule is the last line. An unexpected extra rule would pass the checks by
            // position but not this count.
            EXPECT_EQ(sys.size(), next + 1);  // no terms line without terms
          }
}

TEST(SummaryPrompt, KindRulesAreTheirOwn) {
  struct Case {
    MeetingKind kind;
    const char* extra;  // start of the kind's own rule, or nullptr
  } cases[] = {
      {MeetingKind::General, nullptr},
      {MeetingKind::OneOnOne, "- Feedback is what the transcript shows someone saying"},
      {MeetingKind::Standup, "- Give each update to the person who spoke it."},
      {MeetingKind::Interview, "- Work out from the transcript who asks the questions"},
      {MeetingKind::CustomerCall, nullptr},
      {MeetingKind::Lecture, "- Write it as study notes:"},
  };
  for (const auto& c : cases) {
    const auto sys = split(system_text(p::summary_prompt({}, "", {{}, c.kind, SummaryStyle::Standard, false})));
    if (c.extra)
      EXPECT_TRUE(starts_with(sys[8], c.extra)) << sys[8];
    else
      EXPECT_TRUE(starts_with(sys[8], "- The user wrote no notes.")) << sys[8];
  }
}

TEST(SummaryPrompt, UserMessageAndTerms) {
  // The partial line must vanish, and the text of the last one is trimmed. 61000 ms is rendered as
  // [01:01].
  const std::vector<TranscriptLine> lines = {me(0, "Budget first."), partial(others(500, "ye")),
                                             others(61000, " Agreed. ")};
  // The blank term must be dropped, so the rule below lists "Ana" alone, without a comma after it.
  SummaryOptions opts{{"Ana", "  "}, MeetingKind::General, SummaryStyle::Concise, false};
  // Notes lose one list marker each and are numbered afresh. "1. Budget" becomes note 1, "* 2)
  // Hiring" loses only the star and keeps its "2)", the blank line is skipped, and a lone "-" is a
  // note, not a marker.
  const auto r = p::summary_prompt(lines, "1. Budget\n\n* 2) Hiring\n-", opts);
  EXPECT_EQ(
      user_text(r),
      "Transcript:\n[00:00] Me: Budget first.\n[01:01] Others: Agreed.\n\nMy notes:\n1. Budget\n2. 2) Hiring\n3. -");
  // With terms given, their rule comes after the style rule as the last line.
  EXPECT_EQ(split(system_text(r)).back(),
            "- These names and terms may come up; spell them exactly like this, also where the transcript misspells or "
            "mishears them, and spell a first name or surname used on its own the same way: Ana.");

  // Partial lines only: nothing transcribed, and no notes at all.
  const auto empty = p::summary_prompt({partial(me(0, "x"))}, "\n  \n", {});
  EXPECT_EQ(user_text(empty), "Transcript:\n(nothing transcribed yet)\n\nMy notes:\n(none)");
  // Blank final lines still render, while the rule says nothing was transcribed.
  const auto blank = p::summary_prompt({me(0, " ")}, "", {});
  // The line is kept with an empty text after "Me: ", so the user message does not show the
  // placeholder.
  EXPECT_EQ(user_text(blank), "Transcript:\n[00:00] Me: \n\nMy notes:\n(none)");
  // The line break in the search text makes sure that the rule starts a line of its own.
  EXPECT_NE(system_text(blank).find("\n- The transcript is empty."), std::string::npos);
  // Blank-only terms add no line.
  EXPECT_EQ(system_text(p::summary_prompt({}, "", {{" ", ""}, MeetingKind::General, SummaryStyle::Standard, false}))
                .find("These names and terms"),
            std::string::npos);
}

TEST(SummaryPrompt, GoldenRequestPerKind) {
  // One meeting, asked for under each kind with different notes, speakers,
  // live state, style and terms, so that every rule text is reviewed once
  // byte for byte somewhere.
  const std::vector<TranscriptLine> both = {
      me(0, "Morning everyone, let's go through the launch."),
      others(4000, "Sure. The landing page is done, the pricing table still needs review."),
      me(65000, "  I'll ask legal about the terms by Friday.  "),
      partial(others(70000, "and the")),
      others(3725000, "We agreed to launch on the ninth."),
  };
  const std::vector<TranscriptLine> only_others = {others(0, "Today we look at supply and demand."),
                                                   others(30000, "A price is where both curves meet.")};
  // The kind picks the golden file, while the options shape the request, so both must name the
  // same kind in every row.
  struct Case {
    MeetingKind kind;
    std::vector<TranscriptLine> lines;
    const char* notes;
    SummaryOptions opts;
  } cases[] = {
      {MeetingKind::General,
       both,
       "- launch date\n2) pricing review",
       {{"Grafana"}, MeetingKind::General, SummaryStyle::Standard, false}},
      {MeetingKind::OneOnOne, both, "", {{}, MeetingKind::OneOnOne, SummaryStyle::Concise, false}},
      {MeetingKind::Standup, both, "* blockers", {{}, MeetingKind::Standup, SummaryStyle::Standard, true}},
      {MeetingKind::Interview,
       {me(0, "Tell me about your last role.")},
       "",
       {{}, MeetingKind::Interview, SummaryStyle::Standard, false}},
      {MeetingKind::CustomerCall,
       both,
       "pricing\nlegal terms",
       {{"Ana Lima", "Acme"}, MeetingKind::CustomerCall, SummaryStyle::Standard, true}},
      {MeetingKind::Lecture, only_others, "", {{}, MeetingKind::Lecture, SummaryStyle::Concise, false}},
  };
  // The two directories come from the build as macros. Expected files are read from the source
  // tree; differing results go to the build tree, so a test run never overwrites a golden file.
  const std::filesystem::path golden_dir = std::filesystem::path(BM_SOURCE_DIR) / "core/tests/golden";
  const std::filesystem::path actual_dir = std::filesystem::path(BM_BINARY_DIR) / "core/golden-actual";
  for (const auto& c : cases) {
    const std::string name = "summary_" + std::string(meeting_kind_key(c.kind)) + ".txt";
    const std::string actual = render(p::summary_prompt(c.lines, c.notes, c.opts));
    // Binary mode on both sides keeps line breaks as they are, because the comparison is byte for
    // byte.
    std::ifstream in(golden_dir / name, std::ios::binary);
    // A missing file reads as an empty string, so a new kind fails once and leaves its rendering
    // to be looked over and copied. The extra parentheses keep the line from being parsed as a
    // function declaration.
    std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Written only on a mismatch, and before the expectation, so the path in the failure text
    // exists.
    if (actual != expected) {
      std::filesystem::create_directories(actual_dir);
      std::ofstream(actual_dir / name, std::ios::binary) << actual;
    }
    EXPECT_EQ(actual, expected) << name << ": the request written to " << (actual_dir / name).string()
                                << " differs from the reviewed one";
  }
}

namespace {

// A stand-in for a model's tokenizer: a token every four bytes of the
// rendered messages, and a few for each message's frame.
size_t four_bytes_a_token(const GenerationRequest& r) {
  size_t n = 0;
  // The division rounds down for each message separately: 10 bytes count as 2 + 4 = 6 tokens.
  for (const ChatMessage& m : r.messages) n += m.content.size() / 4 + 4;
  return n;
}

}  // namespace

// Fitting shrinks a finished prompt to a token limit, measured by a counter that the caller passes
// in. The rules stay whole, and the transcript and the notes give way in their middles, each with
// its own marker.
TEST(SummaryPrompt, TheWholePromptIsFittedToTheContextNotesIncluded) {
  std::vector<TranscriptLine> long_meeting;
  for (int i = 0; i < 10000; ++i)
    long_meeting.push_back(i % 2 ? me(uint64_t(i) * 3000, "We go over item " + std::to_string(i) + " again.")
                                 : others(uint64_t(i) * 3000, "Item " + std::to_string(i) + " is on track."));
  // Two million bytes of notes are far beyond either limit, so they must be cut even when the
  // transcript is tiny.
  std::string long_notes;
  for (int i = 1; long_notes.size() < 2'000'000; ++i) long_notes += "note number " + std::to_string(i) + " here\n";
  const SummaryOptions options{};
  struct Case {
    const char* name;
    std::vector<TranscriptLine> lines;
    std::string notes;
    // Which of the two blocks must show its marker. A short block next to a long one has to stay
    // complete.
    bool transcript_cut, notes_cut;
  } cases[] = {
      {"a long meeting, short notes", long_meeting, "budget\nslides", true, false},
      {"a short meeting, long notes", lines_for(SpeakerPresence::Both), long_notes, false, true},
      {"both long", long_meeting, long_notes, true, true},
  };
  // Two sizes, so that the result follows the limit passed in and not a built-in budget.
  for (const size_t limit : {size_t(7168), size_t(3000)}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(limit) + " tokens");
      const GenerationRequest whole = p::summary_prompt(c.lines, c.notes, options);
      // The fitting function is a member that can be empty, so it is tested before it is called.
      ASSERT_TRUE(whole.fit);
      // Makes sure that the row really needs cutting; otherwise the checks below would prove
      // nothing.
      ASSERT_GT(four_bytes_a_token(whole), limit);
      const GenerationRequest fitted = whole.fit(limit, four_bytes_a_token);
      EXPECT_LE(four_bytes_a_token(fitted), limit);
      // Most of the room is used, not thrown away.
      EXPECT_GT(four_bytes_a_token(fitted), limit * 8 / 10);
      EXPECT_EQ(fitted.messages.front().content, whole.messages.front().content) << "the rules stay";
      const std::string text = user_text(fitted);
      // The marker must be there exactly when a cut is expected, so cutting a block without need
      // fails too.
      EXPECT_EQ(text.find(p::MIDDLE_LEFT_OUT) != std::string::npos, c.transcript_cut);
      EXPECT_EQ(text.find(p::NOTES_LEFT_OUT) != std::string::npos, c.notes_cut);
      // The first note and the last one are there, in their places.
      const std::vector<std::string> notes = p::parse_notes(c.notes);
      // The line break after the note proves that it was kept whole.
      const size_t first = text.find("1. " + notes.front() + "\n");
      // Searched from the end, because the notes come last in the message.
      const size_t last = text.rfind(std::to_string(notes.size()) + ". " + notes.back());
      EXPECT_NE(first, std::string::npos);
      EXPECT_NE(last, std::string::npos);
      EXPECT_LT(first, last);
    }
  }
  // A prompt that fits stays as it is.
  const auto short_meeting = lines_for(SpeakerPresence::Both);
  const GenerationRequest small = p::summary_prompt(short_meeting, "budget", options);
  EXPECT_EQ(small.fit(100000, four_bytes_a_token).messages, small.messages);
  // Room for not even the rules: no prompt at all, rather than one that
  // holds nothing of the meeting.
  EXPECT_TRUE(small.fit(10, four_bytes_a_token).messages.empty());
}

// The budget counts each note plus one byte for its line break, here 9, 8, 9, 9 and 11, which add
// up to 46. With 30, the first note takes 9, and the remaining 21 hold the last two with 20. With
// 12, only the last note fits. The marker is not charged to the budget.
TEST(SummaryPrompt, NotesAreCutToWholeNotesFromTheMiddle) {
  const std::vector<std::string> notes = {"1. alpha", "2. beta", "3. gamma", "4. delta", "5. epsilon"};
  struct Case {
    // In bytes.
    uint32_t budget;
    std::string want;
  } cases[] = {
      {1000, "1. alpha\n2. beta\n3. gamma\n4. delta\n5. epsilon"},
      {46, "1. alpha\n2. beta\n3. gamma\n4. delta\n5. epsilon"},  // each note with its break
      {30, "1. alpha\n" + std::string(p::NOTES_LEFT_OUT) + "\n4. delta\n5. epsilon"},
      {12, std::string(p::NOTES_LEFT_OUT) + "\n5. epsilon"},
  };
  // The budget is printed on failure, as it is what tells the rows apart.
  for (const Case& c : cases) EXPECT_EQ(p::fit_notes(notes, c.budget), c.want) << c.budget;
  // A single note longer than the budget keeps its start, cut between
  // characters.
  EXPECT_EQ(p::fit_notes({"1. \u00e9\u00e9\u00e9\u00e9"}, 6), "1. \u00e9\u2026");
}
