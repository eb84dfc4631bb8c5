// Taking in a recording's events, the live upkeep and the stop sequence.
#include <gtest/gtest.h>

#include <atomic>

#include "app/live_upkeep.h"
#include "app/tests/app_support.h"
#include "app/transcript_merge.h"

namespace brindlemark {
namespace {

using namespace std::chrono_literals;

// Feeds a recording by hand: the fixture's tests put events into a channel, call
// merge_recording_events and check the app's lines, the store, the status and the jobs started.
// start() comes before send(), since it makes both the channel and the session that reads it. Time
// is the fixture's clock, which moves only when a test adds to it, so limits can be checked to the
// millisecond. A stop takes the drain's gave_up on to stop_recording_sequence, and lines that
// arrive after that go through drain_late_recordings. An end of 0 given to the line helper means
// one second after the start.
TranscriptLine line(Speaker s, uint64_t start, std::string text, bool final, uint64_t end = 0) {
  return TranscriptLine{std::move(text), start, end ? end : start + 1000, s, final};
}

// A writing model that counts what it is asked to do.
class CountingWriter final : public Generator {
 public:
  std::string name() const override { return "counting"; }
  Result<std::string, ModelError> generate(const GenerationRequest&, const TokenSink&) override {
    ++generations;
    return std::string("summary");
  }
  Result<size_t, ModelError> prefill(const GenerationRequest&) override {
    ++prefills;
    return size_t{1};
  }
  // Atomic, so the counts hold whichever thread a job calls the writer from.
  std::atomic<int> generations{0}, prefills{0};
};

// Keeps the app together with the sending end of the current recording's channel. Nothing reads
// that channel in the background: an event sent stays queued until the test calls a merge or a
// drain.
class Recording : public testing::AppHome {
 protected:
  void SetUp() override {
    AppEnv e = env();
    // The app asks for the time through this lambda, which reads the member clock on each call. It
    // captures the fixture, so the app must not outlive it.
    e.now = [this] { return clock; };
    app = App::make(AppOptions{std::nullopt, true}, std::move(e));
    app->setup.reset();
  }

  // Starts a recording of a stored meeting fed from `tx`.
  void start(bool live = true, bool stored_meeting = true) {
    Meeting m = new_meeting("Call");
    // A failed ASSERT leaves only start(), not the calling test, so the test would go on without a
    // recording.
    if (stored_meeting) {
      ASSERT_TRUE(app->store->save_meeting(m).ok());
    }
    // The app lists the meeting in either case. With stored_meeting false only the store lacks it,
    // which is how a failing save is brought about.
    app->meetings.insert(app->meetings.begin(), m);
    app->selected_meeting = m.id;
    // Some tests call start() several times on one app, and lines of the case before would spoil
    // the comparison.
    app->lines.clear();
    auto [t, rx] = channel<RecordingEvent>();
    // Replaces the sender of any earlier recording, so each start() has a fresh channel with
    // nothing left in it.
    tx = std::move(t);
    RecordingMode mode;
    // A filled mode.file is what makes this the transcription of a file and not a live recording.
    // Its name comes back in the stop texts.
    if (!live) mode.file = RecordingMode::File{std::nullopt, "call.m4a", 0, std::nullopt, std::nullopt, {}};
    app->recording.emplace(ActiveRecording{RecordingSession(std::move(rx), make_stop_flag(), std::nullopt),
                                           std::move(mode),
                                           clock,
                                           std::nullopt,
                                           std::nullopt,
                                           {},
                                           m.id,
                                           0,
                                           AudioSources::Both});
    meeting = m.id;
  }

  // Reads from the store and not from App.lines, so a line that is shown but was not saved can be
  // told apart.
  std::vector<TranscriptLine> stored() { return *app->store->segments(meeting); }
  void send(const TranscriptLine& l) { tx.send(RecordingEvent::line(l)); }

