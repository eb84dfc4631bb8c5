// Putting a verified file under its final name, the I/O error texts of the
// download's file operations, and what of an entry is on disk already
// (kept_bytes, declared in download.h).
#pragma once

#include <filesystem>

#include "base/result.h"
#include "core/model_error.h"

namespace brindlemark::download {

// The system's text for errno `e`, as an I/O error.
ModelError io_error(int e);

// Renames a complete, synced part file to its final name and syncs the
// folder, so that the rename survives a power loss: the file's bytes reach
// the disk before its new name does, and the folder's entry after it.
Result<void, ModelError> rename_into_place(const std::filesystem::path& part, const std::filesystem::path& final_path);

}  // namespace brindlemark::download
