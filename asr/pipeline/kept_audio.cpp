/*
 * Manages the folders that hold a recording's two sound files, from creation to recovery after an
 * interrupted run. A new folder takes its name from the start time and is claimed with mkdir, so
 * two recordings can't share one. Later calls work from the files alone: they measure them, poll
 * until their headers are finished, or complete headers left unfinished. Completion must not run
 * while a worker still writes, which is why waiting is a separate step.
 */
#include "asr/pipeline/kept_audio.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "audio/wav_writer.h"
#include "base/log.h"

namespace brindlemark {

namespace {

std::string os_error(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

}  // namespace

namespace live {

Result<std::filesystem::path, std::string> create_kept_audio_dir(const std::filesystem::path& root,
                                                                 std::chrono::system_clock::time_point when) {
  const std::string base = kept_audio_dir_name(when);
  std::error_code ec;
  // An existing root is no error here; ec is set only when the path can't be made or isn't a
  // directory.
  std::filesystem::create_directories(root, ec);
  if (ec) return Err(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  // mkdir either makes a new folder or fails: an earlier recording started
  // in the same second (or at the same clock time after a clock change)
  // keeps its files.
  for (int n = 1; n < 10000; ++n) {
    const std::filesystem::path dir = root / (n == 1 ? base : fmt::format("{}-{}", base, n));
    if (::mkdir(dir.c_str(), 0777) == 0) return dir;
    // Only a taken name is worth another suffix; a failure such as a missing permission would just
    // repeat for each of them.
    if (errno != EEXIST) return Err(os_error(errno));
  }
  return Err(std::string("no free folder name for ") + base);
}

std::string kept_audio_dir_name(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) gmtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 2 print as 2026-03.
  return fmt::format("{:04}-{:02}-{:02}-{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string not_kept_text(const std::filesystem::path& file, std::string_view error) {
  return fmt::format("audio will not be kept: {}: {}", file.string(), error);
}

void complete_kept_audio(const std::filesystem::path& folder) {
  static auto l = log::get("brindlemark::asr::pipeline");
  for (const char* name : {"me.wav", "others.wav"}) {
    const std::filesystem::path file = folder / name;
    auto done = complete_wav_header(file);
    if (!done)
      l->warn("could not complete the interrupted recording {}: {}", file.string(), done.error());
    else if (*done)
      l->info("completed the header of {}, left unfinished when the program ended during its recording", file.string());
  }
}

std::optional<uint64_t> kept_audio_ms(const std::filesystem::path& folder) {
  std::optional<uint64_t> longest;
  // A file without a length is passed over: 4000 ms and none give 4000, and 4000 and 6500 give
  // 6500.
  for (const char* name : {"me.wav", "others.wav"})
    if (auto ms = kept_wav_ms(folder / name)) longest = std::max(longest.value_or(0), *ms);
  return longest;
}

bool wait_for_kept_audio(const std::filesystem::path& folder, std::chrono::milliseconds most) {
  const auto until = std::chrono::steady_clock::now() + most;
  for (;;) {
    const bool open = wav_header_unfinished(folder / "me.wav") || wav_header_unfinished(folder / "others.wav");
    // The files are tested before the deadline, so a wait of zero still gets one real answer.
    if (!open) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void complete_all_kept_audio(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec), end;
  // A root that can't be opened, or a failed step, ends the walk silently. Links are skipped
  // because is_directory follows them, and one could lead to a folder outside root.
  for (; !ec && it != end; it.increment(ec))
    if (std::error_code kind; it->is_directory(kind) && !it->is_symlink(kind)) complete_kept_audio(it->path());
}

}  // namespace live

}  // namespace brindlemark
