// The writer of kept audio: 16 kHz, mono, 16-bit PCM WAV files.
//
// The 44-byte header is written with both sizes 0 and completed only when
// the writer is finalized (or dropped), so a recording cut short by a crash
// still leaves a file that holds everything up to its last full buffer:
//
//   auto w = create_wav_writer(folder / "me.wav");
//   if (!w) return report(w.error());
//   for (int16_t s : samples) if (auto r = w->write_sample(s); !r) ...;
//   auto done = w->finalize();
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace brindlemark {

class WavWriter {
 public:
  static constexpr size_t kBufferBytes = 8192;
  static constexpr size_t kHeaderBytes = 44;

  WavWriter(WavWriter&& o) noexcept;
  WavWriter& operator=(WavWriter&&) = delete;
  WavWriter(const WavWriter&) = delete;
  ~WavWriter();  // finalizes once if not done yet; errors are ignored

  // The file sees only whole 8192-byte buffers. Errors are the system's
  // text, "... (os error N)".
  //
  // A buffer the disk refuses (a full disk) leaves the writer behind, not
  // closed: the samples that follow are still taken, and the first buffer
  // the disk takes again is preceded by silence in place of what was
  // refused, so that the file's time stays the recording's.
  Result<void, std::string> write_sample(int16_t sample);
  Result<void, std::string> finalize();

  uint32_t data_bytes() const { return data_bytes_; }

  // A stretch of the file that holds silence instead of what the disk
  // refused, in samples from the file's start.
  struct Gap {
    uint64_t from = 0, to = 0;
    friend bool operator==(const Gap&, const Gap&) = default;
  };
  // The stretches filled since the last call.
  std::vector<Gap> take_gaps() { return std::exchange(gaps_, {}); }
  // Where the sound the file holds ends while the writer is behind: the
  // start of a stretch not filled yet.
  std::optional<uint64_t> behind_from() const { return behind_from_; }

 private:
  friend Result<WavWriter, std::string> create_wav_writer(const std::filesystem::path& path);

  // Puts the true sizes into a file this writer left unfinished (both sizes
  // still 0: the process ended during a recording), so that every reader sees
  // the sound it holds. True when the header was completed; false, touching
  // nothing, for a finished file, one without sound, or any other file.
  Result<bool, std::string> complete_wav_header(const std::filesystem::path& path);
  explicit WavWriter(int fd);
  Result<void, std::string> flush();

  int fd_ = -1;
  std::array<unsigned char, kBufferBytes> buffer_{};
  size_t used_ = 0;
  uint32_t data_bytes_ = 0;  // taken by write_sample
  uint64_t on_disk_ = 0;     // reached the file, header included
  bool finalized_ = false;
  std::optional<uint64_t> behind_from_;
  std::vector<Gap> gaps_;
};

// Creates (or replaces) the file. Nothing reaches the disk before the first
// full buffer.
Result<WavWriter, std::string> create_wav_writer(const std::filesystem::path& path);

// Puts the true sizes into a file this writer left unfinished (both sizes
// still 0: the process ended during a recording), so that every reader sees
// the sound it holds; an empty file (the process ended before the first
// buffer) becomes a WAV file of no sound. True when the file was completed;
// false, touching nothing, for a finished file or any other file.
Result<bool, std::string> complete_wav_header(const std::filesystem::path& path);

// How long the sound of a file this writer made lasts, in milliseconds,
// by what the file holds (never more than its header states once that is
// completed): none for a missing file or any other.
std::optional<uint64_t> kept_wav_ms(const std::filesystem::path& path);

// Whether `path` is a file this writer started and has not finalized yet:
// empty, or still with the sizes of a fresh header. False for a missing
// file and any other.
bool wav_header_unfinished(const std::filesystem::path& path);

}  // namespace brindlemark
