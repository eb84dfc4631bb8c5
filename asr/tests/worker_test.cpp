/*
 * Runs the recording worker and its transcription pipeline against fakes: scripted engine answers,
 * and a clock moved by the tests and by the worker's own waits, so times can be checked exactly.
 * Some tests push chunks into a feed, step a worker pass by pass, raise its stop flag, call finish
 * and read the events from a channel. Others call the pipeline's methods directly and read its
 * event list. Audio positions count samples and lines carry milliseconds, 16 samples to one, so
 * 8000 samples are 500 ms. Kept audio is checked through the WAV files left on disk.
 */
#include "asr/pipeline/worker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <fstream>
#include <iterator>

#include "asr/tests/pipeline_fakes.h"
#include "asr/tests/tools.h"

namespace brindlemark {
namespace {

using namespace brindlemark::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Stream-buffer iterators take the bytes raw, with no white space skipped; a file that cannot be
// opened reads as empty.
std::vector<unsigned char> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
uint32_t wav_data_bytes(const fs::path& p) { return finished_wav_data_bytes(p); }

// A worker on a live feed with the test's clock and engine.
struct LiveRun {
  // The constructor moves the feed's input into the worker; what stays here is the sending side
  // the tests push into.
  LiveFeed feed;
  std::shared_ptr<ScriptedEngine> engine;
  Sender<RecordingEvent> tx;
  Receiver<RecordingEvent> rx;
  StopFlag stop = make_stop_flag();
  // The worker follows this very object, since tests move it after construction. It is declared
  // before the worker, so it is destroyed after it.
  FakeClock clock;
  std::unique_ptr<pipeline::Worker> worker;

  // An engine without a scripted answer falls back to its own text, "said at 0" for a job that
  // starts at 0.
  explicit LiveRun(PipelineOptions options = {}, ScriptedEngine::Answer answer = nullptr)
      : engine(std::make_shared<ScriptedEngine>(std::move(answer))) {
    auto [t, r] = channel<RecordingEvent>();
    tx = t;
    rx = std::move(r);
    worker = std::make_unique<pipeline::Worker>(std::move(feed.input), engine, options, std::move(t), stop, clock);
    // Replaces the extra sender with an empty one, so that the worker's is the only one left on
    // the event channel.
    tx = Sender<RecordingEvent>();
  }
  // A failed ASSERT returns from this helper only, so the calling test carries on after it.
  void passes(int n) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(worker->pass(), pipeline::Worker::Step::Continue);
  }
  TranscriptionPipeline& state() { return worker->state(); }
};

// A stall: the worker (or the program) hears nothing for 1.5 s, then the
// 1.5 s both sides recorded meanwhile at once. Nothing is written for the
// quiet stretch, so each kept file holds exactly what its side delivered,
// and a side that never delivers holds back no line of the other.
TEST(Worker, LateSoundTakesItsOwnPlaceAndNothingIsPadded) {
  TempDir dir;
  PipelineOptions options;
  options.kept_audio_dir = dir.path / "rec";
  LiveRun run(options);
  run.feed.send(Speaker::Me, voiced(1600));
  run.feed.send(Speaker::Others, voiced(1600));
  run.passes(1);
  // 1.5 s without a chunk: the worker waits pass after pass.
  while (run.clock.elapsed_ms() < 1500) run.passes(1);
  EXPECT_EQ(run.state().fed(Speaker::Me), 1600u) << "no zeros for a quiet side";
  EXPECT_EQ(run.state().fed(Speaker::Others), 1600u);
  EXPECT_GT(run.state().known_until[size_t(Speaker::Others)], 0u) << "yet the other side's lines are not held";
  // Fifteen chunks of 1600 samples are 24000 samples a side, the 1.5 s that went by. They are
  // appended right after the first 1600, with no silence between.
  for (int i = 0; i < 15; ++i) {
    run.feed.send(Speaker::Me, alternating(1600));
    run.feed.send(Speaker::Others, silence(1600));
  }
  run.passes(3);
  EXPECT_EQ(run.state().fed(Speaker::Me), 1600u + 24000);
  EXPECT_EQ(run.state().fed(Speaker::Others), 1600u + 24000);

  // Sound lost for certain (its device was gone) is silence in its place:
  // the first chunk after it says when it begins.
  run.clock.t += std::chrono::seconds(3);
  // The chunk holds 320 samples, 20 ms, so with this start time it ends exactly at the clock's
  // present reading.
  const auto resumed = run.clock.t - std::chrono::milliseconds(20);
  run.feed.chunks.send(CapturedChunk{silence(320), Speaker::Others, resumed});
  run.passes(1);
  // Turns the start time into a sample position. It counts from SteadyTime{}, so it matches the
  // recording's own count only while the fake recording begins there.
  const uint64_t at = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(resumed - pipeline::SteadyTime{})
                                   .count()) * 16;
  // The whole stretch up to the stated start was filled with silence and the 320 samples follow
  // it; an untimed chunk would carry no such position.
  EXPECT_EQ(run.state().fed(Speaker::Others), at + 320);

