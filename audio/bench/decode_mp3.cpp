// Decoding a 60-minute MP3 recording to 16 kHz mono chunks. The file is
// made once by ffmpeg in the build tree. Prints the decoding time and the
// real-time factor.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <variant>

#include "audio/decode.h"
#include "tests/support/bench_help.h"

using namespace brindlemark;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (brindlemark::asked_for_help(argc, argv,
                                  "usage: bench_decode_mp3 [folder]\n  folder  where the test file is written "
                                  "(default: the temporary folder)\n"))
    return 0;
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  const fs::path file = dir / "bench-60min.mp3";
  if (!fs::exists(file)) {
    std::printf("making %s (60 minutes, 44.1 kHz stereo, 128 kbit/s)...\n", file.c_str());
    // ffmpeg writes under the part name, and the file takes its final name only after ffmpeg
    // succeeded. A run cut short therefore leaves nothing that the exists check above would accept
    // as a finished recording next time.
    const fs::path part = dir / "bench-60min.part.mp3";
    const std::string cmd =
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i 'sine=frequency=220:sample_rate=44100:duration=3600' "
        "-f lavfi -i 'anoisesrc=color=pink:amplitude=0.05:sample_rate=44100:duration=3600' "
        "-filter_complex amix=inputs=2,aformat=channel_layouts=stereo -c:a libmp3lame -b:a 128k '" +
        part.string() + "'";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "ffmpeg failed\n");
      return 1;
    }
    fs::rename(part, file);
  }
  // The clock starts after the file was made, so only opening and decoding are timed.
  const auto t0 = std::chrono::steady_clock::now();
  auto d = decode::open_audio_file(file);
  if (!d) {
    std::fprintf(stderr, "%s\n", d.error().c_str());
    return 1;
  }
  size_t samples = 0, chunks = 0;
  for (;;) {
    auto out = d->next_chunk();
    if (auto* s = std::get_if<DecoderOutput::Samples>(&out.value)) {
      samples += s->samples.size();
      ++chunks;
    } else {
      // Anything other than samples ends the loop, the normal end as well as an error; only an
      // error prints.
      if (auto* e = std::get_if<DecoderOutput::Error>(&out.value)) std::fprintf(stderr, "error: %s\n", e->text.c_str());
      break;
    }
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The audio length is taken from the samples that came out, not from the nominal hour:
  // 57,600,000 samples / 16000 = 3600 s. A decode that ends early thus lowers the length along
  // with the time.
  const double audio = static_cast<double>(samples) / 16000.0;
  std::printf("decode 60-minute MP3 -> 16 kHz mono: %.1f s of audio in %zu chunks, %.2f s, real-time factor %.0fx\n",
              audio, chunks, wall, audio / wall);
  return 0;
}