  // Starts 1000 s past the zero of MonoTime, so a time left at its default differs from now.
  MonoTime clock = MonoTime{} + 1000s;
  std::unique_ptr<App> app;
  Sender<RecordingEvent> tx;
  Uuid meeting;
};

// One script. Its events are queued together and taken in by a single merge, so the expected
// values describe the state after the whole batch and not after each event.
struct MergeCase {
  const char* name;
  std::vector<RecordingEvent> events;
  std::vector<TranscriptLine> lines;  // App.lines afterwards
  size_t stored;                      // final lines in the store
  bool ended;
};

// Speaker and start time together identify an entry in these scripts. "hel", "hello the" and the
// final "hello there" all carry Me and 0, so they end up as one entry, while Me and Others at 500
// stay two. Once an entry is final, a later line with the same pair changes neither the list nor
// the store.
TEST_F(Recording, MergeScripts) {
  const auto me = Speaker::Me, others = Speaker::Others;
  using E = RecordingEvent;
  const std::vector<MergeCase> cases = {
      {"partial, longer partial, final: one final entry stored once",
       {E::line(line(me, 0, "hel", false)), E::line(line(me, 0, "hello the", false)),
        E::line(line(me, 0, "hello there", true, 1500))},
       {line(me, 0, "hello there", true, 1500)},
       1,
       false},
      {"a final line never changes",
       {E::line(line(me, 0, "first", true)), E::line(line(me, 0, "other text", true, 9000))},
       {line(me, 0, "first", true)},
       1,
       false},
      {"a blank final removes the partial and stores nothing",
       {E::line(line(me, 0, "uh", false)), E::line(line(me, 0, " \t\u3000", true))},
       {},
       0,
       false},
      {"a blank partial is placed like any partial",
       {E::line(line(me, 0, "  ", false))},
       {line(me, 0, "  ", false)},
       0,
       false},
      {"both sides with the same start are separate entries",
       {E::line(line(me, 500, "mine", true)), E::line(line(others, 500, "theirs", true))},
       {line(me, 500, "mine", true), line(others, 500, "theirs", true)},
       2,
       false},
      {"an earlier line goes in start order, an equal start after the other side",
       {E::line(line(me, 2000, "b", true)), E::line(line(others, 1000, "a", true)),
        E::line(line(others, 2000, "c", false))},
       {line(others, 1000, "a", true), line(me, 2000, "b", true), line(others, 2000, "c", false)},
       2,
       false},
      {"Finished ends the recording; events behind it are not read",
       {E::line(line(me, 0, "still talking", false)), E::finished(), E::line(line(me, 5000, "late", true))},
       {line(me, 0, "still talking", false)},
       0,
       true},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Makes a new meeting for each script, so the count of stored lines starts from zero.
    start();
    for (const RecordingEvent& e : c.events) tx.send(e);
    const RecordingDrain d = merge_recording_events(*app);
    EXPECT_EQ(app->lines, c.lines);
    // Partials are not counted here: the "still talking" line is on screen when Finished arrives,
    // yet the merge stores nothing for it. Turning it into a final line is left to the stop
    // sequence.
    EXPECT_EQ(stored().size(), c.stored);
    EXPECT_EQ(d.ended, c.ended);
    app->recording.reset();
  }
}

TEST_F(Recording, NoticeFirstThenAStoreFailureReplacesIt) {
  start(true, /*stored_meeting=*/false);  // the store refuses lines of a meeting it does not hold
  tx.send(RecordingEvent::status("Microphone unplugged"));
  // A partial does not go to the store, so no save can fail yet and the notice is still the status
  // after this merge.
  send(line(Speaker::Me, 0, "partial", false));
  merge_recording_events(*app);
  EXPECT_EQ(app->status, (Status{"Microphone unplugged", StatusKind::Warning}));
  send(line(Speaker::Me, 0, "final words", true));
  merge_recording_events(*app);
  EXPECT_EQ(app->status.kind, StatusKind::Error);
  // rfind with position 0 matches only at the very start, so this is a prefix test. The rest of
  // the text is the reason and is left open.
  EXPECT_EQ(app->status.text.rfind("A transcript line couldn't be saved: ", 0), 0u) << app->status.text;
  ASSERT_EQ(app->lines.size(), 1u);  // shown though not stored
  EXPECT_TRUE(app->lines[0].is_final);
  EXPECT_EQ(app->recording->finals_since_summary, 1u);  // still counted
}

TEST_F(Recording, ClosedChannelEndsTheRecording) {
  start();
  // Assigning an empty sender destroys the old one, which was the channel's only sending end. The
  // recording thus ends without a Finished event, as when a worker goes away early.
  tx = Sender<RecordingEvent>();
  EXPECT_TRUE(merge_recording_events(*app).ended);
}

// The limit itself still counts as waiting: at exactly 10 s after the stop request the merge goes
// on, and at 10.001 s it gives up.
TEST_F(Recording, GivesUpOnlyAfterMoreThanTenSeconds) {
  start();
  // During a recording the toggle only asks for the stop: it sets the session's flag and a status.
  // The recording stays in place until a merge reports its end.
  app->toggle_recording();
  EXPECT_EQ(app->status, (Status{"Finishing the transcript…", StatusKind::Info}));
  EXPECT_TRUE(app->recording->session.stop->load());
  clock += 10s;
  EXPECT_FALSE(merge_recording_events(*app).ended);
  clock += 1ms;
  // No event is queued here, so the end comes from the clock alone, and gave_up tells it from a
  // normal finish.
  const RecordingDrain d = merge_recording_events(*app);
  EXPECT_TRUE(d.ended);
  EXPECT_TRUE(d.gave_up);
}

TEST_F(Recording, LinesAfterTheGiveUpAreStoredForTheMeeting) {
  start();
  send(line(Speaker::Me, 0, "before the stop", true));
  send(line(Speaker::Others, 3000, "half a sent", false));
  app->toggle_recording();
  // Takes both lines in before the clock moves, so the merge after the limit finds an empty
  // channel and gives up.
  merge_recording_events(*app);
  clock += 10001ms;
  const RecordingDrain d = merge_recording_events(*app);
  ASSERT_TRUE(d.gave_up);
  // The sender is still alive at this point. The stop sequence has to keep the receiving end, or
  // the lines sent below would have nowhere to go.
  stop_recording_sequence(*app, d.gave_up);
  EXPECT_FALSE(app->recording);
  EXPECT_EQ(stored().size(), 2u);  // the unfinished line became final

  // The worker was still busy: its last lines arrive after the meeting ended.
  send(line(Speaker::Others, 3000, "half a sentence, finished", true));  // already stored at the stop
  send(line(Speaker::Me, 8000, "the very last words", true));
  // Blank, so it adds nothing: the three stored lines are the one before the stop, the half
  // sentence made final by the stop, and the one at 8000.
  send(line(Speaker::Me, 9000, "", true));
  drain_late_recordings(*app);
  auto lines = stored();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].text, "the very last words");
  EXPECT_EQ(app->lines.size(), 3u);  // the meeting is open, so it shows them too
  // After Finished no more lines can come, and the app lets go of the late channel.
  tx.send(RecordingEvent::finished());
  drain_late_recordings(*app);
  EXPECT_TRUE(app->late_recordings.empty());
}

