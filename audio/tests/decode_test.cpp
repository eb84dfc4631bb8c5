// Recording files made by the test with ffmpeg and sox, in every format the
// decoder takes and some it must refuse.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "audio/decode.h"
#include "base/log.h"
#include "base/testing/log_capture.h"

namespace brindlemark {
namespace {

namespace fs = std::filesystem;

// Makes the recordings the tests need and decodes them. A test asks fixture or ensure for files by
// name, command_for gives the shell command for each missing one, and decode_all then runs an
// opened decoder to its end.
class Decode : public ::testing::Test {
 protected:
  static fs::path dir;
  static void SetUpTestSuite() {
    // Fixtures live in the build tree and are made once, by whichever test
    // first needs them (written aside, then renamed, so parallel test
    // processes never read half a file).
    dir = fs::path(BM_BINARY_DIR) / "audio" / "fixtures";
    fs::create_directories(dir);
  }
  // Puts the same 440 Hz sine of amplitude 0.125 in each channel, so the mean of the channels is
  // that sine again, with an rms of 0.125 / sqrt(2), about 0.088.
  static std::string tone_command(const std::string& out, const std::string& codec_args, double seconds, int rate,
                                  int channels) {
    const std::string wave = "0.125*sin(2*PI*440*t)";
    // aevalsrc takes one expression per channel, split by "|". A count other than 2 gives mono.
    const std::string exprs = channels == 2 ? wave + "|" + wave : wave;
    return "ffmpeg -nostdin -loglevel error -y -f lavfi -i 'aevalsrc=" + exprs + ":s=" + std::to_string(rate) +
           ":d=" + std::to_string(seconds) + "' " + codec_args + " '" + out + "'";
  }
  // The command that makes a fixture, writing to `out`.
  static std::string command_for(const std::string& name, const std::string& out) {
    for (const auto& c : kCodecs)
      if (name == c.name) return tone_command(out, c.args, 1, c.rate, c.channels);
    if (name == "tone.wav") return "sox -n -r 48000 -c 2 -b 16 -t wav '" + out + "' synth 1 sine 440 sine 660 gain -3";
    if (name == "picture.mp4")
      return "ffmpeg -nostdin -loglevel error -y -f lavfi -i color=c=black:s=16x16:d=0.2 -c:v mpeg4 -f mp4 '" + out +
             "'";
    if (name == "tone.opus") return tone_command(out, "-c:a libopus -f ogg", 1, 48000, 2);
    // The frame size is fixed because the damage test counts in packets: 4608 samples at 48 kHz
    // last 96 ms.
    if (name == "long.flac") return tone_command(out, "-c:a flac -frame_size 4608 -f flac", 3, 48000, 1);
    if (name == "long.ogg") return tone_command(out, "-c:a libvorbis", 4, 32000, 1);
    if (name == "tone1k-44k.wav") return "sox -n -r 44100 -c 1 -b 16 -t wav '" + out + "' synth 2 sine 1000 gain -6";
    // The band filter leaves nothing below 9 kHz, so whatever is left at 16 kHz output, which ends
    // at 8 kHz, is what the resampler let through.
    if (name == "noise-48k.wav")
      return "sox -n -r 48000 -c 1 -b 16 -t wav '" + out + "' synth 3 whitenoise sinc 9k-20k gain -12";
    for (const char* rate : {"44100", "48000"})
      if (name == std::string("speech-") + rate + ".wav")
        return "espeak-ng -v en -w '" + out + ".e.wav' 'Fans, keys and sibilants: she sells sea shells by the sea " +
               "shore, six thick thistle sticks.' && sox '" + out + ".e.wav' -r " + rate + " -t wav '" + out +
               "' && rm '" + out + ".e.wav'";
    if (name == "whole-cut.wav") return "sox -n -r 48000 -c 2 -b 16 -t wav '" + out + "' synth 2 sine 440 gain -12";
    if (name == "whole-cut.flac") return "sox -n -r 48000 -c 2 -b 16 -t flac '" + out + "' synth 2 sine 440 gain -12";
    ADD_FAILURE() << "no recipe for " << name;
    // A command that fails, so an unknown name makes no file and is reported again at the rename.
    return "false";
  }
  // Writes one script with a background job for each missing file, so they are made in parallel,
  // then moves the results into place. Tests that need several files call this with all the names
  // first.
  static void ensure(const std::vector<std::string>& names) {
    std::string script;
    std::vector<std::pair<fs::path, fs::path>> moves;
    for (const auto& n : names) {
      const fs::path final_path = dir / n;
      // An existing file is kept as it is, so a changed recipe takes effect only once the old
      // fixture is deleted.
      if (fs::exists(final_path)) continue;
      // The process id keeps parallel test processes apart. The name comes last so that the
      // extension survives: ffmpeg chooses the container from it where the recipe gives no -f.
      const fs::path tmp = dir / (std::to_string(getpid()) + ".part." + n);
      script += "( " + command_for(n, tmp.string()) + " ) &\n";
      moves.emplace_back(tmp, final_path);
    }
    if (moves.empty()) return;
    script += "wait\n";
    const auto path = dir / (std::to_string(getpid()) + ".make.sh");
    // The stream is a temporary that closes at the end of this statement, so the script is
    // complete on disk before bash reads it.
    std::ofstream(path) << script;
    // A bare wait returns 0 even if a job failed, so this catches only a script that couldn't run.
    // A failed recipe shows at the rename below, where its file is missing.
    EXPECT_EQ(std::system(("bash '" + path.string() + "' 2>&1").c_str()), 0);
    fs::remove(path);
    for (const auto& [tmp, final_path] : moves) {
      std::error_code ec;
      fs::rename(tmp, final_path, ec);
      EXPECT_FALSE(ec) << "fixture not made: " << final_path;
    }
  }
  static fs::path fixture(const std::string& name) {
    ensure({name});
    return dir / name;
  }
  struct Codec {
    const char* name;
    const char* args;
    int rate;
    int channels;
    double extra;  // samples a codec may add or drop (priming, padding)
  };
  // The last figure is compared with the count after resampling, so it is in 16 kHz samples: 800
  // allows 50 ms.
  static constexpr Codec kCodecs[] = {
      {"tone.mp3", "-c:a libmp3lame -b:a 96k", 44100, 2, 800}, {"tone.m4a", "-c:a aac -b:a 96k", 48000, 2, 800},
      {"tone.aac", "-c:a aac -f adts", 22050, 1, 1600},        {"tone.flac", "-c:a flac", 96000, 2, 2},
      {"tone.ogg", "-c:a libvorbis", 32000, 1, 800},           {"tone-u8.wav", "-c:a pcm_u8", 8000, 1, 2},
      {"tone-f32.wav", "-c:a pcm_f32le", 11025, 2, 2},         {"tone-s24.wav", "-c:a pcm_s24le", 48000, 2, 2},
  };

