// Native dialogs through a fake zenity, their results, starting a recording
// or a file transcription, and archiving and deleting meetings.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <ctime>
#include <fstream>
#include <thread>

#include "app/live_upkeep.h"
#include "app/names.h"
#include "app/platform/dialogs.h"
#include "app/tests/app_support.h"
#include "app/tests/fake_zenity.h"
#include "app/transcript_merge.h"
#include "app/user_text.h"
#include "app/views/top_bar.h"
#include "asr/tests/tools.h"
#include "library/export/export.h"

namespace brindlemark {
namespace {

namespace fs = std::filesystem;

// What an export that could not be written says after the file's path.
const std::string kNotWritten =
    " couldn't be written; a file already there is left as it was. Check that the folder exists, that you may write "
    "to it and that its disk has room, then export again. Details: ";
using namespace std::chrono;
using testing::FakeZenity;
using testing::ScopedEnv;
using testing::ScratchDir;

const char* const kDocuments =
    "--file-filter=Documents | *.txt *.TXT *.text *.TEXT *.md *.MD *.markdown *.MARKDOWN *.rst *.RST *.log *.LOG "
    "*.csv *.CSV *.tsv *.TSV *.json *.JSON *.html *.HTML *.htm *.HTM *.xhtml *.XHTML *.pdf *.PDF *.docx *.DOCX "
    "*.pptx *.PPTX *.xlsx *.XLSX *.odt *.ODT *.ods *.ODS *.odp *.ODP";
const char* const kRecordings =
    "--file-filter=Recordings | *.wav *.WAV *.mp3 *.MP3 *.m4a *.M4A *.mp4 *.MP4 *.aac *.AAC *.ogg *.OGG *.oga *.OGA "
    "*.flac *.FLAC *.mkv *.MKV *.mka *.MKA *.webm *.WEBM *.caf *.CAF *.mov *.MOV *.3gp *.3GP *.amr *.AMR *.aif *.AIF "
    "*.aiff *.AIFF *.m4b *.M4B";

TEST(FileDialogs, EachKindAsksZenityForItsDialog) {
  struct Case {
    DialogKind kind;
    std::optional<std::string> name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {DialogKind::AddFiles,
       std::nullopt,
       {"--file-selection", "--multiple", "--separator=//", "--title=Add files to the library", kDocuments,
        "--file-filter=All files | *"}},
      {DialogKind::AddFolder, std::nullopt, {"--file-selection", "--directory", "--title=Choose a folder"}},
      {DialogKind::WatchFolder, std::nullopt, {"--file-selection", "--directory", "--title=Choose a folder"}},
      {DialogKind::CustomGguf,
       std::nullopt,
       {"--file-selection", "--title=Choose a GGUF model", "--file-filter=GGUF model | *.gguf *.GGUF"}},
      {DialogKind::CohereFolder,
       std::nullopt,
       {"--file-selection", "--directory", "--title=Choose the Cohere Transcribe folder"}},
      {DialogKind::ModelsFolder, std::nullopt, {"--file-selection", "--directory"}},
      {DialogKind::RecordingsFolder, std::nullopt, {"--file-selection", "--directory"}},
      {DialogKind::TranscribeRecording,
       std::nullopt,
       {"--file-selection", "--title=Transcribe a recording", kRecordings, "--file-filter=All files | *"}},
      {DialogKind::ExportMarkdown,
       "Plan; rm -rf ~ $(x) 'q'",
       {"--file-selection", "--save", "--confirm-overwrite", "--filename=Plan; rm -rf ~ $(x) 'q'.md",
        "--file-filter=Markdown | *.md *.MD"}},
      {DialogKind::ExportWord,
       "Weekly sync",
       {"--file-selection", "--save", "--confirm-overwrite", "--filename=Weekly sync.docx",
        "--file-filter=Word document | *.docx *.DOCX"}},
      {DialogKind::ExportMarkdown,
       std::nullopt,
       {"--file-selection", "--save", "--confirm-overwrite", "--filename=.md", "--file-filter=Markdown | *.md *.MD"}},
  };
  FakeZenity zenity;
  for (const Case& c : cases) {
    zenity.answer("/home/me/picked\n", 0);
    platform::DialogAnswer a = platform::show_file_dialog(platform::file_dialog_for(c.kind, c.name));
    EXPECT_EQ(zenity.argv(), c.args) << int(c.kind);
    EXPECT_EQ(a.paths, std::vector<fs::path>{"/home/me/picked"}) << int(c.kind);
    EXPECT_FALSE(a.unavailable);
  }
}

TEST(FileDialogs, AnswersCancelsAndMissingZenity) {
  FakeZenity zenity;
  const platform::FileDialog add = platform::file_dialog_for(DialogKind::AddFiles, std::nullopt);
  // "|" (zenity's default separator) and line feeds are legal in names.
  zenity.answer("/d/a|b.txt///d/c.md///d/e|f|g.pdf///d/nl\nname.txt\n", 0);
  EXPECT_EQ(platform::show_file_dialog(add).paths,
            (std::vector<fs::path>{"/d/a|b.txt", "/d/c.md", "/d/e|f|g.pdf", "/d/nl\nname.txt"}));

  zenity.answer("", 1);
  platform::DialogAnswer cancelled = platform::show_file_dialog(add);
  EXPECT_TRUE(cancelled.paths.empty());
  EXPECT_FALSE(cancelled.unavailable);

  // A one-path dialog takes the whole answer but its final line feed.
  const struct {
    DialogKind kind;
    const char* out;
    const char* path;
  } one_path[] = {
      {DialogKind::AddFolder, "/d/two\nlines\n", "/d/two\nlines"},
      {DialogKind::TranscribeRecording, "/d/ends in a line feed\n\n", "/d/ends in a line feed\n"},
      {DialogKind::ExportWord, "/d/|x|.docx\n", "/d/|x|.docx"},
  };
  for (const auto& c : one_path) {
    zenity.answer(c.out, 0);
    EXPECT_EQ(platform::show_file_dialog(platform::file_dialog_for(c.kind, std::nullopt)).paths,
              std::vector<fs::path>{c.path});
  }

  zenity.answer("", 255, "cannot open display: :99");
  platform::DialogAnswer broken = platform::show_file_dialog(add);
  EXPECT_TRUE(broken.paths.empty());
  EXPECT_EQ(broken.unavailable, "zenity stopped with exit status 255: cannot open display: :99");

  zenity.no_zenity_on_path();
  platform::DialogAnswer missing = platform::show_file_dialog(add);
  EXPECT_TRUE(missing.paths.empty());
  EXPECT_EQ(missing.unavailable, "zenity isn't installed or can't be started");

  zenity.no_display();
  EXPECT_EQ(platform::show_file_dialog(add).unavailable, "there is no display to show it on");
}

// ---- The App's side ----

class AppFiles : public testing::AppHome {
 protected:
  AppFiles() : tz_({"TZ"}) {
    tz_.set("TZ", "CET-1");  // one hour east of UTC, no summer time
    tzset();
  }
  ~AppFiles() override { tzset(); }

