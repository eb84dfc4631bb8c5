#include "app/config/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/log.h"
#include "base/platform/folders.h"

namespace brindlemark {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view FILE_NAME = "config.json";
// A settings file is a few hundred bytes; anything far larger is not one,
// and reading it whole could exhaust memory.
constexpr std::size_t MAX_FILE_BYTES = 64u << 20;

std::string os_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting the error that close() can carry for a written file.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc < 0 ? errno : 0;
  }

 private:
  int fd_;
};

enum class ReadResult { Ok, Unreadable, TooLarge };

ReadResult read_whole(const fs::path& path, std::string& out) {
  // O_NONBLOCK: a FIFO in place of the file must not hang the GUI thread.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return ReadResult::Unreadable;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return ReadResult::Unreadable;
  out.clear();
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadResult::Unreadable;
    if (n == 0) return ReadResult::Ok;
    if (out.size() + static_cast<size_t>(n) > MAX_FILE_BYTES) return ReadResult::TooLarge;
    out.append(buf, static_cast<size_t>(n));
  }
}

// What a settings file holds: its record, or why the strict reader
// rejects it, or neither when it is missing or cannot be read.
struct FileState {
  std::optional<Config> config;
  std::optional<std::string> rejected;
};

FileState examine(const fs::path& path) {
  std::string text;
  switch (read_whole(path, text)) {
    case ReadResult::Unreadable:
      return {};
    case ReadResult::TooLarge:
      return {std::nullopt, "the file is larger than 64 MiB"};
    case ReadResult::Ok:
      break;
  }
  auto parsed = Config::from_json(text);
  if (parsed) return {std::move(parsed).value(), std::nullopt};
  return {std::nullopt, std::move(parsed).error()};
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Durability of the rename itself; the rename is already visible, so a
// failure here is not the save's failure.
void sync_folder(const fs::path& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

fs::path temp_path_for(const fs::path& file) {
  static std::atomic<unsigned> counter{0};
  // The process id keeps two running copies of the program from sharing a
  // temporary file.
  return file.parent_path() /
         (file.filename().native() + "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".tmp");
}

// Removes the temporary files of saves whose process died before renaming
// them (a crash or a kill between the two steps). A file whose process id
// is in use again by another process is left for a later save.
void remove_stale_temps(const fs::path& file) {
  const std::string prefix = file.filename().native() + ".";
  std::error_code ec;
  for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (name.size() <= prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - 4, 4, ".tmp") != 0)
      continue;
    const std::string rest = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    const auto dot = rest.find('.');
    if (dot == 0 || dot == std::string::npos || rest.find_first_not_of("0123456789") != dot ||
        rest.find_first_not_of("0123456789", dot + 1) != std::string::npos || dot + 1 == rest.size())
      continue;
    const long pid = std::strtol(rest.substr(0, dot).c_str(), nullptr, 10);
    if (pid <= 0 || pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    ::unlink(it->path().c_str());
  }
}

}  // namespace

fs::path rejected_copy_path(const fs::path& file) { return fs::path(file.native() + ".bad"); }

std::string save_failed_text(std::string_view error) {
  return "Your settings couldn't be saved: " + std::string(error);
}

Config Config::load() {
  const auto folders = platform::user_folders();
  if (!folders) return defaults();
  const fs::path file = folders->config / FILE_NAME;
  FileState state = examine(file);
  if (state.config) return std::move(*state.config);
  if (state.rejected)
    log::get("config")->warn(
        "{} was not read ({}); the default settings apply, and the file will be kept as {} when the settings are "
        "next saved",
        file.native(), *state.rejected, rejected_copy_path(file).native());
  return defaults();
}

Result<void, std::string> write_config_file(const fs::path& file, const Config& config,
                                            const std::function<void()>& before_rename) {
  std::error_code ec;
  if (file.has_parent_path()) {
    fs::create_directories(file.parent_path(), ec);
    if (ec) return Err(os_error_text(ec.value()));
  }
  auto text = config.to_json();
  if (!text) return Err(std::move(text).error());

  // Replace what a link points to, not the link itself.
  fs::path target = file;
  if (fs::is_symlink(file, ec)) {
    auto resolved = fs::weakly_canonical(file, ec);
    if (!ec) target = resolved;
  }

  // A file the user made read-only stays unwritten, as a plain write would
  // leave it; renaming over it would quietly bypass that.
  mode_t mode = 0666;  // narrowed by the umask
  bool existed = false;
  {
    Fd probe(::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK));
    if (probe.get() < 0 && errno != ENOENT) return Err(os_error_text(errno));
    struct stat st {};
    if (probe.get() >= 0 && ::fstat(probe.get(), &st) == 0) {
      existed = true;
      mode = st.st_mode & 07777;
    }
  }
  const std::optional<std::string> rejected = existed ? examine(target).rejected : std::nullopt;

  const fs::path temp = temp_path_for(target);
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) return Err(os_error_text(errno));
  auto fail = [&](int code) -> Result<void, std::string> {
    ::unlink(temp.c_str());
    return Err(os_error_text(code));
  };
  if (existed && ::fchmod(fd.get(), mode) != 0) return fail(errno);
  if (!write_all(fd.get(), *text)) return fail(errno);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (int code = fd.close(); code != 0) return fail(code);

  if (before_rename) before_rename();

  if (rejected && ::rename(target.c_str(), rejected_copy_path(target).c_str()) != 0) return fail(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  sync_folder(target.parent_path());
  remove_stale_temps(target);
  return {};
}

Result<void, std::string> save_config_file(const Config& config) {
  const auto folders = platform::user_folders();
  if (!folders) return Err(std::string("no config directory"));
  return write_config_file(folders->config / FILE_NAME, config);
}

}  // namespace brindlemark
