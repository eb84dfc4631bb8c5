#include "base/platform/folders.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace brindlemark::platform {

namespace {

std::optional<std::filesystem::path> xdg(const char* var, const char* home_suffix) {
  if (const char* v = std::getenv(var); v && *v && v[0] == '/') return std::filesystem::path(v) / "brindlemark";
  if (const char* h = std::getenv("HOME"); h && *h && h[0] == '/')
    return std::filesystem::path(h) / home_suffix / "brindlemark";
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> config_dir() { return xdg("XDG_CONFIG_HOME", ".config"); }
std::optional<std::filesystem::path> data_dir() { return xdg("XDG_DATA_HOME", ".local/share"); }
std::optional<std::filesystem::path> cache_dir() { return xdg("XDG_CACHE_HOME", ".cache"); }
std::optional<std::filesystem::path> state_dir() { return xdg("XDG_STATE_HOME", ".local/state"); }

std::optional<UserFolders> user_folders() {
  // The cache folder is not used here, but a home that cannot give all three
  // is treated as no home at all, so the program never splits its files
  // between a per-user folder and the working folder.
  auto config = config_dir();
  auto data = data_dir();
  if (!config || !data || !cache_dir()) return std::nullopt;
  return UserFolders{std::move(*config), std::move(*data)};
}

std::filesystem::path typed_path(const std::string& text) {
  if (text == "~" || text.rfind("~/", 0) == 0)
    if (const char* h = std::getenv("HOME"); h && *h && h[0] == '/') {
      std::string rest = text.substr(1);
      while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
      return rest.empty() ? std::filesystem::path(h) : std::filesystem::path(h) / rest;
    }
  return std::filesystem::path(text);
}

std::optional<std::filesystem::path> executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty() || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

}  // namespace brindlemark::platform
