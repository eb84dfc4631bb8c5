/*
 * Turns transcript lines and notes into prompt text and keeps both within a byte budget. render
 * writes the final lines into one buffer with their offsets, so that fit_transcript can measure
 * and copy whole lines without formatting them again. fit_transcript and fit_notes share a plan:
 * some entries from the start, as many as fit from the end, and a marker in the gap that is not
 * counted in the budget. The remaining functions split notes into entries, word the spelling rule
 * and tell who spoke.
 */
#include <fmt/format.h>

#include <algorithm>

#include "core/prompts.h"
#include "core/prompts/text.h"

namespace brindlemark::prompts {

namespace {

void append_line(std::string& out, const TranscriptLine& line) {
  // Below one hour the stamp is minutes and seconds, above it hours come first: 75000 ms gives
  // "[01:15] " and 3725000 ms gives "[1:02:05] ".
  const uint64_t ms = line.start_ms;
  const uint64_t secs = (ms / 1000) % 60;
  if (ms < 3600000)
    fmt::format_to(std::back_inserter(out), "[{:02}:{:02}] ", ms / 60000, secs);
  else
    fmt::format_to(std::back_inserter(out), "[{}:{:02}:{:02}] ", ms / 3600000, (ms / 60000) % 60, secs);
  out += line.speaker == Speaker::Me ? "Me: " : "Others: ";
  out += unicode::trim(line.text);
}

// Every final line rendered once into one buffer, each followed by its
// break; `ends[i]` is the offset just past line i's break.
struct Rendered {
  std::string text;
  std::vector<size_t> ends;

