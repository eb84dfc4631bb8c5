// Replacing a file's whole content safely: the bytes go to a temporary file
// beside it, are flushed to disk, and the temporary file is renamed over
// the target. A full disk, a crash or a killed process leaves either the
// former file or the new one, never a cut-off one, and every failed step is
// reported.
//
//   if (auto saved = replace_file(path, bytes); !saved)
//     status = "The export didn't work: " + saved.error();   // "No space left on device (os error 28)"
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace brindlemark {

// "{strerror} (os error {code})".
std::string os_error_text(int code);

// A link is followed: what it points to is replaced. A file the user made
// read-only stays unwritten; a replaced file keeps its permission bits.
// `before_rename` runs once the new bytes are complete and flushed, with
// the file about to be replaced; its error stops the replacement.
// Temporary files of earlier runs that died before renaming are removed.
Result<void, std::string> replace_file(
    const std::filesystem::path& file, std::string_view bytes,
    const std::function<Result<void, std::string>(const std::filesystem::path& target)>& before_rename = {});

}  // namespace brindlemark
