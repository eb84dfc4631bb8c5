// Library additions: one worker thread at a time reads queued paths into
// library sources, so a burst of watched-folder changes or a pile of
// dropped documents never starts a thread per file.
//
// A path that is already waiting is not queued twice; a path that changes
// again while it is being read is queued once more.
//
//   bool start = false;
//   if (queue->add(path, embedder, start)) ++jobs_in_flight;  // merged: false
//   if (start) spawn([queue] { while (auto next = queue->take()) ...; });
#pragma once

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "base/uuid.h"
#include "core/transcript.h"
#include "inference/model.h"
#include "library/error.h"
#include "store/library.h"

namespace brindlemark {

struct RecordingEvent;

// One source to index again (or for the first time) from text in hand.
struct IndexItem {
  std::string title;
  std::string location;
  std::string text;
  SourceKind kind = SourceKind::File;
  std::string read_note = {};  // kept as the item has it
};

// A file the library could not take, and why, in the reader's words.
struct RefusedFile {
  std::filesystem::path path;
  std::string reason;
  std::string location;  // as its sources would be stored
  friend bool operator==(const RefusedFile&, const RefusedFile&) = default;
};
// Made on the job thread: finding the location touches the file system.
RefusedFile refused_file(std::filesystem::path path, std::string reason);

// What a file or folder gave: its sources, and the files of a folder that
// could not be read (each also logged as a warning).
struct PreparedDocuments {
  std::vector<PreparedSource> sources;
  std::vector<RefusedFile> refused;
  // Stopped from the window: the sources are the files read before.
  bool stopped = false;
  // What a folder's walk passed over, in words (prepare::passed_over_text).
  std::string passed_over = {};
};

// Reads a file or folder into prepared sources with the search model.
using LibraryPreparer = std::function<Result<PreparedDocuments, std::string>(const std::filesystem::path&, Embedder&)>;

// Cuts and embeds one text held in hand into a prepared source.
Result<PreparedSource, LibraryError> embed_for_library(IndexItem item, Embedder& search);
// A file or a folder of documents, read with the library's readers; a
// folder stops before its next file once `stop` is set.
Result<PreparedDocuments, std::string> prepare_library_documents(const std::filesystem::path& path, Embedder& search,
                                                                 const std::atomic<bool>* stop = nullptr);
// A library file's text read again from disk (extraction as when it was
// added); none when it cannot be read. Fits `TextExtractor`.
std::optional<std::string> reread_document(const std::filesystem::path& path);

class LibraryQueue {
 public:
  struct Entry {
    std::filesystem::path path;
    std::shared_ptr<Embedder> search;
    // The App's count of library removals when the path was queued; results
    // for a location removed later are stale.
    uint64_t queued_at = 0;
    // The library refresh waiting for this path, or 0.
    uint64_t refresh = 0;
  };

  // False when the path was waiting already (its search model and queue
  // time are updated, and it joins the refresh when one is given).
  // `start_worker` is set when no worker runs and the caller must start one.
  bool add(std::filesystem::path path, std::shared_ptr<Embedder> search, uint64_t queued_at, bool& start_worker,
           uint64_t refresh = 0);
  // Drops a waiting path; the entry when it was waiting.
  std::optional<Entry> remove(const std::filesystem::path& path);
  // The next path for the worker; none marks the worker as ended.
  std::optional<Entry> take();
  size_t waiting() const;
  // Whether a path is being read now.
  bool adding() const;
  // Stops the path being read now before its next file; what it read so
  // far is kept. The paths waiting after it are read as usual.
  void stop_current() { stop_ = true; }
  const std::atomic<bool>& stop_flag() const { return stop_; }

 private:
  mutable std::mutex mu_;
  std::deque<Entry> queue_;
  bool worker_running_ = false;
  bool reading_ = false;
  std::atomic<bool> stop_{false};
};

}  // namespace brindlemark