  run.stop->store(true);
  ASSERT_EQ(run.worker->pass(), pipeline::Worker::Step::Finish);
  run.worker->finish();
  // Samples are stored in two bytes each: 2 * 25600 = 51200. The three seconds skipped for the
  // other side add nothing to this file.
  EXPECT_EQ(wav_data_bytes(dir.path / "rec" / "me.wav"), 2u * (1600 + 24000));
  EXPECT_EQ(wav_data_bytes(dir.path / "rec" / "others.wav"), 2u * (at + 320));
  auto evs = drain(run.rx);
  ASSERT_FALSE(evs.empty());
  EXPECT_TRUE(evs.back().is_finished());
}

// A side that keeps delivering but a tenth short of the clock (its server
// drops sound) is brought back to within a few tenths of a second of it.
TEST(Worker, ASideThatStaysBehindWhileItDeliversIsFilledUpToTheClock) {
  LiveRun run;
  // Sound arrives only while the worker waits, and each wait moves the clock by 30 ms, so delivery
  // and clock keep step: 480 samples are 30 ms, 432 are 27 ms.
  run.clock.on_wait = [&] {
    run.feed.send(Speaker::Me, silence(432));  // 27 ms every 30 ms
    run.feed.send(Speaker::Others, silence(480));
  };
  run.passes(800);  // a wait every other pass: 400 waits, 12 s
  ASSERT_EQ(run.clock.elapsed_ms(), 12000u);
  const uint64_t due = 12000u * 16;
  EXPECT_EQ(run.state().fed(Speaker::Others), due) << "a side on time is never padded";
  // The microphone delivers 400 * 432 = 172800 samples of the 192000 due. Anything counted above
  // that can only be silence the worker put in.
  EXPECT_GT(run.state().fed(Speaker::Me), 400u * 432) << "what it lost is silence";
  // At most the allowed lag, plus what one window adds to it.
  EXPECT_LT(due - run.state().fed(Speaker::Me), 4800u + 3200);
}

// A side that never delivers (not recorded) is silence to the end of the
// kept audio, and lost sides are too.
TEST(Worker, ASideThatNeverDeliversIsSilenceToTheEnd) {
  TempDir dir;
  PipelineOptions options;
  options.kept_audio_dir = dir.path;
  LiveRun run(options);
  run.clock.on_wait = [&] { run.feed.send(Speaker::Me, silence(480)); };
  run.passes(20);
  // During the run nothing is written for the absent side; its silence is added when the run
  // finishes, which is why the sizes are compared after finish().
  EXPECT_EQ(run.state().fed(Speaker::Others), 0u);
  run.stop->store(true);
  ASSERT_EQ(run.worker->pass(), pipeline::Worker::Step::Finish);
  run.worker->finish();
  EXPECT_EQ(wav_data_bytes(dir.path / "others.wav"), wav_data_bytes(dir.path / "me.wav"));
  // Twenty chunks of 480 samples make 9600 samples, 600 ms, or 19200 bytes.
  EXPECT_EQ(wav_data_bytes(dir.path / "me.wav"), 2u * 20 * 480);
}

TEST(Worker, FilePadsTheMicrophone32000SamplesBehindTheRecording) {
  auto [ctx, crx] = bounded_channel<CapturedChunk>(8);
  auto [ntx, nrx] = channel<std::string>();
  // Five chunks fit in the channel's eight places, so sending them all before any pass runs cannot
  // block. They come to 40000 samples.
  for (int i = 0; i < 5; ++i) ctx.send(CapturedChunk{silence(8000), Speaker::Others});
  auto engine = std::make_shared<ScriptedEngine>();
  auto [tx, rx] = channel<RecordingEvent>();
  FakeClock clock;
  PipelineOptions options;
  pipeline::Worker w(PipelineInput::file(std::move(crx), std::move(nrx)), engine, options, std::move(tx),
                     make_stop_flag(), clock);
  ASSERT_EQ(w.pass(), pipeline::Worker::Step::Continue);
  EXPECT_EQ(w.state().fed(Speaker::Others), 32000u) << "at most 4 chunks per pass";
  // 32000 samples of recording minus the 32000 of allowed distance leaves nothing to pad yet.
  EXPECT_EQ(w.state().fed(Speaker::Me), 0u);
  ASSERT_EQ(w.pass(), pipeline::Worker::Step::Continue);
  // The fifth chunk brings the recording to 40000, so the microphone is padded to 40000 - 32000 =
  // 8000.
  EXPECT_EQ(w.state().fed(Speaker::Me), 8000u);
  // Dropping the last senders closes both channels, which is how a file input says it has ended.
  // No stop flag is raised in this test.
  ntx = Sender<std::string>();
  ctx = Sender<CapturedChunk>();
  ASSERT_EQ(w.pass(), pipeline::Worker::Step::Continue);  // learns the input has ended
  EXPECT_EQ(w.pass(), pipeline::Worker::Step::Finish);
}

