// What a start takes up after a close, a crash or a damaged file: a damaged
// database is kept as it is and the run says for good that it saves
// nothing; transcripts owed to the library and summaries cut off are
// written at the next start even after a second stop; a question asked
// just before a stop is still there.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <random>

#include "app/testing/gui_harness.h"
#include "app/tests/app_support.h"
#include "app/views/ask_box.h"
#include "asr/pipeline/kept_audio.h"

namespace brindlemark {
namespace {

namespace fs = std::filesystem;
using testing::file_bytes;

class AppRecovery : public testing::AppHome {
 protected:
  void SetUp() override {
    Config c = setup_done_config();
    c.custom_gguf = home_.path() / "writer.gguf";  // a writing model that loads, and writes its name
    { std::ofstream(*c.custom_gguf) << "model"; }
    write_config(c);
    fs::create_directories(database().parent_path());
  }

  Store open_store() {
    auto s = Store::open(database());
    EXPECT_TRUE(s) << s.error().display();
    return std::move(*s);
  }

  // A meeting with a line, ended or not, with or without a summary.
  Meeting stored_meeting(Store& store, const std::string& title, bool ended, bool summary = false) {
    Meeting m = new_meeting(title);
    if (ended) m.ended_at = m.started_at + std::chrono::minutes(1);
    if (summary) m.summary = "## Overview\nDone.";
    EXPECT_TRUE(store.save_meeting(m).ok());
    EXPECT_TRUE(store.add_segment(m.id, {"We ship in May.", 0, 1500, Speaker::Others, true}).ok());
    return m;
  }

  int64_t root_page(const std::string& table) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(database().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, ("SELECT rootpage FROM sqlite_schema WHERE name = '" + table + "'").c_str(), -1, &st,
                       nullptr);
    const int64_t page = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return page;
  }

  void damage(const std::string& table) {
    const int64_t page = root_page(table);
    ASSERT_GT(page, 0) << table;
    std::fstream f(database(), std::ios::in | std::ios::out | std::ios::binary);
    std::mt19937 rng{1};
    std::string garbage(4096, '\0');
    for (char& c : garbage) c = char(rng());
    f.seekp(std::streamoff((page - 1) * 4096));
    f.write(garbage.data(), std::streamsize(garbage.size()));
  }