  size_t begin(size_t i) const { return i == 0 ? 0 : ends[i - 1]; }
  // Includes the line's break, so sums of sizes match offsets in `text`.
  size_t size(size_t i) const { return ends[i] - begin(i); }
  // Lines [from, to) joined with "\n", without the last break.
  std::string_view span(size_t from, size_t to) const {
    // Also guards `ends[to - 1]` against `to` being 0. The view points into `text` and must not
    // outlive this object.
    if (from >= to) return {};
    return std::string_view(text).substr(begin(from), ends[to - 1] - 1 - begin(from));
  }
};

Rendered render(const std::vector<TranscriptLine>& lines) {
  Rendered r;
  for (const auto& l : lines) {
    // Indexes into `ends` therefore count final lines only and do not match positions in `lines`.
    if (!l.is_final) continue;
    append_line(r.text, l);
    r.text += '\n';
    r.ends.push_back(r.text.size());
  }
  return r;
}

void append_joined(std::string& out, std::string_view part) {
  // An empty part adds no break either, so a marker with nothing after it ends the text.
  if (part.empty()) return;
  out += '\n';
  out += part;
}

}  // namespace

std::string format_line(const TranscriptLine& line) {
  std::string out;
  append_line(out, line);
  return out;
}

std::string transcript_text(const std::vector<TranscriptLine>& lines) {
  Rendered r = render(lines);
  return std::string(r.span(0, r.ends.size()));
}

// The result is built from whole lines only. If not a single line fits, it is the marker alone.
std::string fit_transcript(const std::vector<TranscriptLine>& lines, uint32_t budget, bool keep_head) {
  Rendered r = render(lines);
  const size_t n = r.ends.size();
  if (n == 0) return {};
  if (r.text.size() <= budget) return std::string(r.span(0, n));

  size_t head = 0, head_bytes = 0;
  if (keep_head) {
    // The start may take a third of the budget. With a budget of 300 that is up to 100 bytes; if
    // whole lines fill only 80 of them, the other 220 go to the tail.
    const size_t head_budget = budget / 3;
    while (head < n && head_bytes + r.size(head) <= head_budget) head_bytes += r.size(head++);
  }
  const size_t tail_budget = budget - head_bytes;
  // The tail grows backwards from the newest line and stops at `head`, so no line appears twice.
  // As all lines together exceed the budget, at least one is left out and the marker holds true.
  size_t tail_start = n, tail_bytes = 0;
  while (tail_start > head && tail_bytes + r.size(tail_start - 1) <= tail_budget) tail_bytes += r.size(--tail_start);

  std::string out;
  out.reserve(head_bytes + tail_bytes + 48);
  out += r.span(0, head);
  // span leaves out the last break, so it is put back before the marker.
  if (head > 0) out += '\n';
  out += keep_head ? MIDDLE_LEFT_OUT : EARLIER_LEFT_OUT;
  append_joined(out, r.span(tail_start, n));
  return out;
}

std::string fit_notes(const std::vector<std::string>& numbered, uint32_t budget) {
  const size_t n = numbered.size();
  size_t total = 0;
  for (const std::string& note : numbered) total += note.size() + 1;
  // `total` counts a break after every note, one more than the joined text has: notes of 4 and 5
  // bytes total 11 but join to 10, which fits a budget of 10. An empty list returns here, so
  // `numbered[0]` exists further down.
  if (total <= size_t(budget) + 1) return detail::join(numbered, "\n");

  size_t head = 0, head_bytes = 0;
  while (head < n && head_bytes + numbered[head].size() + 1 <= budget / 3) head_bytes += numbered[head++].size() + 1;
  size_t tail_start = n, tail_bytes = 0;
  // What the head did not use is available to the tail, as in fit_transcript.
  while (tail_start > head && tail_bytes + numbered[tail_start - 1].size() + 1 <= budget - head_bytes)
    tail_bytes += numbered[--tail_start].size() + 1;
  if (head == 0 && tail_start == n) {
    // Not one whole note fits: the start of the first one, cut between
    // characters.
    size_t cut = std::min<size_t>(numbered[0].size(), budget);
    while (cut > 0 && (static_cast<unsigned char>(numbered[0][cut]) & 0xC0) == 0x80) --cut;
    // The cut moves back while it points at a continuation byte: a two-byte character at offsets 9
    // and 10 with a budget of 10 is left out whole. The ellipsis comes on top of the budget.
    return numbered[0].substr(0, cut) + "\u2026";
  }
  std::vector<std::string> kept(numbered.begin(), numbered.begin() + std::ptrdiff_t(head));
  kept.emplace_back(NOTES_LEFT_OUT);
  kept.insert(kept.end(), numbered.begin() + std::ptrdiff_t(tail_start), numbered.end());
  return detail::join(kept, "\n");
}

// One note per line that is not blank, without its list marker. At most one marker is removed, so
// "- 3. Budget" becomes "3. Budget".
std::vector<std::string> parse_notes(std::string_view notes) {
  static constexpr std::string_view kBullets[] = {"- ", "* ", "+ ", "\u2022 ", "\u2013 "};
  std::vector<std::string> out;
  for (std::string_view raw : detail::split_lines(notes)) {
    std::string_view line = unicode::trim(raw);
    if (line.empty()) continue;
    bool bulleted = false;
    if (line.size() >= 2) {
      for (std::string_view b : kBullets) {
        if (line.substr(0, b.size()) == b) {
          line = unicode::trim(line.substr(b.size()));
          bulleted = true;
          break;
        }
      }
    }
    if (!bulleted) {
      // Counting goes up to four so that a longer number can be told from a list number: "12)
      // Hire" becomes "Hire", but "2030. Goals" stays whole. "3.5 percent" stays too, since no
      // blank follows the point.
      size_t digits = 0;
      while (digits < line.size() && digits < 4 && line[digits] >= '0' && line[digits] <= '9') ++digits;
      if (digits >= 1 && digits <= 3 && line.size() >= digits + 2 && (line[digits] == '.' || line[digits] == ')') &&
          line[digits + 1] == ' ')
        line = unicode::trim(line.substr(digits + 2));
    }
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

// Gives nothing when all terms are blank, so that the caller can leave the rule out instead of
// sending an empty list.
std::optional<std::string> terms_instruction(const std::vector<std::string>& terms) {
  std::vector<std::string> kept;
  for (const auto& t : terms) {
    std::string_view s = unicode::trim(t);
    if (!s.empty()) kept.emplace_back(s);
  }
  if (kept.empty()) return std::nullopt;
  return "These names and terms may come up; spell them exactly like this, also where the transcript misspells or "
         "mishears them, and spell a first name or surname used on its own the same way: " +
         detail::join(kept, ", ") + ".";
}

SpeakerPresence speaker_presence(const std::vector<TranscriptLine>& lines) {
  bool me = false, others = false;
  for (const auto& l : lines) {
    // A final line without text does not count as speech.
    if (!l.is_final || unicode::trim(l.text).empty()) continue;
    (l.speaker == Speaker::Me ? me : others) = true;
  }
  // Tested first, since either of the single tests below would also be true when both have spoken.
  if (me && others) return SpeakerPresence::Both;
  if (me) return SpeakerPresence::OnlyMe;
  if (others) return SpeakerPresence::OnlyOthers;
  return SpeakerPresence::Nobody;
}

}  // namespace brindlemark::prompts