TEST(Worker, PartialsFollowTheGrowthOfTheOpenUtterance) {
  PipelineOptions options;
  TranscriptionPipeline p(options);
  p.feed_source_chunk({voiced(15680), Speaker::Me});
  // 15680 samples are 980 ms, just short of the 16000 of growth that a partial needs under the
  // default options.
  EXPECT_FALSE(p.next_job());
  p.feed_source_chunk({voiced(320), Speaker::Me});
  auto first = p.next_job();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, JobKind::Partial);
  EXPECT_EQ(first->start, 0u);
  EXPECT_EQ(first->samples.size(), 16000u);
  EXPECT_FALSE(p.next_job()) << "no growth since";

  p.feed_source_chunk({voiced(15680), Speaker::Me});
  // The utterance is now 31680 long, but growth counts from the 16000 already handed out: 15680,
  // again 20 ms short.
  EXPECT_FALSE(p.next_job());
  // A closed PC utterance goes first, however long the open one has grown.
  p.feed_source_chunk({concat({voiced(3200), silence(9600)}), Speaker::Others});
  // Brings the open utterance to 32000, so a partial is due at the same moment as the closed one.
  // Only then does the next call show which goes first.
  p.feed_source_chunk({voiced(320), Speaker::Me});
  auto final_job = p.next_job();
  ASSERT_TRUE(final_job);
  EXPECT_EQ(final_job->kind, JobKind::Final);
  EXPECT_EQ(final_job->speaker, Speaker::Others);
  auto second = p.next_job();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->kind, JobKind::Partial);
  // A partial carries the utterance from its start, not just the part added since the last one.
  EXPECT_EQ(second->samples.size(), 32000u);

  // Another 16000 samples would make a partial due, so the finishing flag alone accounts for the
  // empty answer below.
  p.feed_source_chunk({voiced(16000), Speaker::Me});
  p.finishing = true;
  EXPECT_FALSE(p.next_job()) << "no partials once finishing";
}

TEST(Worker, PartialGoesToTheSideThatGrewMostMeOnATie) {
  PipelineOptions options;
  TranscriptionPipeline p(options);
  p.feed_source_chunk({voiced(16000), Speaker::Me});
  p.feed_source_chunk({voiced(16000), Speaker::Others});
  auto tie = p.next_job();
  ASSERT_TRUE(tie);
  EXPECT_EQ(tie->speaker, Speaker::Me);
  // Handing out a partial resets the growth of that side only, so the other side's equal claim is
  // still there for the next call.
  auto other = p.next_job();
  ASSERT_TRUE(other);
  EXPECT_EQ(other->speaker, Speaker::Others);
  // From here growth is 16000 against 19200, both enough for a partial; the larger one wins
  // although the microphone wins ties.
  p.feed_source_chunk({voiced(16000), Speaker::Me});
  p.feed_source_chunk({voiced(19200), Speaker::Others});
  auto larger = p.next_job();
  ASSERT_TRUE(larger);
  EXPECT_EQ(larger->speaker, Speaker::Others);
}

TEST(Worker, ADayLongPartialIntervalMakesNoPartials) {
  PipelineOptions options;
  // A day is 1,382,400,000 samples at 16 per millisecond, far beyond the 319680 fed here.
  options.partial_interval = 86400s;
  TranscriptionPipeline p(options);
  p.feed_source_chunk({alternating(319680), Speaker::Others});
  // Makes sure speech is really open. Otherwise the missing job below could simply mean that
  // nothing was heard.
  ASSERT_TRUE(p.source(Speaker::Others).segmenter.has_utterance());
  EXPECT_FALSE(p.next_job());
}

TEST(Worker, OthersFinalsAreTranscribedBeforeMicrophoneFinals) {
  PipelineOptions options;
  TranscriptionPipeline p(options);
  // The second Me utterance has no pre-roll: the silence that closed the
  // first belongs to it.
  const std::vector<float> utterance = concat({voiced(3200), silence(9600)});
  p.feed_source_chunk({utterance, Speaker::Me});
  // Speech begins at 6400 here, yet the job is expected to start at 3200: an utterance takes in up
  // to 200 ms of the sound before it.
  p.feed_source_chunk({concat({silence(6400), utterance}), Speaker::Others});
  p.feed_source_chunk({utterance, Speaker::Me});
  std::vector<std::pair<Speaker, uint64_t>> order;
  while (auto job = p.next_job()) order.push_back({job->speaker, job->start});
  // The microphone was fed first and its first utterance starts earlier, but the other side still
  // leads. Within one side the order of time holds: 0, then 12800, which is where the first
  // utterance's 3200 + 9600 samples ended.
  EXPECT_THAT(order,
              ::testing::ElementsAre(std::pair{Speaker::Others, uint64_t(3200)}, std::pair{Speaker::Me, uint64_t(0)},
                                     std::pair{Speaker::Me, uint64_t(12800)}));
}

