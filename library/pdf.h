// PDF text through the helper program brindlemark-pdf-text, which runs
// beside the application under limits (memory, CPU time, output, wall
// time): a crash, abort or flood inside the PDF library becomes the read
// error "the PDF could not be parsed" and the application lives on. A
// text past the document text limit, and a reading stopped by a time limit
// (a hang among them), are refused in words that name the limit.
//
//   auto text = read_pdf_text(path, bytes);   // pages in order, or LibraryError::Read
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "library/error.h"

namespace brindlemark {

Result<std::string, LibraryError> read_pdf_text(const std::filesystem::path& path, std::string_view bytes);

// The helper installed beside the running program.
std::filesystem::path pdf_helper_path();

// What read_pdf_text runs, with the helper, its wall-time limit and the
// text limit given (tests start stand-ins that crash, hang or flood, and
// pass a text limit they can reach). A text over the limit is refused in
// the words of the other readers' text limit.
Result<std::string, LibraryError> read_pdf_text_with(const std::filesystem::path& helper,
                                                     const std::filesystem::path& path, std::string_view bytes,
                                                     std::chrono::milliseconds timeout, size_t text_limit);

}  // namespace brindlemark
