// Numbered sources, answer, recap and live-assistance requests, history.
#include <gtest/gtest.h>

#include "core/prompts.h"
#include "core/tests/lines.h"

using namespace brindlemark;
using namespace brindlemark::testing;
namespace p = brindlemark::prompts;

namespace {
// The id is all zero and the score a fixed 0.5, since neither shows up in a prompt; the tests
// differ only in title, location and text.
SearchHit hit(std::string title, std::string location, std::string text) {
  return {Uuid{}, std::move(title), std::move(location), std::move(text), 0.5f};
}
}  // namespace

// Each source becomes "[n] title (label)", a line break and the trimmed chunk. The label comes
// from the location: the part after the last '/', or "meeting transcript" for a "meeting:"
// location. It is left out when that part is empty, as for "/notes/", or when it equals the title,
// so "plan.md" is not named twice.
TEST(AnswerPrompts, NumberedSourcesTable) {
  struct Case {
    SearchHit hit;
    // The complete expected output, so a stray line break at the end would fail the case as well.
    const char* block;
  } cases[] = {
      {hit("Q3 plan", "/home/ana/docs/plan.docx", "  Ship in May.\n"), "[1] Q3 plan (plan.docx)\nShip in May."},
      // A Linux name may hold a backslash: only '/' separates.
      {hit("Q3 plan", "/d/back\\slash.txt", "x"), "[1] Q3 plan (back\\slash.txt)\nx"},
      {hit("Standup", "meeting:5b1c", "x"), "[1] Standup (meeting transcript)\nx"},
      {hit("plan.md", "/notes/plan.md", "x"), "[1] plan.md\nx"},
      {hit("Plan", "", "x"), "[1] Plan\nx"},
      {hit("Plan", "/notes/", "x"), "[1] Plan\nx"},
      {hit("Plan", "plan.txt", "x"), "[1] Plan (plan.txt)\nx"},
  };
  // Each hit goes in as a list of one, which is why every expected block starts with [1].
  for (const auto& c : cases) EXPECT_EQ(p::numbered_sources({c.hit}), c.block);
  // No hits give an empty string here. The line "(no library sources matched this question)" is
  // put in by the builders that need it, as the answer and live-assistance tests show.
  EXPECT_EQ(p::numbered_sources({}), "");
  // The same source found twice gets two numbers.
  const auto twice = hit("Plan", "/a/plan.md", "x");
  // Numbers follow the position in the list and blocks are parted by one blank line. Equal hits
  // are not merged, so a citation number always points at one entry of the list.
  EXPECT_EQ(p::numbered_sources({twice, twice}), "[1] Plan (plan.md)\nx\n\n[2] Plan (plan.md)\nx");
}

// Compares whole texts, because the rules quote the exact reply for "nothing found" and the
// citation form. The two requests differ by the speakers line in the system text and the
// transcript block in the user text; the opening and the rules are shared.
TEST(AnswerPrompts, AnswerOutsideAndInsideAMeeting) {
  const std::string rules =
      "Rules:\n- Use only facts found in the sources or the transcript. Do not fill gaps from general knowledge.\n- "
      "After each sentence that uses a source, cite it by number in square brackets, for example [2] or [1][3]. Cite "
      "only numbers from the list. Do not cite the transcript with a number; say \"in the meeting\" instead.\n- If "
      "neither the sources nor the transcript answer the question, reply with exactly \"I couldn't find anything about "
      "that in your library.\" and nothing else.\n- Answer in complete, friendly sentences, short and direct, in the "
      "language of the question. Never reply with a fragment copied from a source.";
  const std::string opening =
      "You answer the user's questions from their own material: numbered sources from their library and, during a "
      "meeting, the transcript so far.\n";

  // A transcript holding only a partial line counts as no meeting: there is neither a speakers
  // line nor a transcript block. The question loses its outer white space, and the empty hit list
  // turns into a placeholder line instead of an empty block.
  const auto outside = p::answer_prompt("  When do we ship? ", {}, {partial(me(0, "x"))});
  EXPECT_EQ(system_text(outside), opening + rules);
  EXPECT_EQ(user_text(outside), "Sources:\n(no library sources matched this question)\n\nQuestion: When do we ship?");

  // Final lines bring in the speakers line, between opening and rules, and the transcript. Start
  // times are rendered as minutes and seconds, so 1000 ms gives [00:01].
  const auto inside = p::answer_prompt("When?", {hit("Plan", "", "May.")}, {me(1000, "ok"), others(2000, "go")});
  EXPECT_EQ(system_text(inside), opening + std::string(p::SPEAKERS_LINE) + "\n" + rules);
  EXPECT_EQ(user_text(inside),
            "Sources:\n[1] Plan\nMay.\n\nTranscript so far:\n[00:01] Me: ok\n[00:02] Others: go\n\nQuestion: When?");
}

