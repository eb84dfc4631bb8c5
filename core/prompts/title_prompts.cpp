/*
 * Writes the requests that ask for a title, cleans the reply and recognises titles that are mere
 * placeholders. Meeting and chat requests share title_rules and differ in the content they send:
 * notes and a fitted transcript, or the first few exchanges. clean_title narrows a reply down to
 * one bare line of limited length and gives nothing when no usable title is left. The placeholder
 * tests work on shape alone and need no request.
 */
#include <fmt/format.h>

#include "core/prompts.h"
#include "core/prompts/text.h"

namespace brindlemark::prompts {

namespace {

// Counted without the ellipsis that clean_title adds after a cut.
constexpr size_t kTitleChars = 60;
constexpr size_t kThreadExchanges = 4;
constexpr size_t kThreadAnswerChars = 400;

bool in_set(char32_t c, std::u32string_view set) { return set.find(c) != std::u32string_view::npos; }

// Removes code points of `set` from the start (and the end when `both`).
std::string_view strip_chars(std::string_view s, std::u32string_view set, bool front, bool back) {
  if (front) {
    while (!s.empty()) {
      size_t p = 0;
      if (!in_set(unicode::next_code_point(s, p), set)) break;
      s.remove_prefix(p);
    }
  }
  if (back) {
    while (!s.empty()) {
      // Steps back over UTF-8 continuation bytes (10xxxxxx) to the start of the last character.
      size_t start = s.size() - 1;
      while (start > 0 && (uint8_t(s[start]) & 0xC0) == 0x80) --start;
      size_t p = start;
      char32_t c = unicode::next_code_point(s, p);
      // The decoded character must end exactly at the end of `s`; on a broken sequence the
      // stripping stops rather than cut at a wrong place.
      if (p != s.size() || !in_set(c, set)) break;
      s.remove_suffix(s.size() - start);
    }
  }
  return s;
}

// True for an empty string, so a caller that needs at least one character has to test for that as
// well.
bool all_of(std::string_view s, bool (*pred)(char32_t)) {
  for (size_t p = 0; p < s.size();)
    if (!pred(unicode::next_code_point(s, p))) return false;
  return true;
}

bool ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool digit_or_colon(char32_t c) { return ascii_digit(c) || c == ':'; }
bool digit_or_dash(char32_t c) { return ascii_digit(c) || c == '-'; }

// Adjacent blanks give empty pieces, so the number of pieces reflects the exact spacing.
std::vector<std::string_view> split_blanks(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t sp = s.find(' ', start);
    out.push_back(s.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start));
    if (sp == std::string_view::npos) return out;
    start = sp + 1;
  }
}

}  // namespace

std::string title_rules(std::string_view what) {
  return fmt::format(
      "You name {}.\nRules:\n- Reply with the title only: three to seven words, in the language of the content.\n- "
      "Name the main topic, like a calendar entry, for example \"Q3 budget review\" or \"Hiring plan for design\".\n- "
      "No quotes, no date or time, no full stop.",
      what);
}

GenerationRequest meeting_title_prompt(const std::vector<TranscriptLine>& lines, std::string_view notes,
                                       const std::vector<std::string>& terms) {
  std::string sys = title_rules("a meeting from its transcript");
  // The terms become one more rule in the list, hence the "\n- "; without a usable term there is
  // no such rule.
  if (auto t = terms_instruction(terms)) sys += "\n- " + *t;
  std::string user;
  std::string_view n = unicode::trim(notes);
  if (!n.empty()) user = fmt::format("Notes:\n{}\n\n", n);
  // `true` keeps the opening lines as well as the latest ones when the transcript is over budget.
  std::string transcript = fit_transcript(lines, MEETING_TITLE_TRANSCRIPT_BUDGET, true);
  fmt::format_to(std::back_inserter(user), "Transcript:\n{}",
                 transcript.empty() ? NOTHING_TRANSCRIBED : std::string_view(transcript));
  // The low temperature keeps the wording close to the likeliest choice, and the cap of 24 tokens
  // bounds a reply that ignores the length rule.
  return detail::request(std::move(sys), std::move(user), 24, 0.2f);
}