  // The models load, and whatever that starts runs to its end.
  void settle(App& app) {
    for (int i = 0; i < 20 && !jobs.bodies.empty(); ++i) {
      jobs.run_all();
      app.poll_jobs();
    }
  }
};

TEST_F(AppRecovery, ADamagedDatabaseIsKeptAsItIsAndTheRunSaysForGoodThatItSavesNothing) {
  {
    Store store = open_store();
    stored_meeting(store, "Before the damage", true, true);
  }
  damage("meetings");
  const std::string before = file_bytes(database());

  auto app = make();
  ASSERT_TRUE(app->store_notice);
  EXPECT_EQ(app->store_notice->kind, StoreNotice::Kind::Damaged);
  const fs::path copy = database().string() + ".damaged";
  EXPECT_NE(app->store_notice->text.find(database().string() + " is damaged ("), std::string::npos)
      << app->store_notice->text;
  EXPECT_NE(app->store_notice->text.find("so nothing will be saved this run"), std::string::npos);
  EXPECT_NE(app->store_notice->text.find("with a copy in " + copy.string()), std::string::npos);
  EXPECT_EQ(app->status.text, app->store_notice->text);
  EXPECT_EQ(file_bytes(copy), before);
  EXPECT_EQ(notes_saved_label(app->store_notice), "Not saved: kept only until you close");

  // A recording's meeting and lines go to memory; the file is never touched.
  Meeting m = new_meeting("Recorded after");
  ASSERT_TRUE(app->store->save_meeting(m).ok());
  ASSERT_TRUE(app->store->add_segment(m.id, {"Hello", 0, 900, Speaker::Me, true}).ok());
  settle(*app);
  // The next message does not replace the notice in the status bar.
  app->set_status("Meeting archived.", StatusKind::Success);
  testing::GuiHarness ui;
  ui.frame([&] { views::status_bar(*app); });
  EXPECT_TRUE(ui.find("Not saving: the database is damaged"));
  app.reset();
  EXPECT_EQ(file_bytes(database()), before);
  EXPECT_FALSE(fs::exists(database().string() + ".damaged-2"));

  // The next start finds the same damage and makes no second copy.
  auto again = make();
  ASSERT_TRUE(again->store_notice);
  EXPECT_EQ(again->store_notice->kind, StoreNotice::Kind::Damaged);
  EXPECT_FALSE(fs::exists(database().string() + ".damaged-2"));
}

TEST_F(AppRecovery, DamageFoundLaterStopsEveryWriteToTheFileAndTheRunGoesOnInMemory) {
  Meeting kept;
  {
    Store store = open_store();
    kept = stored_meeting(store, "Kept meeting", true, true);
    std::vector<EmbeddedChunk> chunks(40, EmbeddedChunk{std::string(300, 'p'), std::vector<float>(256, 0.5f)});
    ASSERT_TRUE(store.add_source(SourceKind::File, "doc", "/doc", std::string(3000, 't'), chunks).ok());
  }
  damage("chunks");  // not read until a search
  const std::string before = file_bytes(database());
  auto app = make();
  ASSERT_FALSE(app->store_notice);
  settle(*app);
  ASSERT_FALSE(app->store->search(std::vector<float>(256, 0.5f), 8));
  app->poll_jobs();
  ASSERT_TRUE(app->store_notice);
  EXPECT_EQ(app->store_notice->kind, StoreNotice::Kind::Damaged);
  EXPECT_NE(app->store_notice->text.find("turned out to be damaged"), std::string::npos) << app->store_notice->text;
  EXPECT_EQ(app->status.kind, StatusKind::Warning);
  settle(*app);  // the copy is made off the window's thread
  EXPECT_NE(app->store_notice->text.find("with a copy in " + database().string() + ".damaged."), std::string::npos)
      << app->store_notice->text;
  // The run goes on with its meetings, now in memory.
  ASSERT_NE(app->find_meeting(kept.id), nullptr);
  EXPECT_TRUE(app->store->add_segment(kept.id, {"After", 5000, 6000, Speaker::Me, true}).ok());
  app.reset();
  EXPECT_EQ(file_bytes(database()), before);
  EXPECT_EQ(file_bytes(database().string() + ".damaged"), before);
}

TEST_F(AppRecovery, ADatabaseThatCannotBeOpenedOrOnlyReadSaysSoAtStart) {
  { std::ofstream(database(), std::ios::binary) << std::string(4096, 'Z'); }
  auto app = make();
  ASSERT_TRUE(app->store_notice);
  EXPECT_EQ(app->store_notice->kind, StoreNotice::Kind::Damaged);  // no database at all
  EXPECT_EQ(store_notice_label(*app->store_notice), "Not saving: the database is damaged");
  app.reset();
  // A read-only file is read, and the run says it keeps nothing new.
  fs::remove(database());
  fs::remove(database().string() + ".damaged");
  {
    Store store = open_store();
    stored_meeting(store, "Readable", true, true);
  }
  const StoreNotice read_only{StoreNotice::Kind::ReadOnly, ""};
  EXPECT_EQ(store_notice_label(read_only), "Not saving: the database is read-only");
  EXPECT_EQ(notes_saved_label(read_only), "Not saved: the database is read-only");
  EXPECT_EQ(notes_saved_label(std::nullopt), "Saved on this PC");
  EXPECT_EQ(notes_saved_label(std::nullopt, true), "Not saved: this is the demo");
}

TEST_F(AppRecovery, ATranscriptOwedToTheLibrarySurvivesASecondStop) {
  Meeting m;
  {
    Store store = open_store();
    m = stored_meeting(store, "Cut off", false);
  }
  // Started again, and stopped again before the models were loaded.
  make().reset();
  {
    Store store = open_store();
    EXPECT_TRUE(store.list_sources()->empty());
    EXPECT_EQ(store.library_pending().value(), std::vector<Uuid>{m.id});
  }
  auto app = make();
  settle(*app);
  std::vector<LibrarySource> sources = app->store->list_sources().value();
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].location, "meeting:" + m.id.to_string());
  EXPECT_TRUE(app->store->library_pending()->empty());
  app.reset();
  // Added once: the next start adds nothing again.
  auto next = make();
  settle(*next);
  EXPECT_EQ(next->store->list_sources()->size(), 1u);
}

