// Taking a library out of the entry's downloaded ZIP archives: the first
// member, in the archives' order and then in central-directory order, whose
// last path component is the library's name, copied into the library's
// part file, checked against its catalogue size and digest and renamed
// into place. A library already in place with its size is left alone.
//
//   for (const ModelFile& lib : entry.extract_files)
//     if (auto got = unpack_library(folder, entry.files(), lib, cancel, {}); !got) return got;
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "base/result.h"
#include "core/model_error.h"
#include "inference/download/catalog.h"

namespace brindlemark::download {

// `unpacked`, when set, is called after each piece written, with the bytes
// of the library written so far. A cancel drops the library's part file
// and keeps the archives.
Result<void, ModelError> unpack_library(const std::filesystem::path& folder, std::span<const ModelFile> archives,
                                        const ModelFile& lib, const std::atomic<bool>& cancel,
                                        const std::function<void(std::string_view, uint64_t)>& unpacked);

}  // namespace brindlemark::download
