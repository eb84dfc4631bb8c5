/*
 * Decides whether the newest final transcript line is a question from someone other than the user.
 * is_question_line judges that line by its wording, and detect_question then compares its words
 * with what the user's own lines contain, dropping it when they are nearly the same. The result is
 * a pointer into the caller's vector, or null when there is nothing to answer.
 */
#include <algorithm>

#include "base/unicode.h"
#include "core/prompts.h"
#include "core/prompts/words.h"

namespace brindlemark::prompts {

namespace {

// Found anywhere in a line, one of these rejects the whole line, even when it ends in a question
// mark.
constexpr std::string_view kChatter[] = {"can you hear me",
                                         "can everyone hear",
                                         "can you all hear",
                                         "can you see my screen",
                                         "can everyone see",
                                         "can you all see",
                                         "is my screen",
                                         "is my audio",
                                         "am i on mute",
                                         "am i muted",
                                         "are you there",
                                         "are we recording",
                                         "is this recording",
                                         "how are you",
                                         "how's it going",
                                         "how is everyone",
                                         "how's everyone",
                                         "is everyone here",
                                         "shall we start",
                                         "should we start",
                                         "should we get started",
                                         "shall we get started",
                                         "does that make sense",
                                         "any questions",
                                         "sound good",
                                         "sounds good",
                                         "is that okay",
                                         "is that ok",
                                         "you know what i mean"};
// Compared with the lower-cased text as it is: only the straight apostrophe
// matches here.
constexpr std::string_view kTagEndings[] = {", right?",   ", yeah?",           ", ok?",     ", okay?", ", no?",
                                            " isn't it?", " don't you think?", " you know?"};
// Compared with the first word only. They catch questions that were transcribed without a question
// mark, such as "what is the budget for march".
constexpr std::string_view kOpeners[] = {
    "what", "what's", "whats",  "how",     "how's", "why",    "when",   "who",      "who's",
    "whom", "whose",  "where",  "which",   "is",    "are",    "was",    "were",     "do",
    "does", "did",    "can",    "could",   "would", "will",   "should", "shall",    "have",
    "has",  "isn't",  "aren't", "doesn't", "don't", "didn't", "won't",  "wouldn't", "explain"};
constexpr std::string_view kQuestionPhrases[] = {
    "any idea",    "any thoughts on",  "tell me",           "i wonder",  "i was wondering",
    "do you know", "does anyone know", "does anybody know", "remind me", "what about"};

constexpr uint64_t kEchoWindowMs = 15000;
constexpr float kEchoThreshold = 0.6f;

// The size test has to come first, since the unsigned subtraction would wrap for a text shorter
// than the ending.
bool ends_with(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// Sorting and removing repeats are both needed: set_intersection expects sorted input, and overlap
// uses the sizes as counts of distinct words.
std::vector<std::string> word_set(std::string_view text) {
  auto words = normalize_words(text);
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  return words;
}

// Shared words divided by all distinct words of the two sets. Five words against four, all four
// shared, gives 4 / (5 + 4 - 4) = 0.8. Two empty sets would divide zero by zero, so the caller
// skips empty ones.
float overlap(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> both;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both));
  const size_t either = a.size() + b.size() - both.size();
  return float(both.size()) / float(either);
}

}  // namespace

bool is_question_line(const TranscriptLine& line) {
  if (!line.is_final || line.speaker != Speaker::Others) return false;
  const std::string_view text = unicode::trim(line.text);
  const auto words = normalize_words(text);
  // One or two words, as in "Why not?", are too little to draft an answer for. This also
  // guarantees that words.front() below exists.
  if (words.size() <= 2) return false;
  const std::string pad = detail::padded(words);
  if (detail::has_any_phrase(pad, kChatter)) return false;
  const std::string lower = unicode::to_lower(text);
  // Has to run before the test for a question mark, because these endings carry one themselves:
  // "We ship Friday, right?" asks for agreement and is refused here.
  for (std::string_view tag : kTagEndings)
    if (ends_with(lower, tag)) return false;
  if (ends_with(text, "?")) return true;
  if (detail::in_list(words.front(), kOpeners)) return true;
  return detail::has_any_phrase(pad, kQuestionPhrases);
}

const TranscriptLine* detect_question(const std::vector<TranscriptLine>& lines) {
  // Searches from the back and passes over lines that are not final. Only the line found is
  // judged, so once a newer final line follows a question, the question is no longer reported.
  auto newest = std::find_if(lines.rbegin(), lines.rend(), [](const TranscriptLine& l) { return l.is_final; });
  if (newest == lines.rend() || !is_question_line(*newest)) return nullptr;
  const TranscriptLine& question = *newest;
  const auto asked = word_set(question.text);
  for (const auto& l : lines) {
    if (!l.is_final || l.speaker != Speaker::Me) continue;
    // The first comparison makes sure the difference is not negative. For a question at 60000 ms,
    // a line at 45000 is still compared and one at 44000 is not; lines that start with the
    // question or later have no time limit.
    if (l.start_ms < question.start_ms && question.start_ms - l.start_ms > kEchoWindowMs) continue;
    const auto said = word_set(l.text);
    if (asked.empty() || said.empty()) continue;
    // At 0.6 or more, both lines are taken as the same speech heard twice, and no answer is
    // drafted.
    if (overlap(asked, said) >= kEchoThreshold) return nullptr;
  }
  // The pointer is valid only as long as the vector is neither changed nor destroyed.
  return &question;
}

}  // namespace brindlemark::prompts
