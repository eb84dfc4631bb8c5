/*
 * Builds the requests that answer from the user's library hits and the meeting transcript. A list
 * of system rules is joined with newlines, and the material goes into the user message with the
 * question or request last. chat_prompt chooses between a recap of the running meeting and an
 * answer from sources, while live_assist_prompt drafts a reply to somebody else's question.
 * insert_history edits a request that is already built, so it has to run after one of the
 * builders.
 */
#include <fmt/format.h>

#include "base/utf8.h"
#include "core/prompts.h"
#include "core/prompts/text.h"

namespace brindlemark::prompts {

namespace {

// " (plan.docx)", " (meeting transcript)", or nothing when the location has
// no name or the name is the title already.
std::string file_label(const SearchHit& hit) {
  std::string_view loc = hit.source_location;
  if (loc.empty()) return {};
  std::string_view name;
  // substr shortens its length to fit, so a location of fewer than eight characters is compared as
  // it is and does not throw.
  if (loc.substr(0, 8) == "meeting:") {
    name = "meeting transcript";
  } else {
    // A Linux name may hold a backslash; only '/' separates.
    size_t sep = loc.rfind('/');
    name = sep == std::string_view::npos ? loc : loc.substr(sep + 1);
  }
  // The name is empty when the path ends in '/', and then no empty pair of brackets is shown.
  if (name.empty() || name == hit.source_title) return {};
  // The leading space belongs to the label, because numbered_sources puts it straight after the
  // title with nothing between.
  return fmt::format(" ({})", utf8::lossy(name));
}

std::string sources_or_none(const std::vector<SearchHit>& hits) {
  return hits.empty() ? std::string(NO_SOURCES) : numbered_sources(hits);
}

// The test is on the fitted text and not on `lines`, so lines that leave nothing after the cut get
// the placeholder too.
std::string fitted_or_nothing(const std::vector<TranscriptLine>& lines, uint32_t budget, bool keep_head) {
  std::string t = fit_transcript(lines, budget, keep_head);
  return t.empty() ? std::string(NOTHING_TRANSCRIBED) : t;
}

}  // namespace

// Numbers follow the position in `hits`, starting at 1, so a citation [2] in the reply means
// hits[1]. Whoever resolves citations needs the same hits in the same order.
std::string numbered_sources(const std::vector<SearchHit>& hits) {
  std::string out;
  for (size_t i = 0; i < hits.size(); ++i) {
    if (i) out += "\n\n";
    fmt::format_to(std::back_inserter(out), "[{}] {}{}\n{}", i + 1, hits[i].source_title, file_label(hits[i]),
                   unicode::trim(hits[i].text));
  }
  return out;
}

GenerationRequest answer_prompt(std::string_view question, const std::vector<SearchHit>& hits,
                                const std::vector<TranscriptLine>& lines) {
  // One flag decides both the rule about speakers and the transcript block below, so the rules do
  // not explain speaker marks for a transcript that is absent.
  const bool in_meeting = detail::has_final_line(lines);
  std::vector<std::string> sys;
  sys.emplace_back(
      "You answer the user's questions from their own material: numbered sources from their library and, during a "
      "meeting, the transcript so far.");
  if (in_meeting) sys.emplace_back(SPEAKERS_LINE);
  sys.emplace_back("Rules:");
  sys.emplace_back("- Use only facts found in the sources or the transcript. Do not fill gaps from general knowledge.");
  sys.emplace_back(
      "- After each sentence that uses a source, cite it by number in square brackets, for example [2] or [1][3]. "
      "Cite only numbers from the list. Do not cite the transcript with a number; say \"in the meeting\" instead.");
  sys.push_back(fmt::format(
      "- If neither the sources nor the transcript answer the question, reply with exactly \"{}\" and nothing else.",
      LIBRARY_NO_ANSWER));
  sys.emplace_back(
      "- Answer in complete, friendly sentences, short and direct, in the language of the question. Never reply with "
      "a fragment copied from a source.");

  std::string user = fmt::format("Sources:\n{}\n\n", sources_or_none(hits));
  // Outside a meeting the whole block is left out, which is why this calls fit_transcript directly
  // and needs no placeholder.
  if (in_meeting)
    fmt::format_to(std::back_inserter(user), "Transcript so far:\n{}\n\n",
                   fit_transcript(lines, ANSWER_TRANSCRIPT_BUDGET, false));
  fmt::format_to(std::back_inserter(user), "Question: {}", unicode::trim(question));
  return detail::request(detail::join(sys, "\n"), std::move(user), 1024, 0.3f);
}

GenerationRequest live_question_prompt(std::string_view request, const std::vector<TranscriptLine>& lines) {
  std::vector<std::string> sys;
  sys.emplace_back(
      "The user is in a meeting that is still going and asks about it. Answer from the transcript so far, which is "
      "everything said up to now.");
  sys.emplace_back(SPEAKERS_LINE);
  sys.emplace_back("Rules:");
  sys.emplace_back(
      "- Recap the main points, decisions and open questions in the order they came up, as short bullets.");
  sys.emplace_back("- Describe only what the transcript shows. Never invent participants, decisions or numbers.");
  // The extra rule stops the model from describing a discussion that the lines cannot support.
  // When other people have spoken, the general rules are enough and nothing is added.
  switch (speaker_presence(lines)) {
    case SpeakerPresence::Nobody:
      sys.emplace_back("- Nothing has been transcribed yet. Say that in one sentence.");
      break;
    case SpeakerPresence::OnlyMe:
      sys.emplace_back("- Only the user has spoken so far. Say so, and do not describe a discussion.");
      break;
    case SpeakerPresence::OnlyOthers:
    case SpeakerPresence::Both:
      break;
  }
  return detail::request(
      detail::join(sys, "\n"),
      fmt::format("Transcript so far:\n{}\n\nRequest: {}",
                  fitted_or_nothing(lines, LIVE_QUESTION_TRANSCRIPT_BUDGET, true), unicode::trim(request)),
      1024, 0.3f);
}

// A recap takes the transcript alone and drops the hits. If no line is final yet, even a plain
// "recap" goes to answer_prompt, which then leaves the transcript out by the same test.
GenerationRequest chat_prompt(std::string_view question, const std::vector<SearchHit>& hits,
                              const std::vector<TranscriptLine>& lines) {
  if (is_recap_request(question) && detail::has_final_line(lines)) return live_question_prompt(question, lines);
  return answer_prompt(question, hits, lines);
}

// Both blocks are present here whatever the input: empty hits or an empty transcript become
// placeholder text, so the rules about sources and transcript still refer to something.
GenerationRequest live_assist_prompt(std::string_view question, const std::vector<SearchHit>& hits,
                                     const std::vector<TranscriptLine>& lines) {
  std::vector<std::string> sys;
  sys.emplace_back(
      "Someone else in the user's meeting just asked a question. Draft a short answer the user could give, in two or "
      "three sentences, written in the first person as the user.");
  sys.emplace_back(SPEAKERS_LINE);
  sys.emplace_back("Rules:");
  sys.emplace_back("- Use only facts from the numbered sources and the transcript. Cite sources as [n].");
  sys.push_back(
      fmt::format("- If they do not answer the question, reply with exactly \"{}\" and nothing else.", LIVE_NO_ANSWER));
  return detail::request(
      detail::join(sys, "\n"),
      fmt::format("Sources:\n{}\n\nTranscript so far:\n{}\n\nQuestion asked: {}", sources_or_none(hits),
                  fitted_or_nothing(lines, LIVE_ASSIST_TRANSCRIPT_BUDGET, false), unicode::trim(question)),
      256, 0.3f);
}

GenerationRequest insert_history(GenerationRequest request, const std::vector<ChatExchange>& history) {
  // The exchanges go in before the last message, so a request with fewer than two messages comes
  // back untouched, as it does when there is no history.
  if (history.empty() || request.messages.size() < 2) return request;
  // A cut built again from the material alone would lose the history.
  request.fit = nullptr;
  constexpr size_t kKeep = 3;
  constexpr size_t kAnswerChars = 800;
  std::vector<ChatMessage> added;
  // Starts at the oldest exchange that is kept: with five in the history, i runs over 2, 3 and 4.
  // The comparison comes first because the unsigned subtraction would wrap for a history shorter
  // than kKeep.
  for (size_t i = history.size() > kKeep ? history.size() - kKeep : 0; i < history.size(); ++i) {
    const ChatExchange& ex = history[i];
    added.push_back({detail::trimmed(ex.question), ChatRole::User});
    std::string_view cut = unicode::first_chars(ex.answer, kAnswerChars);
    std::string answer(cut);
    // `cut` is a piece of the answer's beginning, so a smaller byte size means that something was
    // removed. The ellipsis marks that, and a shorter answer stays as it was.
    if (cut.size() < ex.answer.size()) answer += "\u2026";
    added.push_back({std::move(answer), ChatRole::Assistant});
  }
  // Inserting before the last message keeps the current question at the end, after the old
  // question and answer pairs in their original order.
  request.messages.insert(request.messages.end() - 1, std::make_move_iterator(added.begin()),
                          std::make_move_iterator(added.end()));
  return request;
}

}  // namespace brindlemark::prompts
