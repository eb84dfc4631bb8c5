#include "app/library_queue.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/unicode.h"
#include "core/chunk.h"

namespace brindlemark {

namespace fs = std::filesystem;

namespace {

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

bool is_plain_text(const fs::path& path) {
  const std::string ext = lower_ascii(path.extension().string());
  for (const char* e : {".md", ".markdown", ".txt", ".text", ".log", ".rst", ".csv", ".tsv", ".json"})
    if (ext == e) return true;
  return false;
}

}  // namespace

bool is_supported_document(const fs::path& path) {
  if (path.filename().string().rfind("~$", 0) == 0) return false;
  std::string ext = lower_ascii(path.extension().string());
  if (ext.empty()) return false;
  ext.erase(0, 1);
  static const char* const kinds[] = {"pdf", "docx",     "pptx", "xlsx", "odt",  "ods", "odp", "htm", "html", "xhtml",
                                      "md",  "markdown", "json", "txt",  "text", "log", "rst", "csv", "tsv"};
  return std::any_of(std::begin(kinds), std::end(kinds), [&](const char* k) { return ext == k; });
}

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
  if (fs::is_directory(path, ec)) {
    for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file(ec) && is_plain_text(it->path())) files.push_back(it->path());
    std::sort(files.begin(), files.end());
  } else {
    if (!is_plain_text(path)) return Err(path.string() + " is not a supported file type");
    files.push_back(path);
  }
  std::vector<PreparedSource> out;
  for (const fs::path& f : files) {
    std::ifstream in(f, std::ios::binary);
    if (!in) return Err("could not read " + f.string());
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    std::string body(unicode::trim(all));
    if (body.empty()) continue;
    auto prepared = embed_text_source(IndexItem{f.stem().string(), source_location(f), body, SourceKind::File}, search);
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