  void SetUp() override {
    Config c = setup_done_config();
    c.consent_ack = true;
    c.models_dir = models();
    c.audio_dir = home_.path() / "audio";
    write_config(c);
    AppEnv e = env();
    e.wall_now = [this] { return wall; };
    e.start_live = [this](std::shared_ptr<SpeechEngine>, PipelineOptions o) -> Result<RecordingSession, ModelError> {
      live_options.push_back(o);
      if (live_error) return Err(*live_error);
      return testing::session_with_stop_flag(make_stop_flag());
    };
    e.start_file = [this](std::shared_ptr<SpeechEngine>, PipelineOptions,
                          const fs::path&) -> Result<std::pair<RecordingSession, std::optional<uint64_t>>, ModelError> {
      return std::pair{testing::session_with_stop_flag(make_stop_flag()), file_duration};
    };
    app = App::make({}, std::move(e));
    jobs.run_all();  // the model load
    app->poll_jobs();
    app->models.speech = std::make_shared<testing::NamedEngine>("speech");
    app->status = {};
  }

  static system_clock::time_point utc(year_month_day d, hours h, minutes m, seconds s = seconds(0)) {
    return sys_days(d) + h + m + s;
  }
  // As the file holds it, once the writer has put in what it was handed.
  std::optional<std::string> stored_audio_path(const Uuid& id) {
    EXPECT_TRUE(testing::until_written(*app));
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(database().c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT audio_path FROM meetings WHERE id = ?1", -1, &st, nullptr);
    const std::string key = id.to_string();
    sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    std::optional<std::string> out;
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL)
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
  void dialog(DialogKind kind, std::vector<fs::path> paths, Uuid meeting = {}) {
    JobMsg::DialogResult r;
    r.kind = kind;
    r.context = meeting.bytes;
    r.paths = std::move(paths);
    app->job_tx.send(JobMsg{std::move(r)});
    app->poll_jobs();
  }
  void end_recording() { app->recording.reset(); }

  ScopedEnv tz_;
  system_clock::time_point wall = utc(2026y / 12 / 31, 22h, 59min, 59s);  // 23:59:59 in CET
  std::vector<PipelineOptions> live_options;
  std::optional<ModelError> live_error;
  std::optional<uint64_t> file_duration;
  std::unique_ptr<App> app;
};

TEST_F(AppFiles, StartingARecordingNamesItsFolderAndMeetingByTheLocalTime) {
  app->config.keep_audio = true;
  app->toggle_recording();
  ASSERT_TRUE(app->recording);
  const Meeting first = app->meetings.front();
  EXPECT_EQ(first.title, "Meeting on 31 Dec at 23:59");
  EXPECT_EQ(first.utc_offset, 3600);
  EXPECT_EQ(app->selected_meeting, first.id);
  EXPECT_EQ(app->page, Page::Meeting);
  EXPECT_EQ(app->status, (Status{"Recording: Mic + PC audio. Jot notes as you go; the transcript and summary fill "
                                 "in by themselves.",
                                 StatusKind::Info}));
  const fs::path folder = home_.path() / "audio/2026-12-31-235959";
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(stored_audio_path(first.id), folder.string());
  ASSERT_EQ(live_options.size(), 1u);
  const PipelineOptions& o = live_options[0];
  EXPECT_EQ(o.kept_audio_dir, folder);
  EXPECT_EQ(o.partial_interval, seconds(1));
  const SegmenterSettings s = o.segmenter;
  EXPECT_EQ(std::tuple(s.min_rms, s.noise_factor, s.end_silence_ms, s.max_utterance_ms, s.pre_roll_ms, s.post_roll_ms,
                       s.min_speech_ms),
            std::tuple(0.005f, 3.0f, 600u, 20000u, 200u, 200u, 200u));
  EXPECT_TRUE(o.echo_filter);

  // A second meeting in the same second keeps the first one's files.
  end_recording();
  app->config.audio_sources = AudioSources::MicOnly;
  app->toggle_recording();
  EXPECT_EQ(stored_audio_path(app->meetings.front().id), folder.string() + "-2");
  EXPECT_EQ(app->status.text.rfind("Recording: Mic only. ", 0), 0u);
}

TEST_F(AppFiles, AnAudioFolderThatCannotBeMadeKeepsNothingAndRecordsOn) {
  std::ofstream(home_.path() / "plain-file") << "not a folder";
  app->config.keep_audio = true;
  app->config.audio_dir = home_.path() / "plain-file" / "audio";
  app->toggle_recording();
  ASSERT_TRUE(app->recording);
  ASSERT_EQ(live_options.size(), 1u);
  EXPECT_EQ(live_options[0].kept_audio_dir, std::nullopt);
  EXPECT_EQ(stored_audio_path(app->meetings.front().id), std::nullopt);
  // The notices of the side files, the last one on the status line.
  EXPECT_EQ(app->status,
            (Status{"audio will not be kept: " + (app->config.audio_dir / "2026-12-31-235959/others.wav").string() +
                        ": Not a directory (os error 20)",
                    StatusKind::Warning}));
}

TEST_F(AppFiles, AFailedStartOpensTheErrorDialogAndMakesNoMeeting) {
  app->config.keep_audio = true;
  live_error = ModelError::backend("no microphone");
  app->start_recording();
  EXPECT_EQ(app->error_dialog, "Recording couldn't start. no microphone");
  EXPECT_FALSE(app->recording);
  EXPECT_TRUE(app->meetings.empty());
  EXPECT_FALSE(fs::exists(home_.path() / "audio/2026-12-31-235959"));  // the empty folder is gone again

  app->models.speech.reset();
  app->start_recording();
  EXPECT_EQ(
      app->error_dialog,
      "Recording couldn't start. The speech model isn't loaded: download Whisper small in Settings, then press Start "
      "again.");
}

TEST_F(AppFiles, AcceptingConsentWhileAFileRunsKeepsTheFile) {
  file_duration = 60000;
  app->transcribe_file(home_.path() / "call.wav");
  ASSERT_TRUE(app->recording);
  const Uuid file_meeting = app->recording->meeting_id;
  app->start_recording();
  EXPECT_EQ(app->recording->meeting_id, file_meeting);
  EXPECT_EQ(app->meetings.size(), 1u);
  EXPECT_EQ(app->status.kind, StatusKind::Warning);
}

TEST_F(AppFiles, ATranscribedFileIsDatedByWhenItWasWritten) {
  Meeting newer = new_meeting("July");
  newer.started_at = time_point_cast<microseconds>(utc(2026y / 7 / 1, 9h, 0min));
  Meeting older = new_meeting("May");
  older.started_at = time_point_cast<microseconds>(utc(2026y / 5 / 1, 9h, 0min));
  app->meetings = {newer, older};
  const fs::path file = home_.path() / "call.wav";
  std::ofstream(file) << "RIFF";
  fs::last_write_time(file, file_clock::from_sys(utc(2026y / 6 / 1, 14h, 40min)));  // 15:40 in CET
  file_duration = 30 * 60 * 1000;
  app->transcribe_file(file);

  ASSERT_TRUE(app->recording);
  ASSERT_EQ(app->meetings.size(), 3u);
  const Meeting& m = app->meetings[1];  // between the two by its start
  EXPECT_EQ(m.title, "Meeting on 1 Jun at 15:10");
  EXPECT_EQ(m.started_at, time_point_cast<microseconds>(utc(2026y / 6 / 1, 14h, 10min)));
  EXPECT_EQ(m.utc_offset, 3600);
  EXPECT_EQ(app->selected_meeting, m.id);
  EXPECT_EQ(app->meeting_tab, MeetingTab::Transcript);
  // No writing model here: the summary waits for one.
  EXPECT_EQ(app->status, (Status{"Transcribing call.wav. " + std::string(NO_WRITER_SUMMARY), StatusKind::Info}));
  ASSERT_TRUE(app->recording->mode.file);
  EXPECT_EQ(app->recording->mode.file->file_name, "call.wav");
  EXPECT_EQ(app->recording->mode.file->total_ms, file_duration);
  EXPECT_EQ(app->recording->sources, AudioSources::PcOnly);
  const size_t jobs_asked = jobs.bodies.size();  // the file's length is measured

  // Started again while it runs: refused, the file dropped.
  app->transcribe_file(file);
  EXPECT_EQ(app->error_dialog, "Stop the current recording first, then open the recording file again.");
  app->choose_file_to_transcribe();
  EXPECT_EQ(app->status, (Status{"Stop the current recording before transcribing a file.", StatusKind::Warning}));
  EXPECT_EQ(jobs.bodies.size(), jobs_asked);  // no dialog
}

TEST_F(AppFiles, AHeaderLongerThanTimeItselfDatesTheMeetingAtTheFile) {
  const fs::path file = home_.path() / "broken.wav";
  std::ofstream(file) << "RIFF";
  fs::last_write_time(file, file_clock::from_sys(utc(2026y / 6 / 1, 14h, 40min)));
  file_duration = UINT64_MAX;
  app->transcribe_file(file);
  ASSERT_EQ(app->meetings.size(), 1u);
  EXPECT_EQ(app->meetings[0].started_at, time_point_cast<microseconds>(utc(2026y / 6 / 1, 14h, 40min)));
  EXPECT_EQ(app->meetings[0].title, "Meeting on 1 Jun at 15:40");
}

TEST_F(AppFiles, FilesThatCannotBeTranscribedSayWhy) {
  // The real decoder, on files of a type it reads that hold no readable
  // recording: each is told why, never that its type isn't supported.
  AppEnv e = env();
  e.wall_now = [this] { return wall; };
  app = App::make({}, std::move(e));
  app->models.speech = std::make_shared<testing::NamedEngine>("speech");
  const fs::path fake = home_.path() / "notes.mp3";
  std::ofstream(fake) << "These are my notes, not a recording.\n";
  // An M4A stopped before its index was written: the index comes last.
  const fs::path m4a = home_.path() / "call.m4a";
  ASSERT_EQ(testing::run_program({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                  "sine=frequency=440:sample_rate=16000:duration=5", "-codec:a", "aac", m4a.string()}),
            0);
  fs::resize_file(m4a, fs::file_size(m4a) * 6 / 10);
  const fs::path noise = home_.path() / "noise.wav";
  {
    std::string bytes(4096, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 2654435761u) >> 13);
    std::ofstream(noise, std::ios::binary) << bytes;
  }
  struct Case {
    fs::path file;
    std::string words;
  } cases[] = {
      {fake,
       "the file holds text, not sound: it may be a document given a recording's name. Choose the recording itself."},
      {m4a,
       "the recording is cut off: it ends before the index that says where its sound lies, as when a recording stops "
       "before the file is finished. Brindlemark can't find its sound without it."},
      {noise,
       "the file isn't a recording Brindlemark recognises: its contents don't match its .wav name. It may be damaged, "
       "or another kind of file renamed."},
  };
  for (const Case& c : cases) {
    const std::string name = c.file.filename().string();
    app->error_dialog.reset();
    app->transcribe_file(c.file);
    EXPECT_EQ(app->error_dialog, "Couldn't transcribe " + name + ": " + c.words);
    EXPECT_TRUE(app->meetings.empty());
  }