TEST(Worker, LineTextJoinsTrimmedEngineTextsAndTimesComeFromTheJob) {
  PipelineOptions options;
  TranscriptionPipeline p(options);
  TranscriptionJob job{JobKind::Final, Speaker::Others, silence(8000), 16000};
  // The times, speaker and flag given by the engine are all wrong on purpose, to show that they
  // are ignored. The blank middle text must not leave a double space.
  p.handle_job_result(job, std::vector<TranscriptLine>{{" \u00a0hello\t", 7, 8, Speaker::Me, false},
                                                       {"  ", 0, 0, Speaker::Me, true},
                                                       {"world", 0, 0, Speaker::Me, true}});
  ASSERT_EQ(p.events.size(), 1u);
  // The job starts at 16000 / 16 = 1000 ms and lasts 8000 / 16 = 500 ms. A final job makes a final
  // line whatever the engine's flag says.
  EXPECT_EQ(*p.events[0].as_line(), (TranscriptLine{"hello world", 1000, 1500, Speaker::Others, true}));
}

// Whatever an engine's text holds, the line carries no NUL or other C0
// control but tab and newline; a text of controls alone makes no line.
TEST(Worker, EngineTextLosesItsControlCharacters) {
  // Strings built with an explicit length keep their NULs; a plain literal would end at the first.
  // The length of 20 also takes in the literal's own terminator. The 0x7f survives because DEL
  // lies outside the C0 range, while the carriage return does not.
  const struct {
    std::string engine_text;
    std::optional<std::string> line;
  } cases[] = {
      {std::string("we agreed\0 on May\0\0", 20), "we agreed on May"},
      {"\x01tab\there\r\nnext\x1b[0m\x7f", "tab\there\nnext[0m\x7f"},
      {std::string("\0\x02", 2), std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh pipeline per case keeps one case's events and shown partial from reaching the next.
    TranscriptionPipeline p(PipelineOptions{});
    p.handle_job_result(TranscriptionJob{JobKind::Partial, Speaker::Others, silence(8000), 0},
                        std::vector<TranscriptLine>{{c.engine_text, 0, 0, Speaker::Me, true}});
    if (!c.line) {
      EXPECT_TRUE(p.events.empty());
      continue;
    }
    ASSERT_EQ(p.events.size(), 1u);
    EXPECT_EQ(p.events[0].as_line()->text, *c.line);
  }
}

TEST(Worker, EmptyFinalWithdrawsOnlyAShownPartial) {
  PipelineOptions options;
  // With the filter on, microphone finals would be held back for comparison; off, each result
  // shows in the event list at once.
  options.echo_filter = false;
  TranscriptionPipeline p(options);
  const std::vector<TranscriptLine> none;
  p.handle_job_result({JobKind::Final, Speaker::Me, silence(3200), 0}, none);
  EXPECT_TRUE(p.events.empty());

  p.handle_job_result({JobKind::Partial, Speaker::Me, silence(16000), 32000},
                      std::vector<TranscriptLine>{{"so far", 0, 0, Speaker::Me, true}});
  // The same start, 32000, ties this final to the partial shown before it. With nothing to say, it
  // sends an empty final line that takes the partial back.
  p.handle_job_result({JobKind::Final, Speaker::Me, silence(20000), 32000}, none);
  ASSERT_EQ(p.events.size(), 2u);
  EXPECT_EQ(*p.events[0].as_line(), (TranscriptLine{"so far", 2000, 3000, Speaker::Me, false}));
  // The end comes from the final's own length, not the partial's: 2000 + 20000 / 16 = 3250.
  EXPECT_EQ(*p.events[1].as_line(), (TranscriptLine{"", 2000, 3250, Speaker::Me, true}));
  EXPECT_TRUE(p.shown_partials.empty());

  // A failed final under a shown partial withdraws it as well.
  p.events.clear();
  p.handle_job_result({JobKind::Partial, Speaker::Others, silence(16000), 0},
                      std::vector<TranscriptLine>{{"part", 0, 0, Speaker::Me, true}});
  p.handle_job_result({JobKind::Final, Speaker::Others, silence(16000), 0}, Err(ModelError::backend("gone")));
  ASSERT_EQ(p.events.size(), 3u);
  EXPECT_EQ(*p.events[1].as_status(), "transcription failed: backend error: gone");
  EXPECT_EQ(*p.events[2].as_line(), (TranscriptLine{"", 0, 1000, Speaker::Others, true}));
  // The other side's shown partial is remembered in a field of its own, and that must be cleared
  // too.
  EXPECT_FALSE(p.pc_partial);
}

TEST(Worker, EngineNoticeComesBeforeTheLineOfTheSameJob) {
  LiveRun run;
  run.engine->notice = "switched engines";
  run.feed.send(Speaker::Others, concat({voiced(3200), silence(9600)}));
  run.passes(1);
  auto evs = drain(run.rx);
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(*evs[0].as_status(), "switched engines");
  // The line ends at 400 ms although 800 ms were fed: 200 ms of speech plus 200 ms of the silence
  // that closed it.
  EXPECT_EQ(*evs[1].as_line(), (TranscriptLine{"said at 0", 0, 400, Speaker::Others, true}));
}

TEST(Worker, StartPassesTermsThenResetsAndCapturesNoticesBecomeStatus) {
  PipelineOptions options;
  options.terms = {"Brindlemark", "Q3"};
  LiveRun run(options);
  // No pass has run yet, so the terms and the reset both come from building the worker.
  EXPECT_THAT(run.engine->terms, ::testing::ElementsAre("Brindlemark", "Q3"));
  EXPECT_EQ(run.engine->resets, 1);
  run.feed.notices.send("the microphone was not found");
  run.passes(1);
  EXPECT_THAT(statuses_of(drain(run.rx)), ::testing::ElementsAre("the microphone was not found"));
}

// The times a side was lost and back are told on the recording's clock;
// nothing is written for it until its sound comes back.
TEST(Worker, ASideLostAndBackIsToldAtItsTimesOnTheRecordingsClock) {
  LiveRun run;
  const pipeline::SteadyTime start = run.clock.t;
  run.feed.sides.send(SideChange{Speaker::Me, false, start + std::chrono::milliseconds(12000)});
  run.feed.sides.send(SideChange{Speaker::Me, true, start + std::chrono::milliseconds(47250)});
  // Moves past both changes, so that one pass finds them in the past. The events must still carry
  // the times of the changes, not the 48000 ms at which they were read.
  run.clock.t += std::chrono::seconds(48);
  run.passes(1);
  const auto evs = drain(run.rx);
  std::vector<RecordingEvent::Heard> told;
  for (const RecordingEvent& e : evs)
    if (const auto* h = e.as_heard()) told.push_back(*h);
  EXPECT_EQ(told, (std::vector<RecordingEvent::Heard>{{Speaker::Me, false, 12000}, {Speaker::Me, true, 47250}}));
  EXPECT_EQ(run.state().fed(Speaker::Me), 0u);
}

TEST(Worker, StopDrainsClosesTranscribesSavesThenFinishes) {
  TempDir dir;
  PipelineOptions options;
  options.kept_audio_dir = dir.path;
  // Counts engine calls, so the texts reveal the order of transcription. It is declared before the
  // run, whose engine keeps a reference to it.
  int n = 0;
  LiveRun run(options, [&](std::span<const float>, uint64_t) {
    return Result<std::vector<TranscriptLine>, ModelError>(
        std::vector<TranscriptLine>{{n++ == 0 ? "alpha one" : "bravo two", 0, 0, Speaker::Me, true}});
  });
  run.feed.send(Speaker::Me, voiced(6400));
  run.feed.send(Speaker::Others, voiced(6400));
  run.passes(1);
  // Still waiting when the stop arrives: fed during the finish.
  run.feed.send(Speaker::Me, voiced(640));
  run.feed.send(Speaker::Others, voiced(640));
  run.stop->store(true);
  // The stop is noticed by a pass, which only answers Finish; closing the utterances and saving
  // are left to finish().
  ASSERT_EQ(run.worker->pass(), pipeline::Worker::Step::Finish);
  run.worker->finish();

  auto evs = drain(run.rx);
  ASSERT_EQ(evs.size(), 3u);
  // Both sides hold 6400 + 640 = 7040 samples, 440 ms. No silence ever closed these utterances, so
  // finish() had to. The first engine answer belongs to the other side, whose finals go first.
  EXPECT_EQ(*evs[0].as_line(), (TranscriptLine{"alpha one", 0, 440, Speaker::Others, true}));
  EXPECT_EQ(*evs[1].as_line(), (TranscriptLine{"bravo two", 0, 440, Speaker::Me, true}));
  EXPECT_TRUE(evs[2].is_finished());
  EXPECT_TRUE(run.state().pending_mic.empty());
  EXPECT_EQ(wav_data_bytes(dir.path / "me.wav"), 2u * 7040);
  EXPECT_EQ(wav_data_bytes(dir.path / "others.wav"), 2u * 7040);
  EXPECT_FALSE(run.feed.chunks.receiver_alive()) << "the input is dropped";
}

TEST(Worker, EndsAtOnceWithoutFinishedWhenTheAppStopsListening) {
  LiveFeed feed;
  auto engine = std::make_shared<ScriptedEngine>();
  auto [tx, rx] = channel<RecordingEvent>();
  // Closed before the run starts, so the first event sent finds no listener. The stop flag is
  // never raised and the feed stays open, so that is the only thing that ends the run.
  rx.close();
  feed.send(Speaker::Others, concat({voiced(3200), silence(9600)}));
  FakeClock clock;
  pipeline::run_pipeline(std::move(feed.input), engine, PipelineOptions{}, std::move(tx), make_stop_flag(), clock);
  // The job was transcribed once before the failed send showed that nobody listens.
  EXPECT_EQ(engine->snapshot().size(), 1u);
  EXPECT_FALSE(feed.chunks.receiver_alive());
}

TEST(Worker, KeptAudioFolderThatCannotBeMadeGivesOneNoticePerFile) {
  TempDir dir;
  // A regular file in the place of a parent folder makes creating the folder fail.
  std::ofstream(dir.path / "plain-file") << "x";
  PipelineOptions options;
  options.kept_audio_dir = dir.path / "plain-file" / "rec";
  TranscriptionPipeline p(options);
  auto st = statuses_of(p.events);
  ASSERT_EQ(st.size(), 2u);
  EXPECT_THAT(st[0],
              ::testing::StartsWith("audio will not be kept: " + (dir.path / "plain-file/rec/me.wav").string() + ": "));
  EXPECT_THAT(st[1], ::testing::StartsWith(
                         "audio will not be kept: " + (dir.path / "plain-file/rec/others.wav").string() + ": "));
  EXPECT_FALSE(p.source(Speaker::Me).wav);
  p.feed_source_chunk({voiced(320), Speaker::Me});  // and the run goes on
}

TEST(KeptAudioDir, NamedToTheSecondAndNeverReused) {
  TempDir dir;
  // Folder names use local time, so the zone is pinned; tzset() makes the C library read the
  // changed variable.
  setenv("TZ", "UTC", 1);
  tzset();
  const auto when = std::chrono::system_clock::from_time_t(1772615702);  // 2026-03-04 09:15:02 UTC
  std::vector<std::string> names;
  // The same instant each time forces a clash: the first folder gets the plain name and the later
  // ones count on from -2.
  for (int i = 0; i < 3; ++i) {
    auto made = live::create_kept_audio_dir(dir.path / "audio", when);
    ASSERT_TRUE(made) << made.error();
    EXPECT_TRUE(fs::is_directory(*made));
    names.push_back(made->filename().string());
  }
  EXPECT_THAT(names, ::testing::ElementsAre("2026-03-04-091502", "2026-03-04-091502-2", "2026-03-04-091502-3"));
  unsetenv("TZ");
  tzset();

  std::ofstream(dir.path / "file") << "x";
  auto refused = live::create_kept_audio_dir(dir.path / "file", when);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), ::testing::HasSubstr("(os error "));
}

