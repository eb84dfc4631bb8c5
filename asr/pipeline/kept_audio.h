// Keeping a recording's audio: the folder made per recording and the WAV
// file of one side ("me.wav", "others.wav"), 16 kHz mono 16-bit PCM.
//
//   auto dir = live::create_kept_audio_dir(audio_root, std::chrono::system_clock::now());
//   auto wav = KeptAudioFile::create(*dir / "me.wav");
//   (*wav)->write(sample);           // signed 16-bit, already converted
//   (*wav)->finalize();              // writes the true sizes into the header
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "base/result.h"

namespace brindlemark {

class WavFileWriter;

// The largest data size whose RIFF size (36 + data) still fits the 32-bit
// header field, kept even so that it holds whole samples.
inline constexpr uint64_t kWavDataLimit = (uint64_t(UINT32_MAX) - 36) & ~uint64_t(1);

class KeptAudioFile {
 public:
  // The file is created (replacing one of that name); errors are the
  // operating system's text.
  static Result<std::unique_ptr<KeptAudioFile>, std::string> create(const std::filesystem::path& path);
  ~KeptAudioFile();  // finalizes once if not done, ignoring errors

  Result<void, std::string> write(int16_t sample);
  Result<void, std::string> finalize();
  uint64_t data_bytes() const { return data_bytes_; }

 private:
  explicit KeptAudioFile(std::unique_ptr<WavFileWriter> w);
  std::unique_ptr<WavFileWriter> writer_;
  uint64_t data_bytes_ = 0;
};

namespace live {

// Creates a new folder for one recording inside `root`, named after the
// local date and time (UTC when the local offset can't be read), e.g.
// 2026-03-04-091502. A folder of that name that already exists is never
// reused: "-2", "-3", ... is appended until the name is new.
Result<std::filesystem::path, std::string> create_kept_audio_dir(const std::filesystem::path& root,
                                                                 std::chrono::system_clock::time_point when);

}  // namespace live

}  // namespace brindlemark
