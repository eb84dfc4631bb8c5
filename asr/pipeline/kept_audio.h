// Keeping a recording's audio: the folder made per recording, which holds
// "me.wav" and "others.wav" (written by the worker), and the size limit of
// those files.
//
//   auto dir = live::create_kept_audio_dir(audio_root, std::chrono::system_clock::now());
//   if (dir) options.kept_audio_dir = *dir;
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace brindlemark {

// The largest data size whose RIFF size (36 + data) still fits the 32-bit
// header field, kept even so that it holds whole samples.
inline constexpr uint64_t kWavDataLimit = (uint64_t(UINT32_MAX) - 36) & ~uint64_t(1);

namespace live {

// Creates a new folder for one recording inside `root`, named after the
// local date and time (UTC when the local offset can't be read), e.g.
// 2026-03-04-091502. A folder of that name that already exists is never
// reused: "-2", "-3", ... is appended until the name is new.
Result<std::filesystem::path, std::string> create_kept_audio_dir(const std::filesystem::path& root,
                                                                 std::chrono::system_clock::time_point when);

// The folder name of a recording started at `when`, without the "-2" of a
// repeated name.
std::string kept_audio_dir_name(std::chrono::system_clock::time_point when);

// The notice for one side's file that cannot be kept.
std::string not_kept_text(const std::filesystem::path& file, std::string_view error);

// After the program ended during a recording: completes the headers of the
// folder's "me.wav" and "others.wav" so that every player reads the sound
// they hold. Problems are logged; nothing else is reported.
void complete_kept_audio(const std::filesystem::path& folder);
// How long the longer of the folder's two files lasts, in milliseconds:
// none when neither is a file of the recording's.
std::optional<uint64_t> kept_audio_ms(const std::filesystem::path& folder);
// At a close during a recording: waits, at most `most`, for the recording's
// worker to finish the folder's files itself (it writes the sound still on
// its way before it does). Completing them from their size while it still
// writes would leave a header short of the last buffers. True when every
// file there is finished.
bool wait_for_kept_audio(const std::filesystem::path& folder, std::chrono::milliseconds most);
// The same for every recording's folder inside `root`, whether or not a
// meeting still names it: a recording whose meeting was never stored (the
// program ended while its writes waited) keeps playable sound too. Run at
// start, before any recording can write into `root`.
void complete_all_kept_audio(const std::filesystem::path& root);

}  // namespace live

}  // namespace brindlemark
