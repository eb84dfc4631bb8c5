/*
 * Sorts a typed message by word lists alone, without asking a model: small talk, a question about
 * the program, or a request to recap the running meeting. Each check first runs normalize_words,
 * so the lists have to be written in the form that function produces. The three checks do not know
 * of each other and can agree on one text: "thanks brindlemark" passes both as small talk and as a
 * question about the program. The order in which a caller asks therefore matters.
 */
#include "base/unicode.h"
#include "core/prompts.h"
#include "core/prompts/words.h"

namespace brindlemark::prompts {

namespace {

// These words have two uses in is_small_talk: they are skipped at the front before the phrase
// comparison, and at least one must occur when no phrase matches.
constexpr std::string_view kGreetings[] = {
    "hi",      "hii",       "hiya",    "hello",  "helo",  "hey",  "heya",    "howdy",   "yo",  "greetings",
    "morning", "afternoon", "evening", "thanks", "thank", "thx",  "ty",      "cheers",  "bye", "goodbye",
    "cya",     "ok",        "okay",    "cool",   "great", "nice", "awesome", "perfect", "sup"};
constexpr std::string_view kLeadingFillers[] = {"all", "good", "there", "everyone"};
// Compared with everything left after the leading greetings, so an extra word at the end prevents
// a match. Forms with and without the apostrophe are both listed because normalize_words keeps it
// inside the word.
constexpr std::string_view kSmallTalkPhrases[] = {"help",
                                                  "whats up",
                                                  "what's up",
                                                  "how are you",
                                                  "who are you",
                                                  "what are you",
                                                  "hows it going",
                                                  "how's it going",
                                                  "how is it going",
                                                  "what can you do",
                                                  "how can you help",
                                                  "how are you doing",
                                                  "how can you help me",
                                                  "what can you help with",
                                                  "what can you help me with"};
// Allowed beside a greeting but not enough alone. The words in kLeadingFillers are repeated here
// because the last loop in is_small_talk goes over the skipped words again.
constexpr std::string_view kSmallTalkFillers[] = {
    "a",    "so",   "oh",   "you",  "all",   "lot",   "for",   "the",   "and",      "bot",       "see",
    "good", "much", "very", "help", "there", "again", "later", "night", "everyone", "assistant", "brindlemark"};
constexpr std::string_view kAddressing[] = {"u", "ur", "you", "your", "youre", "you're", "yourself"};
constexpr std::string_view kProgramPhrases[] = {"this app", "the app", "this tool", "open source", "source code"};
// "github": where the program's source is published.
constexpr std::string_view kProgramNames[] = {"repo", "repository", "brindlemark", "github"};
// Words that point at the user's own material. They turn a message away from the program unless a
// name or phrase of the program was found first.
constexpr std::string_view kMeetingContent[] = {
    "we",       "he",       "our",      "she",       "call",      "note",      "file",    "said",
    "they",     "notes",    "files",    "budget",    "meeting",   "summary",   "library", "decided",
    "meetings", "document", "decision", "documents", "discussed", "transcript"};
constexpr std::string_view kPointing[] = {"it", "its", "this", "it's"};
// "brindle" is the short form of the program's name.
constexpr std::string_view kProgramTopics[] = {
    "llm",     "gpu",       "repo",      "qwen",      "gemma",      "theme",       "github",        "models",
    "config",  "licence",   "license",   "whisper",   "setting",    "offline",     "settings",      "shortcut",
    "brindle", "shortcuts", "telemetry", "uninstall", "repository", "brindlemark", "configuration", "embeddinggemma"};
constexpr std::string_view kProductWords[] = {
    "ai",      "app",     "made",    "built",    "wrote",    "model",     "source",    "creatd",
    "create",  "author",  "update",  "program",  "creator",  "created",   "version",   "privacy",
    "private", "install", "feature", "software", "features", "developer", "developed", "application"};
constexpr std::string_view kRecapWords[] = {"tldr",       "recap",      "tl;dr",     "summary",
                                            "rundown",    "overview",   "summarize", "summarise",
                                            "summarized", "summarised", "highlights"};
constexpr std::string_view kRecapCuePhrases[] = {"key points", "main points"};
// The first entry only counts together with a recap cue.
constexpr std::string_view kRecapPhrases[] = {"so far",
                                              "catch me up",
                                              "what did i miss",
                                              "what have i missed",
                                              "what have we discussed",
                                              "what have we covered",
                                              "what have we talked about",
                                              "what have we decided",
                                              "what has been discussed",
                                              "what's been discussed",
                                              "what's been said",
                                              "what was discussed",
                                              "what were we talking about",
                                              "what are we talking about",
                                              "where are we at",
                                              "bring me up to speed"};
constexpr std::string_view kRunningMeeting[] = {"we",      "call",     "talk",       "today",      "meeting",
                                                "session", "everyone", "discussion", "transcript", "conversation"};
// Includes "key", "main" and "points" because the cue phrases are made of these words; without
// them "the key points please" would fail the word-by-word test in is_recap_request.
constexpr std::string_view kRecapFillers[] = {
    "please", "the",   "a",     "an",   "it",    "me",   "give", "can", "you",  "could",  "would",
    "quick",  "short", "brief", "of",   "up",    "now",  "for",  "i",   "want", "need",   "like",
    "us",     "just",  "do",    "make", "get",   "this", "that", "key", "main", "points", "write",
    "some",   "so",    "far",   "what", "let's", "lets", "have", "to"};

// The semicolon counts as part of a word so that "tl;dr" stays whole and can match its entry in
// kRecapWords.
bool is_word_char(char32_t c) { return c == '\'' || c == ';' || unicode::is_letter_or_digit(c); }

}  // namespace

// Lower-cases the text and splits it at anything that is not a word character. "What’s up?" with a
// curly apostrophe gives "what's" and "up".
std::vector<std::string> normalize_words(std::string_view text) {
  const std::string lower = unicode::to_lower(text);
  std::vector<std::string> words;
  std::string cur;
  // The loop has no step of its own: next_code_point moves `pos` forward.
  for (size_t pos = 0; pos < lower.size();) {
    char32_t c = unicode::next_code_point(lower, pos);
    if (c == 0x2018 || c == 0x2019) c = '\'';
    if (is_word_char(c)) {
      unicode::append_utf8(cur, c);
    } else if (!cur.empty()) {
      words.push_back(std::move(cur));
      // A string that was moved from holds an unspecified value, so it has to be cleared before
      // the next word is collected.
      cur.clear();
    }
  }
  // A text that ends in a word has no separator after it to trigger the push in the loop.
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

// There are two ways to pass, both for one to six words. "Hi, what's up?" drops "hi" and finds
// "what's up" among the phrases. "Thank you so much" matches no phrase, but consists of a greeting
// and fillers.
bool is_small_talk(std::string_view text) {
  const auto words = normalize_words(text);
  if (words.empty() || words.size() > 6) return false;
  size_t skip = 0;
  while (skip < words.size() &&
         (detail::in_list(words[skip], kGreetings) || detail::in_list(words[skip], kLeadingFillers)))
    ++skip;
  std::string rest;
  for (size_t i = skip; i < words.size(); ++i) {
    if (i > skip) rest += ' ';
    rest += words[i];
  }
  if (detail::in_list(rest, kSmallTalkPhrases)) return true;
  bool greeting = false;
  for (const auto& w : words) {
    const bool g = detail::in_list(w, kGreetings);
    if (!g && !detail::in_list(w, kSmallTalkFillers)) return false;
    greeting = greeting || g;
  }
  return greeting;
}

// The order of the tests decides the result. "Does Brindlemark read my files?" is accepted by name
// before "files" can reject it, while "which model wrote the summary" is rejected for "summary"
// before "model" is looked at.
bool is_app_question(std::string_view text) {
  const auto words = normalize_words(text);
  if (words.empty() || words.size() > 16) return false;
  const std::string pad = detail::padded(words);
  const bool addressed = detail::any_in(words, kAddressing);
  // These names are all in kProgramTopics as well; the separate list exists so that they are
  // tested ahead of the meeting words.
  if (detail::any_in(words, kProgramNames)) return true;
  if (detail::has_any_phrase(pad, kProgramPhrases)) return true;
  if (detail::any_in(words, kMeetingContent)) return false;
  // "it" and "this" are taken to mean the program only in short messages such as "who made it"; in
  // longer ones they count for nothing.
  const bool pointing = words.size() <= 6 && detail::any_in(words, kPointing);
  if (detail::any_in(words, kProgramTopics)) return true;
  if (detail::any_in(words, kProductWords)) return addressed || pointing;
  // With no telling word at all, a short message that addresses the assistant still counts: "what
  // are you able to do" has six words and passes, but from nine words on it would not.
  return addressed && words.size() < 9;
}

bool is_recap_request(std::string_view text) {
  const auto words = normalize_words(text);
  const std::string pad = detail::padded(words);
  const bool cue = detail::any_in(words, kRecapWords) || detail::has_any_phrase(pad, kRecapCuePhrases);
  if (cue) {
    if (detail::has_any_phrase(pad, kRecapPhrases)) return true;
    if (detail::any_in(words, kRunningMeeting)) return true;
    // With a cue but no sign of the running meeting, one unknown word is enough to refuse. "Give
    // me a quick recap" passes, whereas "summary of the budget" fails on "budget".
    for (const auto& w : words)
      if (!detail::in_list(w, kRecapWords) && !detail::in_list(w, kRecapFillers)) return false;
    return true;
  }
  for (auto it = std::begin(kRecapPhrases) + 1; it != std::end(kRecapPhrases); ++it)
    if (detail::has_phrase(pad, *it)) return true;
  return false;
}

}  // namespace brindlemark::prompts
