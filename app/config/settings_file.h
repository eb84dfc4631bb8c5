// Saving the settings: the file half of App::save_config.
//
// Another program may change "config.json" while the program runs (a sync
// tool brings another computer's settings, the user edits it): a save reads
// the file again and writes over it only the settings this run changed,
// keeping the rest as the file has them, keys this version does not know
// included. One save runs at a time, from any thread. The new text goes to a
// temporary file in the config folder, is flushed to disk and then renamed
// over "config.json", so a crash, a full disk or a killed process leaves
// either the former file or the new one, never a damaged one. A former file
// that the strict reader rejects is kept as "config.json.bad" (replacing an
// older one) instead of being overwritten, so a hand edit with one wrong
// value does not silently lose every setting.
//
//   if (auto saved = save_config_changes(last_saved, config); !saved)
//     status = {save_failed_text(saved.error()), StatusKind::Error};
//   else
//     last_saved = config;
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/config.h"
#include "base/result.h"

namespace brindlemark {

// Writes over "config.json" in the per-user config folder, as it is now,
// the settings in which `now` differs from `before` (the record as this run
// last loaded or saved it), creating the folder and its parents. A file
// that is missing, or that the strict reader rejects, takes the whole of
// `now`. Errors: "no config directory", "config.json is a folder, not a
// file" (a file that cannot be read is never written over), or the
// system's text for the failed call ("Permission denied (os error 13)").
Result<void, std::string> save_config_changes(const Config& before, const Config& now);
// Every setting of `config` over the file (its unknown keys stay).
Result<void, std::string> save_config_file(const Config& config);

// The same for an explicit file. `before_rename` runs once the new text is
// complete and flushed and before it replaces the file (tests stop the
// process there).
Result<void, std::string> write_config_changes(const std::filesystem::path& file, const Config& before,
                                               const Config& now, const std::function<void()>& before_rename = {});
Result<void, std::string> write_config_file(const std::filesystem::path& file, const Config& config,
                                            const std::function<void()>& before_rename = {});

// The status line's text for a failed save: "Your settings couldn't be
// saved: {error}".
std::string save_failed_text(std::string_view error);

// The start's word on a "config.json" that is there but cannot be read,
// given load's reason: "Settings couldn't be read: config.json is a folder,
// not a file; started with the defaults, and changes aren't saved until it
// is a readable file again".
std::string unusable_settings_text(std::string_view why);

// The start's word on keys whose values were not understood, named as the
// settings page names them: "Setting "Theme" was not understood and is back
// to its default", or for several "Settings "Theme" and "Live Enhance" were
// not understood and are back to their defaults".
std::string not_understood_text(const std::vector<std::string>& keys);
// A settings file key's name for the user ("Live Enhance" for
// live_enhance_every); a key the program doesn't know, as it is.
std::string_view setting_label(std::string_view key);

// Where a rejected "config.json" is kept: the same name with ".bad".
std::filesystem::path rejected_copy_path(const std::filesystem::path& file);

}  // namespace brindlemark
