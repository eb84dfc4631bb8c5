// Kept-audio WAV files: header bytes, sizes, and what a crash leaves behind.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iterator>

#include "audio/wav_writer.h"

namespace brindlemark {
namespace {

namespace fs = std::filesystem;

// Removes its folder on leaving scope, also when a failed ASSERT returns early. Tests declare it
// before their writers, so it is destroyed after them and the files are closed before the folder
// goes.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "bm-wav-XXXXXX").string();
    // mkdtemp overwrites the X's in the string it is given, hence the mutable copy.
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// A file that can't be opened gives an empty vector, which is how a missing file compares equal
// before and after a call.
std::vector<unsigned char> bytes_of(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Little-endian, as WAV stores its sizes. The top byte is widened before its shift so that bit 31
// doesn't land in an int's sign. The caller makes sure that off + 3 is within b.
uint32_t u32_at(const std::vector<unsigned char>& b, size_t off) {
  return b[off] | b[off + 1] << 8 | b[off + 2] << 16 | static_cast<uint32_t>(b[off + 3]) << 24;
}

TEST(WavWriter, HeaderBytesAndSizes) {
  TempDir dir;
  // The RIFF size is data + 36 and the file size data + 44. The last case fills one buffer
  // exactly, 4074 * 2 + 44 = 8192, and that buffer stays in memory until finalize, since a flush
  // waits for the next sample.
  struct Case {
    size_t samples;
    uint32_t data, riff;
    size_t file;
  } cases[] = {{0, 0, 36, 44}, {16000, 32000, 32036, 32044}, {4074, 8148, 8184, 8192}};
  for (const auto& c : cases) {
    const auto path = dir.path / "me.wav";
    auto w = create_wav_writer(path);
    ASSERT_TRUE(w) << w.error();
    // The cast wraps: the ramp starts at -20000, -19993 and later runs around the int16 range.
    for (size_t i = 0; i < c.samples; ++i) ASSERT_TRUE(w->write_sample(static_cast<int16_t>(i * 7 - 20000)));
    ASSERT_TRUE(w->finalize());
    auto b = bytes_of(path);
    ASSERT_EQ(b.size(), c.file);
    const unsigned char header[44] = {'R', 'I', 'F', 'F', 0,  0, 0,   0,   'W', 'A',  'V',  'E', 'f', 'm', 't',
                                      ' ', 16,  0,   0,   0,  1, 0,   1,   0,   0x80, 0x3e, 0,   0,   0,   0x7d,
                                      0,   0,   2,   0,   16, 0, 'd', 'a', 't', 'a',  0,    0,   0,   0};
    for (size_t i = 0; i < 44; ++i) {
      // Bytes 4-7 and 40-43 are the sizes, which differ by case and are compared as numbers below.
      if (i < 4 || (i >= 8 && i < 40)) {
        EXPECT_EQ(b[i], header[i]) << "byte " << i;
      }
    }
    EXPECT_EQ(u32_at(b, 4), c.riff);
    EXPECT_EQ(u32_at(b, 40), c.data);
    if (c.samples > 1) {
      EXPECT_EQ(static_cast<int16_t>(b[44] | b[45] << 8), -20000);
      EXPECT_EQ(static_cast<int16_t>(b[46] | b[47] << 8), -19993);
    }
  }
  // A WAV library reads what was written.
  SF_INFO info{};
  // Each case truncated the same path, so this is the last one, with 4074 samples.
  SNDFILE* f = sf_open((dir.path / "me.wav").c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(info.samplerate, 16000);
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.frames, 4074);
  sf_close(f);
}

TEST(WavWriter, DroppingFinalizesAndAKilledWriterLeavesFullBuffers) {
  TempDir dir;
  {
    // Leaving the block destroys the writer unfinalized, and its destructor has to write the
    // sizes: 100 samples make 200 data bytes and a 244-byte file.
    auto w = create_wav_writer(dir.path / "dropped.wav");
    ASSERT_TRUE(w);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(w->write_sample(1));
  }
  auto dropped = bytes_of(dir.path / "dropped.wav");
  ASSERT_EQ(dropped.size(), 244u);
  EXPECT_EQ(u32_at(dropped, 40), 200u);

  // A process that ends without finalizing: 10000 samples are 20044 bytes,
  // of which two whole 8192-byte buffers reached the file.
  const auto path = dir.path / "killed.wav";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto w = create_wav_writer(path);
    if (!w) _exit(2);
    for (int i = 0; i < 10000; ++i)
      if (!w->write_sample(static_cast<int16_t>(i))) _exit(3);
    // _exit runs no destructors: the writer's would finalize the file, and the TempDir's would
    // delete the folder the parent still reads.
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto b = bytes_of(path);
  ASSERT_EQ(b.size(), 2u * 8192);
  EXPECT_EQ(u32_at(b, 4), 0u);
  EXPECT_EQ(u32_at(b, 40), 0u);
  // (16384 - 44) / 2 - 1 = 8169. Each sample was written as its own index, so the last one in the
  // file must read 8169.
  const size_t last = (b.size() - 44) / 2 - 1;
  EXPECT_EQ(static_cast<int16_t>(b[44 + 2 * last] | b[45 + 2 * last] << 8), static_cast<int16_t>(last));

  // Started again, the program completes the header, and a WAV library
  // reads every sample the file holds; a second pass changes nothing.
  // Its length is what reached the file, before the header says so and after.
  const uint64_t kept_ms = (b.size() - 44) / 2 * 1000 / 16000;
  // 8170 samples are 510 ms, rounded down. While the stated data size is 0 the length comes from
  // the file size; afterwards the smaller of the two counts.
  EXPECT_EQ(kept_wav_ms(path), kept_ms);
  auto done = complete_wav_header(path);
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(*done);
  EXPECT_EQ(kept_wav_ms(path), kept_ms);
  auto mended = bytes_of(path);
  EXPECT_EQ(u32_at(mended, 4), 36u + (b.size() - 44));
  EXPECT_EQ(u32_at(mended, 40), b.size() - 44);
  EXPECT_TRUE(std::equal(b.begin() + 44, b.end(), mended.begin() + 44));
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(info.frames, static_cast<sf_count_t>(last + 1));
  sf_close(f);
  // The sizes are no longer 0, so the header doesn't match a fresh one and the file is left as it
  // is.
  EXPECT_FALSE(complete_wav_header(path).value());
}

TEST(WavWriter, AFileIsUnfinishedFromItsFirstByteUntilItIsFinalized) {
  TempDir dir;
  const auto path = dir.path / "me.wav";
  EXPECT_FALSE(wav_header_unfinished(path)) << "no file";
  auto w = create_wav_writer(path);
  ASSERT_TRUE(w);
  // The header is still in the writer's buffer and the file is empty, which counts as unfinished.
  EXPECT_TRUE(wav_header_unfinished(path)) << "nothing written yet";
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(w->write_sample(1));
  EXPECT_TRUE(wav_header_unfinished(path)) << "buffers written, header still fresh";
  ASSERT_TRUE(w->finalize());
  EXPECT_FALSE(wav_header_unfinished(path));
  // Longer than 44 bytes, so the answer comes from comparing the header and not from a short read.
  // The temporary stream closes at the end of the statement, before the check.
  std::ofstream(dir.path / "other.wav") << "RIFF and more than forty-four bytes of something else entirely";
  EXPECT_FALSE(wav_header_unfinished(dir.path / "other.wav"));
}

TEST(WavWriter, CompletingAHeaderLeavesOtherFilesAlone) {
  TempDir dir;
  auto write = [&](const char* name, std::vector<unsigned char> bytes) {
    std::ofstream(dir.path / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return bytes;
  };
  {
    auto w = create_wav_writer(dir.path / "finished.wav");
    ASSERT_TRUE(w);
    for (int i = 0; i < 5000; ++i) ASSERT_TRUE(w->write_sample(3));
  }
  // Our header but nothing after it, someone else's stereo file with its
  // sizes unknown, and a text file.
  std::vector<unsigned char> ours(44);
  {
    // Takes the header from a real file and clears both sizes, which gives the bytes a fresh
    // writer starts with.
    auto w = create_wav_writer(dir.path / "probe.wav");
    ASSERT_TRUE(w);
    for (int i = 0; i < 5000; ++i) ASSERT_TRUE(w->write_sample(3));
    ASSERT_TRUE(w->finalize());
    auto b = bytes_of(dir.path / "probe.wav");
    std::copy(b.begin(), b.begin() + 44, ours.begin());
    for (size_t i : {4, 5, 6, 7, 40, 41, 42, 43}) ours[i] = 0;
  }
  write("header-only.wav", ours);
  auto stereo = ours;
  // Byte 22 is the channel count. At 9000 bytes the file is long enough to be completed, so this
  // one byte is what must keep it untouched.
  stereo[22] = 2;
  stereo.resize(9000, 7);
  write("stereo.wav", stereo);
  write("notes.wav", std::vector<unsigned char>(9000, 'x'));
  // Only the files of this writer have a length of kept audio.
  const std::pair<const char*, std::optional<uint64_t>> lengths[] = {
      {"finished.wav", 5000 * 1000 / 16000}, {"header-only.wav", 0}, {"stereo.wav", std::nullopt},
      {"notes.wav", std::nullopt},           {"missing.wav", std::nullopt}};
  // 5000 samples last 312.5 ms, cut to 312. A header without data gives 0, which differs from the
  // missing value for a foreign or absent file.
  for (const auto& [name, ms] : lengths) EXPECT_EQ(kept_wav_ms(dir.path / name), ms) << name;
  for (const char* name : {"finished.wav", "header-only.wav", "stereo.wav", "notes.wav", "missing.wav"}) {
    const auto before = bytes_of(dir.path / name);
    // Declined for different reasons: sizes already set, no data after the header, a header that
    // differs, or no file, which is not an error.
    auto done = complete_wav_header(dir.path / name);
    ASSERT_TRUE(done) << name << ": " << done.error();
    EXPECT_FALSE(*done) << name;
    EXPECT_EQ(bytes_of(dir.path / name), before) << name;
  }
}

TEST(WavWriter, AnEmptyFileLeftByAnEarlyStopBecomesAFileOfNoSound) {
  TempDir dir;
  const auto path = dir.path / "others.wav";
  // What a writer leaves when the process ends before its first buffer.
  { std::ofstream(path, std::ios::binary); }
  auto done = complete_wav_header(path);
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(*done);
  auto b = bytes_of(path);
  ASSERT_EQ(b.size(), 44u);
  EXPECT_EQ(u32_at(b, 4), 36u);
  EXPECT_EQ(u32_at(b, 40), 0u);
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  EXPECT_EQ(info.frames, 0);
  EXPECT_EQ(info.samplerate, 16000);
  sf_close(f);
  // Now 44 bytes long, the file has nothing after its header and is declined.
  EXPECT_FALSE(complete_wav_header(path).value());
  EXPECT_EQ(bytes_of(path), b);
}

// The disk fills in the middle of a recording and has room again later:
// the file goes on, with silence where the disk refused the sound, at the
// recording's time, and the writer says where that stretch is.
TEST(WavWriter, AFullDiskLeavesSilenceAtItsPlaceAndTheFileGoesOn) {
  TempDir dir;
  const fs::path p = dir.path / "me.wav";
  auto w = create_wav_writer(p);
  ASSERT_TRUE(w) << w.error();
  constexpr int16_t kSound = 1000;
  constexpr size_t kBuffer = WavWriter::kBufferBytes / 2;  // samples
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Writing past the file size limit raises this signal, which ends the process by default. With
  // it ignored, write returns an error, as on a full disk.
  auto* previous = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Room for two buffers and part of a third.
  small.rlim_cur = 2 * WavWriter::kBufferBytes + 100;
  // 16484 bytes: the third flush gets 100 bytes in before it fails. Just the soft limit drops, so
  // it can be raised again below.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  size_t refused = 0;
  // Counts failures instead of asserting, so no early return skips restoring the limit. Flushes
  // come at samples 4074, 8170, 12266, 16362 and 20458; the last three fail, yet their samples are
  // taken.
  for (size_t i = 0; i < 5 * kBuffer; ++i) refused += w->write_sample(kSound) ? 0 : 1;
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, previous);
  EXPECT_GT(refused, 0u);
  // (16484 - 44) / 2 = 8220; the later failures don't move it.
  EXPECT_EQ(w->behind_from(), (small.rlim_cur - WavWriter::kHeaderBytes) / 2) << "the sound ends where the disk did";
  EXPECT_TRUE(w->take_gaps().empty()) << "nothing filled yet";
  // Room again.
  for (size_t i = 0; i < 2 * kBuffer; ++i) ASSERT_TRUE(w->write_sample(kSound));
  // The first flush with room again comes at sample 24554 and holds the samples from 20458 on. It
  // writes silence up to there first, then records the gap from 8220 to 20458, end exclusive.
  const std::vector<WavWriter::Gap> gaps = w->take_gaps();
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].from, (small.rlim_cur - WavWriter::kHeaderBytes) / 2);
  EXPECT_GT(gaps[0].to, gaps[0].from + kBuffer);
  EXPECT_FALSE(w->behind_from());
  const uint32_t samples = w->data_bytes() / 2;
  EXPECT_EQ(samples, 7 * kBuffer) << "no sample loses its place, refused or not";
  ASSERT_TRUE(w->finalize());

  const auto b = bytes_of(p);
  ASSERT_EQ(b.size(), WavWriter::kHeaderBytes + 2 * size_t(samples)) << "every sample has its place";
  EXPECT_EQ(u32_at(b, 40), 2 * samples);
  size_t wrong = 0;
  for (uint64_t i = 0; i < samples; ++i) {
    const auto v = int16_t(b[WavWriter::kHeaderBytes + 2 * i] | b[WavWriter::kHeaderBytes + 2 * i + 1] << 8);
    // kSound is nonzero, so a sample misplaced across either edge of the gap is counted.
    wrong += v != (i >= gaps[0].from && i < gaps[0].to ? 0 : kSound) ? 1 : 0;
  }
  EXPECT_EQ(wrong, 0u);
}

TEST(WavWriter, CreatingInAMissingFolderFails) {
  TempDir dir;
  auto w = create_wav_writer(dir.path / "no-such-folder" / "me.wav");
  ASSERT_FALSE(w);
  // open creates the file but not its folder, so it fails with ENOENT.
  EXPECT_EQ(w.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace brindlemark
