// Document text extraction: one file on disk into a title and a normalised
// plain text that the library cuts into passages.
//
// The file is read whole (at most 256 MiB), handed to the reader of its
// kind (by extension: PDF, Word, PowerPoint, Excel, OpenDocument, HTML,
// Markdown, JSON, plain text), and the reader's text goes through one
// normalisation shared by every kind: line ends unified, control characters
// dropped, trailing white space trimmed, runs of blank lines squeezed.
//
//   if (!prepare::is_supported_file(path)) return;
//   auto doc = prepare::extract_text(path);
//   if (!doc) status = doc.error().display();   // "could not read …: …"
//   else store(doc->title, doc->text);
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "library/error.h"

namespace brindlemark {

namespace prepare {

// A document read into text: the text always holds a non-blank character.
struct PreparedDocument {
  std::string title;
  std::string text;
  // What reading left out of a text file or page (library/text_decode.h's
  // unread_text); empty when nothing was.
  std::string read_note = {};
};

// The largest file read, in bytes (a file of exactly this size is read).
constexpr uint64_t kMaxFileBytes = 268435456;

// By the name only (the file need not exist): one of the 19 document
// extensions in any letter case, and never an office lock file ("~$…").
bool is_supported_file(const std::filesystem::path& path);

Result<PreparedDocument, LibraryError> extract_text(const std::filesystem::path& path);

}  // namespace prepare

// The extension lower-cased (ASCII letters only): none for ".bashrc", for a
// name without a dot, or for an extension that is not valid UTF-8; "" for a
// name that ends with ".".
std::optional<std::string> lower_extension(const std::filesystem::path& path);
// The name without that extension; the path's display text when there is
// no usable name.
std::string title_from_file_name(const std::filesystem::path& path);
// The path as text, with bytes that are not UTF-8 shown as "\xFE".
std::string path_display_text(const std::filesystem::path& path);

// Line ends to "\n", control characters (but tab) removed, trailing white
// space trimmed, blank-line runs squeezed to one empty line, no blank lines
// at either end.
std::string normalise_text(std::string_view raw);
void normalise_text_in_place(std::string& text);

// Reads a regular file of at most `limit` bytes without blocking on FIFOs
// or devices and without trusting the size the file system reports.
Result<std::string, LibraryError> read_document_file(const std::filesystem::path& path, uint64_t limit);

}  // namespace brindlemark
