// The export model and its Markdown rendering.
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "base/unicode.h"
#include "library/export/export.h"

namespace brindlemark::exports {

namespace {

std::string trimmed(std::string_view s) { return std::string(unicode::trim(s)); }

std::string two(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02u", v % 100);
  return buf;
}

// "2025-03-14 09:05 UTC"; empty outside the years 0 to 9999.
std::string start_text(UtcTime t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const int y = int(ymd.year());
  if (!ymd.ok() || y < 0 || y > 9999) return {};
  const auto tod = duration_cast<minutes>(t - day).count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d UTC", y, unsigned(ymd.month()), unsigned(ymd.day()),
                int(tod / 60), int(tod % 60));
  return buf;
}

std::optional<uint64_t> duration_seconds(const Meeting& m, const std::vector<TranscriptLine>& lines) {
  if (m.ended_at) {
    const auto us = (*m.ended_at - m.started_at).count();
    return us <= 0 ? 0 : uint64_t(us / 1000000);
  }
  if (lines.empty()) return std::nullopt;
  uint64_t end = 0;
  for (const TranscriptLine& l : lines) end = std::max(end, l.end_ms);
  return end / 1000;
}

}  // namespace

std::string duration_text(uint64_t s) {
  if (s < 60) return std::to_string(s) + " s";
  if (s < 3600) return std::to_string((s + 30) / 60) + " min";
  return std::to_string(s / 3600) + " h " + std::to_string((s % 3600) / 60) + " min";
}

std::string time_label(uint64_t ms) {
  const uint64_t s = ms / 1000;
  if (ms < 3600000) return two(unsigned(s / 60)) + ":" + two(unsigned(s % 60));
  return std::to_string(s / 3600) + ":" + two(unsigned((s % 3600) / 60)) + ":" + two(unsigned(s % 60));
}

std::vector<ExportBlock> build_export(const Meeting& m, const std::vector<TranscriptLine>& lines) {
  using K = ExportBlock::Kind;
  std::vector<ExportBlock> out;
  out.push_back({K::Title, trimmed(m.title), {}, {}});
  std::string sub = "Recorded " + start_text(m.started_at);
  if (auto d = duration_seconds(m, lines)) sub += " \u00B7 " + duration_text(*d);
  out.push_back({K::Subtitle, std::move(sub), {}, {}});
  auto section = [&](const char* heading, std::string body) {
    out.push_back({K::Heading, heading, {}, {}});
    out.push_back({K::Body, std::move(body), {}, {}});
  };
  if (m.summary)
    if (std::string s = trimmed(*m.summary); !s.empty()) section("Summary", std::move(s));
  const std::string jottings = trimmed(m.shorthand);
  const std::string enhanced = m.enhanced ? trimmed(*m.enhanced) : std::string();
  auto typed = [&](const char* heading) {
    out.push_back({K::Heading, heading, {}, {}});
    out.push_back({K::Text, jottings, {}, {}});
  };
  if (!enhanced.empty()) {
    section("Notes", enhanced);
    if (!jottings.empty()) typed("My jottings");
  } else if (!jottings.empty()) {
    typed("Notes");
  }
  bool heading = false;
  for (const TranscriptLine& l : lines) {
    if (!l.is_final) continue;
    std::string text = trimmed(l.text);
    if (text.empty()) continue;
    if (!heading) out.push_back({K::Heading, "Transcript", {}, {}});
    heading = true;
    out.push_back({K::Line, std::move(text), time_label(l.start_ms), l.speaker == Speaker::Me ? "Me" : "Others"});
  }
  return out;
}

std::optional<std::pair<int, std::string>> parse_heading(std::string_view line) {
  size_t pos = 0;
  while (pos < line.size()) {
    size_t next = pos;
    if (!unicode::is_white_space(unicode::next_code_point(line, next))) break;
    pos = next;
  }
  size_t hashes = 0;
  while (pos + hashes < line.size() && line[pos + hashes] == '#') ++hashes;
  if (hashes < 1 || hashes > 6 || pos + hashes >= line.size() || line[pos + hashes] != ' ') return std::nullopt;
  return std::pair<int, std::string>{int(hashes), trimmed(line.substr(pos + hashes + 1))};
}

std::optional<std::pair<char, size_t>> code_fence(std::string_view line) {
  size_t indent = 0;
  while (indent < line.size() && indent < 4 && line[indent] == ' ') ++indent;
  if (indent > 3 || indent >= line.size() || (line[indent] != '`' && line[indent] != '~')) return std::nullopt;
  const char mark = line[indent];
  size_t n = 0;
  while (indent + n < line.size() && line[indent + n] == mark) ++n;
  if (n < 3) return std::nullopt;
  if (mark == '`' && line.find('`', indent + n) != std::string_view::npos) return std::nullopt;
  return std::pair<char, size_t>{mark, n};
}

bool closes_fence(std::string_view line, std::pair<char, size_t> open) {
  const auto f = code_fence(line);
  if (!f || f->first != open.first || f->second < open.second) return false;
  const size_t rest = line.find_first_not_of(std::string(" ") + open.first);
  return rest == std::string_view::npos || line.find_first_not_of(" \t", rest) == std::string_view::npos;
}

