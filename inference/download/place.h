// Putting a verified file under its final name, the I/O error texts of the
// download's file operations, what of an entry is on disk already
// (kept_bytes, declared in download.h), and whether the start of a body or
// a part file is a web page rather than a model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "core/model_error.h"

namespace brindlemark::download {

// The system's text for errno `e`, as an I/O error.
ModelError io_error(int e);

// Renames a complete, synced part file to its final name and syncs the
// folder, so that the rename survives a power loss: the file's bytes reach
// the disk before its new name does, and the folder's entry after it.
Result<void, ModelError> rename_into_place(const std::filesystem::path& part, const std::filesystem::path& final_path);

// What the first bytes of a body say it is. A server may label a sign-in
// or error page as the file itself (application/octet-stream, a 200): the
// bytes, not the label, tell a page from a model. A page is markup (a
// doctype, <html>, <head>, <body>, a comment, XML or an XML error) or a
// JSON object whose first key is "error" or "errors", after a UTF-8 BOM
// and white space; no model file of the catalogue starts that way.
enum class BodyStart : std::uint8_t {
  Unknown,  // too few bytes yet to tell
  Page,
  File,
};
// `head` is the body's first bytes; `whole`: there are no more, so the
// verdict is final.
BodyStart body_start(std::string_view head, bool whole);
// The bytes body_start needs at most: past them an undecided start is a file.
inline constexpr std::size_t kBodyStartBytes = 1024;

// Whether the part file open at `fd` starts with a page: an earlier build
// wrote such pages into parts, and resuming one can never give the file.
bool part_starts_with_page(int fd);

}  // namespace brindlemark::download
