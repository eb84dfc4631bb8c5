// One meeting as a user has it, from the first start on an empty home
// folder to the next start: the program's own engines, job threads, sound
// capture from the private sound server and database; only the window is
// the test harness (clicks reach the widgets by their labels).
//
// The models are tiny random-weight ones: the speech model's words are
// noise, so the lines are checked for their side and their times, and the
// writing model's text only for being there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <cctype>
#include <thread>

#include "app/testing/fake_viewport.h"
#include "app/testing/gui_harness.h"
#include "app/tests/app_support.h"
#include "app/tests/fake_zenity.h"
#include "asr/tests/tools.h"
#include "inference/download/catalog.h"
#include "tests/support/generate_once.h"
#include "tests/support/real_documents.h"
#include "tests/support/services.h"
#include "tests/support/tiny_models.h"
#include "tests/support/whisper_small.h"

namespace brindlemark {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::install_whisper_small;

// The search model of the catalogue, as the tiny model of its architecture.
void install_search_model(const fs::path& models) {
  const download::ModelCatalogEntry* entry = download::catalog_entry(Config::defaults().embedder);
  ASSERT_NE(entry, nullptr);
  fs::create_directories(entry->primary_path(models).parent_path());
  fs::create_symlink(testing::tiny_model("bert-gemma-embedding.gguf"), entry->primary_path(models));
}

// The database as another program sees it.
class Database {
 public:
  explicit Database(const fs::path& file) {
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << file;
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Database() { sqlite3_close(db_); }
  // Every row of a query, its columns as text ("" for NULL).
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char* t = sqlite3_column_text(st, i);
        row.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Output of a command (stderr too), without the final line break.
std::string output_of(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Speakers and a microphone of this test's own on the sound server: other
// sound tests play into the shared ones at the same time. The speakers are
// a null sink; the microphone is the monitor of another, remapped into a
// source that is not a monitor.
struct OwnDevices {
  const std::string stem = "bm_e2e" + std::to_string(getpid());
  const std::string speakers = stem + "_speakers", mic_feed = stem + "_micfeed";
  const std::string speakers_name = "MeetingSpeakers" + std::to_string(getpid());
  const std::string mic_name = "MeetingMicrophone" + std::to_string(getpid());
  std::vector<std::string> modules;
  bool ok = true;
  OwnDevices() {
    load("module-null-sink sink_name=" + speakers + " rate=48000 channels=2 format=float32le " +
         "sink_properties=device.description=" + speakers_name);
    load("module-null-sink sink_name=" + mic_feed + " rate=48000 channels=1 format=float32le");
    load("module-remap-source master=" + mic_feed + ".monitor source_name=" + stem + "_mic " +
         "source_properties=device.description=" + mic_name);
  }
  ~OwnDevices() {
    for (auto m = modules.rbegin(); m != modules.rend(); ++m) output_of("pactl unload-module " + *m);
  }
  void load(const std::string& args) {
    const std::string module = output_of("pactl load-module " + args);
    if (module.empty() || !std::isdigit(static_cast<unsigned char>(module[0]))) {
      ADD_FAILURE() << "the sound server refused " << args << ": " << module;
      ok = false;
      return;
    }
    modules.push_back(module);
  }
};

class MeetingEndToEnd : public ::testing::Test {
 protected:
  MeetingEndToEnd()
      : env_({"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "BRINDLEMARK_MODELS",
              "BRINDLEMARK_THREADS"}) {
    env_.set("HOME", home_.path().string());
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "BRINDLEMARK_MODELS"}) env_.unset(v);
    // The tiny models gain nothing from more threads, and on a busy machine
    // their waits for each other cost more than the work.
    env_.set("BRINDLEMARK_THREADS", "1");
  }

  // A failed step may leave jobs running: they end before the App and the
  // home folder go.
  void TearDown() override {
    if (app && app->recording) app->toggle_recording();
    if (app) frames_until([this] { return !app->recording && app->jobs_in_flight == 0; });
    app.reset();
  }

  fs::path data() const { return home_.path() / ".local/share/brindlemark"; }

  void start() {
    AppEnv e = AppEnv::defaults();
    e.install_look = false;  // the harness has the fonts and styles
    e.repaint = [] {};
    app = App::make(AppOptions{}, std::move(e));
  }

  void draw() { app->frame_update(vp); }
  void frame() {
    ui.frame([this] { draw(); });
  }
  bool click(std::string_view label) {
    return ui.click(label, [this] { draw(); });
  }
  // Frames as the window draws them until `done` holds; false after the limit.
  // The limit allows a busy machine: the models load and the summary is
  // written at background priority, which gets a few per cent of a
  // processor beside busy programs, and the summary is many seconds of work.
  bool frames_until(const std::function<bool()>& done, std::chrono::seconds limit = 480s) {
    for (auto until = Clock::now() + limit; Clock::now() < until;) {
      frame();
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Plays a WAV file into a sink while the frames go on.
  void play(const std::string& sink, const fs::path& wav) {
    const pid_t pid = testing::start_program({"paplay", "-d", sink, wav.string()});
    ASSERT_GT(pid, 0) << "paplay";
    int status = -1;
    for (auto until = Clock::now() + 120s; Clock::now() < until;) {
      if (waitpid(pid, &status, WNOHANG) == pid) break;
      frame();
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "paplay into " << sink;
  }
  void type_into(std::string_view field, std::string_view text) {
    const widgets::WidgetRecord* r = ui.widgets().find(field, widgets::Role::TextField);
    ASSERT_NE(r, nullptr) << field;
    ui.click_at(r->rect.GetCenter(), [this] { draw(); });
    ui.type_text(text, [this] { draw(); });
  }
  // Asks in the side panel and draws until the answer is done.
  const ChatItem* ask(const std::string& question) {
    const size_t before = app->chat_turns.size();
    type_into(app->open_thread ? "Ask a follow-up" : "Ask about this meeting or your library", question);
    EXPECT_TRUE(click("Ask"));
    EXPECT_EQ(app->chat_turns.size(), before + 1);
    if (app->chat_turns.size() != before + 1) return nullptr;
    const uint64_t number = app->chat_turns.back().number;
    auto item = [&]() -> const ChatItem* {
      for (const ChatItem& i : app->chat_turns)
        if (i.number == number) return &i;
      return nullptr;
    };
    EXPECT_TRUE(frames_until([&] { return item() && item()->saved; }))
        << (item() ? int(item()->state) : -1) << " " << (item() ? item()->error : "");
    return item();
  }

  testing::ScratchDir home_;
  testing::ScopedEnv env_;
  testing::FakeZenity zenity;
  testing::ScratchDir out_;
  testing::GuiHarness ui{testing::HarnessOptions{ImVec2(1280, 1800)}};
  testing::FakeViewport vp;
  std::unique_ptr<App> app;
};

TEST_F(MeetingEndToEnd, FromTheFirstStartToTheNextOne) {
  BM_REQUIRE_SOUND_SERVER();
  OwnDevices devices;
  ASSERT_TRUE(devices.ok);
  const fs::path models = data() / "models";  // where a fresh home keeps downloads
  install_whisper_small(models);
  install_search_model(models);
  const fs::path writer = testing::tiny_model("gemma4-llama.gguf");
  const fs::path docx = testing::real_documents_root() / "usr/lib/R/site-library/officer/doc_examples/example.docx";
  ASSERT_TRUE(fs::exists(docx)) << docx;
  testing::write_wav16k(out_.path() / "pc.wav", testing::speech_samples(out_.path(), "the budget is approved"));
  testing::write_wav16k(out_.path() / "mic.wav", testing::speech_samples(out_.path(), "send me the slides"));

  // ---- 1. First start: setup, then the settings a user with their own
  // writing model makes.
  start();
  ASSERT_TRUE(app->setup);
  frame();
  ASSERT_TRUE(click("Skip for now"));
  ASSERT_FALSE(app->setup);
  // Skip loads what is installed; Apply waits for that load to end.
  ASSERT_TRUE(frames_until([&] { return !app->models_loading; }));
  EXPECT_TRUE(app->models.speech) << app->status.text;
  frame();
  ASSERT_TRUE(click("Settings"));
  frame();
  zenity.answer(writer.string() + "\n", 0);
  ASSERT_TRUE(click("Choose…"));
  ASSERT_TRUE(frames_until([&] { return app->config.custom_gguf.has_value(); }));
  EXPECT_EQ(*app->config.custom_gguf, writer);
  ASSERT_TRUE(click("128"));  // search detail the tiny search model has
  // The test's own devices, picked as a user picks them.
  for (const auto& [combo, name] :
       {std::pair{"System default", devices.mic_name}, std::pair{"Every playback device", devices.speakers_name}}) {
    ASSERT_TRUE(click(combo)) << combo;
    frame();
    std::string offered;
    for (const widgets::WidgetRecord* r : ui.widgets().all(widgets::Role::MenuItem)) offered += r->label + "; ";
    const widgets::WidgetRecord* entry = ui.widgets().find(name, widgets::Role::MenuItem);
    ASSERT_NE(entry, nullptr) << offered;
    ui.click_at(entry->rect.GetCenter(), [this] { draw(); });
  }
  EXPECT_EQ(app->config.mic_device, "pulse:" + devices.stem + "_mic");
  EXPECT_EQ(app->config.playback_device, "pulse:" + devices.speakers);
  ASSERT_TRUE(click("Keep the audio after it's transcribed"));
  ASSERT_TRUE(app->config.keep_audio);
  ASSERT_TRUE(click("Apply and reload models"));
  ASSERT_TRUE(frames_until([&] { return !app->models_loading; }));
  ASSERT_TRUE(app->models.real_writer) << app->status.text;
  ASSERT_TRUE(app->models.speech) << app->status.text;
  EXPECT_EQ(app->models.search_name, "EmbeddingGemma 2") << app->status.text;

  // ---- 2. Record: the notice once, then speech on each side in turn.
  ASSERT_TRUE(click("Start transcribing"));
  ui.frames(3, [this] { draw(); });  // the notice fades in
  ASSERT_TRUE(click("I understand, start"));
  ASSERT_TRUE(app->recording) << app->error_dialog.value_or("");
  frame();
  const Uuid meeting = app->recording->meeting_id;
  type_into("Your notes", "budget ok, slides to Ana");
  frames_until([] { return false; }, 1s);
  play(devices.speakers, out_.path() / "pc.wav");
  // Apart by more than the echo filter's reach: the tiny model's noise
  // words for the two phrases are alike.
  frames_until([] { return false; }, 4s);
  play(devices.mic_feed, out_.path() / "mic.wav");

  // ---- 3. Final lines of both sides are stored while the recording runs.
  const fs::path database = data() / "brindlemark.sqlite";
  Database db(database);
  const std::string of_meeting = " FROM segments WHERE meeting_id = '" + meeting.to_string() + "'";
  std::vector<std::vector<std::string>> stored;
  auto both_sides = [&] {
    stored = db.rows("SELECT speaker, start_ms, end_ms, text" + of_meeting + " ORDER BY start_ms");
    bool me = false, others = false;
    for (const auto& r : stored) (r[0] == "me" ? me : others) = true;
    return me && others;
  };
  auto shown = [&] {
    std::string t;
    for (const auto& r : stored) t += r[0] + " " + r[1] + ".." + r[2] + " " + r[3] + "\n";
    for (const TranscriptLine& l : app->lines)
      t += "shown " + std::to_string(int(l.speaker)) + " " + std::to_string(l.start_ms) + ".." +
           std::to_string(l.end_ms) + (l.is_final ? " final " : " partial ") + l.text + "\n";
    return t + app->status.text;
  };
  ASSERT_TRUE(frames_until(both_sides)) << shown();
  EXPECT_TRUE(app->recording);
  for (const auto& r : stored) EXPECT_FALSE(r[3].empty()) << shown();
  const std::vector<std::vector<std::string>> while_recording = stored;

  // ---- 4. Stop: the summary is written and stored; a question about the
  // meeting is answered into a stored conversation.
  ASSERT_TRUE(click("Stop"));
  ASSERT_TRUE(frames_until([&] {
    const Meeting* m = app->find_meeting(meeting);
    return !app->recording && m && m->summary && !app->is_pending(JobKey::summary(meeting));
  }));
  // The lines lie over the phrases, as the kept audio (on the recording's
  // own timeline) shows them; the segmenter keeps up to 200 ms of quiet
  // before and after each utterance. The file is read once the writer has
  // what the window shows.
  ASSERT_TRUE(testing::until_written(*app));
  const auto kept_dir = db.rows("SELECT audio_path FROM meetings WHERE id = '" + meeting.to_string() + "'");
  ASSERT_EQ(kept_dir.size(), 1u);
  for (const auto& r : while_recording) {
    SCOPED_TRACE(r[0] + " " + r[1] + ".." + r[2]);
    const std::vector<float> heard = testing::decode_all(fs::path(kept_dir[0][0]) / (r[0] + ".wav"));
    const auto regions = testing::sound_regions(heard, 0.01f, 4800);
    ASSERT_EQ(regions.size(), 1u) << "one phrase on each side";
    const double onset = double(regions[0].first) / 16, end = double(regions[0].second) / 16;
    EXPECT_GE(std::stod(r[1]), onset - 200 - 150);
    EXPECT_LE(std::stod(r[1]), onset + 150);
    EXPECT_NEAR(std::stod(r[2]), end + 200, 250);
  }
  const std::string summary = *app->find_meeting(meeting)->summary;
  EXPECT_FALSE(summary.empty());
  const auto kept = db.rows("SELECT summary, shorthand FROM meetings WHERE id = '" + meeting.to_string() + "'");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0][0] == summary) << kept[0][0].size() << " stored bytes, " << summary.size() << " shown";
  EXPECT_EQ(kept[0][1], "budget ok, slides to Ana");
  const ChatItem* first = ask("What was approved in the meeting?");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->state, ChatItem::State::Done);
  EXPECT_FALSE(first->answer.empty());
  ASSERT_TRUE(app->open_thread);
  const Uuid thread = *app->open_thread;
  const std::string of_thread = " FROM chat_turns WHERE thread_id = '" + thread.to_string() + "'";
  ASSERT_TRUE(testing::until_written(*app));
  EXPECT_EQ(db.rows("SELECT question" + of_thread),
            (std::vector<std::vector<std::string>>{{"What was approved in the meeting?"}}));

  // ---- 5. A Word document dropped on the window joins the library and a
  // question finds it.
  vp.dropped = {docx.string()};
  ASSERT_TRUE(frames_until([&] {
    return !db.rows("SELECT id FROM sources WHERE location = '" + docx.string() + "'").empty() &&
           app->jobs_in_flight == 0;
  })) << app->status.text;
  const std::string docx_id = db.rows("SELECT id FROM sources WHERE location = '" + docx.string() + "'")[0][0];
  // A passage pasted as the question: the tiny search model's vectors are
  // random, so only a near copy of the text scores above the bar.
  const std::string quote =
      "Title 1 Lorem ipsum dolor sit amet, consectetur adipiscing elit. Title 2 - Quisque tristique - Augue nisi, et "
      "convallis - Sapien mollis nec.";
  const ChatItem* found = ask(quote);
  ASSERT_TRUE(found);
  bool cited = false;
  for (const TurnSource& s : found->sources) cited = cited || s.source_id.to_string() == docx_id;
  EXPECT_TRUE(cited) << found->sources.size() << " sources";
  ASSERT_TRUE(testing::until_written(*app));
  EXPECT_EQ(db.rows("SELECT count(*)" + of_thread), (std::vector<std::vector<std::string>>{{"2"}}));

  // ---- 6. Export through the meeting's menu to the places the user picks.
  ASSERT_EQ(app->page, Page::Meeting);
  const fs::path md = out_.path() / "exported" / "meeting.md", word = out_.path() / "exported" / "meeting.docx";
  fs::create_directories(md.parent_path());
  for (const auto& [item, path] : {std::pair{"Export as Markdown…", md}, std::pair{"Export as Word (DOCX)…", word}}) {
    SCOPED_TRACE(item);
    zenity.answer(path.string() + "\n", 0);
    ASSERT_TRUE(click("More"));
    frame();
    ASSERT_TRUE(click(item));
    ASSERT_TRUE(frames_until([&] { return fs::exists(path); })) << app->status.text;
  }
  const std::string markdown = testing::file_bytes(md);
  EXPECT_NE(markdown.find("budget ok, slides to Ana"), std::string::npos) << markdown.substr(0, 200);
  // An independent reader of Word files.
  const fs::path text = out_.path() / "docx.txt";
  ASSERT_EQ(testing::run_program({"python3", "-c",
                                  "import docx, sys\n"
                                  "d = docx.Document(sys.argv[1])\n"
                                  "open(sys.argv[2], 'w').write('\\n'.join(p.text for p in d.paragraphs))\n",
                                  word.string(), text.string()}),
            0)
      << "python3-docx could not read " << word;
  const std::string word_text = testing::file_bytes(text);
  EXPECT_NE(word_text.find(app->find_meeting(meeting)->title), std::string::npos) << word_text.substr(0, 200);
  EXPECT_NE(word_text.find("budget ok, slides to Ana"), std::string::npos) << word_text.substr(0, 200);

  // ---- 7. Close, start again on the same home folder: all of it is back.
  const Meeting before = *app->find_meeting(meeting);
  const std::vector<TranscriptLine> lines_before = app->store->segments(meeting).value();
  app.reset();
  start();
  EXPECT_FALSE(app->setup);
  ASSERT_TRUE(frames_until([&] { return !app->models_loading; }));
  // The list and the open meeting's lines are read off the window's thread.
  ASSERT_TRUE(frames_until([&] { return app->lists_reads.meetings_known && !app->lines_reading; }));
  EXPECT_TRUE(app->models.real_writer);
  ASSERT_NE(app->find_meeting(meeting), nullptr);
  const Meeting& after = *app->find_meeting(meeting);
  EXPECT_EQ(after.title, before.title);
  EXPECT_EQ(after.shorthand, before.shorthand);
  EXPECT_EQ(after.summary, before.summary);
  // Times are kept to the second.
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(after.started_at),
            std::chrono::floor<std::chrono::seconds>(before.started_at));
  ASSERT_TRUE(after.ended_at && before.ended_at);
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(*after.ended_at),
            std::chrono::floor<std::chrono::seconds>(*before.ended_at));
  EXPECT_EQ(app->selected_meeting, meeting);
  EXPECT_EQ(app->lines, lines_before);
  EXPECT_GE(app->lines.size(), 2u);
  ASSERT_TRUE(click("Conversations"));
  frame();
  bool listed = false;
  for (const ChatThread& t : app->threads) listed = listed || t.id == thread;
  ASSERT_TRUE(listed);
  ASSERT_TRUE(click(std::find_if(app->threads.begin(), app->threads.end(), [&](const ChatThread& t) {
                      return t.id == thread;
                    })->title));
  frame();
  EXPECT_EQ(app->open_thread, thread);
  // Its turns are read off the window's thread.
  ASSERT_TRUE(frames_until([&] { return !app->turns_reading; }));
  ASSERT_EQ(app->chat_turns.size(), 2u);
  EXPECT_EQ(app->chat_turns[0].question, "What was approved in the meeting?");
  EXPECT_EQ(app->chat_turns[1].question, quote);
  bool in_library = false;
  const std::vector<LibrarySource> sources = app->store->list_sources().value();
  for (const LibrarySource& s : sources) in_library = in_library || s.id.to_string() == docx_id;
  EXPECT_TRUE(in_library);
}

}  // namespace
}  // namespace brindlemark

