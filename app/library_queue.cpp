/*
 * Turns files, folders and texts in hand into embedded sources, and keeps the queue of paths
 * waiting for that work. One mutex guards the queue and its two flags: add() tells its caller when
 * to start a worker, and that worker calls take() until it gets none. The stop flag is atomic and
 * set without the lock, so a long read can watch it.
 */
#include "app/library_queue.h"

#include <algorithm>

#include "base/log.h"
#include "base/utf8.h"
#include "library/embed.h"
#include "library/extract.h"
#include "library/folders.h"

namespace brindlemark {

namespace fs = std::filesystem;

Result<PreparedSource, LibraryError> embed_for_library(IndexItem item, Embedder& search) {
  auto prepared = prepare::embed_document(item.kind, item.title, item.location, item.text, search);
  if (prepared) prepared->read_note = std::move(item.read_note);
  return prepared;
}

RefusedFile refused_file(fs::path path, std::string reason) {
  // Worked out before the path is moved into the result.
  std::string location = prepare::source_location(path);
  return RefusedFile{std::move(path), std::move(reason), std::move(location)};
}

Result<PreparedDocuments, std::string> prepare_library_documents(const fs::path& path, Embedder& search,
                                                                 const std::atomic<bool>* stop) {
  if (!stop) {
    std::vector<prepare::FolderEvent::Skipped> skipped;
    std::string passed_over;
    auto prepared = prepare::prepare_folder_collect(path, search, {}, &skipped, &passed_over);
    if (!prepared) return Err(prepared.error().reason_text());
    PreparedDocuments out{std::move(prepared).value(), {}, false, std::move(passed_over)};
    for (auto& s : skipped) out.refused.push_back(refused_file(std::move(s.path), std::move(s.error)));
    return out;
  }
  PreparedDocuments out;
  auto done = prepare::prepare_folder(path, search, *stop, [&](prepare::FolderEvent e) {
    if (auto* p = std::get_if<prepare::FolderEvent::Prepared>(&e.value)) {
      out.sources.push_back(std::move(p->source));
    } else if (auto* s = std::get_if<prepare::FolderEvent::Skipped>(&e.value)) {
      log::get("brindlemark::library::prepare")->warn("skipped {}: {}", utf8::lossy(s->path.native()), s->error);
      out.refused.push_back(refused_file(std::move(s->path), std::move(s->error)));
    } else if (auto* o = std::get_if<prepare::FolderEvent::PassedOver>(&e.value)) {
      out.passed_over = std::move(o->text);
    }
  });
  // A stop is not a failure: what was gathered so far is returned. Any other error drops it.
  if (!done && done.error().kind == LibraryError::Kind::Cancelled) {
    out.stopped = true;
    return out;
  }
  if (!done) return Err(done.error().reason_text());
  return out;
}

std::optional<std::string> reread_document(const fs::path& path) {
  auto doc = prepare::extract_text(path);
  if (!doc) return std::nullopt;
  return std::move(doc->text);
}

bool LibraryQueue::add(fs::path path, std::shared_ptr<Embedder> search, uint64_t queued_at, bool& start_worker,
                       uint64_t refresh) {
  std::lock_guard lock(mu_);
  start_worker = false;
  for (Entry& e : queue_)
    if (e.path == path) {
      // The waiting entry keeps its place in line; a refresh of 0 leaves the one it joined
      // earlier.
      e.search = std::move(search);
      e.queued_at = queued_at;
      if (refresh) e.refresh = refresh;
      return false;
    }
  queue_.push_back(Entry{std::move(path), std::move(search), queued_at, refresh});
  if (!worker_running_) {
    // Set under the lock, before the worker exists: of two quick adds on an idle queue, only the
    // first is told to start one.
    worker_running_ = true;
    start_worker = true;
  }
  return true;
}

std::optional<LibraryQueue::Entry> LibraryQueue::take() {
  std::lock_guard lock(mu_);
  // Cleared on each take, so a stop meant for the last path doesn't cut the next one short.
  stop_ = false;
  if (queue_.empty()) {
    // Shares the lock with add(): a path is either found here or sees no worker running and starts
    // one, so none is left stranded.
    worker_running_ = false;
    reading_ = false;
    return std::nullopt;
  }
  reading_ = true;
  Entry e = std::move(queue_.front());
  queue_.pop_front();
  return e;
}

std::optional<LibraryQueue::Entry> LibraryQueue::remove(const fs::path& path) {
  std::lock_guard lock(mu_);
  // A path the worker has already taken is not found here.
  auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Entry& e) { return e.path == path; });
  if (it == queue_.end()) return std::nullopt;
  Entry e = std::move(*it);
  queue_.erase(it);
  return e;
}

size_t LibraryQueue::waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace brindlemark

namespace brindlemark {

bool LibraryQueue::adding() const {
  std::lock_guard lock(mu_);
  // Stays true between paths too, until a take() finds the queue empty.
  return reading_;
}

}  // namespace brindlemark