TEST(Worker, KeptAudioStopsBeforeTheWavSizeLimitAndLeavesAValidFile) {
  TempDir dir;
  PipelineOptions options;
  options.kept_audio_dir = dir.path;
  TranscriptionPipeline p(options);
  // Lowers the limit to 100 bytes, 50 samples, so that the test needs no huge file. The check runs
  // on data bytes, without the header.
  p.wav_data_limit = 100;
  p.feed_source_chunk({std::vector<float>{0.5f, -2.0f, std::nanf(""), 1.0f}, Speaker::Me});
  p.feed_source_chunk({silence(46), Speaker::Me});  // 50 samples: exactly the limit
  EXPECT_TRUE(p.events.empty());
  // Needs 31 more samples when no room is left, which shows that padding passes through the same
  // limit as real sound.
  p.pad_source_to(Speaker::Me, 81);
  EXPECT_THAT(statuses_of(p.events),
              ::testing::ElementsAre("stopped keeping audio: the file reached the 4 GiB limit of WAV files"));
  EXPECT_FALSE(p.source(Speaker::Me).wav);
  // Reaching the limit exactly was allowed, and closing there leaves the file with its full 100
  // bytes of data.
  EXPECT_EQ(wav_data_bytes(dir.path / "me.wav"), 100u);
  auto b = read_file(dir.path / "me.wav");
  // Clamped, scaled by 32767 and truncated; not-a-number becomes 0.
  EXPECT_EQ(int16_t(b[44] | b[45] << 8), 16383);
  // Sample data begins at byte 44, after the header, low byte first. -2.0 is clamped to -1.0
  // before scaling, so it gives -32767 and does not wrap.
  EXPECT_EQ(int16_t(b[46] | b[47] << 8), -32767);
  EXPECT_EQ(int16_t(b[48] | b[49] << 8), 0);
  EXPECT_EQ(int16_t(b[50] | b[51] << 8), 32767);
  EXPECT_EQ(p.fed(Speaker::Me), 81u) << "transcription goes on";
  EXPECT_GT(kWavDataLimit, uint64_t(UINT32_MAX) - 40);
  // The size field at the head of a WAV file has 32 bits and counts the data plus 36 bytes of
  // header, so that sum must fit. The line above keeps the limit from being needlessly low.
  EXPECT_LE(kWavDataLimit + 36, uint64_t(UINT32_MAX));
}