TEST_F(Recording, LateLinesOfADeletedMeetingAreDroppedSilently) {
  start();
  send(line(Speaker::Me, 0, "before the stop", true));
  app->toggle_recording();
  merge_recording_events(*app);
  clock += 10001ms;
  // The merge is an argument and so runs first. Its gave_up must come from this merge, the first
  // one past the limit.
  stop_recording_sequence(*app, merge_recording_events(*app).gave_up);
  app->delete_meeting(meeting);
  ASSERT_EQ(app->find_meeting(meeting), nullptr);
  // Taken after the deletion, so a status set by the stop or by the deletion itself does not count
  // as a change.
  const Status before = app->status;

  send(line(Speaker::Me, 8000, "the very last words", true));
  drain_late_recordings(*app);
  // A line for a meeting the store does not hold gives an error status during a recording. Here
  // the meeting was deleted on purpose, so the same situation must stay quiet.
  EXPECT_EQ(app->status, before);
  EXPECT_TRUE(app->store->segments(meeting)->empty());
  tx.send(RecordingEvent::finished());
  drain_late_recordings(*app);
  EXPECT_TRUE(app->late_recordings.empty());
}

TEST_F(Recording, FileModeTracksTheFurthestEndOfAnyLine) {
  start(false);
  send(line(Speaker::Others, 0, "a", false, 4000));
  send(line(Speaker::Others, 0, "a b", true, 3500));
  merge_recording_events(*app);
  // The final line replaces the partial but ends earlier, at 3500 against 4000. Progress keeps the
  // larger value, so it never runs backwards when a line is shortened.
  EXPECT_EQ(app->recording->mode.file->done_ms, 4000u);
  EXPECT_EQ(app->recording->finals_since_summary, 0u);  // no live upkeep for files
}