namespace {

bool blank(std::string_view line) { return line.find_first_not_of(" \t") == std::string_view::npos; }

// Four columns of indentation: code after a blank line.
bool indented_code(std::string_view line) {
  return line.starts_with("    ") || line.starts_with("\t") || line.starts_with(" \t") || line.starts_with("  \t") ||
         line.starts_with("   \t");
}

// A line's text with "<" and "&" shown as they were typed: a Markdown
// reader takes "<tag>" for markup it hides and "&amp;" for an entity. Code
// spans show their text as it is, so they are left; so is a character the
// text escaped itself.
std::string literal_markup(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  size_t backslashes = 0;
  for (size_t i = 0; i < line.size();) {
    const char c = line[i];
    if (c == '`' && backslashes % 2 == 0) {
      size_t run = 0;
      while (i + run < line.size() && line[i + run] == '`') ++run;
      // The span ends at the next run of the same length.
      size_t close = line.find(std::string(run, '`'), i + run);
      while (close != std::string_view::npos && close + run < line.size() && line[close + run] == '`')
        close = line.find(std::string(run, '`'), close + run + 1);
      const size_t end = close == std::string_view::npos ? i + run : close + run;
      out.append(line.substr(i, end - i));
      i = end;
      backslashes = 0;
      continue;
    }
    if ((c == '<' || c == '&') && backslashes % 2 == 0) out.push_back('\\');
    out.push_back(c);
    backslashes = c == '\\' ? backslashes + 1 : 0;
    ++i;
  }
  return out;
}

// The characters that open or close markup anywhere in a line: escapes,
// code, emphasis, links and images, raw markup and autolinks, entities,
// headings' closing marks, tables and strike-through of the common
// extensions.
bool inline_markup_char(char c) {
  return std::string_view("\\`*_[]<>&#|~").find(c) != std::string_view::npos;
}

std::string escaped_inline(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (const char c : text) {
    if (inline_markup_char(c)) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string markdown_inline_text(std::string_view text) { return escaped_inline(text); }

std::vector<std::string> markdown_text_lines(std::string_view text) {
  std::vector<std::string> out;
  bool carries_on = false;  // the line before holds text of the same paragraph
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = end + 1;
    if (blank(line)) {
      out.emplace_back();
      carries_on = false;
      if (last) break;
      continue;
    }
    if (carries_on) out.back() += "  ";
    std::string md;
    // Leading white space would be dropped, or make the line code.
    size_t i = 0;
    for (; i < line.size() && (line[i] == ' ' || line[i] == '\t'); ++i) md += line[i] == ' ' ? "&#32;" : "&#9;";
    line.remove_prefix(i);
    // What makes a line a list item, a quote, a heading's underline or a
    // thematic break is its first character (after a number, for an
    // ordered list).
    size_t digits = 0;
    while (digits < line.size() && digits < 10 && line[digits] >= '0' && line[digits] <= '9') ++digits;
    if (!line.empty() && std::string_view("-+=").find(line[0]) != std::string_view::npos) {
      md += '\\';
    } else if (digits > 0 && digits < line.size() && (line[digits] == '.' || line[digits] == ')')) {
      md += line.substr(0, digits);
      md += '\\';
      line.remove_prefix(digits);
    }
    md += escaped_inline(line);
    out.push_back(std::move(md));
    carries_on = true;
    if (last) break;
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::vector<std::string> markdown_body_lines(std::string_view body) {
  std::vector<std::string> out;
  std::optional<std::pair<char, size_t>> open_fence;
  // Whether the line before was blank, or indented code: what makes an
  // indented line code.
  bool after_blank = true, in_code = false;
  // Where the last line of running text is, to end it with a hard break
  // when the next line carries on its paragraph: the line breaks stay
  // where they were typed.
  constexpr size_t kNone = SIZE_MAX;
  size_t text_line = kNone;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find('\n', pos);
    const bool last = end == std::string_view::npos;
    if (last) end = body.size();
    std::string_view line = body.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r' && !last) line.remove_suffix(1);
    pos = end + 1;
    if (open_fence) {
      if (closes_fence(line, *open_fence)) open_fence.reset();
      out.emplace_back(line);
      continue;
    }
    if ((open_fence = code_fence(line))) {
      out.emplace_back(line);
      text_line = kNone;
      after_blank = false;
      continue;
    }
    if (blank(line)) {
      out.emplace_back(line);
      text_line = kNone;
      after_blank = true;
      continue;
    }
    if (indented_code(line) && (after_blank || in_code) && text_line == kNone) {
      out.emplace_back(line);
      in_code = true;
      after_blank = false;
      continue;
    }
    in_code = after_blank = false;
    if (auto h = parse_heading(line)) {
      out.push_back(std::string(size_t(std::min(h->first + 2, 6)), '#') + " " + literal_markup(h->second));
      text_line = kNone;
      continue;
    }
    if (text_line != kNone) out[text_line] += "  ";
    out.push_back(literal_markup(line));
    text_line = out.size() - 1;
  }
  return out;
}

std::string export_markdown(const Meeting& meeting, const std::vector<TranscriptLine>& lines) {
  using K = ExportBlock::Kind;
  std::string out;
  for (const ExportBlock& b : build_export(meeting, lines)) {
    switch (b.kind) {
      case K::Title:
        out += "# " + escaped_inline(b.text) + "\n\n";
        break;
      case K::Subtitle:
        out += "*" + b.text + "*\n\n";
        break;
      case K::Heading:
        out += "## " + b.text + "\n\n";
        break;
      case K::Body: {
        const auto body = markdown_body_lines(b.text);
        for (size_t i = 0; i < body.size(); ++i) out += (i ? "\n" : "") + body[i];
        out += "\n\n";
        break;
      }
      case K::Text: {
        const auto text = markdown_text_lines(b.text);
        for (size_t i = 0; i < text.size(); ++i) out += (i ? "\n" : "") + text[i];
        out += "\n\n";
        break;
      }
      case K::Line:
        out += "**[" + b.time + "] " + b.speaker + ":** " + escaped_inline(b.text) + "  \n";
        break;
    }
  }
  // Trailing white space goes, whatever kind of character it is.
  out.resize(size_t(unicode::trim(out).data() - out.data()) + unicode::trim(out).size());
  out += "\n";
  return out;
}

}  // namespace brindlemark::exports
