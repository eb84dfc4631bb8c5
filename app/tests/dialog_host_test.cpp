// The dialog host with the real App: which modal shows when several are
// pending, that nothing invisible keeps the window blocked, and what each
// answer does.
#include <gtest/gtest.h>

#include <fstream>

#include "app/testing/fake_viewport.h"
#include "app/testing/gui_harness.h"
#include "app/tests/app_support.h"
#include "store/tests/support.h"
#include "tests/support/ordinary_user.h"

namespace brindlemark {
namespace {

namespace fs = std::filesystem;

// Fixture for driving the dialogs the way a user would. A test sets a request field on the App
// (delete_meeting_request, error_dialog, consent_requested and the like), draws some frames so the
// host turns it into a modal, then clicks by label and checks which fields the answer changed.
// Both the App and the harness live for one test, and start() swaps the App halfway when a test
// needs the other mode.
class Dialogs : public testing::AppHome {
 protected:
  void SetUp() override { start(true); }
  void start(bool demo) {
    // Destroys the old App before the next is built; a plain assignment would construct the new
    // one while the old one still existed.
    app.reset();
    app = make_ready(demo);
  }
  // The meeting goes into the store and into the App's in-memory list, since nothing here makes
  // the App reload that list from the store.
  Uuid add_meeting(const char* title) {
    Meeting m = new_meeting(title);
    EXPECT_TRUE(app->store->save_meeting(m).ok());
    app->meetings.insert(app->meetings.begin(), m);
    return m.id;
  }
  // Draws until a modal that began this frame has been shown and faded in.
  void settle() { ui.frames(3, draw); }
  bool click(std::string_view label) { return ui.click(label, draw); }
  std::unique_ptr<App> app;
  testing::GuiHarness ui;
  testing::FakeViewport vp;
  // Captures the fixture rather than the App, so the same callback keeps working after start() has
  // replaced the App.
  std::function<void()> draw = [this] { app->frame_update(vp); };
};

TEST_F(Dialogs, PendingModalsAreAnsweredOneAfterTheOther) {
  const Uuid m = add_meeting("Budget review");
  app->delete_meeting_request = m;
  // The error is set after the delete request yet shows second: the order comes from the host, not
  // from which field was filled first.
  app->error_dialog = "Could not start transcribing: no microphone";
  settle();
  EXPECT_TRUE(
      ui.find("\"Budget review\" and its notes, transcript and summary will be removed from this PC. This "
              "cannot be undone."));
  EXPECT_FALSE(ui.find("That didn't work"));  // waits its turn
  ASSERT_TRUE(click("Keep"));
  EXPECT_FALSE(app->delete_meeting_request);
  EXPECT_TRUE(ui.find("That didn't work"));  // begun in the same frame
  settle();
  ASSERT_TRUE(click("OK"));
  EXPECT_FALSE(app->error_dialog);
  settle();
  // The page can only change if no blocker is left over once both modals are gone. The single
  // meeting counted below shows that Keep removed nothing.
  ASSERT_TRUE(click("Library"));
  EXPECT_EQ(app->page, Page::Library);
  EXPECT_EQ(app->meetings.size(), 1u);
}

TEST_F(Dialogs, ConsentWhoseStartFailsShowsTheErrorInTheSameFrame) {
  start(false);  // no speech model is loaded, so the recording cannot start
  app->consent_requested = true;
  settle();
  EXPECT_TRUE(ui.find("Audio and text stay on this PC."));
  ASSERT_TRUE(click("I understand, start"));
  EXPECT_FALSE(app->consent_requested);
  // The acknowledgement stands even though the start it was given for failed.
  EXPECT_TRUE(app->config.consent_ack);
  EXPECT_EQ(
      app->error_dialog,
      "Recording couldn't start. The speech model isn't loaded: download Whisper small in Settings, then press Start "
      "again.");
  EXPECT_TRUE(ui.find("That didn't work"));
  EXPECT_FALSE(app->recording);
}

TEST_F(Dialogs, ErrorOverAPreviewTakesClicks) {
  auto id = app->store->add_source(SourceKind::File, "Plan", "/notes/plan.md", std::string("The plan."), {});
  ASSERT_TRUE(id.ok());
  app->open_source_preview(*id, std::nullopt);
  ASSERT_TRUE(app->preview);
  app->error_dialog = "Stop the current recording first.";
  settle();
  ASSERT_TRUE(click("OK"));
  EXPECT_FALSE(app->error_dialog);
  // OK answers only the topmost modal; the preview beneath it must survive the click.
  EXPECT_TRUE(app->preview);
  settle();
  // The preview's own Close, not the window's caption button.
  const widgets::WidgetRecord* close = nullptr;
  // Two buttons may carry the label Close, so a lookup by label alone is ambiguous. The one in the
  // top 60 pixels is skipped by position, and vp.closed below confirms that the window itself was
  // not closed.
  for (const widgets::WidgetRecord* r : ui.widgets().all(widgets::Role::Button))
    if (r->label == "Close" && r->rect.Min.y > 60) close = r;
  ASSERT_TRUE(close);
  ui.click_at(close->rect.GetCenter(), draw);
  EXPECT_FALSE(app->preview);
  EXPECT_FALSE(vp.closed);
}

TEST_F(Dialogs, ARequestClearedElsewhereLeavesNothingBlocking) {
  app->delete_meeting_request = add_meeting("Standup");
  settle();
  ASSERT_TRUE(ui.find("Keep"));
  app->delete_meeting_request.reset();  // as the tour does between scenes
  settle();
  EXPECT_FALSE(ui.find("Keep"));
  // A click on the navigation proves more than the missing Keep button does: an invisible blocker
  // would swallow it.
  ASSERT_TRUE(click("Stats"));
  EXPECT_EQ(app->page, Page::Stats);
}

TEST_F(Dialogs, EscapeAndTheScrimLeaveAModalOpen) {
  app->error_dialog = "Something failed.";
  settle();
  ui.press_key(ImGuiKey_Escape, draw);
  // A point at the far left edge, away from the modal, so the click lands on the scrim.
  ui.click_at(ImVec2(5, 400), draw);
  settle();
  EXPECT_EQ(app->error_dialog, "Something failed.");
  ASSERT_TRUE(ui.find("OK"));
  // A label as short as OK would give a narrow button, so this pins the minimum width of 72.
  EXPECT_GE(ui.rect_of("OK").GetWidth(), 72);
  EXPECT_FALSE(ui.click("Library", draw) && app->page == Page::Library);
}

TEST_F(Dialogs, ButtonsStandAtTheRightOfTheContent) {
  // A fresh id matches no conversation, which is why the text looked up below begins with an empty
  // pair of quotes.
  app->delete_thread_request = Uuid::new_v4();
  settle();
  const ImRect del = ui.rect_of("Delete"), keep = ui.rect_of("Keep");
  const ImRect text =
      ui.rect_of("\"\" and its answers will be removed from this PC. Your meetings and library stay as they are.");
  EXPECT_LT(keep.Max.x, del.Min.x);
  // The buttons align to the 440-wide content column, not to the end of the text. With text
  // starting at x = 100, Delete must end at 540, give or take half a pixel, however short the text
  // is.
  EXPECT_NEAR(del.Max.x, text.Min.x + 440, 0.5f);
  EXPECT_LE(text.GetWidth(), 440);
}

TEST_F(Dialogs, ConsentAnswers) {
  // Demo mode: remembered for the run, the stored settings untouched.
  const std::string before = fs::exists(config_file()) ? testing::file_bytes(config_file()) : std::string();
  app->consent_requested = true;
  settle();
  ASSERT_TRUE(click("I understand, start"));
  EXPECT_TRUE(app->config.consent_ack);
  EXPECT_EQ(fs::exists(config_file()) ? testing::file_bytes(config_file()) : std::string(), before);
  ASSERT_TRUE(app->recording);

  // Asked again while that recording runs: the recording stays.
  const Uuid live = app->recording->meeting_id;
  // Compared after the second consent: an unchanged count shows that no further meeting was begun.
  const size_t meetings = app->meetings.size();
  app->consent_requested = true;
  settle();
  ASSERT_TRUE(click("I understand, start"));
  ASSERT_TRUE(app->recording);
  EXPECT_EQ(app->recording->meeting_id, live);
  EXPECT_EQ(app->meetings.size(), meetings);

  // Deleting the meeting being recorded keeps it, without a word.
  app->status = {};
  app->delete_meeting_request = live;
  settle();
  ASSERT_TRUE(click("Delete"));
  EXPECT_FALSE(app->delete_meeting_request);
  EXPECT_TRUE(app->find_meeting(live));
  EXPECT_EQ(app->status, Status{});

  app->consent_requested = true;
  settle();
  ASSERT_TRUE(click("Cancel"));
  EXPECT_FALSE(app->consent_requested);
}

TEST_F(Dialogs, DeleteModelAnswers) {
  // `id` serves as both the catalog id and the folder name under models, `folder` says whether
  // that folder exists beforehand, and a default `status` means the answer must report nothing.
  struct Case {
    const char* name;
    bool demo;
    const char* id;
    bool folder;
    Status status;
  };
  const Case cases[] = {
      {"present", false, "gemma-4-e4b-q4", true, {"Deleted Gemma 4 E4B.", StatusKind::Success}},
      {"already gone", false, "gemma-4-e4b-q4", false, {"Deleted Gemma 4 E4B.", StatusKind::Success}},
      {"unknown id", false, "not-a-model", false, {}},
      {"demo", true, "gemma-4-e4b-q4", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new App for each case, so that no status or pretended download carries over from the one
    // before.
    start(c.demo);
    app->config.models_dir = models();
    const fs::path dir = models() / c.id;
    if (c.folder) {
      fs::create_directories(dir);
      std::ofstream(dir / "model.gguf") << "weights";
    }
    if (c.demo) app->pretend_downloaded.insert(download::catalog_entry(c.id)->id);
    app->delete_model_request = c.id;
    settle();
    // An id without a catalog entry has no display name, so the dialog shows the raw id instead.
    if (!download::catalog_entry(c.id)) {
      EXPECT_TRUE(ui.find(std::string(c.id) + " will be removed from the models folder. You can download it again "
                                              "later."));
    }
    ASSERT_TRUE(click("Delete"));
    EXPECT_FALSE(app->delete_model_request);
    EXPECT_EQ(app->status, c.status);
    // Only the demo case gives true here (demo and folder both set): there the answer drops the
    // pretended download and leaves the real files alone. In the other cases the folder is deleted
    // or was never made.
    EXPECT_EQ(fs::exists(dir), c.demo && c.folder);
    EXPECT_TRUE(app->pretend_downloaded.empty());
    // The demo case leaves its folder behind, and all cases share one models folder, so it is
    // cleared before another case could find it.
    fs::remove_all(dir);
  }
}

TEST_F(Dialogs, DeleteModelThatCannotBeRemovedSaysWhere) {
  start(false);
  app->config.models_dir = models();
  const fs::path dir = models() / "gemma-4-e4b-q4";
  fs::create_directories(dir);
  std::ofstream(dir / "model.gguf") << "weights";
  // Only the model's folder refuses: the folders above it stay open.
  ::chmod(home_.path().c_str(), 0755);
  ::chmod(models().c_str(), 0755);
  ::chmod(dir.c_str(), 0555);
  fs::create_directories(home_.path() / "nothing-to-open");
  // The child of the fork below has none of this process's threads: a
  // store without a writer thread of its own serves it.
  app->replace_store(std::move(*Store::open_in_memory()));
  // Root ignores the folder's mode bits, so the click has to run as an ordinary user. What the
  // child changes in its copy of the App never reaches this process; the returned string is the
  // only result, which is why a missing button is reported as text rather than asserted.
  const std::string status = testing::as_ordinary_user(home_.path() / "nothing-to-open", [&] {
    app->delete_model_request = "gemma-4-e4b-q4";
    settle();
    if (!click("Delete")) return std::string("no Delete");
    return app->status.text;
  });
  ::chmod(dir.c_str(), 0755);
  EXPECT_EQ(status, "Gemma 4 E4B couldn't be deleted from " + dir.string() +
                        ": check that you may change that folder, or delete it yourself. Details: Permission denied");
  EXPECT_TRUE(fs::exists(dir / "model.gguf"));
}

TEST_F(Dialogs, DeleteConversationAnswers) {
  start(false);
  auto a = app->store->create_thread("Pricing", std::nullopt);
  auto b = app->store->create_thread("Hiring", std::nullopt);
  ASSERT_TRUE(a.ok() && b.ok());
  app->reload_threads();
  app->open_conversation(a->id);
  // Adds a turn to the in-memory list only, numbered from the App's own counter as real turns
  // would be.
  auto item = [&](std::optional<Uuid> thread, const char* q) {
    ChatItem i;
    i.question = q;
    i.thread = thread;
    i.number = app->next_chat_item++;
    app->chat_turns.push_back(i);
  };
  // Turns of the deleted conversation, of another one and of none are interleaved, so the check
  // below catches both a wrong filter and a changed order.
  item(std::nullopt, "loose one");
  item(a->id, "in pricing");
  item(b->id, "in hiring");
  item(std::nullopt, "loose two");
  app->delete_thread_request = a->id;
  settle();
  ASSERT_TRUE(
      ui.find("\"Pricing\" and its answers will be removed from this PC. Your meetings and library stay as "
              "they are."));
  ASSERT_TRUE(click("Delete"));
  // Pricing was the open conversation, so deleting it must also close it.
  EXPECT_FALSE(app->open_thread);
  std::vector<std::string> left;
  for (const ChatItem& i : app->chat_turns) left.push_back(i.question);
  EXPECT_EQ(left, (std::vector<std::string>{"loose one", "in hiring", "loose two"}));
  ASSERT_EQ(app->threads.size(), 1u);
  EXPECT_EQ(app->status, (Status{"Conversation deleted.", StatusKind::Success}));

  // A store that refuses: the error on the status line, the lists as they
  // were. The first delete is in the file before the refusal is set up.
  ASSERT_TRUE(testing::until_written(*app));
  // A second connection to the same database file. The trigger aborts each delete from
  // chat_threads, so the refusal comes from SQLite itself and not from a stub.
  testing::RawDb db(database());
  db.exec("CREATE TRIGGER no_delete BEFORE DELETE ON chat_threads BEGIN SELECT RAISE(ABORT, 'kept by policy'); END");
  app->delete_thread_request = b->id;
  settle();
  ASSERT_TRUE(click("Delete"));
  testing::until_written(*app);  // the file's refusal comes once the writer has tried
  app->poll_jobs();              // and the list read again
  EXPECT_EQ(app->status.kind, StatusKind::Error);
  EXPECT_EQ(app->status.text.rfind("The conversation couldn't be deleted: ", 0), 0u) << app->status.text;
  EXPECT_EQ(app->threads.size(), 1u);
  // The three turns that outlived the first delete, including the one from Hiring, whose removal
  // was refused.
  EXPECT_EQ(app->chat_turns.size(), 3u);
}

}  // namespace
}  // namespace brindlemark