// The disk fills while audio is kept and has room again later: the notice
// comes once, the file goes on, and the stretch of silence is told.
TEST(Worker, KeptAudioPicksUpAgainAfterAFullDiskAndTellsTheGap) {
  TempDir dir;
  PipelineOptions options;
  options.kept_audio_dir = dir.path;
  TranscriptionPipeline p(options);
  // Samples per writer buffer at two bytes each, so each chunk fed below is one buffer's worth.
  constexpr size_t kBuffer = WavWriter::kBufferBytes / 2;
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going over the file size limit raises SIGXFSZ, which ends the process by default. When
  // ignored, the write fails with an error instead, much as on a full disk.
  auto* previous = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Leaves room for one buffer and 100 bytes more, so writing is cut off partway. Only the soft
  // limit changes, which lets the test raise it again.
  small.rlim_cur = WavWriter::kBufferBytes + 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  for (int i = 0; i < 4; ++i) p.feed_source_chunk({std::vector<float>(kBuffer, 0.25f), Speaker::Me});
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, previous);
  EXPECT_THAT(statuses_of(p.events),
              ::testing::ElementsAre("Kept audio is paused: File too large (os error 27). It goes on by itself once "
                                     "there is room, and the meeting notes the gap."));
  ASSERT_TRUE(p.source(Speaker::Me).wav) << "still kept";
  p.events.clear();
  for (int i = 0; i < 2; ++i) p.feed_source_chunk({std::vector<float>(kBuffer, 0.25f), Speaker::Me});
  ASSERT_EQ(p.events.size(), 1u);
  const auto* gap = p.events[0].as_audio_gap();
  ASSERT_TRUE(gap);
  EXPECT_EQ(gap->speaker, Speaker::Me);
  // What fitted is the size limit less the header, halved to give samples; the gap starts at the
  // first sample that was refused.
  EXPECT_EQ(gap->from_ms, samples_to_ms((small.rlim_cur - WavWriter::kHeaderBytes) / 2));
  EXPECT_GT(gap->to_ms, gap->from_ms);
  p.events.clear();
  p.finalize_kept_audio();
  EXPECT_TRUE(p.events.empty()) << "nothing refused at the end";
  // Four buffers came under the limit and two after it. The file has the length of all six, so
  // sound after the gap keeps its place in time.
  EXPECT_EQ(wav_data_bytes(dir.path / "me.wav"), 6 * kBuffer * 2) << "the file keeps the recording's time";
}

