// What the page host does with the Library and Conversations reports.
#include <gtest/gtest.h>

#include "app/hosts/hosts.h"
#include "app/tests/app_support.h"

namespace brindlemark {
namespace {

// Checks how reports from the Library and Conversations pages change the app. A test fills a
// report as a page would, hands it to `apply_library_report` or `apply_chat_report`, and then
// looks at the app's requests, status, lists and store. Some tests call the app's own methods
// directly, for the work that follows a confirmed request. Every test starts with a new `App`
// whose setup state is cleared.
class PageHost : public testing::AppHome {
 protected:
  void SetUp() override {
    app = App::make(AppOptions{std::nullopt, true}, env());
    app->setup.reset();
  }
  // Writes to the store behind the app's back, so the app's list has to be reloaded before a test
  // can read `app->threads`.
  Uuid thread(const char* title) {
    auto t = app->store->create_thread(title, std::nullopt);
    EXPECT_TRUE(t.ok());
    app->reload_threads();
    return t->id;
  }
  std::unique_ptr<App> app;
};

// A Remove and a Stop watching only ask: nothing goes before the dialog's answer.
TEST_F(PageHost, RemoveAndStopWatchingAsk) {
  auto id = app->store->add_source(SourceKind::File, "Plan", "/plan.md", std::string("text"), {});
  ASSERT_TRUE(id.ok());
  app->config.watched_folders = {"/a", "/b"};
  LibraryPageReport r;
  r.remove = *id;
  r.stop_watching = "/b";
  apply_library_report(*app, r);
  EXPECT_EQ(app->remove_source_request, *id);
  EXPECT_EQ(app->stop_watching_request, std::filesystem::path("/b"));
  // The requests are set, yet the source is still stored and both folders are still watched.
  EXPECT_EQ(app->store->list_sources()->size(), 1u);
  EXPECT_EQ(app->config.watched_folders.size(), 2u);
}

TEST_F(PageHost, RemovingASourceReadsTheCountsAgain) {
  auto id = app->store->add_source(SourceKind::File, "Plan", "/plan.md", std::string("text"), {});
  ASSERT_TRUE(id.ok());
  app->remove_source(*id);
  EXPECT_EQ(app->status, (Status{"Removed from your library.", StatusKind::Success}));
  EXPECT_EQ(app->stats.sources, 0);
  EXPECT_TRUE(app->store->list_sources()->empty());
}

TEST_F(PageHost, StopWatchingDropsTheFolder) {
  app->config.watched_folders = {"/a", "/b"};
  app->stop_watching("/a");
  EXPECT_EQ(app->config.watched_folders, (std::vector<std::filesystem::path>{"/b"}));
  app->stop_watching("/c");  // not a watched folder: nothing happens
  EXPECT_EQ(app->config.watched_folders.size(), 1u);
}

TEST_F(PageHost, RenamesAreTrimmedAndBlankOnesIgnored) {
  const Uuid t = thread("Old");
  ChatPageReport r;
  // A title of blanks only must leave the old one standing, not store an empty name.
  r.rename = {t, "   "};
  apply_chat_report(*app, r);
  EXPECT_EQ(app->threads[0].title, "Old");
  r.rename = {t, "  Budget questions \n"};
  apply_chat_report(*app, r);
  EXPECT_EQ(app->threads[0].title, "Budget questions");
  EXPECT_EQ(app->threads[0].title_kind, TitleKind::User);
  // Reads the list from the store again, which shows that the trimmed title was saved and not just
  // changed in memory.
  app->reload_threads();
  EXPECT_EQ(app->threads[0].title, "Budget questions");
}

TEST_F(PageHost, RowActionsOfConversations) {
  const Uuid a = thread("A");
  const Uuid b = thread("B");
  ChatPageReport r;
  // The second value gives the direction: 1 archives the conversation and 0 brings it back, each
  // with its own status text.
  r.row_action = {a, RowAction{RowAction::ToggleArchive, 1}};
  apply_chat_report(*app, r);
  EXPECT_EQ(app->status,
            (Status{"Conversation archived. Find it under Archived in Conversations.", StatusKind::Success}));
  r.row_action = {a, RowAction{RowAction::ToggleArchive, 0}};
  apply_chat_report(*app, r);
  EXPECT_EQ(app->status, (Status{"Conversation moved back to your conversations.", StatusKind::Success}));

  // A menu's Open replaces the conversation chosen in the list that frame.
  r = {};
  r.open = a;
  r.row_action = {b, RowAction{RowAction::Open, 0}};
  apply_chat_report(*app, r);
  EXPECT_EQ(app->open_thread, b);

  // Starts from an empty report; otherwise the `open` set above would be applied again along with
  // the Delete.
  r = {};
  r.row_action = {a, RowAction{RowAction::Delete, 0}};
  apply_chat_report(*app, r);
  // Like removing a source, Delete only records which conversation to ask about.
  EXPECT_EQ(app->delete_thread_request, a);

  r = {};
  r.new_conversation = true;
  apply_chat_report(*app, r);
  // Conversation B was open until here, so a new conversation has to close it as well as move the
  // focus to the question box.
  EXPECT_FALSE(app->open_thread);
  EXPECT_TRUE(app->focus_ask);
}

}  // namespace
}  // namespace brindlemark
