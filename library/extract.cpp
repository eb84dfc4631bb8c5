#include "library/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

#include "base/unicode.h"
#include "base/utf8.h"
#include "library/document_text.h"
#include "library/html.h"
#include "library/json_text.h"
#include "library/pdf.h"
#include "library/read_time.h"
#include "library/readers/readers.h"
#include "library/text_decode.h"

namespace brindlemark {

namespace fs = std::filesystem;

namespace {

constexpr const char* kKinds[] = {"pdf", "docx",     "pptx", "xlsx", "odt",  "ods", "odp", "htm", "html", "xhtml",
                                  "md",  "markdown", "json", "txt",  "text", "log", "rst", "csv", "tsv"};

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// The last component as the platform's path rules see it: trailing
// separators and "." components do not count, so "notes/." names "notes".
std::optional<std::string> file_name(const fs::path& path) {
  std::string s = path.native();
  for (;;) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    if (s == "." || s == "/") return std::nullopt;
    if (s.size() >= 2 && s.compare(s.size() - 2, 2, "/.") == 0) {
      s.resize(s.size() - 2);
      if (s.empty()) return std::nullopt;
      continue;
    }
    break;
  }
  if (s.empty()) return std::nullopt;
  auto slash = s.rfind('/');
  std::string name = slash == std::string::npos ? s : s.substr(slash + 1);
  if (name.empty() || name == "..") return std::nullopt;
  return name;
}

// Index of the "." before the extension, or npos.
size_t extension_dot(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::string::npos;
  return dot;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  bool pending_space = false;
  while (pos < text.size()) {
    // Runs of ASCII that is not white space are copied whole: the usual case.
    size_t run = pos;
    while (run < text.size() && static_cast<unsigned char>(text[run]) < 0x80 &&
           !ascii_space(static_cast<unsigned char>(text[run])))
      ++run;
    if (run > pos) {
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(text.substr(pos, run - pos));
      pos = run;
      continue;
    }
    size_t start = pos;
    char32_t c = unicode::next_code_point(text, pos);
    if (unicode::is_white_space(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(text.substr(start, pos - start));
  }
  return out;
}

std::string path_display_text(const fs::path& path) { return utf8::shown(path.native()); }

std::optional<std::string> lower_extension(const fs::path& path) {
  auto name = file_name(path);
  if (!name) return std::nullopt;
  size_t dot = extension_dot(*name);
  if (dot == std::string::npos) return std::nullopt;
  std::string ext = name->substr(dot + 1);
  if (!utf8::is_valid(ext)) return std::nullopt;
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

std::string title_from_file_name(const fs::path& path) {
  auto name = file_name(path);
  if (!name) return unicode::without_controls(path_display_text(path));
  size_t dot = extension_dot(*name);
  if (dot != std::string::npos && !utf8::is_valid(std::string_view(*name).substr(dot + 1))) dot = std::string::npos;
  std::string stem = dot == std::string::npos ? *name : name->substr(0, dot);
  if (!utf8::is_valid(stem)) return unicode::without_controls(path_display_text(path));
  return unicode::without_controls(std::move(stem));
}

void normalise_text_in_place(std::string& text) {
  // Written over the text itself, with no copy of even one line: the
  // output never runs ahead of the reading. Controls only drop bytes, and a
  // line's separator takes no more bytes than the line breaks read since
  // the last kept line ("\n\n" stands for at least two). A line is written
  // as it is read, its separator before its first byte; a line that turns
  // out blank is taken back.
  const std::string_view raw = text;
  char* const out = text.data();
  size_t w = 0;
  bool gap = false;  // blank lines stood since the last kept line
  size_t pos = 0;
  while (pos <= raw.size()) {
    size_t end = raw.find_first_of("\r\n", pos);
    std::string_view piece = raw.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (end == std::string_view::npos) {
      pos = raw.size() + 1;
    } else {
      pos = end + 1;
      if (raw[end] == '\r' && pos < raw.size() && raw[pos] == '\n') ++pos;
    }
    const size_t line_at = w;
    size_t keep = SIZE_MAX;  // the end of the last non-white character written
    bool started = false;
    auto put = [&](std::string_view bytes, bool white) {
      if (!started) {
        started = true;
        if (w > 0) {
          out[w++] = '\n';
          if (gap) out[w++] = '\n';
        }
      }
      std::memmove(out + w, bytes.data(), bytes.size());
      w += bytes.size();
      if (!white) keep = w;
    };
    size_t i = 0;
    while (i < piece.size()) {
      size_t start = i;
      const auto b = static_cast<unsigned char>(piece[i]);
      if (b >= 0x21 && b < 0x7F) {  // printable ASCII, not white space
        size_t run = i + 1;
        while (run < piece.size() && static_cast<unsigned char>(piece[run]) >= 0x21 &&
               static_cast<unsigned char>(piece[run]) < 0x7F)
          ++run;
        put(piece.substr(i, run - i), false);
        i = run;
        continue;
      }
      char32_t c = unicode::next_code_point(piece, i);
      if (c != '\t' && is_control(c)) continue;
      put(piece.substr(start, i - start), unicode::is_white_space(c));
    }
    if (keep == SIZE_MAX) {
      w = line_at;
      gap = w > 0;
      continue;
    }
    w = keep;
    gap = false;
  }
  text.resize(w);
}

std::string normalise_text(std::string_view raw) {
  std::string out(raw);
  normalise_text_in_place(out);
  return out;
}

Result<std::string, LibraryError> read_document_file(const fs::path& path, uint64_t limit) {
  const std::string shown = path_display_text(path);
  const auto too_large = [&] { return LibraryError::read(shown, "the file is larger than 256 MB"); };
  // Non-blocking: a FIFO named like a document must not hang the job.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  // The system's words follow the user's: what to check comes first.
  const auto unopened = [](int error) {
    return LibraryError::io("it can't be opened: check that it is still there and that you may read it. Details: " +
                            os_error(error));
  };
  if (fd < 0) return Err(unopened(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return Err(unopened(errno));
  if (S_ISDIR(st.st_mode)) return Err(LibraryError::io(os_error(EISDIR)));
  if (!S_ISREG(st.st_mode)) return Err(LibraryError::read(shown, "it isn't a file but a device or a pipe"));
  if (static_cast<uint64_t>(st.st_size) > limit) return Err(too_large());
  std::string bytes;
  bytes.resize(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  // The size may be stale (a growing log): read at most one byte past the
  // limit to know it was passed.
  for (;;) {
    if (got == bytes.size()) {
      if (got > limit) break;
      bytes.resize(std::min<uint64_t>(limit + 1, std::max<uint64_t>(got * 2, 65536)));
    }
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(
          LibraryError::io("it couldn't be read to its end: check the drive it is on, then add it again. "
                           "Details: " +
                           os_error(errno)));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > limit) return Err(too_large());
  bytes.resize(got);
  return bytes;
}

namespace prepare {

bool is_supported_file(const fs::path& path) {
  auto name = file_name(path);
  if (name && utf8::is_valid(*name) && name->rfind("~$", 0) == 0) return false;
  auto ext = lower_extension(path);
  if (!ext) return false;
  return std::any_of(std::begin(kKinds), std::end(kKinds), [&](const char* k) { return *ext == k; });
}

namespace {

// The reading itself, apart from the memory guard around it.
Result<PreparedDocument, LibraryError> read_and_normalise(const fs::path& path, const std::string& shown,
                                                          std::string bytes, const std::string& ext) {
  DocumentText raw;
  auto office = [&](Result<DocumentText, std::string> r) -> Result<void, LibraryError> {
    // A part that does not parse is the document's damage, said as such.
    if (!r && r.error().starts_with(xml::kXmlErrorStart))
      return Err(LibraryError::read(shown, damaged_text(ext, r.error())));
    if (!r) return Err(LibraryError::read(shown, r.error()));
    raw = std::move(*r);
    return {};
  };
  if (ext == "docx" || ext == "pptx" || ext == "xlsx" || ext == "odt" || ext == "ods" || ext == "odp") {
    const std::string name = file_name(path).value_or(shown);
    switch (office_protection(bytes)) {
      case Protection::CompoundFile:
        return Err(LibraryError::read(
            shown, name + " is password-protected or in an older Office format: open it in its office program, save it "
                          "as .docx/.xlsx/.pptx without a password, and add it again"));
      case Protection::OpenDocumentEncrypted:
        return Err(
            LibraryError::read(shown, name + " is password-protected: save it without a password and add it again"));
      case Protection::None:
        break;
    }
  }
  Result<void, LibraryError> read_ok;
  std::string read_note;
  if (ext == "pdf") {
    auto text = read_pdf_text(path, bytes);
    if (!text) return Err(text.error());
    raw.text = std::move(*text);
  } else if (ext == "docx") {
    read_ok = office(read_docx_text(bytes));
  } else if (ext == "pptx") {
    read_ok = office(read_pptx_text(bytes));
  } else if (ext == "xlsx") {
    read_ok = office(read_xlsx_text(bytes));
  } else if (ext == "odt" || ext == "ods" || ext == "odp") {
    read_ok = office(read_odf_text(bytes, ext));
  } else {
    const bool page = ext == "htm" || ext == "html" || ext == "xhtml";
    const TextSource source = ext == "xhtml" ? TextSource::XhtmlPage
                              : page         ? TextSource::HtmlPage
                                             : TextSource::TextFile;
    UnreadBytes unread;
    auto text = decode_document_bytes(std::move(bytes), source, kMaxTextBytes, &unread);
    read_note = unread_text(unread);
    if (!text)
      return Err(LibraryError::read(shown, refusal_text(text.error(), file_name(path).value_or(shown), source)));
    std::string decoded = std::move(*text);
    if (decoded.size() > kMaxTextBytes) return Err(LibraryError::read(shown, std::string(kTextTooLarge)));
    if (page) {
      raw = html::html_to_text(decoded);
      decoded = std::string();
    } else if (ext == "md" || ext == "markdown") {
      raw.title = markdown_title(decoded);
      raw.text = std::move(decoded);
    } else if (ext == "json") {
      auto flat = json_to_text(decoded);
      if (!flat) return Err(LibraryError::read(shown, flat.error()));
      raw.text = *flat ? std::move(**flat) : std::move(decoded);
    } else {
      raw.text = std::move(decoded);
    }
  }
  if (!read_ok) return Err(read_ok.error());
  if (raw.timed_out) return Err(LibraryError::read(shown, std::string(kReadTookTooLong)));
  bytes = std::string();
  // Markup can stand for more text than it takes: "<h6>" gives a line
  // break, six marks and a space.
  if (raw.text.size() > kMaxTextBytes) return Err(LibraryError::read(shown, std::string(kTextTooLarge)));

  PreparedDocument doc;
  doc.read_note = std::move(read_note);
  doc.text = std::move(raw.text);
  normalise_text_in_place(doc.text);
  if (unicode::trim(doc.text).empty()) return Err(LibraryError::empty(shown));
  if (raw.title) doc.title = unicode::without_controls(std::string(unicode::trim(*raw.title)));
  if (doc.title.empty()) doc.title = title_from_file_name(path);
  return doc;
}

}  // namespace

Result<PreparedDocument, LibraryError> extract_text(const fs::path& path) {
  const std::string shown = path_display_text(path);
  if (!is_supported_file(path)) return Err(LibraryError::unsupported(shown));
  auto bytes = read_document_file(path, kMaxFileBytes);
  if (!bytes) return Err(bytes.error());
  // Reading runs inside the program: a document whose reading the memory
  // left cannot hold fails alone, and whatever else the program holds
  // stays.
  try {
    const ReadTimer timer;
    return read_and_normalise(path, shown, std::move(*bytes), *lower_extension(path));
  } catch (const std::bad_alloc&) {
    return Err(LibraryError::read(shown, std::string(kNotEnoughMemory)));
  } catch (const std::length_error&) {
    return Err(LibraryError::read(shown, std::string(kNotEnoughMemory)));
  }
}

}  // namespace prepare

}  // namespace brindlemark
