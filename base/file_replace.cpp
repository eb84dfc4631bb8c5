#include "base/file_replace.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/fd.h"

namespace brindlemark {

namespace fs = std::filesystem;

namespace {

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
  Fd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
  const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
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

std::string os_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

Result<void, std::string> replace_file(const fs::path& file, std::string_view bytes,
                                       const std::function<Result<void, std::string>(const fs::path&)>& before_rename) {
  // Replace what a link points to, not the link itself.
  std::error_code ec;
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

  const fs::path temp = temp_path_for(target);
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) return Err(os_error_text(errno));
  auto fail = [&](int code) -> Result<void, std::string> {
    ::unlink(temp.c_str());
    return Err(os_error_text(code));
  };
  if (existed && ::fchmod(fd.get(), mode) != 0) return fail(errno);
  if (!write_all(fd.get(), bytes)) return fail(errno);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (int code = fd.close(); code != 0) return fail(code);

  if (before_rename) {
    if (auto ok = before_rename(target); !ok) {
      ::unlink(temp.c_str());
      return Err(std::move(ok).error());
    }
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  sync_folder(target.parent_path());
  remove_stale_temps(target);
  return {};
}

}  // namespace brindlemark
