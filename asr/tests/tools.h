// Running the fixture tools (espeak-ng, ffmpeg, paplay) and reading the
// audio they make, for the end-to-end tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio/decode.h"
#include "audio/wav_writer.h"

extern char** environ;

namespace brindlemark::testing {

// A fresh folder, removed with everything in it at the end of the test.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bm-asr-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// Starts a program with an argument vector; returns its pid (0 on failure).
inline pid_t start_program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : 0;
}

inline int wait_program(pid_t pid) {
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline int run_program(const std::vector<std::string>& args) { return wait_program(start_program(args)); }

// 16 kHz mono samples of any recording, through the program's own decoder.
inline std::vector<float> decode_all(const std::filesystem::path& path) {
  std::vector<float> out;
  auto d = decode::open_audio_file(path);
  EXPECT_TRUE(d) << path << ": " << (d ? "" : d.error());
  if (!d) return out;
  while (true) {
    DecoderOutput o = d->next_chunk();
    auto* s = std::get_if<DecoderOutput::Samples>(&o.value);
    if (!s) break;
    out.insert(out.end(), s->samples.begin(), s->samples.end());
  }
  return out;
}

inline void write_wav16k(const std::filesystem::path& path, const std::vector<float>& samples) {
  auto w = create_wav_writer(path);
  ASSERT_TRUE(w);
  for (float s : samples) ASSERT_TRUE(w->write_sample(int16_t(std::clamp(s, -1.0f, 1.0f) * 32767.0f)));
  ASSERT_TRUE(w->finalize());
}

// Spoken words at 16 kHz, trimmed of espeak's own leading and trailing quiet.
inline std::vector<float> speech_samples(const std::filesystem::path& dir, const std::string& words) {
  const auto raw = dir / ("speech-" + std::to_string(std::hash<std::string>{}(words)) + ".wav");
  EXPECT_EQ(run_program({"espeak-ng", "-s", "170", "-w", raw.string(), words}), 0) << "espeak-ng";
  std::vector<float> s = decode_all(raw);
  size_t a = 0, b = s.size();
  while (a < b && std::abs(s[a]) < 0.01f) ++a;
  while (b > a && std::abs(s[b - 1]) < 0.01f) --b;
  return std::vector<float>(s.begin() + a, s.begin() + b);
}

// A finished 16 kHz mono 16-bit WAV file: its header's sizes agree with
// the file. Returns the data size.
inline uint32_t finished_wav_data_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<unsigned char> b{std::istreambuf_iterator<char>(in), {}};
  EXPECT_GE(b.size(), 44u) << p;
  if (b.size() < 44) return 0;
  auto le32 = [&](size_t at) { return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24); };
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF") << p;
  EXPECT_EQ(le32(24), 16000u) << p;
  EXPECT_EQ(le32(4), 36 + le32(40)) << p;
  EXPECT_EQ(b.size(), 44 + le32(40)) << p;
  return le32(40);
}

// Stretches of sound (|x| >= level) separated by at least `gap` quiet
// samples, as [first, last + 1) sample ranges.
inline std::vector<std::pair<size_t, size_t>> sound_regions(const std::vector<float>& s, float level, size_t gap) {
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (std::abs(s[i]) < level) continue;
    if (!out.empty() && i - out.back().second < gap)
      out.back().second = i + 1;
    else
      out.push_back({i, i + 1});
  }
  return out;
}

}  // namespace brindlemark::testing
