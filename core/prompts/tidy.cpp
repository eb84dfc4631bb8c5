/*
 * Removes lines without content from a summary and reads the cited numbers out of an answer.
 * tidy_summary sends each line through tidy_line, then drops headings with nothing left under
 * them, then closes up the gaps; the order matters, because a heading can only be judged once the
 * lines below it have been filtered. The tests come in two strengths: is_none_value wants the
 * whole text to be an empty value, while is_non_answer also accepts a telling phrase anywhere in
 * it. cited_numbers stands apart from the rest.
 */
#include <limits>

#include "base/decimal.h"
#include "base/unicode.h"
#include "core/prompts.h"
#include "core/prompts/text.h"
#include "core/prompts/words.h"

namespace brindlemark::prompts {

namespace {

// Entries in this list and the next must be lower case, since the text is lowered before it is
// compared.
constexpr std::string_view kNonAnswerPhrases[] = {"not discussed",  "not mentioned",      "not addressed",
                                                  "not covered",    "no further details", "no details were",
                                                  "no information", "nothing was said"};
constexpr std::string_view kNoneValues[] = {"na", "n/a", "none", "nothing", "not yet", "none yet"};
constexpr std::string_view kBulletMarkers[] = {"- ", "* ", "+ "};

bool keeps_in_none_value(char32_t c) { return c == '/' || unicode::is_letter_or_digit(c); }

// Trims the front only, so that tidy_line can work out the indent from the difference in length
// and put it back.
std::string_view strip_leading_white_space(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    size_t next = pos;
    if (!unicode::is_white_space(unicode::next_code_point(s, next))) break;
    pos = next;
  }
  return s.substr(pos);
}

bool is_blank(std::string_view s) { return unicode::trim(s).empty(); }
bool is_heading(std::string_view line) { return strip_leading_white_space(line).substr(0, 1) == "#"; }

bool is_label_separator(char32_t c) { return c == ' ' || c == '-' || c == '.' || c == ':' || c == 0x2013; }

// One line of a summary after the statement rules: none when it goes.
std::optional<std::string> tidy_line(std::string_view line) {
  const std::string_view s = strip_leading_white_space(line);
  const std::string_view indent = line.substr(0, line.size() - s.size());
  // Headings pass unchecked here; whether anything is left below them is decided in tidy_summary.
  if (s.substr(0, 1) == "#") return std::string(line);
  for (std::string_view marker : kBulletMarkers) {
    if (s.substr(0, marker.size()) != marker) continue;
    const std::string_view rest = unicode::trim(s.substr(marker.size()));
    if (rest.empty()) return std::nullopt;
    // A bold label outlives its empty answer: "- **Budget**: not discussed" becomes "-
    // **Budget**". The separators after the label are skipped first, so that only the answer
    // itself is tested.
    if (rest.substr(0, 2) == "**") {
      const size_t close = rest.find("**", 2);
      if (close != std::string_view::npos) {
        const std::string_view label = rest.substr(2, close - 2);
        std::string_view after = rest.substr(close + 2);
        while (!after.empty()) {
          size_t p = 0;
          if (!is_label_separator(unicode::next_code_point(after, p))) break;
          after.remove_prefix(p);
        }
        if (!after.empty() && is_non_answer(after))
          return std::string(indent) + std::string(marker) + "**" + std::string(label) + "**";
      }
    }
    // Bullets get the loose test, so "- Rollout was not discussed" goes.
    if (is_non_answer(rest)) return std::nullopt;
    return std::string(line);
  }
  // Plain lines get the strict test: "None." goes, but a sentence that merely contains "not
  // discussed" stays. Blank lines stay too, as they hold no value to match.
  if (is_none_value(s)) return std::nullopt;
  return std::string(line);
}

}  // namespace

