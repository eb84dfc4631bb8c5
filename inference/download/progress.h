// How far a model download has got, as its progress callback reports it.
#pragma once

#include <cstdint>
#include <string>

namespace brindlemark::download {

// What a download is doing while it reports.
enum class DownloadPhase : std::uint8_t {
  Fetching,
  Retrying,  // an attempt failed; the next one is on its way
  Waiting,   // another download of the same file is running; the bytes are its
  Checking,  // the bytes an earlier run kept are read again before the rest is asked for
  // The server sent the rest compressed where it sends the whole file as
  // it is: the part was dropped and the whole file is fetched again.
  Refetching,
};

struct DownloadProgress {
  std::string file_name;   // catalogue name of the file being examined or fetched
  uint64_t file_done = 0;  // bytes of that file present so far
  uint64_t file_total = 0;
  uint64_t entry_done = 0;   // the entry's earlier files plus file_done
  uint64_t entry_total = 0;  // the entry's download size
  DownloadPhase phase = DownloadPhase::Fetching;
  // Checking: the bytes kept that are read again; `file_done` counts those
  // read so far.
  uint64_t checking = 0;

  friend bool operator==(const DownloadProgress&, const DownloadProgress&) = default;
};

}  // namespace brindlemark::download
