// Turning what the user hands to the library, one file or a whole folder,
// into prepared sources, and the location under which a file's sources are
// found again.
//
// A folder is walked for every document the library takes, skipping hidden
// names, links, non-regular files and the folders of common developer tools
// ("target", "__pycache__", "node_modules", "$recycle.bin"); the files come
// out sorted component by component. Each file is read, cut and embedded in
// turn; one that cannot be read is skipped, while a search model failure
// stops the whole folder. Runs on job threads and never touches the store.
//
//   auto sources = prepare::prepare_folder_collect("/home/u/notes", *search);
//   if (!sources) report(sources.error().display());
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "inference/model.h"
#include "library/error.h"
#include "library/extract.h"
#include "store/library.h"

namespace brindlemark::prepare {

// Reads one file into a title and text.
using DocumentReader = std::function<Result<PreparedDocument, LibraryError>(const std::filesystem::path&)>;

// Path order: component by component from the root down, each component by
// its bytes, so "a/x" sorts before "a-b/x" and "B.txt" before "a.txt".
bool path_order_less(std::string_view a, std::string_view b);

// A file's metadata as a walk read it.
struct FileMeta {
  int error = 0;  // the errno of the failed read; 0 when read
  uint64_t length = 0;
  int64_t modified_ns = 0;  // last-write time since 1970
  // Last change of the file's contents or metadata, since 1970: the
  // system's own, which no program sets back.
  int64_t changed_ns = 0;
};

// One walk of a folder as the folder watcher needs it.
struct FolderWalk {
  std::vector<std::filesystem::path> files;  // sorted by path order
  std::vector<FileMeta> meta;                // by file, when asked for
  // Folders that could not be listed, or only in part (the root included).
  std::vector<std::filesystem::path> unlisted;
  // The root's device, when the root could be listed.
  std::optional<dev_t> root_device;
  // The stop flag was seen before a folder listing; the walk is unfinished.
  bool stopped = false;
  // Regular files of kinds the library doesn't read, by lower-case
  // extension with its dot ("" for none), and links, which are never
  // followed. Hidden names and tool folders are not counted.
  std::map<std::string, size_t> passed_over;
  size_t links = 0;
};

// "3 files of kinds Brindlemark doesn't read: .rtf, .doc" (the kinds most
// common first), with "; 2 links, which aren't followed" after it; empty
// when nothing was passed over.
std::string passed_over_text(const FolderWalk& walk);

// `stop`, when given, is read before every folder listing. A folder whose
// device and inode were already entered (a bind mount looping back) is not
// entered again.
// With `read_metadata` each file's metadata is read as its folder is
// listed, relative to the open folder.
FolderWalk walk_folder(const std::filesystem::path& root, const std::atomic<bool>* stop = nullptr,
                       bool read_metadata = false);

// Every supported file below the root, sorted by path order. The root
// itself is walked whatever its name.
std::vector<std::filesystem::path> collect_files(const std::filesystem::path& root);

// The absolute, lexically normal form of the path, its bytes as they are
// (not always UTF-8: two names that differ in a byte that is not UTF-8 are
// two locations); links are not resolved, case is kept. An empty path gives
// the empty text.
std::string source_location(const std::filesystem::path& path);

// The library's reader on one file; an empty file (0 bytes) is named so.
Result<PreparedDocument, LibraryError> read_document(const std::filesystem::path& path);

// Reads, cuts and embeds one file; `read` defaults to the library's reader.
// Cancelled once `cancel` is set, also between the model calls of one file.
Result<PreparedSource, LibraryError> prepare_file(const std::filesystem::path& path, Embedder& embedder,
                                                  const DocumentReader& read = {},
                                                  const std::atomic<bool>* cancel = nullptr);

struct FolderEvent {
  struct Progress {
    std::filesystem::path path;
    size_t index = 0;  // files of this run already handled
    size_t total = 0;
  };
  struct Prepared {
    PreparedSource source;
  };
  struct Skipped {
    std::filesystem::path path;
    std::string error;
  };
  // Sent once, first: what a folder's walk passed over (passed_over_text).
  struct PassedOver {
    std::string text;
  };
  std::variant<Progress, Prepared, Skipped, PassedOver> value;
};

// A folder: each file in path order, the cancel flag read before each and
// between the model calls of each; a file that fails is Skipped, a search
// model failure or the cancel ends the run with its error. Anything else (a
// file, or a path whose metadata cannot be read) is one file: its own error
// is returned.
Result<void, LibraryError> prepare_folder(const std::filesystem::path& root, Embedder& embedder,
                                          const std::atomic<bool>& cancel,
                                          const std::function<void(FolderEvent)>& on_event,
                                          const DocumentReader& read = {});

// prepare_folder gathering the prepared sources in file order; each skipped
// file is logged as a warning "skipped {path}: {error}" and, when `skipped`
// is given, added to it; `passed_over` gets the walk's passed_over_text.
// On error nothing of the run is returned.
Result<std::vector<PreparedSource>, LibraryError> prepare_folder_collect(
    const std::filesystem::path& root, Embedder& embedder, const DocumentReader& read = {},
    std::vector<FolderEvent::Skipped>* skipped = nullptr, std::string* passed_over = nullptr);

}  // namespace brindlemark::prepare
