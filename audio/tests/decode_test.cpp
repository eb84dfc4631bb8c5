// Recording files made by the test with ffmpeg and sox, in every format the
// decoder takes and some it must refuse.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "audio/decode.h"
#include "base/testing/log_capture.h"

namespace brindlemark {
namespace {

namespace fs = std::filesystem;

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
  static std::string tone_command(const std::string& out, const std::string& codec_args, double seconds, int rate,
                                  int channels) {
    const std::string wave = "0.125*sin(2*PI*440*t)";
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
    if (name == "long.flac") return tone_command(out, "-c:a flac -frame_size 4608 -f flac", 3, 48000, 1);
    if (name == "long.ogg") return tone_command(out, "-c:a libvorbis", 4, 32000, 1);
    if (name == "whole-cut.wav") return "sox -n -r 48000 -c 2 -b 16 -t wav '" + out + "' synth 2 sine 440 gain -12";
    if (name == "whole-cut.flac") return "sox -n -r 48000 -c 2 -b 16 -t flac '" + out + "' synth 2 sine 440 gain -12";
    ADD_FAILURE() << "no recipe for " << name;
    return "false";
  }
  static void ensure(const std::vector<std::string>& names) {
    std::string script;
    std::vector<std::pair<fs::path, fs::path>> moves;
    for (const auto& n : names) {
      const fs::path final_path = dir / n;
      if (fs::exists(final_path)) continue;
      const fs::path tmp = dir / (std::to_string(getpid()) + ".part." + n);
      script += "( " + command_for(n, tmp.string()) + " ) &\n";
      moves.emplace_back(tmp, final_path);
    }
    if (moves.empty()) return;
    script += "wait\n";
    const auto path = dir / (std::to_string(getpid()) + ".make.sh");
    std::ofstream(path) << script;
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
  static Decoded decode_all(AudioFileDecoder& d) {
    Decoded out;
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
    EXPECT_TRUE(d.next_chunk().is_end());  // once ended, always ended
    return out;
  }
  static double rms(const std::vector<float>& x, size_t from = 0) {
    double s = 0;
    for (size_t i = from; i < x.size(); ++i) s += static_cast<double>(x[i]) * x[i];
    return x.size() > from ? std::sqrt(s / static_cast<double>(x.size() - from)) : 0.0;
  }
};
fs::path Decode::dir;
constexpr Decode::Codec Decode::kCodecs[];

TEST_F(Decode, RecordingNames) {
  struct Case {
    const char* path;
    bool audio;
  } cases[] = {{"Interview.MP3", true}, {"talk.Flac", true},  {"call.oga", true},   {"/x/meeting.WAV", true},
               {"a.b.mp3", true},       {"c.m4a", true},      {"c.MP4", true},      {"c.aac", true},
               {"c.ogg", true},         {"call.opus", false}, {"notes.txt", false}, {".wav", false},
               {"wav", false},          {"..", false},        {"/", false},         {"dir/", false},
               {"bad.\xff\xfe", false}, {"trailing.", false}};
  for (const auto& c : cases) EXPECT_EQ(decode::is_audio_file(c.path), c.audio) << c.path;
}

TEST_F(Decode, StereoWavAt48kGivesEveryThirdFrameAsTheMeanOfItsChannels) {
  const auto path = fixture("tone.wav");
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  std::vector<short> raw(static_cast<size_t>(info.frames) * 2);
  ASSERT_EQ(sf_readf_short(f, raw.data(), info.frames), info.frames);
  sf_close(f);
  ASSERT_EQ(info.frames, 48000);

  auto d = decode::open_audio_file(path);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->duration_ms(), 1000u);
  auto got = decode_all(*d);
  EXPECT_TRUE(got.errors.empty());
  ASSERT_EQ(got.samples.size(), 16000u);
  for (size_t k = 0; k < 16000; ++k) {
    const float l = static_cast<float>(raw[6 * k] / 32768.0), r = static_cast<float>(raw[6 * k + 1] / 32768.0);
    ASSERT_EQ(got.samples[k], (-0.0f + l + r) / 2.0f) << k;
  }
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
    EXPECT_NEAR(rms(got.samples, 2000), 0.125 / std::sqrt(2.0), 0.01) << c.name;
  }
}

TEST_F(Decode, OpeningTexts) {
  {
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
              "the sound in this file is in a format Brindlemark can't read (Opus, for example). Convert it to MP3, "
              "M4A or WAV first.");
  }
  {
    auto d = decode::open_audio_file(fixture("picture.mp4"));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), "the file has no sound in it.");
  }
  {
    auto d = decode::open_audio_file(dir / "missing.wav");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), "couldn't open the file: No such file or directory (os error 2)");
  }
  for (const char* name : {"empty.wav", "empty.mp3"}) {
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
    ASSERT_GT(bytes.size(), 4000u) << c.name;
    auto spoilt = bytes;
    for (double at : c.spots) {
      const auto from = static_cast<size_t>(static_cast<double>(spoilt.size()) * at);
      for (size_t i = from; i < from + 64; ++i) spoilt[i] = static_cast<char>(spoilt[i] ^ 0x5a);
    }
    const auto damaged = dir / (std::string("damaged.") + fs::path(c.fixture).extension().string().substr(1));
    std::ofstream(damaged, std::ios::binary).write(spoilt.data(), static_cast<std::streamsize>(spoilt.size()));

    testing::LogCapture log("brindlemark::audio::decode");
    auto d = decode::open_audio_file(damaged);
    ASSERT_TRUE(d) << c.name << ": " << d.error();
    auto got = decode_all(*d);
    EXPECT_TRUE(got.errors.empty()) << c.name << ": " << (got.errors.empty() ? "" : got.errors[0]);
    EXPECT_NEAR(double(got.samples.size()), double(c.whole), 200) << c.name;
    // Each stretch told lies about where its spot is, and the silence
    // given for them is all the silence there is.
    const std::vector<FileStretch>& told = d->damaged();
    EXPECT_GE(told.size(), 1u) << c.name;
    EXPECT_LE(told.size(), c.spots.size()) << c.name;
    const double whole_ms = double(c.whole) / 16.0;
    for (const FileStretch& t : told) {
      EXPECT_LT(t.from_ms, t.to_ms) << c.name;
      EXPECT_LE(t.to_ms - t.from_ms, c.longest_ms) << c.name;
      const bool near_a_spot = std::any_of(c.spots.begin(), c.spots.end(), [&](double at) {
        return std::abs(double(t.from_ms) - at * whole_ms) < 0.15 * whole_ms;
      });
      EXPECT_TRUE(near_a_spot) << c.name << ": " << t.from_ms << " ms";
      size_t silent = 0;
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
    fs::copy_file(whole, cut, fs::copy_options::overwrite_existing);
    fs::resize_file(cut, fs::file_size(whole) / 2);
    auto d = decode::open_audio_file(cut);
    ASSERT_TRUE(d) << d.error();
    auto got = decode_all(*d);
    ASSERT_EQ(got.errors.size(), 1u) << name;
    EXPECT_EQ(got.errors[0].rfind("the recording ends early: ", 0), 0u) << got.errors[0];
    EXPECT_GT(got.samples.size(), 10000u) << name;  // what was there still came out first
  }
}

}  // namespace
}  // namespace brindlemark
