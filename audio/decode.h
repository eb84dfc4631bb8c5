// Recording files: which files count as recordings, and decoding them into
// 16 kHz mono chunks, the form live capture delivers.
//
//   if (!decode::is_audio_file(path)) return;
//   auto file = decode::open_audio_file(path);    // refuses unreadable files at once
//   if (!file) return report(file.error());
//   for (;;) {
//     auto out = file->next_chunk();
//     if (auto* s = std::get_if<DecoderOutput::Samples>(&out.value)) feed(s->samples);
//     else break;                                  // End, or Error with its text
//   }
//
// Only PCM, MP3, AAC, FLAC and Vorbis sound is decoded; anything else gets
// the "can't read" text. A damaged packet costs only itself and a debug
// line; the sound follows the file's time stamps, so what it covered comes
// out as silence and is listed in damaged().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "audio/resample.h"
#include "base/result.h"

namespace brindlemark {

struct DecoderOutput {
  struct Samples {
    std::vector<float> samples;  // non-empty, 16 kHz mono
  };
  struct Error {
    std::string text;
  };
  struct End {};
  std::variant<Samples, Error, End> value;

  bool is_end() const { return std::holds_alternative<End>(value); }
};

// A stretch of a recording, in milliseconds from its start.
// Which sound of a file to decode: a track (a container stream index; -1
// the first that holds sound) and one of its channels (-1 their mean).
struct TrackChoice {
  int track = -1;
  int channel = -1;
};

struct FileStretch {
  uint64_t from_ms = 0;
  uint64_t to_ms = 0;
  friend bool operator==(const FileStretch&, const FileStretch&) = default;
};

class AudioFileDecoder {
 public:
  AudioFileDecoder(AudioFileDecoder&&) noexcept;
  AudioFileDecoder& operator=(AudioFileDecoder&&) noexcept;
  ~AudioFileDecoder();

  // The chosen track's length, when the file states it.
  std::optional<uint64_t> duration_ms() const;
  uint32_t track_id() const;
  // Every track of the file with sound this decoder reads, in the
  // container's order; the chosen track's channel count; where the chosen
  // track starts on the file's clock, in seconds.
  const std::vector<int>& sound_tracks() const;
  // The file's other sound tracks, in words: "track 2 (Opus …, which
  // Brindlemark can't read)".
  const std::vector<std::string>& unread_tracks() const;
  int channels() const;
  double start_seconds() const;

  DecoderOutput next_chunk();
  // The stretches that could not be read so far (damaged or missing
  // packets), given as silence so later sound keeps its time; in order.
  const std::vector<FileStretch>& damaged() const;
  // At the file's end, while another program keeps writing it, waits for
  // more until the file has not changed for `quiet` (0, the default: never
  // waits), or `cancel` is set.
  void wait_for_growth(std::chrono::milliseconds quiet, const std::atomic<bool>* cancel);
  // The read ended on a file that grew while it was read (or was written
  // just before) and that its writer has not finished: it may grow still.
  bool still_growing() const;
  // When the file was last changed, as seen at the end of the read, when
  // it changed while it was read.
  std::optional<std::chrono::system_clock::time_point> changed_at() const;

  struct State;

 private:
  friend Result<AudioFileDecoder, std::string> open_audio_file_impl(const std::filesystem::path&, TrackChoice);
  explicit AudioFileDecoder(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

namespace decode {

// Whether the name is one recordings go by (for drops, the file chooser's
// filter and the command line); opening judges the bytes.
bool is_audio_file(const std::filesystem::path& path);
// Lower case, without the dot.
const std::vector<std::string>& recording_extensions();
// The recording formats as every text that lists them names them: the
// refusal of another type, --help, the hover text of "Transcribe a file…"
// and the README.
inline constexpr std::string_view RECORDING_FORMATS = "WAV, MP3, M4A, MP4, MKV, WebM, MOV, CAF, FLAC or Ogg Vorbis";
Result<AudioFileDecoder, std::string> open_audio_file(const std::filesystem::path& path, TrackChoice choice = {});
// How long the file's sound lasts on its own clock, read to its end as a
// transcription reads it (damaged stretches count, a cut-off file ends
// where its sound does), whatever its header claims. Decodes the whole
// file: for a job's thread. The open's error text when it cannot be
// opened; "stopped" once `cancel` is set.
Result<uint64_t, std::string> sound_length_ms(const std::filesystem::path& path, const std::atomic<bool>& cancel);

}  // namespace decode
}  // namespace brindlemark
