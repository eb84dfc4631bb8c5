#include "app/config/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/fd.h"
#include "base/file_replace.h"
#include "base/log.h"
#include "base/platform/folders.h"
#include "base/unicode.h"

namespace brindlemark {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view FILE_NAME = "config.json";
// A settings file is a few hundred bytes; anything far larger is not one,
// and reading it whole could exhaust memory.
constexpr std::size_t MAX_FILE_BYTES = 64u << 20;

enum class ReadResult { Ok, Missing, Unusable, TooLarge };

struct ReadOutcome {
  ReadResult result = ReadResult::Ok;
  std::string why;  // for Unusable: what the user is told is wrong with the file
};

ReadOutcome read_whole(const fs::path& path, std::string& out) {
  // O_NONBLOCK: a FIFO in place of the file must not hang the GUI thread.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return {ReadResult::Missing, {}};
    return {ReadResult::Unusable, os_error_text(errno)};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return {ReadResult::Unusable, os_error_text(errno)};
  if (S_ISDIR(st.st_mode)) return {ReadResult::Unusable, "it is a folder, not a file"};
  if (!S_ISREG(st.st_mode)) return {ReadResult::Unusable, "it is not a regular file"};
  out.clear();
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {ReadResult::Unusable, os_error_text(errno)};
    if (n == 0) return {};
    if (out.size() + static_cast<size_t>(n) > MAX_FILE_BYTES) return {ReadResult::TooLarge, {}};
    out.append(buf, static_cast<size_t>(n));
  }
}

// The file's bytes as UTF-8 text. Editors on other systems save with a
// byte-order mark, or in UTF-16 with one; the mark says which, and is not
// part of the text.
Result<std::string, std::string> file_text(std::string bytes) {
  const std::string_view b(bytes);
  if (b.substr(0, 3) == "\xEF\xBB\xBF") return bytes.substr(3);
  // FF FE 00 00 is UTF-32's mark, which nobody writes settings in.
  if (b.substr(0, 4) == std::string_view("\xFF\xFE\0\0", 4) || b.substr(0, 4) == std::string_view("\0\0\xFE\xFF", 4))
    return Err(std::string("the text is in UTF-32"));
  for (const bool big : {false, true})
    if (b.substr(0, 2) == (big ? "\xFE\xFF" : "\xFF\xFE")) {
      if (auto text = unicode::from_utf16(b.substr(2), big)) return std::move(*text);
      return Err(std::string("the text is not well-formed UTF-16"));
    }
  return bytes;
}

// What a settings file holds: its record, or why the strict reader
// rejects it, or neither when it is missing or cannot be read (`unusable`
// says why).
struct FileState {
  std::optional<Config> config;
  std::optional<std::string> rejected;
  std::optional<std::string> unusable;
  std::vector<std::string> not_understood;
  std::vector<std::string> repeated;  // names given more than once: their earlier values
  std::string others;                 // members of keys this version does not know
  // Whether writing the settings back would lose something the file holds:
  // a text the strict reader rejects, a value not understood, the earlier
  // value of a name given twice.
  bool loses_on_write() const { return rejected || !not_understood.empty() || !repeated.empty(); }
};

FileState examine(const fs::path& path) {
  std::string bytes;
  const ReadOutcome read = read_whole(path, bytes);
  switch (read.result) {
    case ReadResult::Missing:
      return {};
    case ReadResult::Unusable:
      return {std::nullopt, std::nullopt, read.why, {}, {}, {}};
    case ReadResult::TooLarge:
      return {std::nullopt, "the file is larger than 64 MiB", std::nullopt, {}, {}, {}};
    case ReadResult::Ok:
      break;
  }
  auto text = file_text(std::move(bytes));
  if (!text) return {std::nullopt, std::move(text).error(), std::nullopt, {}, {}, {}};
  FileState state;
  auto parsed = Config::from_json(*text, &state.not_understood, &state.repeated);
  if (!parsed) {
    state.rejected = std::move(parsed).error();
    return state;
  }
  state.config = std::move(parsed).value();
  state.others = Config::other_members(*text);
  return state;
}

// "config.json is a folder, not a file", "config.json can't be opened
// (Permission denied (os error 13))".
std::string unusable_phrase(std::string_view why) {
  if (why.starts_with("it ")) return "config.json " + std::string(why.substr(3));
  return "config.json can't be opened (" + std::string(why) + ")";
}

// One save at a time: two read-merge-writes side by side (the window's and
// the typed question's) would each write over the other's change.
std::mutex g_save_mu;

