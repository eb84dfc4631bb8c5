#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "asr/pipeline/demo.h"
#include "asr/pipeline/starters.h"
#include "asr/tests/pipeline_fakes.h"
#include "asr/tests/tools.h"

namespace brindlemark {
namespace {

using namespace brindlemark::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// An engine that blocks inside transcribe until released.
struct BlockingEngine : SpeechEngine {
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, released = false;
  std::string_view name() const override { return "blocking"; }
  Result<std::vector<TranscriptLine>, ModelError> transcribe(std::span<const float>, uint64_t) override {
    std::unique_lock lock(mu);
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    return std::vector<TranscriptLine>{{"late", 0, 0, Speaker::Me, true}};
  }
  void wait_inside() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return inside; });
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

CaptureHandle handle_fed_with(std::vector<float> samples, Sender<CapturedChunk>* keep) {
  auto [tx, rx] = channel<CapturedChunk>();
  auto [ntx, nrx] = channel<std::string>();
  tx.send(CapturedChunk{std::move(samples), Speaker::Others});
  *keep = std::move(tx);
  CaptureHandle h;
  h.chunks = std::move(rx);
  h.notices = std::move(nrx);
  return h;
}

TEST(LiveStart, ClosingDuringALongEngineCallReturnsAtOnceAndNothingMoreArrives) {
  auto engine = std::make_shared<BlockingEngine>();
  Sender<CapturedChunk> keep;
  auto session = live::start_live_transcription(engine, PipelineOptions{}, [&](const CaptureSettings&) {
    return Result<CaptureHandle, CaptureError>(handle_fed_with(concat({voiced(3200), silence(9600)}), &keep));
  });
  ASSERT_TRUE(session);
  engine->wait_inside();
  StopFlag stop = session->stop;
  const auto t0 = std::chrono::steady_clock::now();
  Receiver<RecordingEvent> rx = RecordingSession::close(std::move(*session));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  EXPECT_TRUE(stop->load());
  rx.close();  // the App drops it at once
  engine->release();
  // The worker's next send fails and it ends, dropping the capture.
  for (int i = 0; i < 200 && keep.receiver_alive(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(keep.receiver_alive());
}

TEST(LiveStart, SessionDroppedWithoutCloseStillStopsItsThread) {
  Sender<CapturedChunk> keep;
  StopFlag stop;
  {
    auto session = live::start_live_transcription(
        std::make_shared<ScriptedEngine>(), PipelineOptions{}, [&](const CaptureSettings&) {
          return Result<CaptureHandle, CaptureError>(handle_fed_with(silence(320), &keep));
        });
    ASSERT_TRUE(session);
    stop = session->stop;
  }
  EXPECT_TRUE(stop->load());
  for (int i = 0; i < 200 && keep.receiver_alive(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(keep.receiver_alive()) << "the worker stopped and released the capture";
}

TEST(LiveStart, CaptureFailuresBecomeBackendErrors) {
  auto engine = std::make_shared<ScriptedEngine>();
  auto failed = live::start_live_transcription(engine, PipelineOptions{}, [](const CaptureSettings&) {
    return Result<CaptureHandle, CaptureError>(Err(CaptureError{"no microphone was found"}));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), ModelError::backend("no microphone was found"));

  auto crashed = live::start_live_transcription(engine, PipelineOptions{},
                                                [](const CaptureSettings&) -> Result<CaptureHandle, CaptureError> {
                                                  throw std::runtime_error("sound library fault");
                                                });
  ASSERT_FALSE(crashed);
  EXPECT_EQ(crashed.error(), ModelError::backend("capture thread exited"));
  EXPECT_TRUE(engine->snapshot().empty());
}

TEST(FileStart, UnreadableFileIsRefusedBeforeAnyThread) {
  TempDir dir;
  std::ofstream(dir.path / "notes.mp3") << "this is not sound";
  auto engine = std::make_shared<ScriptedEngine>();
  auto r = live::start_file_transcription(engine, PipelineOptions{}, dir.path / "notes.mp3");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ModelError::Kind::Unsupported);
  EXPECT_FALSE(r.error().text.empty());
  EXPECT_EQ(engine->resets, 0) << "no worker ran";
}

TEST(FileReader, SendsChunksOfAtLeast8000SamplesThenTheRest) {
  TempDir dir;
  write_wav16k(dir.path / "a.wav", voiced(20500));
  const size_t decoded = decode_all(dir.path / "a.wav").size();
  ASSERT_GT(decoded, 20000u);
  auto d = decode::open_audio_file(dir.path / "a.wav");
  ASSERT_TRUE(d);
  auto [tx, rx] = bounded_channel<CapturedChunk>(64);
  auto [ntx, nrx] = channel<std::string>();
  live::read_recording_file(std::move(*d), std::move(tx), std::move(ntx));
  std::vector<size_t> sizes;
  while (auto c = rx.try_recv()) {
    EXPECT_EQ(c->speaker, Speaker::Others);
    sizes.push_back(c->samples.size());
  }
  ASSERT_GE(sizes.size(), 2u);
  size_t total = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (i + 1 < sizes.size()) {
      EXPECT_GE(sizes[i], 8000u);
    }
    total += sizes[i];
  }
  EXPECT_EQ(total, decoded);
  EXPECT_FALSE(nrx.try_recv());
}

TEST(FileReader, AnEarlyEndIsANoticeAndTheAudioBeforeItStillArrives) {
  TempDir dir;
  write_wav16k(dir.path / "full.wav", voiced(48000));
  {
    // Cut the file short: the header still promises three seconds.
    fs::resize_file(dir.path / "full.wav", 44 + 2 * 20000);
  }
  auto d = decode::open_audio_file(dir.path / "full.wav");
  ASSERT_TRUE(d);
  auto [tx, rx] = bounded_channel<CapturedChunk>(64);
  auto [ntx, nrx] = channel<std::string>();
  live::read_recording_file(std::move(*d), std::move(tx), std::move(ntx));
  size_t total = 0;
  while (auto c = rx.try_recv()) total += c->samples.size();
  EXPECT_NEAR(double(total), 20000.0, 2.0);
  auto notice = nrx.try_recv();
  ASSERT_TRUE(notice);
  EXPECT_THAT(*notice, ::testing::StartsWith("the recording ends early: "));
  EXPECT_EQ(notice->find("the recording ends early: ", 1), std::string::npos) << *notice;
}

TEST(FileReader, StopsAtItsFirstFailedSend) {
  TempDir dir;
  write_wav16k(dir.path / "long.wav", silence(160000));
  auto d = decode::open_audio_file(dir.path / "long.wav");
  ASSERT_TRUE(d);
  auto [tx, rx] = bounded_channel<CapturedChunk>(4);
  auto [ntx, nrx] = channel<std::string>();
  // Take two chunks, then go away: the reader's next send fails and it
  // returns at once instead of decoding the other 8 s.
  std::atomic<bool> returned{false};
  struct Parts {
    AudioFileDecoder decoder;
    Sender<CapturedChunk> tx;
    Sender<std::string> ntx;
  };
  auto parts = std::make_shared<Parts>(Parts{std::move(*d), std::move(tx), std::move(ntx)});
  auto started = spawn_joinable("reader", [&returned, parts] {
    live::read_recording_file(std::move(parts->decoder), std::move(parts->tx), std::move(parts->ntx));
    returned = true;
  });
  ASSERT_TRUE(started.ok());
  Thread reader = std::move(*started);
  ASSERT_TRUE(rx.recv());
  ASSERT_TRUE(rx.recv());
  rx.close();
  EXPECT_TRUE(ends_within(reader, 10s)) << "the reader kept decoding after its send failed";
  EXPECT_TRUE(returned.load());
  EXPECT_FALSE(nrx.try_recv()) << "stopping is not an early end of the recording";
}

TEST(FileStart, FilesRunWithoutPartialsWhateverTheAppAsked) {
  TempDir dir;
  write_wav16k(dir.path / "long.wav", concat({voiced(64000), silence(16000)}));  // one 4 s utterance
  auto engine = std::make_shared<ScriptedEngine>();
  PipelineOptions options;
  options.partial_interval = 1s;
  auto started = live::start_file_transcription(engine, options, dir.path / "long.wav");
  ASSERT_TRUE(started);
  auto events = events_until_finished(started->first.events);
  ASSERT_EQ(lines_of(events).size(), 1u);
  EXPECT_TRUE(lines_of(events)[0].is_final);
  EXPECT_EQ(engine->snapshot().size(), 1u) << "no partial jobs";
}

// A spoken recording, transcribed end to end with the demo engine.
TEST(FileTranscription, MakesOneLinePerUtteranceWithItsTimesThenFinishes) {
  TempDir dir;
  const std::vector<float> first = speech_samples(dir.path, "hello there");
  const std::vector<float> second = speech_samples(dir.path, "see you tomorrow");
  ASSERT_GT(first.size(), 4000u);
  ASSERT_GT(second.size(), 4000u);
  // 1 s quiet, speech, quiet up to 4 s, speech, 1.5 s quiet.
  std::vector<float> all = concat({silence(16000), first});
  all.resize(64000, 0.0f);
  all = concat({all, second, silence(24000)});
  write_wav16k(dir.path / "call.wav", all);
  ASSERT_EQ(run_program({"ffmpeg", "-loglevel", "error", "-y", "-i", (dir.path / "call.wav").string(), "-codec:a",
                         "libmp3lame", "-b:a", "64k", (dir.path / "call.mp3").string()}),
            0);

  PipelineOptions options;
  options.partial_interval = 1s;  // the starter overrides it: no partials
  auto engine = std::make_shared<DemoEngine>(demo_script());
  auto started = live::start_file_transcription(engine, options, dir.path / "call.mp3");
  ASSERT_TRUE(started) << started.error().display();
  auto& [session, length] = *started;
  ASSERT_TRUE(length);
  EXPECT_NEAR(double(*length), all.size() / 16.0, 150.0);  // MP3 frames pad the end

  const std::vector<RecordingEvent> events = events_until_finished(session.events);
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back().is_finished());
  EXPECT_TRUE(statuses_of(events).empty());
  auto lines = lines_of(events);
  ASSERT_EQ(lines.size(), 2u);
  // Where the words lie in the file, with 200 ms before and after them.
  const uint64_t first_start = 1000, first_end = 1000 + first.size() / 16;
  const uint64_t second_start = 4000, second_end = 4000 + second.size() / 16;
  EXPECT_EQ(lines[0].text, demo_script()[0].text);
  EXPECT_NEAR(double(lines[0].start_ms), double(first_start - 200), 100);
  EXPECT_NEAR(double(lines[0].end_ms), double(first_end + 200), 100);
  EXPECT_EQ(lines[1].text, demo_script()[1].text);
  EXPECT_NEAR(double(lines[1].start_ms), double(second_start - 200), 100);
  EXPECT_NEAR(double(lines[1].end_ms), double(second_end + 200), 100);
  for (const auto& l : lines) {
    EXPECT_EQ(l.speaker, Speaker::Others);
    EXPECT_TRUE(l.is_final);
  }
}

}  // namespace
}  // namespace brindlemark