  app->models.speech.reset();
  app->transcribe_file(fake);
  EXPECT_EQ(app->error_dialog,
            fake.filename().string() +
                " can't be transcribed yet: the speech model isn't loaded. Download Whisper small in "
                "Settings, then open the file again with Transcribe a file… (Ctrl+O).");
}

// Hears words in every utterance it is given.
class WordsEngine final : public SpeechEngine {
 public:
  std::string_view name() const override { return "words"; }
  Result<std::vector<TranscriptLine>, ModelError> transcribe(std::span<const float>, uint64_t) override {
    return std::vector<TranscriptLine>{{"some words", 0, 0, Speaker::Others, true}};
  }
};

// Hears words in every utterance, taking its time after the first as a
// real model on a busy machine does, so that a stop after the first line
// finds the file only partly read.
class SlowWordsEngine final : public SpeechEngine {
 public:
  std::string_view name() const override { return "slow words"; }
  Result<std::vector<TranscriptLine>, ModelError> transcribe(std::span<const float>, uint64_t) override {
    if (calls_++ > 0) std::this_thread::sleep_for(std::chrono::seconds(4));
    return std::vector<TranscriptLine>{{"some words", 0, 0, Speaker::Others, true}};
  }

 private:
  std::atomic<int> calls_{0};
};

// Recording files that end early, are damaged, hold no speech or whose
// transcription is stopped early (by the user, or by the program's stop),
// through the real decoder and pipeline: what the meeting says, how long
// it lasts, where its last line lies and when it started (by the sound the
// file holds, also when only part of it was transcribed), and all of it
// again once the program has been started afresh over the same store.
TEST_F(AppFiles, ARecordingFileKeepsSayingWhatWasReadOfIt) {
  // Six sentences with pauses between them, about twenty seconds.
  const std::vector<float> words = testing::speech_samples(home_.path(), "We agreed to ship the report on Friday.");
  ASSERT_FALSE(words.empty());
  std::vector<float> talk;
  for (int i = 0; i < 6; ++i) {
    talk.insert(talk.end(), words.begin(), words.end());
    talk.insert(talk.end(), 16000, 0.0f);
  }
  const fs::path wav = home_.path() / "talk.wav";
  testing::write_wav16k(wav, talk);
  const uint64_t talk_ms = talk.size() * 1000 / 16000;
  const auto encode = [&](const fs::path& out, std::vector<std::string> args) {
    std::vector<std::string> cmd = {"ffmpeg", "-loglevel", "error", "-y", "-i", wav.string()};
    cmd.insert(cmd.end(), args.begin(), args.end());
    cmd.push_back(out.string());
    ASSERT_EQ(testing::run_program(cmd), 0) << "ffmpeg " << out;
  };

  // An MP3 cut in half, as a copy stopped mid-way leaves it.
  const fs::path mp3 = home_.path() / "call.mp3";
  encode(mp3, {"-codec:a", "libmp3lame", "-b:a", "64k"});
  fs::resize_file(mp3, fs::file_size(mp3) / 2);
  // A WAV whose header claims ten hours.
  const fs::path claims = home_.path() / "long.wav";
  fs::copy_file(wav, claims);
  {
    std::fstream f(claims, std::ios::in | std::ios::out | std::ios::binary);
    const uint32_t data = 36000u * 32000u, riff = 36 + data;
    f.seekp(4);
    f.write(reinterpret_cast<const char*>(&riff), 4);
    f.seekp(40);
    f.write(reinterpret_cast<const char*>(&data), 4);
  }
  // Two more copies of the claim: one the user stops after its first line,
  // one the program's stop cuts short.
  const fs::path stopped = home_.path() / "stopped.wav";
  fs::copy_file(claims, stopped);
  const fs::path closed = home_.path() / "closed.wav";
  fs::copy_file(claims, closed);
  // A FLAC with a tenth of its bytes spoilt in the middle, and its intact copy.
  const fs::path intact = home_.path() / "intact.flac";
  encode(intact, {"-codec:a", "flac"});
  const fs::path damaged = home_.path() / "damaged.flac";
  {
    std::ifstream in(intact, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    uint32_t x = 12345;
    for (size_t i = bytes.size() * 45 / 100; i < bytes.size() * 55 / 100; ++i) {
      x = x * 1103515245u + 12345u;
      bytes[i] = char(x >> 24);
    }
    std::ofstream(damaged, std::ios::binary) << bytes;
  }
  // Silence only.
  const fs::path quiet = home_.path() / "quiet.flac";
  ASSERT_EQ(testing::run_program({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono",
                                  "-t", "6", quiet.string()}),
            0)
      << "ffmpeg";

  const auto at = [](uint64_t ms) { return views::clock_text(ms / 1000); };
  enum class Kind { Whole, Cut, Damaged, Silent, Stopped };
  struct Case {
    fs::path file;
    Kind kind;
    uint64_t total_ms;  // the length the file states
  } cases[] = {
      {intact, Kind::Whole, talk_ms},    {mp3, Kind::Cut, talk_ms},   {claims, Kind::Cut, 36000u * 1000u},
      {damaged, Kind::Damaged, talk_ms}, {quiet, Kind::Silent, 6000}, {stopped, Kind::Stopped, 36000u * 1000u},
  };
  const system_clock::time_point written = utc(2026y / 12 / 17, 4h, 37min);
  AppEnv e = env();
  e.wall_now = [this] { return wall; };
  app = App::make({}, std::move(e));
  app->models.speech = std::make_shared<WordsEngine>();
  struct Seen {
    Uuid id;
    Meeting meeting;
  };
  std::vector<Seen> seen;
  std::optional<uint64_t> intact_last_end;
  for (const Case& c : cases) {
    const std::string name = c.file.filename().string();
    SCOPED_TRACE(name);
    fs::last_write_time(c.file, file_clock::from_sys(written));
    const uint64_t heard = testing::decode_all(c.file).size() * 1000 / 16000;
    const bool stop_early = c.kind == Kind::Stopped;
    if (stop_early) app->models.speech = std::make_shared<SlowWordsEngine>();
    jobs.bodies.clear();
    app->transcribe_file(c.file);
    ASSERT_TRUE(app->recording) << app->error_dialog.value_or("");
    ASSERT_TRUE(app->recording->mode.file->total_ms);
    EXPECT_NEAR(double(*app->recording->mode.file->total_ms), double(c.total_ms), 100);
    const uint64_t total = *app->recording->mode.file->total_ms;
    const Uuid id = app->recording->meeting_id;
    // The file's own length is measured beside the run, and its progress
    // counts against that, not the header's claim.
    ASSERT_FALSE(jobs.bodies.empty());
    jobs.run_next();
    app->poll_jobs();
    ASSERT_TRUE(app->recording);
    EXPECT_NEAR(double(app->recording->mode.file->sound_ms.value_or(0)), double(heard), 200);
    for (auto until = steady_clock::now() + 60s; app->recording && steady_clock::now() < until;) {
      const RecordingDrain d = merge_recording_events(*app);
      if (d.ended) stop_recording_sequence(*app, d.gave_up);
      if (stop_early && app->recording && !App::collect_final_lines(app->lines).empty()) app->toggle_recording();
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_FALSE(app->recording) << "the run never ended";
    if (stop_early) {
      // The rest of the file is measured on a job, not transcribed.
      ASSERT_FALSE(jobs.bodies.empty());
      jobs.run_next();
      app->poll_jobs();
      app->models.speech = std::make_shared<WordsEngine>();
    }
    auto to_measure = app->store->files_to_measure();
    ASSERT_TRUE(to_measure);
    EXPECT_TRUE(to_measure->empty()) << "the meeting is dated by its file for good";
    const Meeting* m = app->find_meeting(id);
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(m->ended_at);
    const uint64_t length = uint64_t(duration_cast<milliseconds>(*m->ended_at - m->started_at).count());
    const std::vector<TranscriptLine> finals = App::collect_final_lines(app->lines);
    if (!stop_early) {
      EXPECT_EQ(length, heard) << "the meeting lasts as long as the sound decoded, on the file's clock";
    }
    // Dated by the sound it holds, whatever its header says.
    EXPECT_EQ(m->started_at, time_point_cast<microseconds>(written - milliseconds(heard)));
    EXPECT_EQ(m->title, short_date_label(m->started_at, 3600));
    switch (c.kind) {
      case Kind::Whole:
        EXPECT_EQ(m->outcome, std::nullopt);
        EXPECT_EQ(app->status, (Status{name + " is transcribed. Writing the summary…", StatusKind::Info}));
        ASSERT_FALSE(finals.empty());
        intact_last_end = finals.back().end_ms;
        break;
      case Kind::Cut:
        EXPECT_LT(heard + 1000, total) << "the fixture is not cut short";
        EXPECT_LT(heard, talk_ms + 100);
        EXPECT_EQ(m->outcome, name + " ends early, at " + at(heard) + " of " + at(total) +
                                  "; Brindlemark transcribed what it could read.");
        break;
      case Kind::Damaged: {
        EXPECT_NEAR(double(heard), double(talk_ms), 200) << "the damaged stretch is given as silence";
        ASSERT_TRUE(m->outcome);
        EXPECT_EQ(m->outcome->rfind(name + " is damaged between ", 0), 0u) << *m->outcome;
        EXPECT_NE(m->outcome->find("; Brindlemark transcribed the rest."), std::string::npos) << *m->outcome;
        // Lines after the damage keep their place on the file's clock.
        ASSERT_FALSE(finals.empty());
        ASSERT_TRUE(intact_last_end);
        EXPECT_NEAR(double(finals.back().end_ms), double(*intact_last_end), 200);
        break;
      }
      case Kind::Silent:
        EXPECT_EQ(m->outcome, "No speech was found in " + name + ".");
        EXPECT_NEAR(double(length), double(total), 100);
        break;
      case Kind::Stopped:
        // It lasts as long as the part transcribed, and names the file's
        // own length, not the header's ten hours.
        EXPECT_LT(length + 1000, heard) << "the stop came before the file's end";
        EXPECT_EQ(m->outcome, "Transcribing " + name + " was stopped at " + at(length) + " of " + at(heard) +
                                  "; the transcript covers only that part.");
        // Its transcript is owed to the library, under the title the date gives.
        {
          const std::vector<Uuid> owed = app->store->library_pending().value();
          EXPECT_NE(std::find(owed.begin(), owed.end(), id), owed.end());
        }
        break;
    }
    EXPECT_EQ(c.kind == Kind::Silent, finals.empty());
    if (!finals.empty()) {
      EXPECT_LE(finals.back().end_ms, heard);
    }
    if (m->outcome) {
      // A stop the user asked for is no warning; the status names the
      // file's length as the meeting does.
      EXPECT_EQ(app->status, (Status{*m->outcome, stop_early ? StatusKind::Info : StatusKind::Warning}));
    }
    seen.push_back({id, *m});
    app->lines.clear();
  }

  // The program stops in the middle of a file's transcription, after its
  // first line; at the next start the file is measured and the meeting
  // dated by it, its end where its last line ends.
  app->models.speech = std::make_shared<SlowWordsEngine>();
  fs::last_write_time(closed, file_clock::from_sys(written));
  const uint64_t closed_heard = testing::decode_all(closed).size() * 1000 / 16000;
  app->transcribe_file(closed);
  ASSERT_TRUE(app->recording);
  const Uuid closed_id = app->recording->meeting_id;
  for (auto until = steady_clock::now() + 60s;
       App::collect_final_lines(app->lines).empty() && steady_clock::now() < until;) {
    ASSERT_FALSE(merge_recording_events(*app).ended) << "the file was read before the program's stop";
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(App::collect_final_lines(app->lines).empty());
  const uint64_t closed_covered = (App::collect_final_lines(app->lines).back().end_ms + 999) / 1000 * 1000;
  jobs.bodies.clear();
  app.reset();
  app = App::make({}, env());
  ASSERT_FALSE(jobs.bodies.empty());
  jobs.run_next();  // the measuring, started first
  app->poll_jobs();
  {
    const Meeting* m = app->find_meeting(closed_id);
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(m->ended_at);
    EXPECT_LT(closed_covered + 1000, closed_heard);
    EXPECT_EQ(m->started_at, time_point_cast<microseconds>(written - milliseconds(closed_heard)));
    EXPECT_EQ(*m->ended_at - m->started_at, milliseconds(closed_covered));
    EXPECT_EQ(m->title, short_date_label(m->started_at, 3600));
    // Nobody stopped it: the note says the program ended, not a stop.
    EXPECT_EQ(m->outcome, "Brindlemark ended while transcribing closed.wav, at " + at(closed_covered) + " of " +
                              at(closed_heard) + "; the transcript covers only that part.");
    seen.push_back({closed_id, *m});
  }

  // Started afresh over the same store: each meeting says the same, and
  // nothing is left to measure.
  jobs.bodies.clear();
  app.reset();
  app = App::make({}, env());
  app->poll_jobs();  // the lists, read on a job
  auto left = app->store->files_to_measure();
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
  for (const Seen& s : seen) {
    SCOPED_TRACE(s.meeting.title);
    const Meeting* m = app->find_meeting(s.id);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->outcome, s.meeting.outcome);
    EXPECT_EQ(m->title, s.meeting.title);
    EXPECT_EQ(m->started_at, time_point_cast<seconds>(s.meeting.started_at));
    EXPECT_EQ(m->ended_at, time_point_cast<seconds>(*s.meeting.ended_at));
  }

  // An empty file is empty, not of a type the program does not take.
  const fs::path empty = home_.path() / "empty.mp3";
  std::ofstream{empty};
  app->models.speech = std::make_shared<WordsEngine>();
  const size_t meetings = app->meetings.size();
  app->transcribe_file(empty);
  EXPECT_EQ(app->error_dialog,
            "Couldn't transcribe empty.mp3: the file is empty (0 bytes), so there is nothing to "
            "transcribe.");
  EXPECT_EQ(app->meetings.size(), meetings);
}

// An engine whose text holds NUL and other control bytes, through the real
// decoder and transcription pipeline: the stored line and the Markdown
// export have the words only.
TEST_F(AppFiles, AnEngineLineWithNulBytesIsStoredAndExportedWithoutThem) {
  class NulEngine final : public SpeechEngine {
   public:
    std::string_view name() const override { return "nul"; }
    Result<std::vector<TranscriptLine>, ModelError> transcribe(std::span<const float> s, uint64_t at) override {
      return engine_result(std::string("we agreed\0 on\x01 May\0", 20), s.size(), at);
    }
  };
  const fs::path wav = home_.path() / "call.wav";
  testing::write_wav16k(wav, testing::speech_samples(home_.path(), "the budget is approved"));
  app = App::make({}, env());
  app->models.speech = std::make_shared<NulEngine>();
  app->transcribe_file(wav);
  ASSERT_TRUE(app->recording);
  const Uuid id = app->recording->meeting_id;
  bool ended = false;
  for (int i = 0; i < 2000 && !ended; ++i) {
    const RecordingDrain d = merge_recording_events(*app);
    if (d.ended) {
      stop_recording_sequence(*app, d.gave_up);
      ended = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(ended);
  const auto lines = app->store->segments(id);
  ASSERT_TRUE(lines);
  ASSERT_FALSE(lines->empty());
  for (const TranscriptLine& l : *lines) EXPECT_EQ(l.text, "we agreed on May");
  const fs::path md = home_.path() / "call.md";
  app->export_meeting(id, ExportFormat::Markdown, md);
  const std::string written = testing::file_bytes(md);
  EXPECT_NE(written.find("we agreed on May"), std::string::npos) << written;
  EXPECT_EQ(written.find('\0'), std::string::npos);
  EXPECT_EQ(written.find('\x01'), std::string::npos);
}

TEST_F(AppFiles, CtrlOAsksZenityAndTranscribesTheChosenRecording) {
  FakeZenity zenity;
  const fs::path file = home_.path() / "standup.m4a";
  std::ofstream(file) << "x";
  zenity.answer(file.string() + "\n", 0);
  file_duration = 1000;
  app->choose_file_to_transcribe();
  EXPECT_EQ(app->jobs_in_flight, 0u);  // dialogs are not counted
  jobs.run_all();
  app->poll_jobs();
  ASSERT_TRUE(app->recording);
  EXPECT_EQ(app->recording->mode.file->file_name, "standup.m4a");

  // No zenity: the status line says what else to do.
  end_recording();
  zenity.no_zenity_on_path();
  app->choose_file_to_transcribe();
  jobs.run_all();
  app->poll_jobs();
  EXPECT_EQ(app->status, (Status{"No file dialog could be shown (zenity isn't installed or can't be started). Drop "
                                 "the recording on the window instead.",
                                 StatusKind::Warning}));
}

TEST_F(AppFiles, ExportDialogsProposeTheMeetingsSafeName) {
  FakeZenity zenity;
  Meeting m = new_meeting("Q3: plan/budget?");
  app->meetings = {m};
  app->choose_export_path(m.id, 1);
  app->choose_export_path(Uuid::new_v4(), 0);  // not listed: no dialog
  ASSERT_EQ(jobs.bodies.size(), 1u);
  zenity.answer("", 1);
  jobs.run_all();
  EXPECT_EQ(zenity.argv()[3], "--filename=Q3- plan-budget-.docx");
  auto msg = app->job_rx.try_recv();
  ASSERT_TRUE(msg);
  const auto& r = std::get<JobMsg::DialogResult>(msg->value);
  EXPECT_EQ(r.kind, DialogKind::ExportWord);
  EXPECT_EQ(r.context, m.id.bytes);
  EXPECT_TRUE(r.paths.empty());
}

TEST_F(AppFiles, AChosenExportPathGetsTheMeeting) {
  Meeting m = new_meeting("Weekly sync");
  ASSERT_TRUE(app->store->save_meeting(m).ok());
  app->meetings = {m};
  const fs::path target = home_.path() / "sync.md";
  std::ofstream(target) << "an older file that is much longer than nothing at all\n";
  dialog(DialogKind::ExportMarkdown, {target}, m.id);
  EXPECT_EQ(app->status, (Status{"Saved a copy to " + target.string() + ".", StatusKind::Success}));
  const std::string written = testing::file_bytes(target);
  EXPECT_NE(written.find("Weekly sync"), std::string::npos);
  EXPECT_EQ(written.find("older file"), std::string::npos);

  // A "folder" that is a file: the system's own words, and the file stays.
  dialog(DialogKind::ExportWord, {target / "sync.docx"}, m.id);
  EXPECT_EQ(app->status, (Status{(target / "sync.docx").string() + kNotWritten + "Not a directory (os error 20)",
                                 StatusKind::Error}));
  EXPECT_EQ(testing::file_bytes(target), written);

  // The meeting went away while the dialog was open: nothing happens.
  app->status = {};
  dialog(DialogKind::ExportWord, {home_.path() / "gone.docx"}, Uuid::new_v4());
  EXPECT_EQ(app->status, Status{});
  EXPECT_FALSE(fs::exists(home_.path() / "gone.docx"));
}

TEST_F(AppFiles, DialogResultsChangeWhatTheirDialogWasFor) {
  const fs::path docs = home_.path() / "docs";
  fs::create_directories(docs);
  dialog(DialogKind::WatchFolder, {docs});
  dialog(DialogKind::WatchFolder, {docs / "."});  // not the same path, component by component
  dialog(DialogKind::WatchFolder, {docs});
  EXPECT_EQ(app->config.watched_folders, (std::vector<fs::path>{docs, docs / "."}));
  EXPECT_EQ(Config::load().watched_folders, app->config.watched_folders);

  dialog(DialogKind::CustomGguf, {"/m/own.gguf", "/m/other.gguf"});
  dialog(DialogKind::ModelsFolder, {"/m"});
  dialog(DialogKind::RecordingsFolder, {"/rec"});
  EXPECT_EQ(app->config.custom_gguf, fs::path("/m/own.gguf"));
  EXPECT_EQ(app->config.models_dir, fs::path("/m"));
  EXPECT_EQ(app->config.audio_dir, fs::path("/rec"));
  EXPECT_EQ(Config::load().audio_dir, fs::path("/rec"));

  const Config before = app->config;
  app->status = {};
  dialog(DialogKind::CohereFolder, {});  // cancelled
  dialog(DialogKind::TranscribeRecording, {});
  EXPECT_EQ(app->status, Status{});
  EXPECT_FALSE(app->recording);
  EXPECT_EQ(app->config, before);
}

TEST_F(AppFiles, ChoosingACohereFolder) {
  const fs::path cohere = home_.path() / "cohere";
  loaders.fail["cohere_folder"] =
      ModelError::unavailable("That folder holds a different model, not Cohere Transcribe.");
  const Config before = app->config;
  dialog(DialogKind::CohereFolder, {cohere});
  EXPECT_EQ(app->status, (Status{"That folder holds a different model, not Cohere Transcribe.", StatusKind::Error}));
  EXPECT_EQ(app->config, before);

  loaders.fail["cohere_folder"] = ModelError::backend("the folder went away");
  dialog(DialogKind::CohereFolder, {cohere});
  EXPECT_EQ(app->status, (Status{"backend error: the folder went away", StatusKind::Error}));
  EXPECT_EQ(app->config, before);

  loaders.fail.clear();
  dialog(DialogKind::CohereFolder, {cohere});
  EXPECT_EQ(app->status,
            (Status{"Cohere Transcribe found. Press Apply and reload models to use it.", StatusKind::Success}));
  EXPECT_EQ(app->config.cohere_dir, cohere);
  EXPECT_EQ(app->config.transcriber, "cohere-transcribe-03-2026");
  EXPECT_EQ(Config::load().transcriber, "cohere-transcribe-03-2026");
  ASSERT_EQ(app->downloads.entries.size(), 1u);  // the libraries are missing
  EXPECT_EQ(app->downloads.entries[0], "nvidia-cuda-libraries");

  // With the libraries in place only the settings and the status change.
  app->downloads = DownloadState{};
  testing::install(models(), "nvidia-cuda-libraries");
  dialog(DialogKind::CohereFolder, {cohere});
  EXPECT_EQ(app->status.kind, StatusKind::Success);
  EXPECT_TRUE(app->downloads.entries.empty());
}

class MeetingRemoval : public AppFiles {
 protected:
  void SetUp() override {
    AppFiles::SetUp();
    for (const char* title : {"newest", "middle", "oldest"}) {
      Meeting m = new_meeting(title);
      m.started_at = time_point_cast<microseconds>(utc(2026y / 3 / 1, 9h, 0min)) - hours(24 * app->meetings.size());
      ASSERT_TRUE(app->store->save_meeting(m).ok());
      app->meetings.push_back(m);
    }
    for (Meeting& m : app->meetings) ids.push_back(m.id);
    ASSERT_TRUE(testing::until_written(*app));  // in the file, as an earlier run left them
  }
  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    for (const Meeting& m : app->meetings) out.push_back(m.title);
    return out;
  }
  std::vector<Uuid> ids;
};

TEST_F(MeetingRemoval, DeletingGivesWayToTheNewestRemainingMeeting) {
  const Uuid middle = ids[1];
  ASSERT_TRUE(app->store->add_source(SourceKind::Transcript, "t", "meeting:" + middle.to_string(), "x", {}).ok());
  ASSERT_TRUE(app->store->add_source(SourceKind::Transcript, "t", middle.to_string(), "x", {}).ok());
  ASSERT_TRUE(app->store->add_source(SourceKind::File, "d", "/docs/keep.md", "x", {}).ok());
  app->meetings[0].archived = true;
  Meeting in_memory = new_meeting("never stored");
  app->meetings.push_back(in_memory);
  app->selected_meeting = middle;

  app->delete_meeting(middle);
  EXPECT_EQ(app->status, (Status{"Meeting deleted.", StatusKind::Success}));
  EXPECT_EQ(titles(), (std::vector<std::string>{"newest", "oldest", "never stored"}));
  EXPECT_EQ(app->selected_meeting, ids[0]);  // archived, and still the newest
  auto sources = app->store->list_sources();
  ASSERT_TRUE(sources.ok());
  ASSERT_EQ(sources->size(), 1u);
  EXPECT_EQ((*sources)[0].location, "/docs/keep.md");
  // The reads of the counts: one begun before the delete reached the file
  // is read again, a second after the last.
  for (const auto until = steady_clock::now() + seconds(5);
       (!jobs.bodies.empty() || app->counts_reads.due || app->store->waiting_writes() > 0) &&
       steady_clock::now() < until;) {
    app->retry_waiting_writes(false);  // what a frame takes of the writer's outcomes
    jobs.run_all();
    app->poll_jobs();
    std::this_thread::sleep_for(milliseconds(20));
    (void)app->start_due_counts();
  }
  EXPECT_EQ(app->stats.meetings, 2);

  // Not the open one: selection untouched. The last one: nothing selected.
  app->delete_meeting(ids[2]);
  EXPECT_EQ(app->selected_meeting, ids[0]);
  app->delete_meeting(ids[0]);
  app->delete_meeting(in_memory.id);
  EXPECT_FALSE(app->selected_meeting);
  EXPECT_TRUE(app->lines.empty());
  for (int i = 0; i < 3 && !jobs.bodies.empty(); ++i) {
    jobs.run_all();
    app->poll_jobs();
  }
  // A count asked within a second of the last one starts once that second
  // is over.
  while (app->counts_reads.due || !jobs.bodies.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    (void)app->start_due_counts();
    jobs.run_all();
    app->poll_jobs();
  }
  EXPECT_EQ(app->stats.meetings, 0);
}

TEST_F(MeetingRemoval, TheMeetingBeingRecordedIsNeitherArchivedNorDeleted) {
  app->selected_meeting = ids[1];
  app->recording.emplace(ActiveRecording{testing::session_with_stop_flag(make_stop_flag()),
                                         RecordingMode{},
                                         {},
                                         {},
                                         {},
                                         {},
                                         ids[1],
                                         0,
                                         AudioSources::Both});
  app->delete_meeting(ids[1]);
  EXPECT_EQ(app->status.kind, StatusKind::Warning);
  app->set_archived(ids[1], true);
  EXPECT_EQ(app->status.kind, StatusKind::Warning);
  EXPECT_EQ(app->meetings.size(), 3u);
  EXPECT_FALSE(app->meetings[1].archived);
  EXPECT_EQ(app->store->list_meetings()->size(), 3u);
}

TEST_F(MeetingRemoval, ArchivingTheOpenMeetingMovesTheSelection) {
  app->selected_meeting = ids[0];
  app->set_archived(ids[1], true);  // not the open one
  EXPECT_EQ(app->selected_meeting, ids[0]);
  app->set_archived(ids[0], true);
  EXPECT_EQ(app->selected_meeting, ids[2]);  // newest not archived
  EXPECT_EQ(app->status,
            (Status{"Meeting archived. Find it under Archived in the meeting list.", StatusKind::Success}));
  app->show_archived_meetings = true;
  app->set_archived(ids[2], true);  // the archived view keeps it
  EXPECT_EQ(app->selected_meeting, ids[2]);
  app->show_archived_meetings = false;
  app->selected_meeting = ids[2];
  app->set_archived(ids[2], false);
  EXPECT_EQ(app->selected_meeting, ids[2]);
  EXPECT_EQ(app->status, (Status{"Meeting moved back to your meetings.", StatusKind::Success}));
  EXPECT_TRUE(app->store->list_meetings()->at(0).archived);
}

}  // namespace
}  // namespace brindlemark