// Signs around the value are ignored, so "**None.**" counts as "none", while "None of us agreed"
// does not match. A text without a letter, digit or slash is false, the empty text included.
bool is_none_value(std::string_view text) {
  const std::string lower = unicode::to_lower(text);
  std::string_view s = lower;
  size_t first = std::string_view::npos, last_end = 0;
  for (size_t pos = 0; pos < s.size();) {
    const size_t at = pos;
    if (keeps_in_none_value(unicode::next_code_point(s, pos))) {
      if (first == std::string_view::npos) first = at;
      last_end = pos;
    }
  }
  if (first == std::string_view::npos) return false;
  return detail::in_list(s.substr(first, last_end - first), kNoneValues);
}

// Phrases match inside longer sentences, so "It was not mentioned who pays" is true.
bool is_non_answer(std::string_view text) {
  if (is_none_value(text)) return true;
  const std::string lower = unicode::to_lower(text);
  for (std::string_view phrase : kNonAnswerPhrases)
    if (lower.find(phrase) != std::string::npos) return true;
  return false;
}

std::string tidy_summary(std::string_view summary) {
  std::string_view text = summary;
  if (text.size() >= 2 && text.substr(text.size() - 2) == "\r\n")
    text.remove_suffix(2);
  else if (!text.empty() && text.back() == '\n')
    text.remove_suffix(1);
  std::vector<std::string> kept;
  for (std::string_view line : detail::split_lines(text))
    if (auto t = tidy_line(line)) kept.push_back(std::move(*t));

  std::vector<std::string> remaining;
  for (size_t i = 0; i < kept.size(); ++i) {
    // A heading stays only if the next line that is not blank exists and is no heading itself. The
    // look-ahead reads entries after i only, which have not been moved out of `kept` yet.
    if (is_heading(kept[i])) {
      size_t next = i + 1;
      while (next < kept.size() && is_blank(kept[next])) ++next;
      if (next == kept.size() || is_heading(kept[next])) continue;
    }
    remaining.push_back(std::move(kept[i]));
  }
  const std::string joined = detail::join(remaining, "\n");

  // Every run of three or more line feeds shrinks to two: one empty line.
  std::string out;
  out.reserve(joined.size());
  for (char c : joined) {
    // The test looks at what was already written, not at the input, so a run of any length stops
    // at two.
    if (c == '\n' && out.size() >= 2 && out[out.size() - 1] == '\n' && out[out.size() - 2] == '\n') continue;
    out += c;
  }
  return std::string(unicode::trim(out));
}

// Numbers come in order of first mention, without repeats or zero: "Agreed [2, 5], see [2] and
// [a1]" gives 2 and 5. An opening bracket that is never closed ends the search.
std::vector<uint64_t> cited_numbers(std::string_view answer) {
  std::vector<uint64_t> out;
  size_t pos = 0;
  for (;;) {
    const size_t open = answer.find('[', pos);
    if (open == std::string_view::npos) break;
    const size_t close = answer.find(']', open + 1);
    if (close == std::string_view::npos) break;
    // Set before the `continue` below, so that a rejected group is not found again.
    pos = close + 1;

    std::vector<std::string_view> parts;
    std::string_view group = answer.substr(open + 1, close - open - 1);
    size_t start = 0;
    for (;;) {
      const size_t sep = group.find_first_of(",;", start);
      std::string_view part =
          unicode::trim(group.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start));
      // Empty parts are passed over: "[1,,2]" gives 1 and 2, and "[]" has no parts and is
      // rejected.
      if (!part.empty()) parts.push_back(part);
      if (sep == std::string_view::npos) break;
      start = sep + 1;
    }
    // One part that is not a plain number rejects its whole group: "[3, p4]" gives nothing. A
    // number that is zero or does not parse, in contrast, is skipped alone.
    bool digits_only = !parts.empty();
    for (std::string_view p : parts)
      for (char c : p)
        if (c < '0' || c > '9') digits_only = false;
    if (!digits_only) continue;

    for (std::string_view p : parts) {
      const std::optional<uint64_t> n = parse_decimal(p);  // none when too large
      if (!n || *n == 0) continue;
      if (std::find(out.begin(), out.end(), *n) == out.end()) out.push_back(*n);
    }
  }
  return out;
}

}  // namespace brindlemark::prompts
