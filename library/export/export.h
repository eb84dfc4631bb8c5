// Saving a meeting as a document outside the program: Markdown text or a
// Word (DOCX) package, both rendered from one small document model.
//
// Everything here is a pure function of the meeting and its transcript: no
// files, no locks, no logging. The caller writes the result to the chosen
// path (App::export_meeting).
//
//   std::string md = exports::export_markdown(meeting, lines);
//   auto docx = exports::export_docx(meeting, lines);   // bytes or LibraryError
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/transcript.h"
#include "library/error.h"
#include "store/meeting.h"

namespace brindlemark {

enum class ExportFormat : uint8_t { Markdown = 0, Word = 1 };

namespace exports {

struct ExportBlock {
  // Body is Markdown the writing model wrote (a summary, enhanced notes);
  // Text is what the user typed (the notes), exported as typed.
  enum class Kind : uint8_t { Title = 0, Subtitle = 1, Heading = 2, Body = 3, Line = 4, Text = 5 };
  Kind kind = Kind::Body;
  std::string text;     // the title, subtitle, heading, Markdown body, typed text or line text
  std::string time;     // Line: "07:05" or "1:02:03"
  std::string speaker;  // Line: "Me" or "Others"

  friend bool operator==(const ExportBlock&, const ExportBlock&) = default;
};

// Title, "Recorded …" line, then Summary, Notes (and My jottings) and the
// final transcript lines, each only when it has something to show.
std::vector<ExportBlock> build_export(const Meeting& meeting, const std::vector<TranscriptLine>& lines);

// "42 s", "3 min", "1 h 1 min".
std::string duration_text(uint64_t seconds);
// "07:05" below an hour, "1:02:03" from there on; seconds truncated.
std::string time_label(uint64_t ms);

// A Markdown heading: 1 to 6 "#" after optional leading white space, then
// a space; the level and the rest trimmed.
std::optional<std::pair<int, std::string>> parse_heading(std::string_view line);

// A code fence line: up to three spaces, then three or more backticks or
// tildes (a backtick fence's info string holds no backtick); its mark and
// length. A closing fence has the opening's mark, at least as long, then
// only spaces.
std::optional<std::pair<char, size_t>> code_fence(std::string_view line);
bool closes_fence(std::string_view line, std::pair<char, size_t> open);

// A body's lines with its headings moved two levels down (at most 6), so
// that a Markdown reader shows what was written: "<" and "&" outside code
// as themselves (not markup or entities), and a line that carries on its
// paragraph after a line break with a hard break (two spaces) before it.
// The lines of fenced and indented code blocks are kept as they are.
std::vector<std::string> markdown_body_lines(std::string_view body);

// Typed text as Markdown lines that a Markdown reader shows as typed:
// every character that would start markup is escaped ("4*5*6",
// "__init__.py", "> not a quote", a line of "---" under another), leading
// white space is kept as character references, and a line that carries
// on its paragraph gets a hard break before it. Blank lines stay
// paragraph breaks.
std::vector<std::string> markdown_text_lines(std::string_view text);
// One line of typed text inside a line of Markdown (after "# " or a bold
// lead): its markup characters escaped.
std::string markdown_inline_text(std::string_view text);

// The whole meeting as Markdown, ending with exactly one line feed.
std::string export_markdown(const Meeting& meeting, const std::vector<TranscriptLine>& lines);

struct DocxRun {
  std::string text;
  bool bold = false;
  bool italic = false;
  bool code = false;  // monospace

  friend bool operator==(const DocxRun&, const DocxRun&) = default;
};

// A Markdown text's inline content as runs, read as CommonMark does:
// emphasis only where the flanking rules open and close it ("2 * 3" and
// "snake_case" stay text), code spans in monospace.
std::vector<DocxRun> inline_runs(std::string_view text);

// Text safe in XML character data and attributes; bytes that are not UTF-8
// become U+FFFD, so the package stays well-formed.
std::string xml_escape(std::string_view text);

// The bytes of a DOCX package: seven parts, deflated, stamped 1980-01-01.
Result<std::string, LibraryError> export_docx(const Meeting& meeting, const std::vector<TranscriptLine>& lines);

}  // namespace exports
}  // namespace brindlemark