TEST(Worker, AThrowingEngineFailsItsJobAndTheRunGoesOn) {
  int n = 0;
  LiveRun run(PipelineOptions{}, [&](std::span<const float>, uint64_t offset) {
    // The second call throws. The other side's only job goes first, so this hits the microphone's
    // first utterance and leaves its second to prove that the run goes on.
    if (n++ == 1) throw std::out_of_range("token id 70000 outside the vocabulary");
    return Result<std::vector<TranscriptLine>, ModelError>(
        std::vector<TranscriptLine>{{"w" + std::to_string(offset), 0, 0, Speaker::Me, true}});
  });
  const std::vector<float> u = concat({voiced(3200), silence(9600)});
  run.feed.send(Speaker::Me, concat({u, u}));
  run.feed.send(Speaker::Others, concat({silence(6400), u}));
  run.passes(3);
  run.stop->store(true);
  ASSERT_EQ(run.worker->pass(), pipeline::Worker::Step::Finish);
  run.worker->finish();
  auto evs = drain(run.rx);
  EXPECT_THAT(statuses_of(evs), ::testing::ElementsAre("transcription failed: backend error: the speech engine "
                                                       "crashed: token id 70000 outside the vocabulary"));
  auto lines = lines_of(evs);
  ASSERT_EQ(lines.size(), 2u);
  // The engine is given the start in milliseconds. Speech at 6400 with 3200 samples before it
  // starts at 3200, 200 ms; it ends at 600 ms plus 200 ms of silence.
  EXPECT_EQ(lines[0], (TranscriptLine{"w200", 200, 800, Speaker::Others, true}));
  EXPECT_EQ(lines[1], (TranscriptLine{"w800", 800, 1200, Speaker::Me, true}));
  EXPECT_TRUE(evs.back().is_finished());
}

TEST(Worker, ANoticeThatThrowsIsReportedAsAFailure) {
  LiveRun run;
  run.engine->notice_throws = "notice lost";
  run.feed.send(Speaker::Me, concat({voiced(3200), silence(9600)}));
  run.passes(3);
  run.stop->store(true);
  ASSERT_EQ(run.worker->pass(), pipeline::Worker::Step::Finish);
  run.worker->finish();
  auto evs = drain(run.rx);
  EXPECT_THAT(statuses_of(evs), ::testing::ElementsAre("transcription failed: backend error: the speech engine "
                                                       "crashed: notice lost"));
  // A throw while fetching the notice costs only the notice: the text already obtained still goes
  // out.
  EXPECT_EQ(lines_of(evs).size(), 1u) << "the job's line is kept";
}

TEST(Worker, HeldMicrophoneLineLeavesAboutASecondAfterItsEndWhenThePcIsSilent) {
  LiveRun run;
  // The microphone speaks at once and keeps delivering; the PC delivers nothing.
  run.feed.send(Speaker::Me, concat({voiced(3200), silence(9600)}));
  run.clock.on_wait = [&] { run.feed.send(Speaker::Me, silence(480)); };
  uint64_t released_at = 0;
  // Sixty passes are a ceiling in case the line never leaves; released_at then stays 0 and the
  // lower bound fails.
  for (int i = 0; i < 60 && !released_at; ++i) {
    run.passes(1);
    if (!lines_of(drain(run.rx)).empty()) released_at = run.clock.elapsed_ms();
  }
  // The line ends at 400 ms; the quiet PC side counts as heard up to half
  // a second behind real time, past 900 ms at 1400 ms.
  EXPECT_GE(released_at, 1400u);
  // The clock moves in steps of 30 ms, so 1410 is the first reading past 1400, and the bound
  // leaves one more step to spare.
  EXPECT_LE(released_at, 1460u);
}

