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
  // kFinishing: the holder's window is gone and it ends by itself once
  // its last writes are done (see note_finishing).
  static constexpr const char* kHeld = "held";
  static constexpr const char* kFinishing = "finishing";
  static Result<DataFolderLock, std::string> take(const std::filesystem::path& folder);
  // Says in the lock file whether this program is finishing behind a
  // hidden window, for a second start to tell the user.
  void note_finishing(bool finishing);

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

// The lock claim_data_folder took notes that the program is finishing (or
// is no longer); nothing without one.
void note_data_folder_finishing(bool finishing);

// What a second start is told: the folder, and for a recording of its
// command line, how to transcribe it in the program already running; or,
// while that program finishes behind its hidden window, that it will close
// by itself.
std::string already_running_text(const std::filesystem::path& folder,
                                 const std::optional<std::filesystem::path>& recording, bool finishing = false);

}  // namespace brindlemark
