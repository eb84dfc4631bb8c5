// Everything the writing model is told, and the text rules around it.
//
// The builders turn a meeting (transcript lines, notes, kind, style, the
// user's names and terms), a question with its library passages, or a chat
// message into a `GenerationRequest`: a system message of fixed English rule
// lines and a user message with the material. They are pure functions of
// their inputs: no clock, no store, no model, no state, and they never fail.
// Around them sit the tests that tell what a chat message is (small talk, a
// question about the program, a recap request), the detection of a question
// asked by the other side of a live call, the names-and-terms list and its
// respelling of generated text, and the clean-ups of generated summaries,
// titles and citations.
//
//   SummaryOptions opts{prompts::parse_terms(config.terms), meeting.kind,
//                                meeting.style, /*live=*/false};
//   GenerationRequest req = prompts::summary_prompt(lines, meeting.notes, opts);
//   ... run the model ...
//   std::string shown = prompts::apply_terms(prompts::tidy_summary(reply), opts.terms);
//
//   if (prompts::is_small_talk(question)) req = prompts::small_talk_prompt(question, facts);
//   else req = prompts::insert_history(prompts::chat_prompt(question, hits, lines), history);
//
// Text tests work on Unicode character data (base/unicode.h): a letter or
// digit is Alphabetic or a Number, white space is White_Space, lower-casing is
// the full mapping of the whole text. Lengths are UTF-8 bytes unless a
// function says characters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/generation_request.h"
#include "core/meeting_kind.h"
#include "core/search_hit.h"
#include "core/transcript.h"

namespace brindlemark {

// ---------------------------------------------------------------------------
// Inputs of the builders

// The options of `summary_prompt`.
struct SummaryOptions {
  std::vector<std::string> terms;  // as parsed by `parse_terms`
  MeetingKind kind = MeetingKind::General;
  SummaryStyle style = SummaryStyle::Standard;
  bool live = false;  // the meeting is still being recorded
};

// One earlier question of a conversation with its answer; lists of them run
// oldest first.
struct ChatExchange {
  std::string question;
  std::string answer;
};

// Which sides speak in a transcript.
enum class SpeakerPresence : uint8_t { Nobody, OnlyMe, OnlyOthers, Both };

}  // namespace brindlemark