// Echo hold-back, driven through the worker's state.
struct EchoCase : ::testing::Test {
  PipelineOptions options;
  std::unique_ptr<TranscriptionPipeline> p;
  // Builds the pipeline from the current options; a test that changes them has to call this again.
  void SetUp() override { p = std::make_unique<TranscriptionPipeline>(options); }
  // Start and length are in samples. The engine's line says Me, which has no effect, since the
  // job's speaker decides.
  void pc_final(const std::string& text, uint64_t start, size_t n) {
    p->handle_job_result({JobKind::Final, Speaker::Others, silence(n), start},
                         std::vector<TranscriptLine>{{text, 0, 0, Speaker::Me, true}});
  }
  void mic(JobKind kind, const std::string& text, uint64_t start, size_t n) {
    p->handle_job_result({kind, Speaker::Me, silence(n), start},
                         std::vector<TranscriptLine>{{text, 0, 0, Speaker::Me, true}});
  }
};

TEST_F(EchoCase, MicrophoneFinalRepeatingThePcIsHeldThenDropped) {
  pc_final("So we should ship it on Friday.", 0, 32000);  // 0..2000 ms
  p->events.clear();
  // Lies within the other side's line in time and repeats most of its words. Case, the full stop
  // and the missing "So" and "on" do not save it from counting as an echo.
  mic(JobKind::Final, "we should ship it friday", 8000, 16000);  // 500..1500 ms
  EXPECT_TRUE(p->events.empty());
  ASSERT_EQ(p->pending_mic.size(), 1u);
  p->pad_source_to(Speaker::Others, 31984);  // 1999 ms: not yet 500 ms past the end
  p->release_pending_mic_lines();
  EXPECT_EQ(p->pending_mic.size(), 1u);
  // The line ends at 1500 ms, so 2000 ms, or 32000 samples, is the first position that frees it.
  // One millisecond less did not.
  p->pad_source_to(Speaker::Others, 32000);
  p->release_pending_mic_lines();
  EXPECT_TRUE(p->pending_mic.empty());
  EXPECT_TRUE(p->events.empty()) << "dropped without an event";
}

TEST_F(EchoCase, DroppedEchoWithdrawsItsShownPartial) {
  pc_final("yes we can", 0, 16000);
  p->events.clear();
  mic(JobKind::Partial, "totally different", 0, 16000);
  ASSERT_EQ(p->events.size(), 1u);
  mic(JobKind::Partial, "yes we can", 0, 16000);
  EXPECT_EQ(p->events.size(), 1u) << "an echo partial is not shown";
  mic(JobKind::Final, "yes we can", 0, 20000);
  // Lets the held line be judged at once, without waiting for the other side to be heard 500 ms
  // past its end.
  p->finishing = true;
  p->release_pending_mic_lines();
  ASSERT_EQ(p->events.size(), 2u);
  // The first partial is on screen, so dropping the echo silently would leave it there. An empty
  // final over 0 to 1250 ms removes it.
  EXPECT_EQ(*p->events[1].as_line(), (TranscriptLine{"", 0, 1250, Speaker::Me, true}));
}

TEST_F(EchoCase, DifferentWordsAreSentAndHeldLinesLeaveInOrder) {
  pc_final("no", 0, 16000);
  p->events.clear();
  mic(JobKind::Final, "yes", 0, 8000);
  mic(JobKind::Final, "later words", 16000, 8000);
  // The second line ends at 1500 ms and would need 2000.
  p->pad_source_to(Speaker::Others, 16000);  // 1000 ms: frees the first (ends 500) only
  p->release_pending_mic_lines();
  ASSERT_EQ(p->events.size(), 1u);
  EXPECT_EQ(p->events[0].as_line()->text, "yes");
  // An open PC utterance that began before the line's end keeps it waiting.
  p->feed_source_chunk({voiced(3200), Speaker::Others});
  p->pad_source_to(Speaker::Others, 48000);
  EXPECT_EQ(p->pending_mic.size(), 1u);
}

TEST_F(EchoCase, OffMeansNothingIsHeldOrCompared) {
  options.echo_filter = false;
  // The pipeline from the automatic setup still has the filter on, so it is replaced by one built
  // with the changed options.
  SetUp();
  pc_final("yes we can", 0, 16000);
  mic(JobKind::Final, "yes we can", 0, 16000);
  EXPECT_TRUE(p->pending_mic.empty());
  EXPECT_EQ(lines_of(p->events).size(), 2u);
}

TEST_F(EchoCase, PcHistoryKeepsAboutThirtySeconds) {
  pc_final("one", 0, 16000);         // ends 1000
  pc_final("two", 16000, 16000);     // ends 2000
  pc_final("three", 480000, 16000);  // ends 31000: 1000 + 30000 is not less
  EXPECT_EQ(p->pc_history.size(), 3u);
  // 480016 / 16 = 30001, plus 1000 ms of length. An entry goes once its end plus 30000 is below
  // the newest end: 31000 is, 32000 is not.
  pc_final("four", 480016, 16000);  // ends 31001: "one" goes, "two" stays
  ASSERT_EQ(p->pc_history.size(), 3u);
  EXPECT_EQ(p->pc_history.front().text, "two");
}

}  // namespace
}  // namespace brindlemark
