/*
 * Decides by name which files the library takes, and reads the plain-text kinds into a title and
 * cleaned text. read_plain_text checks the name before it touches the disk, then checks type and
 * size on the open descriptor, so that they describe the very file it reads. The bytes are read
 * whole, decoded, and rebuilt line by line.
 */
#include "library/plain_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/unicode.h"
#include "base/utf8.h"

namespace brindlemark::prepare {

namespace fs = std::filesystem;

namespace {

std::string lower_ext(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // A leading dot starts a hidden file's name, not an extension: ".txt" gives nothing, while
  // "a.b.TXT" gives "txt".
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return ext;
}

std::string os_error(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

constexpr uint64_t kLimit = 268435456;

}  // namespace

bool is_supported_file(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.rfind("~$", 0) == 0) return false;
  const std::string ext = lower_ext(path);
  static const char* const kinds[] = {"pdf", "docx",     "pptx", "xlsx", "odt",  "ods", "odp", "htm", "html", "xhtml",
                                      "md",  "markdown", "json", "txt",  "text", "log", "rst", "csv", "tsv"};
  return std::any_of(std::begin(kinds), std::end(kinds), [&](const char* k) { return ext == k; });
}

Result<PreparedDocument, LibraryError> read_plain_text(const fs::path& path) {
  const std::string shown = utf8::lossy(path.native());
  if (!is_supported_file(path)) return Err(LibraryError::unsupported(shown));
  const std::string ext = lower_ext(path);
  static const char* const plain[] = {"txt", "text", "log", "rst", "csv", "tsv", "md", "markdown", "json"};
  if (std::none_of(std::begin(plain), std::end(plain), [&](const char* k) { return ext == k; }))
    return Err(LibraryError::read(shown, "this kind of document cannot be read yet"));

  // Non-blocking, so a FIFO with a document's name cannot hang the job.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Err(LibraryError::io(os_error(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // A directory opens read-only without an error, so it is named here. The code is picked before
    // close, which may change errno.
    const int code = S_ISDIR(st.st_mode) ? EISDIR : errno ? errno : EINVAL;
    ::close(fd);
    return Err(LibraryError::io(os_error(code)));
  }
  if (uint64_t(st.st_size) > kLimit) {
    ::close(fd);
    return Err(LibraryError::read(shown, "the file is larger than 256 MB"));
  }
  std::string bytes;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      ::close(fd);
      return Err(LibraryError::io(os_error(code)));
    }
    if (n == 0) break;
    bytes.append(buf, size_t(n));
    // Checked again while reading, since a file can grow after fstat or report a size of 0 though
    // it has content.
    if (bytes.size() > kLimit) {
      ::close(fd);
      return Err(LibraryError::read(shown, "the file is larger than 256 MB"));
    }
  }
  ::close(fd);

  std::string text = utf8::lossy(bytes);
  std::string out;
  out.reserve(text.size());
  bool blank_before = false;
  size_t pos = 0;
  // The bound includes the end, so empty text and text ending in a line break get one last pass
  // with an empty line, which adds nothing to the output.
  while (pos <= text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    std::string line;
    for (size_t i = pos; i < end; ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if ((c < 0x20 && c != '\t') || c == 0x7f) continue;
      // U+0080 to U+009F are control characters too, written in UTF-8 as C2 and a second byte from
      // 80 to 9F. Both bytes must go, or a stray half would leave invalid UTF-8.
      if (c == 0xC2 && i + 1 < end && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
          static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
        ++i;
        continue;
      }
      line += text[i];
    }
    const std::string_view trimmed = unicode::trim(line);
    if (trimmed.empty()) {
      // Blank lines are only remembered, and written once a later line has text: "a\n\n\nb"
      // becomes "a\n\nb", and those at the start or end vanish.
      blank_before = !out.empty();
    } else {
      // Cuts after the last character kept by trim but leaves the indentation: "  x  " becomes "
      // x". `trimmed` points into `line`, so the length is worked out before the resize.
      line.resize(size_t(trimmed.data() + trimmed.size() - line.data()));
      if (!out.empty()) out += blank_before ? "\n\n" : "\n";
      out += line;
      blank_before = false;
    }
    if (end >= text.size()) break;
    // CR LF is one break: in "a\r\nb" the next line starts at 3. Stepping by 1 would put a blank
    // line after every line.
    pos = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
  }
  if (out.empty()) return Err(LibraryError::empty(shown));
  std::string title = path.stem().string();
  return PreparedDocument{utf8::lossy(title), std::move(out)};
}

}  // namespace brindlemark::prepare