// With 6, each of the first five final lines starts a prefill and the sixth starts the summary,
// giving five prefills and one generation and setting the count back to 0. With 0 live upkeep is
// off: neither is called, and the count simply reaches 6.
TEST_F(Recording, LiveEnhanceEverySixthFinalLineAndPrefillsBetween) {
  struct Case {
    uint64_t every;
    int generations, prefills;
  };
  for (const Case c : {Case{6, 1, 5}, Case{0, 0, 0}}) {
    SCOPED_TRACE(c.every);
    auto writer = std::make_shared<CountingWriter>();
    app->models.writer = writer;
    app->models.real_writer = true;
    app->config.live_enhance_every = c.every;
    // Live answers are kept out, so they cannot add to the writer's counts.
    app->config.live_assistance = false;
    app->pending.clear();
    start();
    for (uint64_t i = 0; i < 6; ++i) {
      send(line(Speaker::Me, i * 2000, "point number " + std::to_string(i), true));
      merge_recording_events(*app);
      jobs.run_all();  // each job ends before the next line
      // The finished jobs' messages are thrown away unread, so the app never learns that those
      // jobs ended. That is why pending is cleared by hand below; otherwise a summary would still
      // look under way.
      while (auto m = app->job_rx.try_recv()) {
      }
      app->pending.clear();
    }
    EXPECT_EQ(writer->generations.load(), c.generations);
    EXPECT_EQ(writer->prefills.load(), c.prefills);
    EXPECT_EQ(app->recording->finals_since_summary, c.every ? 0u : 6u);
    EXPECT_FALSE(app->prefill_busy->load());
    app->recording.reset();
  }
}

TEST_F(Recording, OnePrefillAtATimeAndNoneForAPlaceholderWriter) {
  app->models.real_writer = true;
  app->models.writer = std::make_shared<CountingWriter>();
  start();
  send(line(Speaker::Me, 0, "one", true));
  send(line(Speaker::Me, 2000, "two", true));
  // Started jobs wait for run_all, so the prefill for "one" is still open when "two" is merged in
  // the same call.
  merge_recording_events(*app);
  EXPECT_EQ(jobs.started, 1u);  // the second line found the first prefill still running
  app->recording.reset();
  app->models.real_writer = false;
  start();
  // Finishes the prefill left over from the first half. Only the placeholder writer can then be
  // the reason that no new job starts.
  jobs.run_all();
  send(line(Speaker::Me, 0, "three", true));
  merge_recording_events(*app);
  EXPECT_EQ(jobs.started, 1u);
}

TEST_F(Recording, LiveAssistanceAsksOnceAndWaitsForItsAnswer) {
  app->config.live_enhance_every = 0;  // assistance runs without live summaries
  start();
  send(line(Speaker::Others, 0, "Can you share the rollout numbers?", true));
  merge_recording_events(*app);
  ASSERT_EQ(app->chat_turns.size(), 1u);
  EXPECT_EQ(app->chat_turns[0].kind, TurnKind::Live);
  // Still waiting for that answer: nothing new is detected.
  send(line(Speaker::Others, 4000, "What about the pricing?", true));
  merge_recording_events(*app);
  EXPECT_EQ(app->chat_turns.size(), 1u);
  // Answered: the same question in other capitals and spacing is not asked again.
  app->chat_turns[0].state = ChatItem::State::Done;
  // The question mark is missing here too, and the text still counts as the question asked before.
  send(line(Speaker::Others, 8000, "can you   share the ROLLOUT numbers", true));
  merge_recording_events(*app);
  // The pricing question, passed over while the first answer was awaited, is not taken up
  // afterwards either.
  EXPECT_EQ(app->chat_turns.size(), 1u);
}

// The pause is reached at exactly 3000 ms after the last edit: 2999 ms does nothing, one more
// starts the summary. The ten-second stop limit differs, as it has to be exceeded.
TEST_F(Recording, NotesPauseFiresOnce) {
  app->models.real_writer = false;
  start();
  send(line(Speaker::Me, 0, "we start", true));
  merge_recording_events(*app);
  app->recording->notes_edited_at = clock;
  clock += 2999ms;
  notes_pause(*app);
  EXPECT_FALSE(app->is_pending(JobKey::summary(meeting)));
  clock += 1ms;
  notes_pause(*app);
  EXPECT_TRUE(app->is_pending(JobKey::summary(meeting)));
  // Clearing the edit time is what makes the pause fire once. Later calls have nothing to measure
  // from until the notes are edited again.
  EXPECT_FALSE(app->recording->notes_edited_at);
  const size_t started = jobs.started;
  clock += 5s;
  notes_pause(*app);
  EXPECT_EQ(jobs.started, started);
}

