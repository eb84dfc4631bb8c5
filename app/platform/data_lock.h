// One program per data folder: the running one holds an exclusive lock on
// a file in it, which the kernel lets go of when the process ends, however
// it ends (so a killed program leaves no lock behind).
//
//   if (!claim_data_folder()) return EXIT_FAILURE;   // another one runs there
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace brindlemark {

// The lock on one folder, held while the object lives.
class DataFolderLock {
 public:
  // Takes the lock on "<folder>/brindlemark.lock", making the folder when
  // missing. Fails with kHeld when another process holds it, or with the
  // system's error text.
  static constexpr const char* kHeld = "held";
  static Result<DataFolderLock, std::string> take(const std::filesystem::path& folder);

  DataFolderLock(DataFolderLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  DataFolderLock& operator=(DataFolderLock&&) = delete;
  DataFolderLock(const DataFolderLock&) = delete;
  ~DataFolderLock();

 private:
  explicit DataFolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The program's start on its data folder: takes the lock for the rest of
// the process. When another Brindlemark holds it, says so on standard error
// (and in a message window when there is a display, not waited for) and
// returns false; the caller then ends at once. A folder that cannot be
// locked for another reason is only logged: the database decides then.
// `recording`: the file named on the command line, which the message
// names with how to give it to the running program.
bool claim_data_folder(const std::optional<std::filesystem::path>& recording = std::nullopt);

// What a second start is told: the folder, and for a recording of its
// command line, how to transcribe it in the program already running.
std::string already_running_text(const std::filesystem::path& folder,
                                 const std::optional<std::filesystem::path>& recording);

}  // namespace brindlemark