TEST_F(AppRecovery, SummariesCutOffAreWrittenOneAtATimeOnceTheWritingModelIsReady) {
  std::vector<Uuid> cut;
  Uuid done;
  {
    Store store = open_store();
    cut.push_back(stored_meeting(store, "First cut off", true).id);
    cut.push_back(stored_meeting(store, "Second cut off", true).id);
    done = stored_meeting(store, "Summarised", true, true).id;
  }
  auto app = make();
  jobs.run_next();  // the models
  app->poll_jobs();
  ASSERT_TRUE(app->models.real_writer);
  // Both started in the same second: either may come first, but one at a time.
  EXPECT_NE(app->is_pending(JobKey::summary(cut[0])), app->is_pending(JobKey::summary(cut[1])));
  EXPECT_FALSE(app->is_pending(JobKey::summary(done)));
  EXPECT_NE(app->status.text.find("Writing the summaries cut off when Brindlemark last closed"), std::string::npos)
      << app->status.text;
  EXPECT_NE(app->status.text.find("(1 of 2)"), std::string::npos) << app->status.text;
  settle(*app);
  for (const Uuid& id : cut) {
    ASSERT_NE(app->find_meeting(id), nullptr);
    EXPECT_TRUE(app->find_meeting(id)->summary) << id.to_string();
  }
  app.reset();
  Store store = open_store();
  EXPECT_TRUE(store.meetings_without_summary()->empty());
}

TEST_F(AppRecovery, AQuestionIsKeptFromTheMomentItIsAsked) {
  auto app = make();
  settle(*app);
  app->ask_question("What did we decide about the launch?", false);
  ASSERT_TRUE(app->open_thread);
  const Uuid thread = *app->open_thread;
  auto turns = app->store->turns(thread);
  ASSERT_TRUE(turns);
  ASSERT_EQ(turns->size(), 1u);
  EXPECT_EQ((*turns)[0].question, "What did we decide about the launch?");
  // Opening the conversation while the answer is written shows it once.
  app->open_conversation(thread);
  EXPECT_EQ(app->chat_turns.size(), 1u);
  app.reset();  // closed before the answer

  auto again = make();
  again->open_conversation(thread);
  ASSERT_EQ(again->chat_turns.size(), 1u);
  EXPECT_EQ(again->chat_turns[0].question, "What did we decide about the launch?");
  EXPECT_EQ(again->chat_turns[0].state, ChatItem::State::Failed);
  // A question answered in time is one turn with its answer.
  settle(*again);
  again->ask_question("And the budget?", false);
  settle(*again);
  turns = again->store->turns(thread);
  ASSERT_EQ(turns->size(), 2u);
  EXPECT_EQ((*turns)[1].question, "And the budget?");
  EXPECT_FALSE((*turns)[1].answer.empty());
}

TEST_F(AppRecovery, KeptAudioOfACutOffRecordingIsReadableAfterTheStart) {
  const fs::path folder = home_.path() / "audio" / "2026-12-16-101500";
  fs::create_directories(folder);
  { std::ofstream(folder / "others.wav", std::ios::binary); }  // killed before its first buffer
  {
    Store store = open_store();
    Meeting m = stored_meeting(store, "Cut off", false);
    ASSERT_TRUE(store.set_audio_path(m.id, folder.string()).ok());
  }
  auto app = make();
  EXPECT_EQ(file_bytes(folder / "others.wav").size(), 44u);
}

}  // namespace
}  // namespace brindlemark
