// Writing a meeting to a Markdown or Word file the user chose.
#include "library/export/export.h"
#include "app/app.h"
#include "app/names.h"
#include "base/file_replace.h"
#include "base/utf8.h"

namespace brindlemark {

namespace fs = std::filesystem;

void App::export_meeting(const Uuid& id, ExportFormat format, const fs::path& path) {
  const Meeting* meeting = find_meeting(id);
  if (!meeting) return;
  std::vector<TranscriptLine> lines;
  if (store)
    if (auto stored = store->segments(id)) lines = std::move(*stored);
  std::string bytes;
  if (format == ExportFormat::Word) {
    auto docx = exports::export_docx(*meeting, lines);
    if (!docx) {
      set_status("The Word file of \"" + meeting->title +
                     "\" couldn't be made, so nothing was written. Try again. Details: " + docx.error().display(),
                 StatusKind::Error);
      return;
    }
    bytes = std::move(docx).value();
  } else {
    bytes = exports::export_markdown(*meeting, lines);
  }
  // Never truncate and rewrite in place: a full disk would lose the file
  // being replaced.
  if (auto written = replace_file(path, bytes); !written) {
    set_status(utf8::lossy(path.native()) +
                   " couldn't be written; a file already there is left as it was. Check that the folder exists, that "
                   "you may write to it and that its disk has room, then export again. Details: " +
                   written.error(),
               StatusKind::Error);
    return;
  }
  set_status("Saved a copy to " + path_shown(path) + ".", StatusKind::Success);
}

}  // namespace brindlemark
