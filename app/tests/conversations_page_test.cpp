// The Conversations page and the chat side panel in the real frame update.
#include <gtest/gtest.h>

#include "app/hosts/hosts.h"
#include "app/testing/fake_viewport.h"
#include "app/testing/gui_harness.h"
#include "app/tests/app_support.h"
#include "store/tests/support.h"

namespace brindlemark {
namespace {

// Drives whole App frames through a GUI harness and checks what was drawn against the app's state
// and the store. Tests mostly change the store directly, call reload_threads so app->threads
// catches up, then run a frame before looking up widgets, because a lookup sees only what has been
// drawn. SetUp leaves the app on the Conversations page with no threads, so the one a test creates
// is threads[0].
class Conversations : public testing::AppHome {
 protected:
  void SetUp() override { start(true); }
  // Destroys the old App before building the next, so two never exist at once. The loop walks
  // app->threads while deleting from the store, and the list is reloaded only afterwards. A test
  // may call this again to swap the demo setup for a plain one.
  void start(bool demo) {
    app.reset();
    app = make_ready(demo);
    for (const ChatThread& t : app->threads) ASSERT_TRUE(app->store->delete_thread(t.id).ok());
    app->reload_threads();
    app->open_conversation(std::nullopt);
    app->chat_turns.clear();
    app->page = Page::Conversations;
  }
  Uuid thread(const char* title) {
    // The check here is EXPECT_TRUE because gtest's ASSERT macros can't be used in a function that
    // returns a value.
    auto t = app->store->create_thread(title, std::nullopt);
    EXPECT_TRUE(t.ok());
    app->reload_threads();
    return t->id;
  }
  // The characters go to whichever field is active, so click into one first. The frame that
  // follows consumes them.
  void type(const char* text) {
    ImGui::GetIO().AddInputCharactersUTF8(text);
    ui.frame(draw);
  }
  std::unique_ptr<App> app;
  testing::GuiHarness ui;
  testing::FakeViewport vp;
  // Reads app at each call, so it keeps working after start() replaces the App.
  std::function<void()> draw = [this] { app->frame_update(vp); };
};

TEST_F(Conversations, EmptyTextsAndTheArchivedView) {
  ui.frame(draw);
  EXPECT_TRUE(ui.find("Nothing yet. Questions you ask are saved here as conversations."));
  EXPECT_TRUE(ui.find("New conversation"));
  EXPECT_TRUE(ui.find("Ask your first question"));

  const Uuid t = thread("Pricing");
  ASSERT_TRUE(app->store->set_thread_archived(t, true).ok());
  app->reload_threads();
  ui.frame(draw);
  EXPECT_TRUE(ui.find("Every conversation is archived. Archived above shows them."));
  ASSERT_TRUE(ui.click("Archived 1", draw));
  EXPECT_TRUE(app->show_archived_threads);
  ui.frame(draw);
  EXPECT_TRUE(ui.find("Back"));
  EXPECT_TRUE(ui.find("Pricing"));

  // Restoring the last archived one returns to the current view.
  ASSERT_TRUE(app->store->set_thread_archived(t, false).ok());
  app->reload_threads();
  ui.frames(2, draw);
  EXPECT_FALSE(app->show_archived_threads);
  EXPECT_TRUE(ui.find("New"));
}

TEST_F(Conversations, TitleIsRenamedWhenTheFieldLosesFocus) {
  const Uuid t = thread("Pricing");
  app->open_conversation(t);
  ui.frame(draw);
  const widgets::WidgetRecord* field = ui.find("Conversation title");
  ASSERT_TRUE(field);
  // Clicking 4 pixels inside the right edge puts the caret after the text, so typing appends:
  // "Pricing" becomes "Pricing plan".
  ui.click_at(ImVec2(field->rect.Max.x - 4, field->rect.GetCenter().y), draw);
  type(" plan");
  ui.frame(draw);
  EXPECT_EQ(app->threads[0].title, "Pricing");  // still typing
  ui.press_key(ImGuiKey_Enter, draw);
  EXPECT_EQ(app->threads[0].title, "Pricing plan");
  EXPECT_EQ(app->store->list_threads()->front().title, "Pricing plan");
}

TEST_F(Conversations, TitleFieldFollowsAWrittenTitleUnlessTheUserIsTyping) {
  const Uuid t = thread("Pricing");
  app->open_conversation(t);
  ui.frame(draw);
  ASSERT_TRUE(app->store->set_thread_title(t, "Pricing for the Berlin pilot", TitleKind::Auto).ok());
  app->reload_threads();
  ui.frame(draw);
  EXPECT_EQ(app->rename_text, "Pricing for the Berlin pilot");

  const widgets::WidgetRecord* field = ui.find("Conversation title");
  ASSERT_TRUE(field);
  ui.click_at(ImVec2(field->rect.Max.x - 4, field->rect.GetCenter().y), draw);
  type(" 2027");
  // The store's title changes while the field is being edited. The typed text must survive the
  // reload, and Enter then writes it over "Something else".
  ASSERT_TRUE(app->store->set_thread_title(t, "Something else", TitleKind::Auto).ok());
  app->reload_threads();
  ui.frame(draw);
  EXPECT_EQ(app->rename_text, "Pricing for the Berlin pilot 2027");
  ui.press_key(ImGuiKey_Enter, draw);
  EXPECT_EQ(app->store->list_threads()->front().title, "Pricing for the Berlin pilot 2027");
}

TEST_F(Conversations, RefusedRenameKeepsTheStoredTitle) {
  start(false);
  const Uuid t = thread("Pricing");
  app->open_conversation(t);
  testing::RawDb db(database());
  // Makes SQLite abort each update of the title column. The trigger's text, "read only", is what
  // the status shows after "Details:".
  db.exec(
      "CREATE TRIGGER no_rename BEFORE UPDATE OF title ON chat_threads BEGIN SELECT RAISE(ABORT, 'read only'); END");
  // Builds the rename report by hand, so this covers applying it without going through the title
  // field.
  ChatPageReport r;
  r.rename = {t, "Budget"};
  apply_chat_report(*app, r);
  testing::until_written(*app);  // the file's refusal comes once the writer has tried
  EXPECT_EQ(app->status, (Status{"The conversation couldn't be renamed: the database refused it. Try again; if it "
                                 "keeps happening, restart Brindlemark. Details: read only",
                                 StatusKind::Error}));
  app->poll_jobs();  // the list read again
  EXPECT_EQ(app->threads[0].title, "Pricing");
}

TEST_F(Conversations, MenusFromTheRowAndTheHeader) {
  const Uuid t = thread("Pricing");
  ui.frame(draw);
  const widgets::WidgetRecord* row = ui.widgets().find("Pricing", widgets::Role::ListItem);
  ASSERT_TRUE(row);
  // A right click spread over frames: hover, press, release. ImGui reads the mouse once per frame,
  // and button 1 is the right one.
  ui.move_mouse(ImVec2(row->rect.Min.x + 40, row->rect.GetCenter().y));
  ui.frame(draw);
  ui.mouse_down(1);
  ui.frame(draw);
  ui.mouse_up(1);
  ui.frames(2, draw);
  ASSERT_TRUE(ui.find("Delete…"));
  ASSERT_TRUE(ui.click("Delete…", draw));
  EXPECT_EQ(app->delete_thread_request, t);  // asked first, not deleted
  ui.frames(3, draw);
  ASSERT_TRUE(ui.click("Keep", draw));
  EXPECT_EQ(app->threads.size(), 1u);

  app->open_conversation(t);
  ui.frames(2, draw);
  const widgets::WidgetRecord* more = nullptr;
  for (const widgets::WidgetRecord* r : ui.widgets().all(widgets::Role::Button))
    if (r->label == "More actions" && r->rect.Min.x > 600) more = r;  // the header's, not the row's
  ASSERT_TRUE(more);
  ui.click_at(more->rect.GetCenter(), draw);
  ui.frame(draw);
  ASSERT_TRUE(ui.click("Archive", draw));
  EXPECT_TRUE(app->threads[0].archived);
  // Archiving from the header leaves the conversation open.
  EXPECT_EQ(app->open_thread, t);
}

TEST_F(Conversations, SidePanelButtons) {
  app->page = Page::Meeting;
  ui.frame(draw);
  EXPECT_TRUE(
      ui.find("Ask anything about this meeting, past meetings or your library. Answers show their sources, "
              "and every conversation is saved so you can come back to it."));
  ASSERT_TRUE(ui.find("New"));
  ASSERT_TRUE(ui.click("All", draw));
  EXPECT_EQ(app->page, Page::Conversations);

  const Uuid t = thread("Pricing");
  app->open_conversation(t);
  // The click on All switched to Conversations, so the side panel needs the Meeting page set
  // again.
  app->page = Page::Meeting;
  ui.frame(draw);
  EXPECT_TRUE(ui.find("Pricing"));
  ASSERT_TRUE(ui.click("New", draw));
  EXPECT_FALSE(app->open_thread);
  // The ask box has the keys, for the next question.
  ui.frames(2, draw);
  const widgets::WidgetRecord* ask =
      ui.widgets().find("Ask about this meeting or your library", widgets::Role::TextField);
  ASSERT_NE(ask, nullptr);
  // Compares ImGui's active item with the ask box, which no click has touched since New was
  // pressed.
  EXPECT_EQ(ImGui::GetActiveID(), ask->id);
}

}  // namespace
}  // namespace brindlemark
