#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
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
  options.echo_filter = true;     // and this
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
