#include "inference/download/place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>

#include "base/fd.h"
#include "base/file_replace.h"
#include "inference/download/download.h"

namespace brindlemark::download {

ModelError io_error(int e) { return ModelError::io(os_error_text(e)); }

Result<void, ModelError> rename_into_place(const std::filesystem::path& part, const std::filesystem::path& final_path) {
  std::error_code ec;
  std::filesystem::rename(part, final_path, ec);
  if (ec) return Err(io_error(ec.value()));
  Fd folder(::open(final_path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0 || ::fsync(folder.get()) != 0) return Err(io_error(errno));
  return {};
}

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view skip_blanks(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  return s;
}

// 1: `s` starts with `word` (ASCII letters in any case); 0: it cannot;
// -1: `s` is a prefix of `word`, so more bytes decide.
int starts_with_word(std::string_view s, std::string_view word) {
  const size_t n = std::min(s.size(), word.size());
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != word[i]) return 0;
  return n == word.size() ? 1 : -1;
}

}  // namespace

BodyStart body_start(std::string_view head, bool whole) {
  const bool more = !whole && head.size() < kBodyStartBytes;
  const BodyStart undecided = more ? BodyStart::Unknown : BodyStart::File;
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  if (head.substr(0, 3) == bom)
    head.remove_prefix(3);
  else if (bom.substr(0, head.size()) == head)
    return undecided;
  head = skip_blanks(head);
  if (head.empty()) return undecided;
  if (head.front() == '<') {
    bool maybe = false;
    for (std::string_view tag : {"<!doctype", "<html", "<head", "<body", "<!--", "<?xml", "<error"}) {
      const int m = starts_with_word(head, tag);
      if (m == 1) return BodyStart::Page;
      maybe = maybe || m == -1;
    }
    return maybe ? undecided : BodyStart::File;
  }
  if (head.front() == '{') {
    head = skip_blanks(head.substr(1));
    if (head.empty()) return undecided;
    for (std::string_view key : {"\"error\"", "\"errors\""}) {
      const int m = starts_with_word(head, key);
      if (m == 1) return BodyStart::Page;
      if (m == -1) return undecided;
    }
  }
  return BodyStart::File;
}

bool part_starts_with_page(int fd) {
  std::array<char, kBodyStartBytes> head{};
  ssize_t r;
  do r = ::pread(fd, head.data(), head.size(), 0);
  while (r < 0 && errno == EINTR);
  return r > 0 && body_start(std::string_view(head.data(), size_t(r)), true) == BodyStart::Page;
}

namespace {

// Whether the part at `path` (of `st`) starts with a web page. The model
// cards ask every frame, so the answer is kept per part by its size and
// time: a part's first bytes change only when it is written again.
bool kept_part_is_page(const std::filesystem::path& path, const struct stat& st) {
  struct Seen {
    off_t size;
    struct timespec mtime;
    bool page;
  };
  static std::mutex mu;
  static std::map<std::string, Seen> seen;
  std::lock_guard lock(mu);
  if (auto it = seen.find(path.native()); it != seen.end() && it->second.size == st.st_size &&
                                          it->second.mtime.tv_sec == st.st_mtim.tv_sec &&
                                          it->second.mtime.tv_nsec == st.st_mtim.tv_nsec)
    return it->second.page;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  const bool page = part_starts_with_page(fd.get());
  seen[path.native()] = Seen{st.st_size, st.st_mtim, page};
  return page;
}

}  // namespace

uint64_t kept_bytes(const ModelCatalogEntry& entry, const std::filesystem::path& models_dir) {
  const std::filesystem::path folder = entry.dir(models_dir);
  uint64_t kept = 0;
  for (const ModelFile& f : entry.files()) {
    const std::filesystem::path path = folder / std::string(f.name);
    if (is_complete_file(path, f.size)) {
      kept += f.size;
      continue;
    }
    const std::filesystem::path part_file = part_path(path);
    struct stat st {};
    if (::stat(part_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A part longer than its file is emptied before it is resumed.
    const uint64_t part = uint64_t(st.st_size);
    if (part > f.size || part == 0) continue;
    // A part that starts with a web page is dropped, not resumed.
    if (!kept_part_is_page(part_file, st)) kept += part;
  }
  return kept;
}

}  // namespace brindlemark::download