TEST_F(Recording, StopTexts) {
  struct Case {
    bool live;
    bool speech;
    Status status;
  };
  const Case cases[] = {
      {true, false, {"Recording stopped. Nobody was heard, so there's no transcript.", StatusKind::Warning}},
      {true, true, {"Recording stopped. Finishing the summary…", StatusKind::Info}},
      {false, false, {"No speech was found in call.m4a.", StatusKind::Warning}},
      {false, true, {"call.m4a is transcribed. Writing the summary…", StatusKind::Info}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status.text);
    start(c.live);
    // Ends at 1'800'000 ms, which is 30 minutes and gives the file's meeting its length below. It
    // is sent as a partial, so the stop sequence has to make it final.
    if (c.speech) send(line(Speaker::Others, 0, "hello", false, 1'800'000));
    send(line(Speaker::Me, 5000, "   ", false));
    tx.send(RecordingEvent::finished());
    const RecordingDrain d = merge_recording_events(*app);
    ASSERT_TRUE(d.ended);
    // The count of started jobs runs on over the cases, so only the difference across the stop is
    // compared.
    const size_t jobs_before = jobs.started;
    stop_recording_sequence(*app, d.gave_up);
    EXPECT_EQ(app->status, c.status);
    EXPECT_FALSE(app->recording);
    EXPECT_EQ(app->lines.size(), c.speech ? 1u : 0u);  // the blank partial is gone
    // Summary and library entry, or nothing at all; the placeholder writer
    // writes no titles.
    EXPECT_EQ(jobs.started - jobs_before, c.speech ? 2u : 0u);
    const Meeting* m = app->find_meeting(meeting);
    ASSERT_TRUE(m && m->ended_at);
    if (!c.live && c.speech) {
      // The clock has not moved since start(), so the half hour can only come from the
      // transcript's furthest end.
      EXPECT_EQ(*m->ended_at - m->started_at, std::chrono::minutes(30));
    }
  }
}

// What a file's meeting says when it was still being written, or held more
// than one sound: nothing of it is shown as whole, and every sound is named.
TEST(FileOutcome, AFileStillWrittenAndOneOfSeveralSoundsSaySo) {
  const std::string sides =
      "Its two channels are the two sides of a call: the left is shown as Me, the right as Others.";
  struct Row {
    const char* name;
    bool growing;
    std::optional<std::string> layout;
    bool speech;
    std::optional<std::string> note;
    StatusKind kind;
    bool whole;
  } rows[] = {
      {"still written", true, std::nullopt, true, "call.m4a was still being written; transcribed to 03:20.",
       StatusKind::Warning, false},
      {"still written, silent", true, std::nullopt, false,
       "call.m4a was still being written; transcribed to 03:20, and no speech was found.", StatusKind::Warning, false},
      {"two sides", false, sides, true, sides, StatusKind::Info, true},
      {"still written, two sides", true, sides, true,
       "call.m4a was still being written; transcribed to 03:20. " + sides, StatusKind::Warning, false},
      {"two sides, silent", false, sides, false, "No speech was found in call.m4a. " + sides, StatusKind::Warning,
       true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The 200000 ms here and the 200400 ms in the end report differ, so the length checked below
    // shows which one is used: the end report's. In the texts 200400 ms is cut to 200 whole
    // seconds, written 03:20.
    RecordingMode::File f{std::nullopt, "call.m4a", 200000, std::nullopt, std::nullopt, {}};
    f.end = RecordingEvent::FileEnd{200400, std::nullopt, false, {}, r.growing, r.layout, std::nullopt};
    const FileOutcome out = file_outcome(f, false, r.speech);
    EXPECT_EQ(out.note, r.note);
    EXPECT_EQ(out.status.kind, r.kind);
    // A warning puts the whole note in the status line as well. For the plain two-sided file only
    // the note and the kind are fixed.
    if (r.kind == StatusKind::Warning) {
      EXPECT_EQ(out.status.text, *r.note);
    }
    // False in exactly the rows where the file was still growing. Silence alone does not make a
    // reading incomplete.
    EXPECT_EQ(out.whole_read, r.whole);
    EXPECT_EQ(out.length_ms, 200400u);
  }
}

}  // namespace
}  // namespace brindlemark