namespace brindlemark {
namespace {

// Closing the window while jobs still run inside the model libraries (here
// the titles of twenty meetings, asked for once the writing model is
// loaded) ends the program cleanly.
TEST(ProgramExit, ClosingWhileTheWritingModelWorksEndsCleanly) {
  BM_REQUIRE_X_SERVER();
  testing::ScratchDir home;
  const fs::path config = home.path() / ".config/brindlemark/config.json";
  Config c = Config::defaults();
  c.setup_done = true;
  c.consent_ack = true;
  c.custom_gguf = testing::tiny_model("gemma4-llama.gguf");
  c.models_dir = home.path() / "models";
  ASSERT_TRUE(write_config_file(config, c).ok());
  {
    fs::create_directories(home.path() / ".local/share/brindlemark");
    auto store = Store::open(home.path() / ".local/share/brindlemark/brindlemark.sqlite");
    ASSERT_TRUE(store);
    for (int i = 0; i < 20; ++i) {
      Meeting m = new_meeting("Meeting on " + std::to_string(i + 1) + " Dec at 10:00");
      m.ended_at = m.started_at + std::chrono::minutes(30);
      ASSERT_TRUE(store->save_meeting(m).ok());
      ASSERT_TRUE(store->add_segment(m.id, {"We ship the release in May.", 0, 1500, Speaker::Me, true}).ok());
    }
  }
  const std::string log = (home.path() / "log").string();
  const pid_t pid = testing::start_program(
      {"/bin/sh", "-c",
       "exec env HOME='" + home.path().string() + "' BRINDLEMARK_THREADS=1 '" BM_APP_EXE "' 2>'" + log + "'"});
  ASSERT_GT(pid, 0);
  // This program's own window: the X server is shared with other tests'.
  const std::string wid = output_of("timeout 120 xdotool search --sync --onlyvisible --pid " + std::to_string(pid));
  const bool shown = !wid.empty() && std::isdigit(static_cast<unsigned char>(wid[0]));
  ASSERT_TRUE(shown) << testing::file_bytes(log);
  // The first title stored: the others are being written.
  bool titling = false;
  for (auto until = Clock::now() + 180s; !titling && Clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    Database db(home.path() / ".local/share/brindlemark/brindlemark.sqlite");
    titling = !db.rows("SELECT title FROM meetings WHERE title NOT LIKE 'Meeting on %'").empty();
  }
  ASSERT_TRUE(titling) << testing::file_bytes(log);
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status)) : "exit status") << "\n"
      << testing::file_bytes(log);
}

}  // namespace
}  // namespace brindlemark
