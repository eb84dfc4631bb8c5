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

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/fd.h"
#include "base/file_replace.h"
#include "base/log.h"
#include "base/platform/folders.h"

namespace brindlemark {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view FILE_NAME = "config.json";
// A settings file is a few hundred bytes; anything far larger is not one,
// and reading it whole could exhaust memory.
constexpr std::size_t MAX_FILE_BYTES = 64u << 20;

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

FileState examine(const fs::path& path, std::vector<std::string>* not_understood = nullptr) {
  std::string text;
  switch (read_whole(path, text)) {
    case ReadResult::Unreadable:
      return {};
    case ReadResult::TooLarge:
      return {std::nullopt, "the file is larger than 64 MiB"};
    case ReadResult::Ok:
      break;
  }
  auto parsed = Config::from_json(text, not_understood);
  if (parsed) return {std::move(parsed).value(), std::nullopt};
  return {std::nullopt, std::move(parsed).error()};
}

}  // namespace

fs::path rejected_copy_path(const fs::path& file) { return fs::path(file.native() + ".bad"); }

std::string save_failed_text(std::string_view error) {
  return "Your settings couldn't be saved: " + std::string(error);
}

std::string not_understood_text(const std::vector<std::string>& keys) {
  std::string names;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) names += i + 1 == keys.size() ? " and " : ", ";
    names += "'" + keys[i] + "'";
  }
  if (keys.size() == 1) return "Setting " + names + " was not understood and is back to its default";
  return "Settings " + names + " were not understood and are back to their defaults";
}

Config Config::load() {
  bool rejected = false;
  return load(rejected);
}

Config Config::load(bool& rejected, std::vector<std::string>* not_understood) {
  rejected = false;
  const auto folders = platform::user_folders();
  if (!folders) return defaults();
  const fs::path file = folders->config / FILE_NAME;
  std::vector<std::string> names;
  FileState state = examine(file, &names);
  if (!names.empty())
    log::get("config")->warn("{}: {} not understood; the defaults apply to them", file.native(),
                             fmt::join(names, ", "));
  if (not_understood) *not_understood = names;
  if (state.config) return std::move(*state.config);
  rejected = state.rejected.has_value();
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

  return replace_file(file, *text, [&](const fs::path& target) -> Result<void, std::string> {
    if (before_rename) before_rename();
    // A former file that the strict reader rejects is kept aside, not lost.
    if (examine(target).rejected && ::rename(target.c_str(), rejected_copy_path(target).c_str()) != 0)
      return Err(os_error_text(errno));
    return {};
  });
}

Result<void, std::string> save_config_file(const Config& config) {
  const auto folders = platform::user_folders();
  if (!folders) return Err(std::string("no config directory"));
  return write_config_file(folders->config / FILE_NAME, config);
}

}  // namespace brindlemark
