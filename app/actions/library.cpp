// Adding documents and meetings to the library, and applying the results.
#include "app/app.h"
#include "app/names.h"
#include "app/source_text.h"

namespace brindlemark {

namespace fs = std::filesystem;

void App::start_indexing(std::shared_ptr<Embedder> search, std::string label, std::vector<IndexItem> items) {
  ++jobs_in_flight;
  spawn_job([r = reporter(), search = std::move(search), label = std::move(label), items = std::move(items)]() mutable {
    std::vector<PreparedSource> out;
    for (IndexItem& item : items) {
      auto prepared = embed_text_source(std::move(item), *search);
      if (!prepared) {
        r.report(JobMsg{JobMsg::SourcesAdded{label, Err(prepared.error())}});
        return;
      }
      out.push_back(std::move(*prepared));
    }
    r.report(JobMsg{JobMsg::SourcesAdded{label, std::move(out)}});
  });
}

void App::start_library_add(std::shared_ptr<Embedder> search, fs::path path) {
  bool start_worker = false;
  if (!library_queue->add(std::move(path), std::move(search), start_worker)) return;  // already waiting
  ++jobs_in_flight;
  if (!start_worker) return;
  LibraryPreparer prepare = prepare_library_path ? prepare_library_path : LibraryPreparer(prepare_plain_documents);
  spawn_job([r = reporter(), queue = library_queue, prepare = std::move(prepare)] {
    while (auto entry = queue->take()) {
      Result<std::vector<PreparedSource>, std::string> result = Err(std::string("no search model"));
      try {
        if (entry->search) result = prepare(entry->path, *entry->search);
      } catch (...) {
        result = Err(current_exception_text());
      }
      r.report(JobMsg{JobMsg::SourcesAdded{path_display_name(entry->path), std::move(result)}});
    }
  });
}

void App::add_to_library(const fs::path& path) { start_library_add(models.search, path); }

void App::apply(JobMsg::SourcesAdded) { job_answered(); }

}  // namespace brindlemark
