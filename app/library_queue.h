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
#include "store/library.h"

namespace brindlemark {

struct RecordingEvent;

// One source to index again (or for the first time) from text in hand.
struct IndexItem {
  std::string title;
  std::string location;
  std::string text;
  SourceKind kind = SourceKind::File;
};

// Reads a file or folder into prepared sources with the search model.
using LibraryPreparer =
    std::function<Result<std::vector<PreparedSource>, std::string>(const std::filesystem::path&, Embedder&)>;

// The document types the library reads, by extension (any case); names of
// office lock files ("~$...") are not documents.
bool is_supported_document(const std::filesystem::path& path);
// The location under which a file's sources are stored: its absolute path.
std::string source_location(const std::filesystem::path& path);
// Cuts and embeds one text into a prepared source.
Result<PreparedSource, std::string> embed_text_source(IndexItem item, Embedder& search);
// A document, or every document of a folder (a document that cannot be read
// is skipped with a warning), read and embedded.
Result<std::vector<PreparedSource>, std::string> prepare_plain_documents(const std::filesystem::path& path,
                                                                         Embedder& search);

class LibraryQueue {
 public:
  struct Entry {
    std::filesystem::path path;
    std::shared_ptr<Embedder> search;
  };

  // False when the path was waiting already (its search model is updated).
  // `start_worker` is set when no worker runs and the caller must start one.
  bool add(std::filesystem::path path, std::shared_ptr<Embedder> search, bool& start_worker);
  // The next path for the worker; none marks the worker as ended.
  std::optional<Entry> take();
  size_t waiting() const;

 private:
  mutable std::mutex mu_;
  std::deque<Entry> queue_;
  bool worker_running_ = false;
};

}  // namespace brindlemark