// Questions go in whole, answers only with their first 400 characters. The trim comes after the
// cut, so white space left at the cut edge goes too.
GenerationRequest thread_title_prompt(const std::vector<ChatExchange>& exchanges) {
  std::vector<std::string> parts;
  for (size_t i = 0; i < exchanges.size() && i < kThreadExchanges; ++i)
    parts.push_back(fmt::format("User: {}\nAssistant: {}", unicode::trim(exchanges[i].question),
                                unicode::trim(unicode::first_chars(exchanges[i].answer, kThreadAnswerChars))));
  return detail::request(title_rules("a chat conversation from its messages"), detail::join(parts, "\n\n"), 24, 0.2f);
}

std::optional<std::string> clean_title(std::string_view reply) {
  std::string_view line;
  // Only the first line that is not blank counts; anything after it is ignored.
  for (std::string_view l : detail::split_lines(reply)) {
    if (!unicode::trim(l).empty()) {
      line = l;
      break;
    }
  }
  if (line.empty()) return std::nullopt;

  // Takes off heading and bullet signs first, as the label test below looks at the very start of
  // the line.
  line = unicode::trim(strip_chars(line, U" #*-", true, false));
  if (line.empty()) return std::nullopt;
  // Each label is tried once, in this order, so "Title: Meeting title: Hiring plan" loses both. A
  // label with nothing after it is no title.
  for (std::string_view prefix : {"title:", "meeting title:", "conversation title:"}) {
    if (line.size() >= prefix.size() && unicode::equals_ascii_ci(line.substr(0, prefix.size()), prefix)) {
      line = unicode::trim(line.substr(prefix.size()));
      if (line.empty()) return std::nullopt;
    }
  }
  // Quotes and end punctuation are stripped until neither is left at the
  // end, so that a quoted title followed by a full stop comes out bare.
  for (std::string_view before; before.size() != line.size();) {
    before = line;
    // For `"Q3 budget review".` the first round takes the opening quote and the full stop, the
    // second the closing quote that is now last, and the third changes nothing and ends the loop.
    line = strip_chars(line, U"\"'*`\u2018\u2019\u201C\u201D", true, true);
    line = strip_chars(line, U".! ", false, true);
  }
  line = unicode::trim(line);
  // A square bracket anywhere in the line rejects the title, not just one at its start.
  if (line.empty() || line.find('[') != std::string_view::npos) return std::nullopt;

  // Equal sizes mean nothing was cut. Otherwise the cut moves back to the last blank so that no
  // word is split: in plain ASCII with that blank at offset 55, 55 characters and the ellipsis
  // remain. A single long word has no blank and is cut at 60.
  std::string_view cut = unicode::first_chars(line, kTitleChars);
  if (cut.size() == line.size()) return std::string(line);
  size_t blank = cut.rfind(' ');
  if (blank != std::string_view::npos) cut = cut.substr(0, blank);
  return std::string(cut) + "\u2026";
}

bool is_placeholder_reply(std::string_view text) { return unicode::trim(text).starts_with(PLACEHOLDER_START); }

bool is_placeholder_title(std::string_view title) {
  std::string_view t = unicode::trim(title);
  if (t.empty() || t == "Untitled meeting") return true;
  // Has to be tested before "Meeting ", which such a title also starts with; that branch would
  // find five pieces instead of two and answer false.
  constexpr std::string_view kOn = "Meeting on ";
  if (t.substr(0, kOn.size()) == kOn) {
    auto p = split_blanks(t.substr(kOn.size()));
    // Matches the form "Meeting on 3 May at 14:30". Only the kinds of character are checked, not
    // their ranges, and the month may be any word of letters. "Meeting on hiring" has one piece
    // and counts as a real title.
    return p.size() == 4 && !p[0].empty() && all_of(p[0], ascii_digit) && all_of(p[1], unicode::is_alphabetic) &&
           p[2] == "at" && !p[3].empty() && all_of(p[3], digit_or_colon);
  }
  constexpr std::string_view kMeeting = "Meeting ";
  if (t.substr(0, kMeeting.size()) == kMeeting) {
    auto p = split_blanks(t.substr(kMeeting.size()));
    // The shorter form: digits and dashes, one blank, then digits and colons.
    return p.size() == 2 && !p[0].empty() && all_of(p[0], digit_or_dash) && !p[1].empty() &&
           all_of(p[1], digit_or_colon);
  }
  return false;
}

}  // namespace brindlemark::prompts