// The last system line depends on who has spoken: nobody, only the user, or someone else. Others
// alone and both sides share one rule, unlike in the summary request, which has a separate rule
// for a transcript without the user.
TEST(AnswerPrompts, LiveQuestionPresenceRules) {
  struct Case {
    std::vector<TranscriptLine> lines;
    const char* rule;  // last system line
  } cases[] = {
      {{}, "- Nothing has been transcribed yet. Say that in one sentence."},
      {{me(0, "hello")}, "- Only the user has spoken so far. Say so, and do not describe a discussion."},
      {{others(0, "hello")},
       "- Describe only what the transcript shows. Never invent participants, decisions or numbers."},
      {{me(0, "a"), others(0, "b")},
       "- Describe only what the transcript shows. Never invent participants, decisions or numbers."},
  };
  for (const auto& c : cases) {
    const auto r = p::live_question_prompt(" recap ", c.lines);
    // The fixed lines are checked by index: the speakers line is 1 and the recap rule is 3. The
    // presence rule is read from the end, so a rule added after it would fail this test.
    const auto sys = split(system_text(r));
    EXPECT_EQ(sys.back(), c.rule);
    EXPECT_EQ(sys[1], p::SPEAKERS_LINE);
    EXPECT_EQ(sys[3],
              "- Recap the main points, decisions and open questions in the order they came up, as short bullets.");
  }
  // An empty transcript still gets its heading with a placeholder below it, and the request text
  // is trimmed.
  EXPECT_EQ(user_text(p::live_question_prompt(" recap ", {})),
            "Transcript so far:\n(nothing transcribed yet)\n\nRequest: recap");
}

// A recap needs two things at once: a question that reads as a recap request and at least one
// final line. Each of the two is taken away in turn, and the normal answer prompt must come back.
TEST(AnswerPrompts, ChatPromptChoosesRecapOnlyWithAFinalLine) {
  const std::vector<SearchHit> hits = {hit("Plan", "", "May.")};
  const std::string recap_opening = "The user is in a meeting that is still going";
  // The wording asks for a recap, but the only line is partial, so there is nothing settled to
  // recap yet.
  const auto partial_only = p::chat_prompt("What did I miss?", hits, {partial(others(0, "we"))});
  EXPECT_EQ(system_text(partial_only).find(recap_opening), std::string::npos);
  const auto with_final = p::chat_prompt("What did I miss?", hits, {others(0, "we start")});
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test.
  EXPECT_EQ(system_text(with_final).rfind(recap_opening, 0), 0u);
  EXPECT_EQ(user_text(with_final).find("Sources:"), std::string::npos);  // the hits are not used
  // The same transcript with an ordinary question: a running meeting alone does not turn a chat
  // into a recap.
  const auto not_recap = p::chat_prompt("When do we ship?", hits, {others(0, "we start")});
  EXPECT_EQ(system_text(not_recap).find(recap_opening), std::string::npos);
}

TEST(AnswerPrompts, LiveAssist) {
  // With neither hits nor lines both blocks stay and carry placeholders. This differs from the
  // answer prompt, which drops the transcript block outside a meeting.
  const auto r = p::live_assist_prompt(" What is the budget? ", {}, {});
  EXPECT_EQ(
      system_text(r),
      "Someone else in the user's meeting just asked a question. Draft a short answer the user could give, in two "
      "or three sentences, written in the first person as the user.\n" +
          std::string(p::SPEAKERS_LINE) +
          "\nRules:\n- Use only facts from the numbered sources and the transcript. Cite sources as [n].\n- If "
          "they do not answer the question, reply with exactly \"No answer in your material.\" and nothing else.");
  EXPECT_EQ(user_text(r),
            "Sources:\n(no library sources matched this question)\n\nTranscript so far:\n(nothing transcribed "
            "yet)\n\nQuestion asked: What is the budget?");
}

// Earlier exchanges go between the system message and the new question. The last three are kept,
// questions are trimmed, and answers are cut at 800 characters.
TEST(AnswerPrompts, InsertHistory) {
  const auto base = p::answer_prompt("And then?", {}, {});
  EXPECT_EQ(p::insert_history(base, {}).messages, base.messages);
  // With a single message there is no gap between system and question to fill, so the history is
  // left out.
  GenerationRequest lone;
  lone.messages.push_back({"only", ChatRole::User});
  EXPECT_EQ(p::insert_history(lone, {{"q", "a"}}).messages.size(), 1u);

  // Two bytes per character tell a character limit from a byte limit: a cut at 800 bytes would
  // halve the first string, which has to pass whole. The second is one character over and loses
  // its "z" to an ellipsis.
  std::string a800, a801;
  for (int i = 0; i < 800; ++i) a800 += "\u00e9";  // 800 characters, 1600 bytes
  a801 = a800 + "z";
  std::vector<ChatExchange> five = {
      {"q1", "a1"}, {"q2", "a2"}, {" q3 ", " a3 "}, {"q4", a800}, {"q5", a801},
  };
  const auto r = p::insert_history(base, five);
  // One system message, three exchanges of two messages and the new question make 8; q1 and q2 are
  // dropped as the oldest.
  ASSERT_EQ(r.messages.size(), 8u);
  EXPECT_EQ(r.messages.front(), base.messages.front());
  EXPECT_EQ(r.messages.back(), base.messages.back());
  const ChatMessage expected[] = {
      {"q3", ChatRole::User}, {" a3 ", ChatRole::Assistant},  // the answer goes in untrimmed
      {"q4", ChatRole::User}, {a800, ChatRole::Assistant},
      {"q5", ChatRole::User}, {a800 + "\u2026", ChatRole::Assistant},
  };
  // Index 0 of the result is the system message, hence the shift by one.
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(r.messages[i + 1], expected[i]) << i;
  // The history changes the messages only; the limits of the base request are carried over.
  EXPECT_EQ(r.max_tokens, base.max_tokens);
  EXPECT_EQ(r.temperature, base.temperature);
}
