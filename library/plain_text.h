// Which files the library takes, and a reader for the plain-text kinds.
//
// The reader decodes UTF-8 (bad bytes become U+FFFD), drops control
// characters and trailing white space, and squeezes runs of blank lines;
// other kinds it refuses as unreadable. It is what folder preparation reads
// with when no other reader is given.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"
#include "library/error.h"

namespace brindlemark::prepare {

// A document read into text: the text always holds a non-blank character.
struct PreparedDocument {
  std::string title;
  std::string text;
};

// By the file name only: the 19 document extensions in any letter case;
// never a name beginning with "~$" (office lock files).
bool is_supported_file(const std::filesystem::path& path);

// The plain-text reader (txt, text, log, rst, csv, tsv, md, markdown, json).
Result<PreparedDocument, LibraryError> read_plain_text(const std::filesystem::path& path);

}  // namespace brindlemark::prepare
