/*
 * Reads a whole file into memory and returns either its unchanged bytes or an error text.
 */
#include "asr/model_text.h"

#include <spdlog/fmt/fmt.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/utf8.h"

namespace brindlemark {

namespace {

std::string os_error(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

}  // namespace

Result<std::string, std::string> read_model_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Streams need not set errno, so a zero falls back to a fixed code instead of reporting success
  // as the error.
  if (!in) return Err(os_error(errno ? errno : ENOENT));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Err(os_error(errno ? errno : EIO));
  std::string text = ss.str();
  // The lossy conversion alters invalid sequences, so any difference means the bytes were not
  // valid UTF-8.
  if (utf8::lossy(text) != text) return Err(std::string("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace brindlemark
