#include "app/library_queue.h"

#include <algorithm>
#include <system_error>

#include "base/log.h"
#include "core/chunk.h"
#include "library/extract.h"

namespace brindlemark {

namespace fs = std::filesystem;

bool is_supported_document(const fs::path& path) { return prepare::is_supported_file(path); }

std::string source_location(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  return ec ? path.string() : abs.string();
}

Result<PreparedSource, std::string> embed_text_source(IndexItem item, Embedder& search) {
  PreparedSource out{std::move(item.title), std::move(item.location), std::move(item.text), {}, item.kind};
  std::vector<std::string> chunks = chunk::chunk_text(out.text, 1200, 150);
  std::vector<EmbedInput> inputs;
  for (const std::string& c : chunks) inputs.push_back(EmbedInput{c, out.title, EmbedPurpose::Document});
  if (!inputs.empty()) {
    auto vectors = search.embed(inputs);
    if (!vectors) return Err(vectors.error().display());
    for (size_t i = 0; i < chunks.size() && i < vectors->size(); ++i)
      out.chunks.push_back(EmbeddedChunk{chunks[i], std::move((*vectors)[i])});
  }
  return out;
}

Result<std::vector<PreparedSource>, std::string> prepare_plain_documents(const fs::path& path, Embedder& search) {
  std::vector<fs::path> files;
  std::error_code ec;
  const bool folder = fs::is_directory(path, ec);
  if (folder) {
    for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file(ec) && prepare::is_supported_file(it->path())) files.push_back(it->path());
    std::sort(files.begin(), files.end());
  } else {
    files.push_back(path);
  }
  std::vector<PreparedSource> out;
  for (const fs::path& f : files) {
    auto doc = prepare::extract_text(f);
    if (!doc) {
      // One unreadable document does not cost the user the rest of a folder.
      if (!folder) return Err(doc.error().display());
      log::get("library::prepare")->warn("skipped {}: {}", path_display_text(f), doc.error().display());
      continue;
    }
    auto prepared = embed_text_source(
        IndexItem{std::move(doc->title), source_location(f), std::move(doc->text), SourceKind::File}, search);
    if (!prepared) return Err(prepared.error());
    out.push_back(std::move(*prepared));
  }
  return out;
}

bool LibraryQueue::add(fs::path path, std::shared_ptr<Embedder> search, bool& start_worker) {
  std::lock_guard lock(mu_);
  start_worker = false;
  for (Entry& e : queue_)
    if (e.path == path) {
      e.search = std::move(search);
      return false;
    }
  queue_.push_back(Entry{std::move(path), std::move(search)});
  if (!worker_running_) {
    worker_running_ = true;
    start_worker = true;
  }
  return true;
}

std::optional<LibraryQueue::Entry> LibraryQueue::take() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) {
    worker_running_ = false;
    return std::nullopt;
  }
  Entry e = std::move(queue_.front());
  queue_.pop_front();
  return e;
}

size_t LibraryQueue::waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace brindlemark