namespace brindlemark::prompts {

// ---------------------------------------------------------------------------
// Transcript text
//
// Partial lines are always skipped, so callers may pass the whole transcript
// of a running meeting.

inline constexpr std::string_view SPEAKERS_LINE =
    "Transcript lines marked Me are the user, from their microphone. Lines marked Others are everyone else, from the "
    "computer's audio.";
inline constexpr std::string_view NOTHING_TRANSCRIBED = "(nothing transcribed yet)";
inline constexpr std::string_view MIDDLE_LEFT_OUT = "[\u2026 lines from the middle left out \u2026]";
inline constexpr std::string_view EARLIER_LEFT_OUT = "[\u2026 earlier lines left out \u2026]";

// Transcript budgets of the builders, in bytes of rendered text.
inline constexpr uint32_t SUMMARY_TRANSCRIPT_BUDGET = 48000;        // head and tail
inline constexpr uint32_t LIVE_QUESTION_TRANSCRIPT_BUDGET = 48000;  // head and tail
inline constexpr uint32_t MEETING_TITLE_TRANSCRIPT_BUDGET = 12000;  // head and tail
inline constexpr uint32_t ANSWER_TRANSCRIPT_BUDGET = 24000;         // tail
inline constexpr uint32_t LIVE_ASSIST_TRANSCRIPT_BUDGET = 12000;    // tail

// "[mm:ss] Me: text" (or "[h:mm:ss] Others: text" from the first hour on).
std::string format_line(const TranscriptLine& line);
// The final lines, rendered, joined with "\n"; empty without a final line.
std::string transcript_text(const std::vector<TranscriptLine>& lines);
// The final lines within `budget` bytes (each line counts its break). When
// they do not all fit, keeps whole lines only: with `keep_head`, a head of at
// most a third of the budget, MIDDLE_LEFT_OUT, and the tail that fills the
// rest; without it, EARLIER_LEFT_OUT and the tail. The marker itself is not
// counted. Empty without a final line.
std::string fit_transcript(const std::vector<TranscriptLine>& lines, uint32_t budget, bool keep_head);
// The user's notes, one per non-empty line, without bullet or "1." / "1)"
// markers.
std::vector<std::string> parse_notes(std::string_view notes);
// The sentence asking for the exact spelling of the terms; none when no term
// has text.
std::optional<std::string> terms_instruction(const std::vector<std::string>& terms);
// Looks only at final lines with text.
SpeakerPresence speaker_presence(const std::vector<TranscriptLine>& lines);

// The numbered notes within `budget` bytes (each note counts its break),
// whole notes only: a head of at most a third of the budget,
// NOTES_LEFT_OUT, and the tail that fills the rest. A first note longer
// than the whole budget is cut at a character and ends in "…".
inline constexpr std::string_view NOTES_LEFT_OUT = "[\u2026 notes from the middle left out \u2026]";
std::string fit_notes(const std::vector<std::string>& numbered, uint32_t budget);

// ---------------------------------------------------------------------------
// Summary (1024 tokens, temperature 0.3)

// Bytes of rendered transcript and of numbered notes a summary prompt keeps.
struct SummaryBudget {
  uint32_t transcript = SUMMARY_TRANSCRIPT_BUDGET;
  uint32_t notes = UINT32_MAX;
};

// The request's `fit` is set: it cuts the transcript and the notes to a
// prompt the loaded model's context holds (fit_summary_prompt).
GenerationRequest summary_prompt(const std::vector<TranscriptLine>& lines, std::string_view notes,
                                 const SummaryOptions& options, const SummaryBudget& budget = {});
// The summary request whose prompt `count` finds at most `limit` tokens
// long: the transcript and the notes are cut as fit_transcript and
// fit_notes cut them, the notes to at most a third of the room when both
// are long. A request without messages when no cut fits (not even the
// rules alone, or none found in a few tries): a summary of nothing would
// pass for one of the meeting.
GenerationRequest fit_summary_prompt(const std::vector<TranscriptLine>& lines, std::string_view notes,
                                     const SummaryOptions& options, size_t limit, const PromptTokenCounter& count);

// ---------------------------------------------------------------------------
// Answers (answer and live question 1024 tokens at 0.3, live assistance 256)

inline constexpr std::string_view NO_SOURCES = "(no library sources matched this question)";
inline constexpr std::string_view LIBRARY_NO_ANSWER = "I couldn't find anything about that in your library.";
// A live answer equal to this (trimmed, outer double quotes removed) is dropped.
inline constexpr std::string_view LIVE_NO_ANSWER = "No answer in your material.";

// "[n] title (file)\npassage" blocks joined with "\n\n"; empty for no hit.
std::string numbered_sources(const std::vector<SearchHit>& hits);
GenerationRequest answer_prompt(std::string_view question, const std::vector<SearchHit>& hits,
                                const std::vector<TranscriptLine>& lines);
GenerationRequest live_question_prompt(std::string_view request, const std::vector<TranscriptLine>& lines);
// A recap request while the transcript has a final line becomes a live
// question; anything else an answer from the hits.
GenerationRequest chat_prompt(std::string_view question, const std::vector<SearchHit>& hits,
                              const std::vector<TranscriptLine>& lines);
GenerationRequest live_assist_prompt(std::string_view question, const std::vector<SearchHit>& hits,
                                     const std::vector<TranscriptLine>& lines);
// Puts the last three exchanges (answers cut at 800 characters) just before
// the request's last message.
GenerationRequest insert_history(GenerationRequest request, const std::vector<ChatExchange>& history);

// ---------------------------------------------------------------------------
// Titles (24 tokens, temperature 0.2)

std::string title_rules(std::string_view what);
GenerationRequest meeting_title_prompt(const std::vector<TranscriptLine>& lines, std::string_view notes,
                                       const std::vector<std::string>& terms);
GenerationRequest thread_title_prompt(const std::vector<ChatExchange>& exchanges);
// The title in a model's reply: first non-empty line, markers, prefixes,
// quotes and end punctuation removed, at most 60 characters plus "…". None
// when nothing usable is left or the title cites a source.
std::optional<std::string> clean_title(std::string_view reply);
// True for the default titles of a new meeting ("Untitled meeting",
// "Meeting on 14 Dec at 09:30", "Meeting 2026-12-14 09:30") and the empty text.
bool is_placeholder_title(std::string_view title);

// The notice the placeholder writing model answers every request with,
// while no language model is installed.
inline constexpr std::string_view PLACEHOLDER_NOTICE = "[No language model installed. Download Gemma 4 in Settings.]";
// Its first words, which every reply of it begins with whatever respelling
// of terms or tidying followed.
inline constexpr std::string_view PLACEHOLDER_START = "[No language model installed.";
static_assert(PLACEHOLDER_NOTICE.starts_with(PLACEHOLDER_START));
// True for a reply of the placeholder writing model (what earlier versions
// kept as a meeting's summary): no model wrote it.
bool is_placeholder_reply(std::string_view text);

// ---------------------------------------------------------------------------
// Small talk (160 tokens at 0.6) and questions about the program (400 at 0.4)

// The built-in description of the program given to the model.
std::string_view about_text();
// The opening of the system message: who the assistant is, the about text
// and, when `facts` has text, the user's current setup.
std::string app_context(std::string_view facts);
GenerationRequest small_talk_prompt(std::string_view message, std::string_view facts);
GenerationRequest app_question_prompt(std::string_view message, std::string_view facts);

// ---------------------------------------------------------------------------
// Intent tests: narrow word-list rules over the normalised words of a message

// Lower-cased words: runs of letters, digits, apostrophes (curly ones become
// straight) and semicolons, so "tl;dr" and "what's" stay one word each.
std::vector<std::string> normalize_words(std::string_view text);
bool is_small_talk(std::string_view text);
bool is_app_question(std::string_view text);
bool is_recap_request(std::string_view text);

// ---------------------------------------------------------------------------
// Live question detection

// Whether one final line from the other side reads as a real question (not
// call chatter, not a tag like ", right?").
bool is_question_line(const TranscriptLine& line);
// The newest final line of `lines` when it is a question that does not echo
// (word overlap 0.6 or more) a line the user began at most 15 s before it;
// nullptr otherwise. Callers pass the last 12 final lines.
const TranscriptLine* detect_question(const std::vector<TranscriptLine>& lines);

// ---------------------------------------------------------------------------
// Names and terms

// The `terms` setting as a list: split at newlines, commas and semicolons,
// white space collapsed, at most 60 characters each, no duplicates ignoring
// ASCII case, at most 100 terms.
std::vector<std::string> parse_terms(std::string_view text);
// The respelling candidates: the words of the terms stripped of outer
// punctuation, longer than 3 characters.
std::vector<std::string> term_words(const std::vector<std::string>& terms);
// Capitalised words of `text` longer than 3 characters that are one (two
// from 8 characters on) edit from a candidate starting with the same letter
// take the candidate's spelling; everything else is copied byte for byte.
std::string apply_terms(std::string_view text, const std::vector<std::string>& terms);
// Levenshtein distance in characters.
size_t edit_distance(std::string_view a, std::string_view b);
// The spelling `apply_terms` emits for one word of the text.
std::string respell_word(const std::vector<std::string>& candidates, std::string_view word);

// ---------------------------------------------------------------------------
// Summary tidying and citations

// "none", "n/a", "not yet"... once outer punctuation is stripped.
bool is_none_value(std::string_view text);
// A none value, or a text holding "not discussed", "no information"...
bool is_non_answer(std::string_view text);
// Drops empty statements ("- Not discussed.", "N/A") and the headings they
// leave without content, and shrinks runs of empty lines.
std::string tidy_summary(std::string_view summary);
// The source numbers cited as [2], [1][3] or [1, 3], in order of first
// appearance, without repeats.
std::vector<uint64_t> cited_numbers(std::string_view answer);

}  // namespace brindlemark::prompts