namespace brindlemark {
namespace {

using namespace brindlemark::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A recording with speech in it, as users' recorders and call tools write
// it, transcribed end to end with the demo engine.
class RecordingFiles : public ::testing::Test {
 protected:
  TempDir dir;
  std::vector<float> first, second;  // two utterances, 16 kHz
  void SetUp() override {
    first = speech_samples(dir.path, "hello there");
    second = speech_samples(dir.path, "see you tomorrow");
    ASSERT_GT(first.size(), 4000u);
    ASSERT_GT(second.size(), 4000u);
  }
  // `words` placed at `at` seconds in `seconds` of silence.
  static std::vector<float> placed(const std::vector<float>& words, double at, double seconds) {
    std::vector<float> out(size_t(seconds * 16000), 0.0f);
    std::copy(words.begin(), words.end(), out.begin() + long(at * 16000));
    return out;
  }
  fs::path wav(const std::string& name, const std::vector<float>& samples) {
    write_wav16k(dir.path / name, samples);
    return dir.path / name;
  }
  void ffmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), {"ffmpeg", "-nostdin", "-loglevel", "error", "-y"});
    ASSERT_EQ(run_program(args), 0) << ::testing::PrintToString(args);
  }
  struct Run {
    std::vector<TranscriptLine> lines;
    std::optional<RecordingEvent::FileEnd> end;
    std::string error;
    std::optional<uint64_t> length;  // as the header states it
  };
  // `quiet`: the wait at the end of a file still being written. A run
  // that has not finished by `limit` is stopped and says so in `error`.
  static Run transcribe(const fs::path& path, std::chrono::milliseconds quiet = 10s,
                        std::chrono::seconds limit = 300s) {
    Run run;
    PipelineOptions options;
    options.file_growth_quiet = quiet;
    auto started = live::start_file_transcription(std::make_shared<DemoEngine>(demo_script()), options, path);
    if (!started) {
      run.error = started.error().display();
      return run;
    }
    run.length = started->second;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<RecordingEvent> events;
    for (;;) {
      RecvStatus st = RecvStatus::Empty;
      const auto left = deadline - std::chrono::steady_clock::now();
      auto ev = started->first.events.recv_timeout(std::max<std::chrono::nanoseconds>(left, 0ns), st);
      if (!ev) {
        if (st != RecvStatus::Closed) run.error = "not finished in time";
        break;
      }
      events.push_back(std::move(*ev));
      if (events.back().is_finished()) break;
    }
    run.lines = lines_of(events);
    for (const RecordingEvent& e : events)
      if (const auto* end = e.as_file_end()) run.end = *end;
    return run;
  }
};

