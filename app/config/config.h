// The user's settings: one plain record, kept on disk as "config.json" in
// the per-user config folder.
//
// The App loads the record once at start and changes it in place as the
// user changes settings. Another program (a sync tool, the user's editor)
// may change the file at any time, so a save writes over the file as it is
// then only the settings this run changed (save_config_changes). Loading
// never fails: a missing file, or text that is not plain JSON, gives the
// defaults; a value of the wrong type, out of range or given twice costs
// that one value, which takes its default and is named to the user. The
// text is UTF-8, with or without a byte-order mark, or UTF-16 with its mark.
//
//   Config config = Config::load(), saved = config;
//   config.theme = Theme::Dark;
//   if (auto done = save_config_changes(saved, config); !done)
//     status = {save_failed_text(done.error()), StatusKind::Error};
//   else
//     saved = config;
//
// Texts are UTF-8. Paths are used as their bytes, never expanded or checked
// for existence; a relative path is relative to the working folder. A path
// whose bytes are not UTF-8 is written as {"hex": "..."} and read back
// exactly.
#pragma once

#include <bitset>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_sources.h"  // AudioSources and its names
#include "base/result.h"

namespace brindlemark {

enum class Theme : std::uint8_t { System = 0, Light = 1, Dark = 2 };

// A set of the file's keys, one bit per key in file order.
constexpr std::size_t kConfigKeyCount = 27;
using ConfigKeys = std::bitset<kConfigKeyCount>;
enum class NotesLayout : std::uint8_t { SideBySide = 0, Stacked = 1 };

struct Config {
  // The model settings: they take effect when the models are loaded again.
  std::filesystem::path models_dir;
  std::string generator = "gemma-4-e4b-q4";          // catalogue id of the writing model
  std::optional<std::filesystem::path> custom_gguf;  // wins over `generator` when present
  std::string embedder = "embeddinggemma-2-q8";      // catalogue id of the search model
  std::string transcriber = "whisper-small";         // id of the speech model
  std::optional<std::filesystem::path> cohere_dir;   // folder of a user-chosen speech model
  std::uint64_t embed_dim = 768;
  std::uint32_t gpu_layers = 0;
  std::uint32_t n_ctx = 16384;
  // The rest apply at once.
  std::uint64_t live_enhance_every = 6;  // 0 turns the live summary off
  std::optional<std::string> language;   // none: detect the language
  std::string terms;
  AudioSources audio_sources = AudioSources::Both;
  std::optional<std::string> mic_device;       // none: the system default microphone
  std::optional<std::string> playback_device;  // none: every playback device
  bool keep_audio = false;
  std::filesystem::path audio_dir;
  bool live_assistance = true;
  Theme theme = Theme::System;
  NotesLayout notes_layout = NotesLayout::SideBySide;
  std::vector<std::filesystem::path> watched_folders;
  bool setup_done = false;
  bool consent_ack = false;
  std::optional<std::string> indexed_with;  // "{search model}/{dimension}"
  std::uint64_t chat_questions = 0;         // carried as it is; nothing changes it
  // What the ask box held, unsent, when the program last closed; it comes
  // back into the box at the next start.
  std::string ask_draft;
  // The first-run page's "Download" of the speech model as it was when its
  // downloads began: a restart before they finish offers the same ones.
  bool setup_speech = true;

  // The record with every default: the values above, and `models_dir` comes from
  // from download::models_dir() ("models" when that gives none) and
  // `audio_dir` the data folder's "audio" ("audio" without per-user
  // folders); both are looked up at every call.
  static Config defaults();

  // Reading of the file's text: exactly one JSON object (RFC 8259, nothing
  // around it but JSON white space), else an error naming the first fault
  // (for logs, not for users). Unknown members are skipped and missing keys
  // defaulted; of a key given more than once the last value stands, and
  // the name is added to `repeated` (known names and unknown ones alike).
  // A known key with a value of the wrong type or out of range takes its
  // default and its name is added to `not_understood` (watched folders
  // keep the entries that are paths).
  static Result<Config, std::string> from_json(std::string_view text,
                                               std::vector<std::string>* not_understood = nullptr,
                                               std::vector<std::string>* repeated = nullptr);

  // The file's exact text: two-space indent, keys in field order, no final
  // line feed. `others` (from other_members) follow the known keys.
  Result<std::string, std::string> to_json(std::string_view others = {}) const;

  // The members of a settings text whose keys this version does not know
  // (a newer version's, another program's), written as to_json places them
  // after its own; empty when there are none or the text is not a JSON
  // object.
  static std::string other_members(std::string_view text);

  // The settings from "config.json" in the config folder, or the defaults
  // when there are no per-user folders or the file is missing, unreadable
  // or rejected. A rejected file is left where it is and one warning is
  // logged; the next save keeps it as "config.json.bad".
  static Config load();
  // load, telling whether a file was there but could not be read as JSON
  // (it is kept as "config.json.bad" once the settings are next saved),
  // which keys' values were not understood, and why a "config.json" that is
  // there could not be read at all (a folder, no permission): "config.json
  // is a folder, not a file".
  static Config load(bool& rejected, std::vector<std::string>* not_understood = nullptr,
                     std::string* unusable = nullptr);

  // Field by field; paths compare component by component, so a trailing or
  // doubled separator makes no difference.
  friend bool operator==(const Config& a, const Config& b);
};

// The keys whose values differ between two records (paths as same_path).
ConfigKeys changed_keys(const Config& a, const Config& b);
// The keys with these names in the file.
ConfigKeys keys_named(const std::vector<std::string>& names);
// `to` takes `from`'s value of every key in `keys`.
void copy_keys(Config& to, const Config& from, ConfigKeys keys);

// The names the file uses for the enumerations.
std::string_view theme_name(Theme theme);
std::string_view notes_layout_name(NotesLayout layout);

// True when both paths have the same components.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace brindlemark
