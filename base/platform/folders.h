// The per-user folders the program keeps its files in.
//
// Settings live in $XDG_CONFIG_HOME/brindlemark (default ~/.config/...),
// the database, models and kept audio in $XDG_DATA_HOME/brindlemark
// (default ~/.local/share/...), caches in $XDG_CACHE_HOME/brindlemark.
// A folder is absent when neither the XDG variable nor $HOME gives an
// absolute path ("the per-user folder cannot be determined").
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace brindlemark::platform {

std::optional<std::filesystem::path> config_dir();
std::optional<std::filesystem::path> data_dir();
std::optional<std::filesystem::path> cache_dir();
// $XDG_STATE_HOME/brindlemark (default ~/.local/state/...): what a run
// leaves for the next one beside the data folder.
std::optional<std::filesystem::path> state_dir();

// The program's own per-user folders: where "config.json" lives, and where
// the database, the default models folder and the kept audio live.
struct UserFolders {
  std::filesystem::path config;
  std::filesystem::path data;
};

// Both folders, or none when any of the config, data or cache folders cannot
// be determined (the program then keeps its files relative to the working
// folder and does not read or save settings). Looked up at every call;
// creates nothing.
std::optional<UserFolders> user_folders();

// A path as a person types it: a leading "~" or "~/" stands for the home
// folder ($HOME), as a shell reads it; anything else is taken as written.
std::filesystem::path typed_path(const std::string& text);

// The folder holding the running executable (/proc/self/exe), if known.
std::optional<std::filesystem::path> executable_dir();

}  // namespace brindlemark::platform
