#include "inference/download/place.h"

#include <fcntl.h>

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

uint64_t kept_bytes(const ModelCatalogEntry& entry, const std::filesystem::path& models_dir) {
  const std::filesystem::path folder = entry.dir(models_dir);
  uint64_t kept = 0;
  for (const ModelFile& f : entry.files()) {
    const std::filesystem::path path = folder / std::string(f.name);
    if (is_complete_file(path, f.size)) {
      kept += f.size;
      continue;
    }
    std::error_code ec;
    // A part longer than its file is emptied before it is resumed.
    const uint64_t part = std::filesystem::file_size(part_path(path), ec);
    if (!ec && part <= f.size) kept += part;
  }
  return kept;
}

}  // namespace brindlemark::download
