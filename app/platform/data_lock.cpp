#include "app/platform/data_lock.h"
#include "app/names.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/log.h"
#include "base/platform/folders.h"
#include "base/utf8.h"

extern char** environ;

namespace brindlemark {

namespace fs = std::filesystem;

Result<DataFolderLock, std::string> DataFolderLock::take(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  const fs::path file = folder / "brindlemark.lock";
  // Not inherited by the programs this one starts: a child left running
  // must not keep the folder locked.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // A read-only folder or file still takes a shared open for the lock.
  if (fd < 0) fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Err(std::string(std::strerror(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    char said[16] = {};
    const bool finishing =
        e == EWOULDBLOCK && ::pread(fd, said, sizeof said - 1, 0) > 0 && std::string_view(said).starts_with(kFinishing);
    ::close(fd);
    if (e == EWOULDBLOCK) return Err(std::string(finishing ? kFinishing : kHeld));
    return Err(std::string(std::strerror(e)));
  }
  // What an earlier holder said ended with it.
  [[maybe_unused]] const int cleared = ::ftruncate(fd, 0);
  return DataFolderLock(fd);
}

void DataFolderLock::note_finishing(bool finishing) {
  if (fd_ < 0) return;
  // Best effort: a lock file that can't be written only leaves the second
  // start's words the general ones.
  if (::ftruncate(fd_, 0) != 0) return;
  if (finishing) {
    const std::string text = std::string(kFinishing) + "\n";
    if (::pwrite(fd_, text.data(), text.size(), 0) < 0) return;
  }
}

DataFolderLock::~DataFolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Shows the message without waiting for it: the message window lives on
// after this program has ended (it is started in a session of its own by a
// child that ends at once, so nothing is left to reap).
void show_message(const std::string& text) {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!display || !*display) && (!wayland || !*wayland)) return;
  const pid_t child = ::fork();
  if (child < 0) return;
  if (child == 0) {
    ::setsid();
    if (::fork() == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      const std::string arg = "--text=" + text;
      const char* argv[] = {"zenity", "--error", "--title=Brindlemark", "--no-markup", arg.c_str(), nullptr};
      ::execvp("zenity", const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::_exit(0);
  }
  ::waitpid(child, nullptr, 0);
}

}  // namespace

std::string already_running_text(const fs::path& folder, const std::optional<fs::path>& recording, bool finishing) {
  if (finishing) {
    std::string text = "Brindlemark is finishing on this data folder (" + path_shown(folder) +
                       "): its window is closed, and it ends by itself once what it was saving is written. Start "
                       "Brindlemark again in a moment";
    return text + (recording ? " to transcribe " + path_shown(recording->filename()) + "." : std::string("."));
  }
  std::string text = "Brindlemark is already running on this data folder (" + path_shown(folder) + ").";
  if (!recording) return text + " Switch to its window, or close it before starting another one.";
  return text + " " + path_shown(recording->filename()) +
         " wasn't opened here: to transcribe it, switch to the running window and drop the file on it, or choose it "
         "with Transcribe a file… (Ctrl+O).";
}

namespace {

std::optional<DataFolderLock>& held_lock() {
  static std::optional<DataFolderLock> held;
  return held;
}

}  // namespace

void note_data_folder_finishing(bool finishing) {
  if (held_lock()) held_lock()->note_finishing(finishing);
}

bool claim_data_folder(const std::optional<fs::path>& recording) {
  std::optional<DataFolderLock>& held = held_lock();
  auto folders = platform::user_folders();
  const fs::path folder = folders ? folders->data : fs::current_path();
  auto lock = DataFolderLock::take(folder);
  if (lock) {
    held.emplace(std::move(*lock));
    return true;
  }
  const bool finishing = lock.error() == DataFolderLock::kFinishing;
  if (lock.error() != DataFolderLock::kHeld && !finishing) {
    log::get("app")->warn("the data folder {} couldn't be locked: {}", folder.string(), lock.error());
    return true;
  }
  const std::string text = already_running_text(folder, recording, finishing);
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  show_message(text);
  return false;
}

}  // namespace brindlemark