  struct Decoded {
    std::vector<float> samples;
    std::vector<std::string> errors;
    size_t chunks = 0;
  };
  // Joins the chunks until the decoder ends or gives an error, which is kept beside the sound that
  // came before it.
  static Decoded decode_all(AudioFileDecoder& d) {
    Decoded out;
    // The bound stops a decoder that doesn't end from hanging the test.
    for (int guard = 0; guard < 100000; ++guard) {
      auto o = d.next_chunk();
      if (auto* s = std::get_if<DecoderOutput::Samples>(&o.value)) {
        EXPECT_FALSE(s->samples.empty());
        out.samples.insert(out.samples.end(), s->samples.begin(), s->samples.end());
        ++out.chunks;
      } else if (auto* e = std::get_if<DecoderOutput::Error>(&o.value)) {
        out.errors.push_back(e->text);
        break;
      } else {
        break;
      }
    }
    // This holds after an error as well as after a clean end: the error is given once.
    EXPECT_TRUE(d.next_chunk().is_end());  // once ended, always ended
    return out;
  }
  // Leaves out the first `from` samples, and gives 0 when nothing is left after them.
  static double rms(const std::vector<float>& x, size_t from = 0) {
    double s = 0;
    for (size_t i = from; i < x.size(); ++i) s += static_cast<double>(x[i]) * x[i];
    return x.size() > from ? std::sqrt(s / static_cast<double>(x.size() - from)) : 0.0;
  }
};
fs::path Decode::dir;
constexpr Decode::Codec Decode::kCodecs[];

// Only the name is judged; these files needn't exist. Case is ignored and the last extension
// counts, so "a.b.mp3" passes. A leading dot starts a name, not an extension, which is why ".wav"
// is refused.
TEST_F(Decode, RecordingNames) {
  struct Case {
    const char* path;
    bool audio;
  } cases[] = {{"Interview.MP3", true}, {"talk.Flac", true},  {"call.oga", true},   {"/x/meeting.WAV", true},
               {"a.b.mp3", true},       {"c.m4a", true},      {"c.MP4", true},      {"c.aac", true},
               {"c.ogg", true},         {"call.opus", false}, {"notes.txt", false}, {".wav", false},
               {"wav", false},          {"..", false},        {"/", false},         {"dir/", false},
               {"bad.\xff\xfe", false}, {"trailing.", false}, {"screen.MKV", true}, {"memo.caf", true},
               {"clip.webm", true},     {"voice.amr", true}};
  for (const auto& c : cases) EXPECT_EQ(decode::is_audio_file(c.path), c.audio) << c.path;
}

// What `ffmpeg -ar 16000` makes of a file, as 32-bit floats.
std::vector<float> ffmpeg_at_16k(const fs::path& path, const std::string& filter = "") {
  const fs::path raw = path.string() + ".ffmpeg.f32";
  // The filter text lands after the input, so it acts as an output option such as -af.
  const std::string cmd = "ffmpeg -nostdin -loglevel error -y -i '" + path.string() + "' " + filter +
                          " -ar 16000 -f f32le -c:a pcm_f32le '" + raw.string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream f(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Four bytes make one sample. If ffmpeg failed to write the file, the list is empty and the
  // check above has already reported it.
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  fs::remove(raw);
  return out;
}

// Energy in 1 kHz bands from 0 to 8 kHz, from Hann-windowed 1024-point
// spectra of a 16 kHz signal.
std::vector<double> band_energies(const std::vector<float>& x) {
  // The transform below needs a power of two. At 16 kHz each bin is 15.625 Hz wide, so 64 bins
  // make one 1 kHz band.
  constexpr size_t kN = 1024;
  std::vector<double> bands(8, 0.0);
  std::vector<std::complex<double>> a(kN);
  // Windows overlap by half. A signal shorter than 1024 samples leaves all bands at zero, and a
  // rest too short for a window is not counted.
  for (size_t at = 0; at + kN <= x.size(); at += kN / 2) {
    for (size_t i = 0; i < kN; ++i) a[i] = x[at + i] * (0.5 - 0.5 * std::cos(2 * M_PI * double(i) / kN));
    // Puts the samples in bit-reversed order, which the passes below expect: index 1 trades places
    // with 512, index 2 with 256. j counts upwards with its bits mirrored, and i < j keeps a pair
    // from being swapped back.
    for (size_t i = 1, j = 0; i < kN; ++i) {  // radix-2, in place
      size_t bit = kN >> 1;
      for (; j & bit; bit >>= 1) j ^= bit;
      j ^= bit;
      if (i < j) std::swap(a[i], a[j]);
    }
    // Each pass joins pairs of half-length spectra into one of length len, from 2 up to 1024; w is
    // the rotation from one bin to the next.
    for (size_t len = 2; len <= kN; len <<= 1) {
      const std::complex<double> w = std::polar(1.0, -2 * M_PI / double(len));
      for (size_t i = 0; i < kN; i += len) {
        std::complex<double> wk = 1;
        for (size_t k = 0; k < len / 2; ++k, wk *= w) {
          // Both values are copied before either place is overwritten.
          const auto u = a[i + k], v = a[i + k + len / 2] * wk;
          a[i + k] = u + v;
          a[i + k + len / 2] = u - v;
        }
      }
    }
    // Bin 0, the constant offset, is left out, and the upper half only mirrors the lower. Bin 28
    // (about 440 Hz) falls in band 28 * 16 / 1024 = 0, bin 64 (1000 Hz) in band 1.
    for (size_t k = 1; k < kN / 2; ++k) bands[k * 16 / kN] += std::norm(a[k]);
  }
  return bands;
}

TEST_F(Decode, ResampledSoundMatchesFfmpegsOwn) {
  const char* rows[] = {"tone1k-44k.wav", "speech-44100.wav", "speech-48000.wav"};
  ensure({rows[0], rows[1], rows[2]});
  for (const char* name : rows) {
    auto d = decode::open_audio_file(fixture(name));
    ASSERT_TRUE(d) << name << ": " << d.error();
    const std::vector<float> ours = decode_all(*d).samples;
    std::vector<float> peer = ffmpeg_at_16k(dir / name);
    EXPECT_NEAR(double(ours.size()), double(peer.size()), 2.0) << name;
    // The lengths may differ by a few samples, so both signals are cut to the shorter before they
    // are subtracted.
    peer.resize(std::min(peer.size(), ours.size()));
    std::vector<float> diff(peer.size());
    // Subtracting sample by sample also counts a shift in time as error, which comparing band
    // levels alone would miss.
    for (size_t i = 0; i < peer.size(); ++i) diff[i] = ours[i] - peer[i];
    const auto mine = band_energies(std::vector<float>(ours.begin(), ours.begin() + long(peer.size())));
    const auto theirs = band_energies(peer), error = band_energies(diff);
    std::string figures;
    // Stops at 7 kHz: the last band, next to the 8 kHz limit of a 16 kHz signal, is not compared.
    for (size_t b = 0; b < 7; ++b) {
      // Bands more than 60 dB below band 1 are passed over, since the ratio of two near-zero
      // energies says nothing. The 1 kHz tone lies in band 1, so the reference isn't empty.
      if (theirs[b] < 1e-6 * theirs[1]) continue;  // a tone's empty bands
      const double level = 10 * std::log10(mine[b] / theirs[b]);
      // The signal-to-noise figure is only printed; the level alone is checked. The floor avoids
      // dividing by zero when both signals agree exactly.
      const double snr = 10 * std::log10(theirs[b] / std::max(error[b], 1e-30));
      figures += fmt::format(" {}-{} kHz {:+.2f} dB (SNR {:.0f} dB);", b, b + 1, level, snr);
      EXPECT_LE(std::abs(level), 0.5) << name << " band " << b;
    }
    std::printf("  %s against ffmpeg:%s\n", name, figures.c_str());
  }
  // Noise with nothing below 9 kHz has nothing to give the speech band.
  auto d = decode::open_audio_file(fixture("noise-48k.wav"));
  ASSERT_TRUE(d) << d.error();
  const std::vector<float> out = decode_all(*d).samples;
  const std::vector<float> peer = ffmpeg_at_16k(dir / "noise-48k.wav");
  SF_INFO info{};
  SNDFILE* f = sf_open((dir / "noise-48k.wav").c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  // The recipe makes one channel, so frames and samples are the same number. With more channels
  // sf_readf_float would write past the end of this buffer.
  std::vector<float> in(static_cast<size_t>(info.frames));
  sf_readf_float(f, in.data(), info.frames);
  sf_close(f);
  const double down = 20 * std::log10(rms(in) / rms(out)), peer_down = 20 * std::log10(rms(in) / rms(peer));
  std::printf("  9-20 kHz noise at 48 kHz: rms %.4f in, %.5f out (%.1f dB down); ffmpeg %.5f (%.1f dB down)\n", rms(in),
              rms(out), down, rms(peer), peer_down);
  // 30 dB means the rms falls to about a thirtieth. Only the decoder is held to it; ffmpeg's
  // figure is printed for comparison.
  EXPECT_GE(down, 30.0);
}

TEST_F(Decode, StereoWavAt48kIsTheMeanOfItsChannelsResampled) {
  const auto path = fixture("tone.wav");
  auto d = decode::open_audio_file(path);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->duration_ms(), 1000u);
  auto got = decode_all(*d);
  EXPECT_TRUE(got.errors.empty());
  // One second at 48 kHz is 48000 frames, and a third of that comes out, with nothing lost at
  // either end.
  ASSERT_EQ(got.samples.size(), 16000u);
  // The file has 440 Hz in one channel and 660 Hz in the other, so using one channel alone would
  // not match. ffmpeg is told to form the same mean.
  const std::vector<float> peer = ffmpeg_at_16k(path, "-af 'pan=mono|c0=0.5*c0+0.5*c1'");
  ASSERT_EQ(peer.size(), 16000u);
  for (size_t k = 0; k < 16000; ++k) ASSERT_NEAR(got.samples[k], peer[k], 2e-3) << k;
}

TEST_F(Decode, EveryListedCodecDecodesToOneSecondAt16k) {
  std::vector<std::string> names;
  for (const auto& c : kCodecs) names.push_back(c.name);
  ensure(names);
  for (const auto& c : kCodecs) {
    auto d = decode::open_audio_file(fixture(c.name));
    ASSERT_TRUE(d) << c.name << ": " << d.error();
    auto got = decode_all(*d);
    EXPECT_TRUE(got.errors.empty()) << c.name << ": " << (got.errors.empty() ? "" : got.errors[0]);
    EXPECT_NEAR(static_cast<double>(got.samples.size()), 16000.0, c.extra) << c.name;
    // The first 2000 samples (125 ms) are skipped because a codec may start with padding. Adding
    // the two channels instead of averaging them would double the level and fail here.
    EXPECT_NEAR(rms(got.samples, 2000), 0.125 / std::sqrt(2.0), 0.01) << c.name;
  }
}

TEST_F(Decode, OpeningTexts) {
  {
    // The name promises sound but the content is text, so the answer has to come from the bytes.
    std::ofstream(dir / "notes.mp3") << "These are my meeting notes, not an MP3 file.\n";
    auto d = decode::open_audio_file(dir / "notes.mp3");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(),
              "the file holds text, not sound: it may be a document given a recording's name. Choose the recording "
              "itself.");
  }
  {
    auto d = decode::open_audio_file(fixture("tone.opus"));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(),
              "the sound in this file is Opus (Opus Interactive Audio Codec), a format Brindlemark can't read. Convert "
              "it to MP3, M4A or WAV first.");
  }
  {
    auto d = decode::open_audio_file(fixture("picture.mp4"));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), "the file has no sound in it: it is a QuickTime / MOV file without a sound track.");
  }
  {
    auto d = decode::open_audio_file(dir / "missing.wav");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), "couldn't open the file: No such file or directory (os error 2)");
  }
  for (const char* name : {"empty.wav", "empty.mp3"}) {
    // Opening the file for writing and closing it at once leaves it with 0 bytes. Both names must
    // give the same text, whatever the extension.
    std::ofstream{dir / name};
    auto d = decode::open_audio_file(dir / name);
    ASSERT_FALSE(d) << name;
    EXPECT_EQ(d.error(), "the file is empty (0 bytes), so there is nothing to transcribe.") << name;
  }
}

