#include "inference/download/place.h"

#include <fcntl.h>

#include <system_error>

#include "base/fd.h"
#include "base/file_replace.h"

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

}  // namespace brindlemark::download
