/*
 * Finds supported documents below a root and turns each into a prepared source. walk_folder lists
 * the tree into a FolderWalk, sorted by path_order_less; prepare_folder takes those files one at a
 * time through prepare_file, which reads the text, embeds it and files it under source_location.
 * Outcomes leave as FolderEvents through a callback, and prepare_folder_collect is such a callback
 * that gathers them into a vector. The caller's atomic flag is the only state shared with other
 * threads; it is polled between steps, so a stop takes effect at the next check.
 */
#include "library/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "base/log.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "library/embed.h"

namespace brindlemark::prepare {

namespace fs = std::filesystem;

namespace {

// Compared lower-cased, so "Node_Modules" matches too. The walk asks this of subfolders only,
// which is why a root named "target" is still walked.
bool is_tool_folder(std::string_view name) {
  const std::string lower = unicode::to_lower(utf8::lossy(name));
  return lower == "target" || lower == "__pycache__" || lower == "node_modules" || lower == "$recycle.bin";
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

// Compares at the first differing byte. For "a/x" and "a-b/x" that is index 1: '/' ranks 0 and '-'
// (45) ranks 46, so "a/x" comes first.
bool path_order_less(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    // The separator ends a component, so it sorts below every byte a name
    // can hold.
    const unsigned ca = a[i] == '/' ? 0u : unsigned(static_cast<unsigned char>(a[i])) + 1;
    // The cast to unsigned char keeps bytes from 0x80 up above ASCII where char is signed; the
    // added 1 leaves rank 0 to the separator alone.
    const unsigned cb = b[i] == '/' ? 0u : unsigned(static_cast<unsigned char>(b[i])) + 1;
    return ca < cb;
  }
  // One path is a prefix of the other, or they are equal: "a" sorts before "a/x", and equal paths
  // give false, as std::sort requires.
  return a.size() < b.size();
}

// Depth first with an explicit stack, so deep trees cost heap and not call stack. Files gather in
// `found` and move to the result only after the final sort, so a stopped walk returns no files,
// though its counts and unlisted folders may be partly filled.
FolderWalk walk_folder(const fs::path& root, const std::atomic<bool>* stop, bool read_metadata) {
  FolderWalk out;
  std::vector<std::pair<fs::path, FileMeta>> found;
  std::vector<fs::path> stack{root};
  std::set<std::pair<dev_t, ino_t>> entered;
  bool first = true;
  while (!stack.empty()) {
    if (stop && stop->load(std::memory_order_relaxed)) {
      out.stopped = true;
      return out;
    }
    fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
    if (!d) {
      out.unlisted.push_back(std::move(dir));
      first = false;
      continue;
    }
    // The descriptor still belongs to the DIR and is closed with it, so it must not be closed
    // here.
    const int dfd = ::dirfd(d.get());
    struct stat self {};
    if (::fstat(dfd, &self) == 0) {
      if (first) out.root_device = self.st_dev;
      // Identity is device plus inode, because a bind mount shows the same folder under another
      // path. When fstat fails the folder is listed without this check.
      if (!entered.insert({self.st_dev, self.st_ino}).second) {
        first = false;
        continue;
      }
    }
    first = false;
    for (size_t seen = 1;; ++seen) {
      // A folder of very many entries must not hold a stop request up.
      if ((seen & 1023) == 0 && stop && stop->load(std::memory_order_relaxed)) {
        out.stopped = true;
        return out;
      }
      // readdir returns null both at the end and on an error, and only errno tells them apart. It
      // is cleared before each call because the calls in the loop body may have set it.
      errno = 0;
      const dirent* e = ::readdir(d.get());
      if (!e) {
        // Entries read before the failure stay in the result; the folder is also named as unlisted
        // because the rest of it is unknown.
        if (errno != 0) out.unlisted.push_back(dir);
        break;
      }
      const char* name = e->d_name;
      if (name[0] == '.') continue;  // ".", ".." and hidden names
      unsigned char type = e->d_type;
      // Some file systems leave d_type unset, so the type comes from the inode, without following
      // a link. DT_FIFO stands here for every other kind, which the branches below ignore.
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_FIFO;
      }
      if (type == DT_DIR) {
        if (!is_tool_folder(name)) stack.push_back(dir / name);
      } else if (type == DT_LNK) {
        ++out.links;
      } else if (type == DT_REG) {
        fs::path file = dir / name;
        if (!is_supported_file(file)) {
          // Office's lock files ("~$plan.docx") are no one's documents.
          if (std::string_view(name).rfind("~$", 0) != 0) {
            const std::optional<std::string> ext = lower_extension(file);
            // Keys look like ".rtf" for "a.RTF", "" for "README" and "." for "notes.".
            ++out.passed_over[ext ? "." + *ext : std::string()];
          }
          continue;
        }
        FileMeta meta;
        if (read_metadata) {
          struct stat st {};
          if (::fstatat(dfd, name, &st, 0) != 0) {
            // The file stays in the list with its error, which keeps `meta` and `files` the same
            // length.
            meta.error = errno ? errno : EIO;
          } else {
            meta.length = uint64_t(st.st_size);
            meta.modified_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
            meta.changed_ns = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
          }
        }
        found.emplace_back(std::move(file), meta);
      }
      // Links are never followed; FIFOs, sockets and devices are no
      // documents and could block a reader.
    }
  }
  // Listing order depends on the file system and the stack; sorting the pairs gives a stable order
  // and keeps each file with its metadata.
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return path_order_less(a.first.native(), b.first.native()); });
  out.files.reserve(found.size());
  if (read_metadata) out.meta.reserve(found.size());
  for (auto& [file, meta] : found) {
    out.files.push_back(std::move(file));
    if (read_metadata) out.meta.push_back(meta);
  }
  return out;
}

