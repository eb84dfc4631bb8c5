// How far a model download has got, as its progress callback reports it.
#pragma once

#include <cstdint>
#include <string>

namespace brindlemark::download {

struct DownloadProgress {
  std::string file;  // the file being fetched
  uint64_t file_done = 0;
  uint64_t file_total = 0;
  uint64_t entry_done = 0;
  uint64_t entry_total = 0;

  friend bool operator==(const DownloadProgress&, const DownloadProgress&) = default;
};

}  // namespace brindlemark::download
