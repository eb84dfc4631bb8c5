// How far a model download has got, as its progress callback reports it.
#pragma once

#include <cstdint>
#include <string>

namespace brindlemark::download {

struct DownloadProgress {
  std::string file_name;   // catalogue name of the file being examined or fetched
  uint64_t file_done = 0;  // bytes of that file present so far
  uint64_t file_total = 0;
  uint64_t entry_done = 0;   // the entry's earlier files plus file_done
  uint64_t entry_total = 0;  // the entry's download size

  friend bool operator==(const DownloadProgress&, const DownloadProgress&) = default;
};

}  // namespace brindlemark::download