std::vector<fs::path> collect_files(const fs::path& root) { return walk_folder(root).files; }

std::string passed_over_text(const FolderWalk& walk) {
  std::vector<std::pair<std::string, size_t>> kinds(walk.passed_over.begin(), walk.passed_over.end());
  // The map yields extensions in byte order and the stable sort keeps that order among equal
  // counts, so the text is the same for the same walk.
  std::stable_sort(kinds.begin(), kinds.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  size_t files = 0;
  std::string names;
  for (size_t i = 0; i < kinds.size(); ++i) {
    files += kinds[i].second;
    // Six kinds are named, the seventh adds only the ellipsis, and later ones add only to the file
    // total.
    if (i == 6) {
      names += ", …";
      continue;
    }
    if (i > 6) continue;
    if (i > 0) names += ", ";
    names += kinds[i].first.empty() ? std::string("no extension") : utf8::shown(kinds[i].first);
  }
  std::string out;
  if (files > 0)
    out = files == 1 ? "1 file of a kind Brindlemark doesn't read: " + names
                     : std::to_string(files) + " files of kinds Brindlemark doesn't read: " + names;
  if (walk.links > 0) {
    if (!out.empty()) out += "; ";
    out += walk.links == 1 ? std::string("1 link, which isn't followed")
                           : std::to_string(walk.links) + " links, which aren't followed";
  }
  return out;
}

std::string source_location(const fs::path& path) {
  if (path.empty()) return {};
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  // Without an absolute form the path is used as given.
  if (ec) return path.native();
  return abs.lexically_normal().native();
}

Result<PreparedDocument, LibraryError> read_document(const fs::path& path) {
  // Nothing to read is no reader's failure to open it.
  if (struct stat st{}; ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
    return Err(LibraryError::read(path_display_text(path), "the file is empty (0 bytes)"));
  // A path whose stat fails also comes here, so the reader reports the actual error.
  return extract_text(path);
}

Result<PreparedSource, LibraryError> prepare_file(const fs::path& path, Embedder& embedder,
                                                  const DocumentReader& read, const std::atomic<bool>* cancel) {
  auto doc = read ? read(path) : read_document(path);
  // Checked before the read error, so a cancel during a failed read ends a folder run instead of
  // counting the file as skipped.
  if (cancel && cancel->load()) return Err(LibraryError::cancelled());
  if (!doc) return Err(std::move(doc).error());
  auto prepared = embed_document(SourceKind::File, doc->title, source_location(path), doc->text, embedder, cancel);
  if (prepared) prepared->read_note = std::move(doc->read_note);
  return prepared;
}

Result<void, LibraryError> prepare_folder(const fs::path& root, Embedder& embedder, const std::atomic<bool>& cancel,
                                          const std::function<void(FolderEvent)>& on_event,
                                          const DocumentReader& read) {
  auto emit = [&](FolderEvent e) {
    if (on_event) on_event(std::move(e));
  };
  struct stat st {};
  // stat follows links, so a root that is itself a link to a folder is walked, unlike links found
  // inside it.
  if (::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    const FolderWalk walk = walk_folder(root);
    const std::vector<fs::path>& files = walk.files;
    if (std::string passed = passed_over_text(walk); !passed.empty())
      emit(FolderEvent{FolderEvent::PassedOver{std::move(passed)}});
    for (size_t i = 0; i < files.size(); ++i) {
      if (cancel.load()) return Err(LibraryError::cancelled());
      // Sent before the work, so three files give indexes 0, 1 and 2 of 3, never 3 of 3.
      emit(FolderEvent{FolderEvent::Progress{files[i], i, files.size()}});
      auto prepared = prepare_file(files[i], embedder, read, &cancel);
      if (prepared) {
        emit(FolderEvent{FolderEvent::Prepared{std::move(prepared).value()}});
      } else if (prepared.error().kind == LibraryError::Kind::Model ||
                 prepared.error().kind == LibraryError::Kind::Cancelled) {
        // Neither error is about this one file, so the remaining files are not tried.
        return Err(std::move(prepared).error());
      } else {
        emit(FolderEvent{FolderEvent::Skipped{files[i], prepared.error().reason_text()}});
      }
    }
    // A folder with no supported files, or with every file skipped, still succeeds.
    return {};
  }
  emit(FolderEvent{FolderEvent::Progress{root, 0, 1}});
  auto prepared = prepare_file(root, embedder, read, &cancel);
  if (!prepared) return Err(std::move(prepared).error());
  emit(FolderEvent{FolderEvent::Prepared{std::move(prepared).value()}});
  return {};
}

Result<std::vector<PreparedSource>, LibraryError> prepare_folder_collect(const fs::path& root, Embedder& embedder,
                                                                         const DocumentReader& read,
                                                                         std::vector<FolderEvent::Skipped>* skipped,
                                                                         std::string* passed_over) {
  std::atomic<bool> never{false};
  std::vector<PreparedSource> out;
  auto done = prepare_folder(
      root, embedder, never,
      [&](FolderEvent e) {
        if (auto* p = std::get_if<FolderEvent::Prepared>(&e.value)) {
          out.push_back(std::move(p->source));
        } else if (auto* s = std::get_if<FolderEvent::Skipped>(&e.value)) {
          // Logged before the move below empties the event.
          log::get("brindlemark::library::prepare")->warn("skipped {}: {}", utf8::lossy(s->path.native()), s->error);
          if (skipped) skipped->push_back(std::move(*s));
        } else if (auto* o = std::get_if<FolderEvent::PassedOver>(&e.value)) {
          if (passed_over) *passed_over = std::move(o->text);
        }
      },
      read);
  // Sources gathered so far are dropped, but entries already added to `skipped` and the text in
  // `passed_over` remain with the caller.
  if (!done) return Err(std::move(done).error());
  return out;
}

}  // namespace brindlemark::prepare