Result<void, std::string> write_merged(const fs::path& file, const Config& now, std::optional<ConfigKeys> changed,
                                       const std::function<void()>& before_rename) {
  std::lock_guard lock(g_save_mu);
  std::error_code ec;
  if (file.has_parent_path()) {
    fs::create_directories(file.parent_path(), ec);
    if (ec) return Err(os_error_text(ec.value()));
  }
  // Read again now: what another program wrote since the start stays,
  // except where this run changed a setting. A file that cannot be read
  // as settings takes the whole record.
  const FileState current = examine(file);
  // What cannot be read is not written over: it may hold the user's
  // settings, and a folder would not be replaced anyway.
  if (current.unusable) return Err(unusable_phrase(*current.unusable));
  Config out = now;
  if (current.config && changed) {
    out = *current.config;
    copy_keys(out, now, *changed | keys_named(current.not_understood));
  }
  auto text = out.to_json(current.others);
  if (!text) return Err(std::move(text).error());

  return replace_file(file, *text, [&](const fs::path& target) -> Result<void, std::string> {
    if (before_rename) before_rename();
    // A former file whose settings cannot all be written back (rejected,
    // a value not understood, a name given twice) is kept aside, not lost.
    if (examine(target).loses_on_write() && ::rename(target.c_str(), rejected_copy_path(target).c_str()) != 0)
      return Err(os_error_text(errno));
    return {};
  });
}

std::optional<fs::path> config_file_path() {
  const auto folders = platform::user_folders();
  if (!folders) return std::nullopt;
  return folders->config / FILE_NAME;
}

}  // namespace

fs::path rejected_copy_path(const fs::path& file) { return fs::path(file.native() + ".bad"); }

std::string save_failed_text(std::string_view error) {
  return "Your settings couldn't be saved: " + std::string(error);
}

std::string_view setting_label(std::string_view key) {
  // The words the settings page shows for each, or says of it.
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"models_dir", "Models kept in"},
      {"generator", "Writing model"},
      {"custom_gguf", "Your own model"},
      {"embedder", "Search model"},
      {"transcriber", "Speech model"},
      {"cohere_dir", "Cohere Transcribe folder"},
      {"embed_dim", "Search detail"},
      {"gpu_layers", "Graphics card"},
      {"n_ctx", "Writing model's context length"},
      {"live_enhance_every", "Live Enhance"},
      {"language", "Language"},
      {"terms", "Names and terms"},
      {"audio_sources", "Record"},
      {"mic_device", "Microphone"},
      {"playback_device", "PC audio from"},
      {"keep_audio", "Recordings"},
      {"audio_dir", "Recordings saved in"},
      {"live_assistance", "Live Assistance"},
      {"theme", "Theme"},
      {"notes_layout", "Notes layout"},
      {"watched_folders", "Watched folders"},
      {"setup_done", "First-run setup"},
      {"consent_ack", "Recording notice"},
      {"indexed_with", "Library search index"},
      {"chat_questions", "Questions asked"},
      {"ask_draft", "Question being typed"},
      {"setup_speech", "Speech model chosen at setup"},
  };
  for (const auto& [k, label] : kLabels)
    if (k == key) return label;
  return key;
}

std::string not_understood_text(const std::vector<std::string>& keys) {
  std::string names;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) names += i + 1 == keys.size() ? " and " : ", ";
    names += "\"" + std::string(setting_label(keys[i])) + "\"";
  }
  if (keys.size() == 1) return "Setting " + names + " was not understood and is back to its default";
  return "Settings " + names + " were not understood and are back to their defaults";
}

Config Config::load() {
  bool rejected = false;
  return load(rejected);
}

Config Config::load(bool& rejected, std::vector<std::string>* not_understood, std::string* unusable) {
  rejected = false;
  const auto file = config_file_path();
  if (!file) return defaults();
  FileState state = examine(*file);
  const auto& names = state.not_understood;
  if (!names.empty())
    log::get("config")->warn("{}: {} not understood; the defaults apply to them", file->native(),
                             fmt::join(names, ", "));
  if (!state.repeated.empty())
    log::get("config")->warn("{}: {} given more than once; the last value stands, and the file will be kept as {} "
                             "when the settings are next saved",
                             file->native(), fmt::join(state.repeated, ", "), rejected_copy_path(*file).native());
  if (not_understood) *not_understood = names;
  if (state.config) return std::move(*state.config);
  rejected = state.rejected.has_value();
  if (state.rejected)
    log::get("config")->warn(
        "{} was not read ({}); the default settings apply, and the file will be kept as {} when the settings are "
        "next saved",
        file->native(), *state.rejected, rejected_copy_path(*file).native());
  if (state.unusable) {
    log::get("config")->warn("{} could not be read ({}); the default settings apply", file->native(), *state.unusable);
    if (unusable) *unusable = *state.unusable;
  }
  return defaults();
}

Result<void, std::string> write_config_file(const fs::path& file, const Config& config,
                                            const std::function<void()>& before_rename) {
  return write_merged(file, config, std::nullopt, before_rename);
}

Result<void, std::string> write_config_changes(const fs::path& file, const Config& before, const Config& now,
                                               const std::function<void()>& before_rename) {
  return write_merged(file, now, changed_keys(before, now), before_rename);
}

Result<void, std::string> save_config_file(const Config& config) {
  const auto file = config_file_path();
  if (!file) return Err(std::string("no config directory"));
  return write_config_file(*file, config);
}

Result<void, std::string> save_config_changes(const Config& before, const Config& now) {
  const auto file = config_file_path();
  if (!file) return Err(std::string("no config directory"));
  return write_config_changes(*file, before, now);
}

std::string unusable_settings_text(std::string_view why) {
  return "Settings couldn't be read: " + unusable_phrase(why) +
         "; started with the defaults, and changes aren't saved until it is a readable file again";
}

}  // namespace brindlemark
