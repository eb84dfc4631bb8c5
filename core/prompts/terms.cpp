/*
 * Builds a list of terms from free text and uses it to mend near misses in other text. parse_terms
 * yields the cleaned terms; apply_terms reduces them to candidate words through term_words, then
 * cuts its text into words and passes each to respell_word. That one picks the closest candidate
 * by edit_distance, or hands the word back unchanged. Nothing is kept between calls, so the
 * candidates are worked out again on each call of apply_terms.
 */
#include <algorithm>

#include "base/unicode.h"
#include "core/prompts.h"

namespace brindlemark::prompts {

namespace {

// A longer term is dropped whole, not shortened.
constexpr size_t kMaxTermChars = 60;
constexpr size_t kMaxTerms = 100;
constexpr size_t kMinWordChars = 4;  // shorter words are never candidates nor respelled

// Pieces of `text` between runs of Unicode white space.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  // next_code_point moves `pos` past the character it reads, so `at` is where that character
  // starts and a cut never falls inside one.
  for (size_t pos = 0; pos < text.size();) {
    size_t at = pos;
    const bool ws = unicode::is_white_space(unicode::next_code_point(text, pos));
    if (ws && start != std::string_view::npos) {
      out.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!ws && start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

// Strips every character that is not a letter or digit from both ends.
std::string_view strip_to_letters(std::string_view s) {
  // `last_end` is the offset just past the last letter or digit seen, so inner signs survive:
  // "(Q3-plan)," gives first 1 and last_end 8, hence "Q3-plan".
  size_t first = std::string_view::npos, last_end = 0;
  for (size_t pos = 0; pos < s.size();) {
    size_t at = pos;
    if (unicode::is_letter_or_digit(unicode::next_code_point(s, pos))) {
      if (first == std::string_view::npos) first = at;
      last_end = pos;
    }
  }
  if (first == std::string_view::npos) return {};
  return s.substr(first, last_end - first);
}

std::string first_char(std::string_view s) {
  size_t pos = 0;
  unicode::next_code_point(s, pos);
  return std::string(s.substr(0, pos));
}

}  // namespace

// White space inside a term shrinks to one blank and the first spelling of a duplicate wins: "Blue
// Harbor, blue harbor;;Kanban" gives "Blue Harbor" and "Kanban".
std::vector<std::string> parse_terms(std::string_view text) {
  std::vector<std::string> terms;
  size_t start = 0;
  // `start` may equal the size after a closing separator, which gives one last empty piece; the
  // step to size + 1 then ends the loop.
  while (start <= text.size() && terms.size() < kMaxTerms) {
    size_t end = text.find_first_of("\n,;", start);
    if (end == std::string_view::npos) end = text.size();
    std::string term;
    for (std::string_view part : split_white_space(text.substr(start, end - start))) {
      if (!term.empty()) term += ' ';
      term += part;
    }
    // Moved on before the `continue` below, or a skipped piece would be read forever.
    start = end + 1;
    if (term.empty() || unicode::char_count(term) > kMaxTermChars) continue;
    const bool dup = std::any_of(terms.begin(), terms.end(),
                                 [&](const std::string& t) { return unicode::equals_ascii_ci(t, term); });
    if (!dup) terms.push_back(std::move(term));
  }
  return terms;
}

// Order is kept, and it matters: respell_word settles ties in favour of the earlier candidate.
std::vector<std::string> term_words(const std::vector<std::string>& terms) {
  std::vector<std::string> out;
  for (const auto& term : terms)
    for (std::string_view piece : split_white_space(term)) {
      std::string_view word = strip_to_letters(piece);
      if (unicode::char_count(word) >= kMinWordChars) out.emplace_back(word);
    }
  return out;
}

// Levenshtein distance over code points, so an accented letter stored as one code point costs one
// edit however many bytes it takes. A single row is reused for the whole table.
size_t edit_distance(std::string_view a, std::string_view b) {
  const std::u32string x = unicode::to_u32(a), y = unicode::to_u32(b);
  std::vector<size_t> row(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    // `diag` carries the previous row's value at j - 1, which the inner loop has already
    // overwritten by the time it is needed.
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= y.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[y.size()];
}

// Only words of four or more characters that begin with a capital are touched. The candidate's own
// case is returned, so even distance 0 can change a word: "KANBAN" becomes "Kanban".
std::string respell_word(const std::vector<std::string>& candidates, std::string_view word) {
  if (word.empty()) return {};
  size_t pos = 0;
  const char32_t first = unicode::next_code_point(word, pos);
  const size_t chars = unicode::char_count(word);
  if (!unicode::is_uppercase(first) || chars < kMinWordChars) return std::string(word);
  const std::string lower = unicode::to_lower(word);
  const std::string lower_first = unicode::to_lower(first_char(word));
  // Four to seven characters allow one edit, eight or more allow two: "Kanbam" has six and is one
  // edit from "Kanban", so it is replaced.
  const size_t allowed = chars < 8 ? 1 : 2;
  const std::string* best = nullptr;
  size_t best_distance = 0;
  for (const auto& c : candidates) {
    const std::string lc = unicode::to_lower(c);
    // The first letter has to agree apart from case, so "Banban" stays although it is one edit
    // from "Kanban".
    if (lc.compare(0, lower_first.size(), lower_first) != 0) continue;
    const size_t d = edit_distance(lower, lc);
    if (d <= allowed && (!best || d < best_distance)) {
      best = &c;
      best_distance = d;
    }
  }
  return best ? *best : std::string(word);
}

std::string apply_terms(std::string_view text, const std::vector<std::string>& terms) {
  const std::vector<std::string> candidates = term_words(terms);
  if (candidates.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t word_start = 0, pos = 0;
  while (pos < text.size()) {
    const size_t at = pos;
    // Letters and digits only extend the current word; any other character ends it and is copied
    // as it stands. Two such characters in a row pass an empty word, which respell_word returns
    // empty.
    if (unicode::is_letter_or_digit(unicode::next_code_point(text, pos))) continue;
    out += respell_word(candidates, text.substr(word_start, at - word_start));
    out.append(text.substr(at, pos - at));
    word_start = pos;
  }
  // The last word has no character after it to end it inside the loop.
  out += respell_word(candidates, text.substr(word_start));
  return out;
}

}  // namespace brindlemark::prompts