TEST_F(Decode, DamagedDataIsToldAndLaterSoundKeepsItsTime) {
  // 64 bytes are spoilt at each spot (fractions of the file). A FLAC spot
  // costs one or two 4608-frame packets, each with a debug line; an Ogg
  // spot costs the page the reader drops. The files are whole, so they
  // still end as a clean end; what was lost comes out as silence, so the
  // sound lasts as long as the whole file, and each loss is listed.
  struct Case {
    const char* name;
    const char* fixture;
    std::vector<double> spots;
    size_t whole;         // samples at 16 kHz of the undamaged file
    // For FLAC this is two packets of 96 ms, as damage across a boundary can spoil both
    // neighbours.
    uint64_t longest_ms;  // that one spot may cost
    bool debug_line;
  } cases[] = {
      {"flac, one damaged frame", "long.flac", {0.5}, 48000, 2 * 96, true},
      {"flac, three damaged frames", "long.flac", {0.25, 0.5, 0.75}, 48000, 2 * 96, true},
      {"ogg vorbis, a damaged page", "long.ogg", {0.75}, 64000, 2000, false},
  };
  for (const auto& c : cases) {
    const auto bytes = [&] {
      std::ifstream f(fixture(c.fixture), std::ios::binary);
      return std::vector<char>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }();
    // With more than 4000 bytes, the latest spot, at 0.75, has at least 1000 bytes after it, so
    // the 64 changed bytes stay inside the file.
    ASSERT_GT(bytes.size(), 4000u) << c.name;
    auto spoilt = bytes;
    for (double at : c.spots) {
      const auto from = static_cast<size_t>(static_cast<double>(spoilt.size()) * at);
      // XOR with a nonzero value changes each byte whatever it held, so no spot can stay whole by
      // chance.
      for (size_t i = from; i < from + 64; ++i) spoilt[i] = static_cast<char>(spoilt[i] ^ 0x5a);
    }
    const auto damaged = dir / (std::string("damaged.") + fs::path(c.fixture).extension().string().substr(1));
    std::ofstream(damaged, std::ios::binary).write(spoilt.data(), static_cast<std::streamsize>(spoilt.size()));

    // Made anew for each case, so the packets counted below belong to this file alone.
    testing::LogCapture log("brindlemark::audio::decode");
    auto d = decode::open_audio_file(damaged);
    ASSERT_TRUE(d) << c.name << ": " << d.error();
    auto got = decode_all(*d);
    EXPECT_TRUE(got.errors.empty()) << c.name << ": " << (got.errors.empty() ? "" : got.errors[0]);
    // 200 samples are 12.5 ms, far less than one lost 96 ms packet, so a loss not filled with
    // silence would fail here.
    EXPECT_NEAR(double(got.samples.size()), double(c.whole), 200) << c.name;
    // Each stretch told lies about where its spot is, and the silence
    // given for them is all the silence there is.
    const std::vector<FileStretch>& told = d->damaged();
    EXPECT_GE(told.size(), 1u) << c.name;
    // Two neighbouring packets lost to one spot have to be told as a single stretch.
    EXPECT_LE(told.size(), c.spots.size()) << c.name;
    const double whole_ms = double(c.whole) / 16.0;
    for (const FileStretch& t : told) {
      EXPECT_LT(t.from_ms, t.to_ms) << c.name;
      EXPECT_LE(t.to_ms - t.from_ms, c.longest_ms) << c.name;
      const bool near_a_spot = std::any_of(c.spots.begin(), c.spots.end(), [&](double at) {
        // A place in the file gives only a rough time, since compressed sound isn't spread evenly.
        // For the 3 s FLAC the margin is 450 ms.
        return std::abs(double(t.from_ms) - at * whole_ms) < 0.15 * whole_ms;
      });
      EXPECT_TRUE(near_a_spot) << c.name << ": " << t.from_ms << " ms";
      size_t silent = 0;
      // Times are in ms and 16 samples make one. Only exact zeros count: a stretch of 96 ms is
      // 1536 samples and needs more than 768 of them.
      for (size_t i = t.from_ms * 16; i < t.to_ms * 16 && i < got.samples.size(); ++i) silent += got.samples[i] == 0.0f;
      EXPECT_GT(silent, (t.to_ms - t.from_ms) * 16 / 2) << c.name;
    }
    size_t skipped = 0;
    for (auto& [level, msg] : log.events())
      if (level == spdlog::level::debug && msg.rfind("skipped a damaged packet: ", 0) == 0) ++skipped;
    if (c.debug_line) {
      EXPECT_GE(skipped, c.spots.size()) << c.name;
    }
  }
  // The whole file tells no damage.
  auto whole = decode::open_audio_file(fixture("long.flac"));
  ASSERT_TRUE(whole) << whole.error();
  (void)decode_all(*whole);
  EXPECT_TRUE(whole->damaged().empty());
}

TEST_F(Decode, ACutOffFileEndsWithAnError) {
  for (const char* name : {"cut.wav", "cut.flac"}) {
    const auto whole = fixture(std::string("whole-") + name);
    const auto cut = dir / name;
    // An earlier run leaves its cut file behind, so the copy has to be allowed to replace it.
    fs::copy_file(whole, cut, fs::copy_options::overwrite_existing);
    // The start of the file, with the length it declares, stays intact. Opening therefore
    // succeeds, and the missing half is noticed only when reading gets there.
    fs::resize_file(cut, fs::file_size(whole) / 2);
    auto d = decode::open_audio_file(cut);
    ASSERT_TRUE(d) << d.error();
    auto got = decode_all(*d);
    ASSERT_EQ(got.errors.size(), 1u) << name;
    EXPECT_EQ(got.errors[0].rfind("the recording ends early: ", 0), 0u) << got.errors[0];
    // Half of a 2 s recording is about 16000 samples at 16 kHz, so 10000 leaves room for uneven
    // compression and a last broken packet.
    EXPECT_GT(got.samples.size(), 10000u) << name;  // what was there still came out first
  }
}

}  // namespace
}  // namespace brindlemark