TEST_F(RecordingFiles, EveryTrackChannelAndByteIsHeard) {
  // Side one speaks at 1 s, side two at 5 s, in 8 s.
  const fs::path one = wav("one.wav", placed(first, 1, 8)), two = wav("two.wav", placed(second, 5, 8));
  const fs::path both = wav("both.wav", placed(first, 1, 8));
  {
    std::vector<float> mixed = placed(first, 1, 8);
    const std::vector<float> b = placed(second, 5, 8);
    for (size_t i = 0; i < mixed.size(); ++i) mixed[i] += b[i];
    wav("mono.wav", mixed);
  }
  ffmpeg({"-i", one.string(), "-i", two.string(), "-map", "0:a", "-map", "1:a", "-c:a", "aac", "-b:a", "96k",
          (dir.path / "two-track.m4a").string()});
  ffmpeg({"-i", one.string(), "-i", two.string(), "-filter_complex", "[0:a][1:a]amerge=inputs=2", "-c:a", "pcm_s16le",
          (dir.path / "two-channel.wav").string()});
  // The same sound in both channels is ordinary stereo: one mix, nothing said.
  ffmpeg({"-i", both.string(), "-ac", "2", (dir.path / "plain-stereo.flac").string()});
  ffmpeg({"-i", (dir.path / "mono.wav").string(), "-c:a", "flac", (dir.path / "screen.mkv").string()});
  ffmpeg({"-i", one.string(), "-i", two.string(), "-map", "0:a", "-map", "1:a", "-c:a:0", "flac", "-c:a:1", "libopus",
          (dir.path / "with-opus.mkv").string()});
  ffmpeg(
      {"-i", (dir.path / "mono.wav").string(), "-c:a", "libmp3lame", "-b:a", "64k", (dir.path / "plain.mp3").string()});
  {
    // A valid MP3 behind a 1 MB cover picture in its ID3 tag.
    std::string frame = std::string("\0image/jpeg\0\x03\0", 14);
    std::mt19937 random(7);
    for (size_t i = 0; i < (1u << 20); ++i) frame += char(random());
    auto be32 = [](uint32_t v, bool syncsafe) {
      std::string out(4, '\0');
      for (int k = 3; k >= 0; --k, v >>= syncsafe ? 7 : 8) out[size_t(k)] = char(v & (syncsafe ? 0x7F : 0xFF));
      return out;
    };
    const std::string tag_body = "APIC" + be32(uint32_t(frame.size()), false) + std::string(2, '\0') + frame;
    std::ifstream in(dir.path / "plain.mp3", std::ios::binary);
    const std::string mp3((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(dir.path / "covered.mp3", std::ios::binary)
        << std::string("ID3\x03\0\0", 6) << be32(uint32_t(tag_body.size()), true) << tag_body << mp3;
  }
  struct Row {
    const char* name;
    std::vector<Speaker> speakers;  // of the lines, in time order
    std::optional<std::string> layout;
  };
  const Row rows[] = {
      {"two-track.m4a",
       {Speaker::Me, Speaker::Others},
       "Its two sound tracks are the two sides of a call: the first is shown as Me, the second as Others."},
      {"two-channel.wav",
       {Speaker::Me, Speaker::Others},
       "Its two channels are the two sides of a call: the left is shown as Me, the right as Others."},
      {"plain-stereo.flac", {Speaker::Others}, std::nullopt},
      {"screen.mkv", {Speaker::Others, Speaker::Others}, std::nullopt},
      // A track it cannot decode is named, never dropped in silence.
      {"with-opus.mkv",
       {Speaker::Others},
       "Not heard: track 2 (Opus (Opus Interactive Audio Codec), which Brindlemark can't read)."},
      {"covered.mp3", {Speaker::Others, Speaker::Others}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Run run = transcribe(dir.path / row.name);
    ASSERT_TRUE(run.error.empty()) << run.error;
    std::sort(run.lines.begin(), run.lines.end(),
              [](const TranscriptLine& a, const TranscriptLine& b) { return a.start_ms < b.start_ms; });
    std::vector<Speaker> speakers;
    for (const TranscriptLine& l : run.lines) speakers.push_back(l.speaker);
    EXPECT_EQ(speakers, row.speakers);
    // Each line lies where its words are in the file.
    for (size_t i = 0; i < run.lines.size() && row.speakers.size() == 2; ++i)
      EXPECT_NEAR(double(run.lines[i].start_ms), i == 0 ? 800.0 : 4800.0, 150.0) << i;
    ASSERT_TRUE(run.end);
    EXPECT_NEAR(double(run.end->heard_ms), 8000.0, 150.0);
    EXPECT_EQ(run.end->layout, row.layout);
    EXPECT_FALSE(run.end->still_growing);
    EXPECT_FALSE(run.end->cut) << *run.end->cut;
  }
}

// Files as recorders and converters write them by default, read through
// the reader's wait for a file still being written.
// Two channels are two sides only where neither voice is heard again in
// the other channel: a call recorded without headphones (the far side
// echoed in the near channel), two microphones in one room.
TEST_F(RecordingFiles, AVoiceHeardInBothChannelsIsMixedAndStoredOnce) {
  std::mt19937 random(11);
  std::normal_distribution<float> hiss(0.0f, 0.0003f);  // -70 dBFS, each microphone its own
  const auto later = [](const std::vector<float>& x, double ms, float gain) {
    std::vector<float> out(x.size(), 0.0f);
    const size_t by = size_t(ms * 16);
    for (size_t i = by; i < x.size(); ++i) out[i] = gain * x[i - by];
    return out;
  };
  const auto sum = [&](std::vector<float> a, const std::vector<float>& b) {
    for (size_t i = 0; i < a.size(); ++i) a[i] += b[i] + hiss(random);
    return a;
  };
  const std::vector<float> near = placed(first, 1, 8), far = placed(second, 5, 8), none(near.size(), 0.0f);
  const std::string mixed =
      "Its two channels aren't the two sides of a call: one voice is heard in both (a loudspeaker's echo, or a "
      "second microphone in the room), so they were mixed into one transcript.";
  struct Row {
    const char* name;
    std::vector<float> left, right;
    std::vector<Speaker> speakers;
    std::optional<std::string> layout;
  };
  const Row rows[] = {
      {"far side echoed in the near channel, -20 dB, 150 ms", sum(near, later(far, 150, 0.1f)), sum(far, none),
       {Speaker::Others, Speaker::Others}, mixed},
      {"the same at -40 dB", sum(near, later(far, 150, 0.01f)), sum(far, none), {Speaker::Others, Speaker::Others},
       mixed},
      {"two microphones in one room, -20 dB, 4 ms", sum(near, later(far, 4, 0.1f)), sum(far, later(near, 4, 0.1f)),
       {Speaker::Others, Speaker::Others}, mixed},
      {"headphones: each side hears only its own", sum(near, none), sum(far, none), {Speaker::Me, Speaker::Others},
       "Its two channels are the two sides of a call: the left is shown as Me, the right as Others."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path l = wav("l.wav", row.left), r = wav("r.wav", row.right);
    ffmpeg({"-i", l.string(), "-i", r.string(), "-filter_complex", "[0:a][1:a]amerge=inputs=2", "-c:a", "pcm_s16le",
            (dir.path / "call.wav").string()});
    Run run = transcribe(dir.path / "call.wav");
    ASSERT_TRUE(run.error.empty()) << run.error;
    std::sort(run.lines.begin(), run.lines.end(),
              [](const TranscriptLine& a, const TranscriptLine& b) { return a.start_ms < b.start_ms; });
    std::vector<Speaker> speakers;
    for (const TranscriptLine& line : run.lines) speakers.push_back(line.speaker);
    EXPECT_EQ(speakers, row.speakers) << "each turn once";
    ASSERT_TRUE(run.end);
    EXPECT_EQ(run.end->layout, row.layout);
  }
}

TEST_F(RecordingFiles, FilesAsRecordersWriteThemAreReadToTheirEnd) {
  const auto raw = [&](const std::string& name, const std::vector<float>& x) {
    std::vector<int16_t> pcm(x.size());
    for (size_t i = 0; i < x.size(); ++i) pcm[i] = int16_t(std::clamp(x[i], -1.0f, 1.0f) * 32767.0f);
    std::ofstream(dir.path / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(pcm.data()), long(pcm.size() * 2));
    return (dir.path / name).string();
  };
  // Ten minutes at 48 kHz, as a phone or ffmpeg writes them: the index
  // (over 100 KB, more than the reader's buffer) after the sound.
  const fs::path one = wav("one.wav", placed(first, 1, 600)), two = wav("two.wav", placed(second, 590, 600));
  ffmpeg({"-i", one.string(), "-ar", "48000", "-c:a", "aac", "-b:a", "64k", (dir.path / "long.m4a").string()});
  ffmpeg({"-i", one.string(), "-i", two.string(), "-map", "0:a", "-map", "1:a", "-ar", "48000", "-c:a", "aac",
          "-b:a", "64k", (dir.path / "long-two.m4a").string()});
  const std::string a = raw("a.raw", placed(first, 0.5, 3)), b = raw("b.raw", placed(second, 0.5, 3));
  // sox recording from a pipe: its header says 0x7FFFF000 bytes until it
  // ends, when it writes the real size.
  const auto sox_recording = [&](const std::string& name, int pause_s) {
    const fs::path out = dir.path / name;
    const pid_t pid = start_program({"bash", "-c",
                                     "(cat '" + a + "'; sleep " + std::to_string(pause_s) + "; cat '" + b +
                                         "') | sox -t raw -r 16000 -e signed -b 16 -c 1 - '" + out.string() + "'"});
    EXPECT_GT(pid, 0);
    for (int i = 0; i < 1000 && !(fs::exists(out) && fs::file_size(out) >= 44 + 32000); ++i)
      std::this_thread::sleep_for(10ms);
    return std::make_pair(out, pid);
  };
  struct Row {
    const char* name;
    std::function<std::pair<fs::path, pid_t>()> make;
    std::chrono::milliseconds quiet;
    std::vector<Speaker> speakers;
    double heard_s;  // at most; sox keeps its last block until more comes
    double heard_from_s;
    bool growing;
    bool states_length;
  };
  const Row rows[] = {
      {"ffmpeg's M4A of ten minutes", [&] { return std::make_pair(dir.path / "long.m4a", pid_t(0)); }, 10s,
       {Speaker::Others}, 600, 600, false, true},
      {"the same with two tracks", [&] { return std::make_pair(dir.path / "long-two.m4a", pid_t(0)); }, 10s,
       {Speaker::Me, Speaker::Others}, 600, 600, false, true},
      // The pause is longer than the wait: it stops there and says so.
      {"sox recording, paused", [&] { return sox_recording("paused.wav", 5); }, 1500ms, {Speaker::Others}, 3, 1, true,
       false},
      // The pause is within the wait, and sox writes the real size as it
      // ends while the reader waits at the end: all of it is read.
      {"sox recording, finished during the wait", [&] { return sox_recording("finished.wav", 1); }, 4s,
       {Speaker::Others, Speaker::Others}, 6, 6, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto [path, writer] = row.make();
    Run run = transcribe(path, row.quiet, 120s);
    if (writer > 0) {
      EXPECT_EQ(wait_program(writer), 0);
    }
    ASSERT_TRUE(run.error.empty()) << run.error;
    std::vector<Speaker> speakers;
    for (const TranscriptLine& l : run.lines) speakers.push_back(l.speaker);
    EXPECT_EQ(speakers, row.speakers);
    ASSERT_TRUE(run.end);
    EXPECT_LE(double(run.end->heard_ms), row.heard_s * 1000 + 200.0);
    EXPECT_GE(double(run.end->heard_ms), row.heard_from_s * 1000 - 200.0);
    EXPECT_EQ(run.end->still_growing, row.growing);
    EXPECT_FALSE(run.end->cut) << *run.end->cut;
    EXPECT_EQ(run.length.has_value(), row.states_length) << "no length of hours from a placeholder";
  }
}

// A WAV header's placeholder sizes state no length: the file holds what it
// holds, and one just written may be still growing.
TEST_F(RecordingFiles, PlaceholderWavSizesStateNoLength) {
  const fs::path whole = wav("whole.wav", placed(first, 1, 4));
  struct Row {
    uint32_t data_size;
    bool old;  // last written an hour ago
    bool growing;
    bool cut;
    bool states_length;
  };
  const Row rows[] = {
      {0x7FFFF000u, true, false, false, false}, {0xFFFFFFFFu, true, false, false, false},
      {0, true, false, false, false},           {0x7FFFF000u, false, true, false, false},
      // A size past the end of a file nobody writes is a cut file's claim;
      // of one written just now, a recorder's guess.
      {8 * 32000, true, false, true, true},     {8 * 32000, false, true, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << std::hex << row.data_size << (row.old ? " old" : " new"));
    const fs::path path = dir.path / "placeholder.wav";
    fs::copy_file(whole, path, fs::copy_options::overwrite_existing);
    {
      std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
      const uint32_t riff = row.data_size == 0 || row.data_size == 0xFFFFFFFFu ? row.data_size : row.data_size + 36;
      out.seekp(4).write(reinterpret_cast<const char*>(&riff), 4);
      out.seekp(40).write(reinterpret_cast<const char*>(&row.data_size), 4);
    }
    if (row.old) fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
    Run run = transcribe(path, 1s, 60s);
    ASSERT_TRUE(run.error.empty()) << run.error;
    EXPECT_EQ(run.lines.size(), 1u);
    EXPECT_EQ(run.length.has_value(), row.states_length) << "no length of hours";
    ASSERT_TRUE(run.end);
    EXPECT_NEAR(double(run.end->heard_ms), 4000, 50.0);
    EXPECT_EQ(run.end->still_growing, row.growing);
    EXPECT_EQ(run.end->cut.has_value(), row.cut);
  }
}

TEST_F(RecordingFiles, AWavStillBeingWrittenIsReadToItsRealEnd) {
  // A recorder's WAV: the header says 0 bytes of sound, and the sound is
  // appended while the file is read, in bursts with pauses between them.
  const std::vector<float> all = concat({placed(first, 1, 4), placed(second, 1, 4)});
  std::vector<int16_t> pcm(all.size());
  for (size_t i = 0; i < all.size(); ++i) pcm[i] = int16_t(std::clamp(all[i], -1.0f, 1.0f) * 32767.0f);
  const fs::path path = dir.path / "growing.wav";
  const size_t burst = 8000;  // half a second
  write_wav16k(path, std::vector<float>(all.begin(), all.begin() + long(burst)));
  ASSERT_EQ(fs::file_size(path), 44 + burst * 2) << "a plain 44-byte header";
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  const uint32_t zero = 0;
  for (std::streamoff at : {4, 40})
    out.seekp(at).write(reinterpret_cast<const char*>(&zero), 4);  // RIFF and data sizes
  out.seekp(0, std::ios::end);
  out.flush();
  std::thread writer([&] {
    for (size_t at = burst; at < pcm.size(); at += burst) {
      std::this_thread::sleep_for(at == 5 * burst ? 1500ms : 200ms);  // one longer pause
      out.write(reinterpret_cast<const char*>(pcm.data() + at), long(std::min(burst, pcm.size() - at) * 2));
      out.flush();
    }
  });
  const auto began = std::chrono::steady_clock::now();
  Run run = transcribe(path);
  writer.join();
  ASSERT_TRUE(run.error.empty()) << run.error;
  ASSERT_EQ(run.lines.size(), 2u);
  EXPECT_NEAR(double(run.lines[1].start_ms), 4800.0, 150.0);
  ASSERT_TRUE(run.end);
  EXPECT_NEAR(double(run.end->heard_ms), 8000.0, 50.0);
  // It stopped waiting once the file had been quiet for a while, and says
  // that more may come.
  EXPECT_TRUE(run.end->still_growing);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, 10s);
  EXPECT_LT(took, 25s) << "it waited once, not at every look at the end";
}

}  // namespace
}  // namespace brindlemark
