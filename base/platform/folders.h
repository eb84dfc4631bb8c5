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

namespace brindlemark::platform {

std::optional<std::filesystem::path> config_dir();
std::optional<std::filesystem::path> data_dir();
std::optional<std::filesystem::path> cache_dir();

// The folder holding the running executable (/proc/self/exe), if known.
std::optional<std::filesystem::path> executable_dir();

}  // namespace brindlemark::platform
