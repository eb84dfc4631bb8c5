// The Library and Stats pages and the source preview, drawn from a headless
// App.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "app/hosts/hosts.h"
#include "app/pages/library_page.h"
#include "app/pages/stats_page.h"
#include "app/testing/fake_viewport.h"
#include "app/testing/gui_harness.h"
#include "app/tests/app_support.h"
#include "app/tests/model_fakes.h"
#include "app/theme/fonts.h"
#include "base/unicode.h"

namespace brindlemark {
namespace {

// Starts each test from a ready app with its sources and watched folders removed, so the rows on
// the page are the ones the test adds. The page only records what the user asked for in report;
// carrying out a request is left to the caller, here the test itself.
class LibraryPage : public testing::AppHome {
 protected:
  void SetUp() override {
    app = make_ready(true);
    // The list is kept whole while its rows are deleted.
    const std::vector<LibrarySource> listed = *app->store->list_sources();
    for (const LibrarySource& s : listed) ASSERT_TRUE(app->store->delete_source(s.id).ok());
    app->config.watched_folders.clear();
    app->counts_reads.listed = true;  // the page is given the list as read
  }
  // Gives a draw function that reads the store again on each call, so a row added between frames
  // shows in the next one. Nothing here clears report: a test that needs a second request of the
  // same kind must reset it first.
  std::function<void()> page() {
    // The report gathers over frames: a click's frame is not always the last.
    return [this] {
      sources = *app->store->list_sources();
      pages::library_page(*app, sources, report);
    };
  }
  std::unique_ptr<App> app;
  testing::GuiHarness ui;
  LibraryPageReport report;
  std::vector<LibrarySource> sources;
};

// The banner needs three things at once: no models still loading, at least one source, and a
// recorded index name that is absent or differs from the current search model.
TEST_F(LibraryPage, RefreshBannerRule) {
  ASSERT_TRUE(app->models.search);
  // Built in the same form as indexed_with, the model's name, a slash and its dimension, because
  // the two are compared as whole strings.
  const std::string current = app->models.search->name() + "/" + std::to_string(app->models.search->dim());
  struct Case {
    bool loading;
    int64_t sources;
    std::optional<std::string> indexed_with;
    bool banner;
  };
  // An absent name counts as a mismatch: with one source and nothing loading it raises the banner,
  // while zero sources or a load in progress keep it away even for "other/384".
  const Case cases[] = {
      {false, 1, std::nullopt, true}, {false, 1, "other/384", true},   {false, 1, current, false},
      {true, 1, std::nullopt, false}, {false, 0, std::nullopt, false}, {false, 0, "other/384", false},
      {true, 1, "other/384", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.indexed_with.value_or("absent") + (c.loading ? " loading" : "") + " " + std::to_string(c.sources));
    app->models_loading = c.loading;
    app->stats.sources = c.sources;
    app->config.indexed_with = c.indexed_with;
    EXPECT_EQ(pages::library_needs_refresh(*app), c.banner);
    ui.frame(page());
    // The rule and the drawn text are checked side by side, so the page can't show the banner on
    // terms of its own.
    EXPECT_EQ(ui.find("Search needs a refresh") != nullptr, c.banner);
  }
  app->models_loading = false;
  app->stats.sources = 1;
  app->config.indexed_with.reset();
  // Apart from this flag the state is the first case of the table, which raises the banner. During
  // a refresh the button reads "Refreshing…" instead, and pressing it must not ask for another
  // one.
  app->reindexing = true;
  ui.frame(page());
  ASSERT_TRUE(ui.find("Refreshing…"));
  ui.click("Refreshing…", page());
  EXPECT_FALSE(report.refresh);

  // A damaged library keeps its card for as long as it lasts, with the
  // button that makes it whole, whatever the model.
  app->reindexing = false;
  // The recorded name matches the model again, so the ordinary banner has no cause and the card
  // below can come only from the damage flag.
  app->config.indexed_with = current;
  app->library_damage_seen = true;
  app->unreadable_passages_told = 2;
  ui.frame(page());
  EXPECT_TRUE(ui.find("Some of your library couldn't be read"));
  EXPECT_FALSE(ui.find("Search needs a refresh"));
  // The 2 comes from unreadable_passages_told. Only the start of the text is compared, as rfind at
  // position 0 finds nothing further in.
  EXPECT_EQ(pages::library_damage_text(*app).rfind("2 passages couldn't be read, so search leaves them out.", 0), 0u);
  ASSERT_TRUE(ui.click("Refresh now", page()));
  EXPECT_TRUE(report.refresh);
}

TEST_F(LibraryPage, PastedPathsAreTrimmedAndBlankOnesKept) {
  ui.frame(page());
  const char* hint = "Or paste a path: ~/notes/plan.md or a folder";
  ASSERT_TRUE(ui.click(hint, page()));
  ImGui::GetIO().AddInputCharactersUTF8("   ");
  ui.frame(page());
  // Blank input makes no request and stays in the field, whereas an accepted path empties it.
  ui.click("Add", page());
  EXPECT_FALSE(report.add_path);
  EXPECT_EQ(app->library_path_text, "   ");
  // The field still holds the three blanks at this point, and the path expected below has none at
  // either end.
  ui.click(hint, page());
  ImGui::GetIO().AddInputCharactersUTF8("/x/a.md  ");
  ui.frame(page());
  // Enter submits the field just as the Add button does.
  ui.press_key(ImGuiKey_Enter, page());
  ASSERT_TRUE(report.add_path);
  EXPECT_EQ(*report.add_path, std::filesystem::path("/x/a.md"));
  EXPECT_EQ(app->library_path_text, "");
  // The hint's own example: "~" is the home folder, as in a terminal.
  const char* home = std::getenv("HOME");
  // The expected path is built from HOME, so the test needs it set to an absolute path.
  ASSERT_TRUE(home && home[0] == '/');
  // The request for /x/a.md is still in the report; without this reset the check that a path was
  // added would pass on the old one.
  report = {};
  ui.click(hint, page());
  ImGui::GetIO().AddInputCharactersUTF8("~/notes/plan.md");
  ui.frame(page());
  ui.press_key(ImGuiKey_Enter, page());
  ASSERT_TRUE(report.add_path);
  EXPECT_EQ(*report.add_path, std::filesystem::path(home) / "notes/plan.md");
}

TEST_F(LibraryPage, RowsWatchedFoldersAndTheirRequests) {
  const Uuid meeting = Uuid::new_v4();
  auto file = app->store->add_source(SourceKind::File, "Plan", "/notes/plan.md", std::string("text"), {});
  // The "meeting:" origin is what tells a recording from a file on disk: its row reads "Recorded
  // in Brindlemark", where the file's row shows its path.
  auto rec = app->store->add_source(SourceKind::Transcript, "Weekly sync", "meeting:" + meeting.to_string(),
                                    std::string("lines"), {});
  ASSERT_TRUE(file.ok() && rec.ok());
  app->config.watched_folders = {"/home/you/Notes"};
  ui.frame(page());
  EXPECT_TRUE(ui.find("Meeting"));
  EXPECT_TRUE(ui.find("Recorded in Brindlemark"));
  EXPECT_TRUE(ui.find("/notes/plan.md"));

  ASSERT_TRUE(ui.click("Plan", page()));
  // The request carries the id that add_source returned, not the title that was clicked.
  EXPECT_EQ(report.preview_source, *file);

  // Removing waits while a refresh runs: the refresh would bring it back.
  app->reindexing = true;
  const widgets::WidgetRecord* remove = ui.widgets().find("Remove");
  ASSERT_TRUE(remove);
  // The button is still drawn during a refresh, so it is pressed by position to show that the
  // press has no effect. Once the flag is cleared, the same button makes its request.
  ui.click_at(remove->rect.GetCenter(), page());
  EXPECT_FALSE(report.remove);
  app->reindexing = false;
  ASSERT_TRUE(ui.click("Remove", page()));
  EXPECT_TRUE(report.remove);

  ASSERT_TRUE(ui.click("Stop watching", page()));
  ASSERT_EQ(report.stop_watching, std::filesystem::path("/home/you/Notes"));
  // The page has only reported the wish; this call drops the folder. With none left, the next
  // frame draws no "Watched folders" heading either.
  app->stop_watching(*report.stop_watching);
  EXPECT_TRUE(app->config.watched_folders.empty());
  ui.frame(page());
  EXPECT_FALSE(ui.find("Watched folders"));
}

TEST_F(LibraryPage, AddButtonsAskTheSystemsChooser) {
  ui.frame(page());
  // Taken after the first frame, so that jobs started before the presses don't count towards the
  // three.
  const size_t before = jobs.started;
  for (const char* label : {"Add files…", "Add folder…", "Watch a folder…"}) ASSERT_TRUE(ui.click(label, page()));
  EXPECT_EQ(jobs.started, before + 3);  // one chooser each, off the GUI thread
  EXPECT_EQ(ui.find("Watch a folder…")->tooltip, "Add a folder and pick up new or changed files later");
}

TEST_F(LibraryPage, LargeListsCountWithoutSeparators) {
  // Four digits are the fewest that grouping would change: 1234 would become "1,234". Finding the
  // plain number shows that this page doesn't use the stats page's form.
  for (int i = 0; i < 1234; ++i)
    ASSERT_TRUE(app->store
                    ->add_source(SourceKind::File, "Doc " + std::to_string(i), "/d/" + std::to_string(i) + ".md",
                                 std::string("t"), {})
                    .ok());
  ImGui::SetNextWindowContentSize(ImVec2(0, 0));
  ui.frame([&] {
    ImGui::BeginChild("library-scroll");
    // The first pair of brackets builds the draw function and the second runs it, inside a child
    // window that can scroll a list far taller than the display.
    page()();
    ImGui::EndChild();
  });
  EXPECT_TRUE(ui.find("1234"));
  EXPECT_TRUE(ui.find("Nothing here yet. Add files or a folder above, or record a meeting.") == nullptr);
}

TEST(Stats, GroupThousands) {
  // 999 and 1000 sit on either side of the first comma. The largest 64-bit value has 20 digits, so
  // it also covers a leading group of two and the longest possible result.
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"}, {UINT64_MAX, "18,446,744,073,709,551,615"}};
  for (const auto& [n, text] : cases) EXPECT_EQ(pages::group_thousands(n), text);
}

TEST(Stats, NarrowPageWrapsItsLabels) {
  testing::GuiHarness ui(testing::HarnessOptions{ImVec2(348, 800)});
  StoreStats s;
  s.words = 1234567;
  ui.frame([&] { pages::stats_page(s); });
  EXPECT_FLOAT_EQ(pages::stats_card_width(240), 54);
  ASSERT_TRUE(ui.find("1,234,567"));
  for (const char* label : {"Meetings transcribed", "Words transcribed"})
    for (const widgets::WidgetRecord& r : ui.widgets().records)
      if (r.label == label) {
        // A card of 54 px less 32 leaves 22 px for the label, plus half a pixel of tolerance. A
        // label drawn on one row without wrapping would be wider than that.
        EXPECT_LE(r.rect.GetWidth(), 54 - 32 + 0.5f) << label;
      }
}

// Draws the whole app through frame_update rather than the preview alone, so the preview has to
// hold its place over a real page behind it.
class Preview : public testing::AppHome {
 protected:
  void SetUp() override { app = make_ready(true); }
  // Tells the preview's button from any other "Close" by its place, more than 60 px down. The
  // record belongs to the frame just drawn, so tests ask for it again after drawing more.
  const widgets::WidgetRecord* preview_close() {
    for (const widgets::WidgetRecord* r : ui.widgets().all(widgets::Role::Button))
      if (r->label == "Close" && r->rect.Min.y > 60) return r;
    return nullptr;
  }
  std::unique_ptr<App> app;
  testing::GuiHarness ui;
  testing::FakeViewport vp;
  // The lambda reads app when it runs, not when it is made, so it may be set up here before SetUp
  // has filled app.
  std::function<void()> draw = [this] { app->frame_update(vp); };
};

TEST_F(Preview, StaysInFrontAfterAClickOnThePage) {
  // At 300 characters the title can't fit the window. Uncut, it would push the Close button past
  // 640 + 280 = 920, the right edge checked below.
  LibrarySource s{Uuid::new_v4(), SourceKind::File, std::string(300, 'T'), "/very/long/" + std::string(300, 'p')};
  app->preview = SourcePreview{s, "Body text.", std::string("The passage.")};
  ui.frames(2, draw);
  const widgets::WidgetRecord* close = preview_close();
  ASSERT_TRUE(close);
  // A copy of the rectangle, to compare with the button's place after the click and two more
  // frames.
  const ImRect window = close->rect;
  ui.click_at(ImVec2(300, 700), draw);  // the meeting page, outside the preview
  ui.frames(2, draw);
  close = preview_close();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->rect.Min.x, window.Min.x);
  // The cut title leaves the button inside the window.
  EXPECT_LT(close->rect.Max.x, 1280 / 2 + 280);
  ui.click_at(close->rect.GetCenter(), draw);
  EXPECT_FALSE(app->preview);
}

TEST_F(Preview, AMegabyteOfTextDraws) {
  // The loop adds no line break, so the text is one line of over 1,048,576 bytes followed by a
  // short second one. That makes the drawing cope with a huge single line, not just with many
  // rows.
  std::string text;
  while (text.size() < (1u << 20)) text += "A line of the document that goes on for a while and then some more. ";
  text += "\nThe last line.";
  app->preview = SourcePreview{LibrarySource{Uuid::new_v4(), SourceKind::File, "Big", "/big.txt"}, text, std::nullopt};
  ui.frames(3, draw);
  EXPECT_TRUE(preview_close());
  EXPECT_TRUE(ui.find("preview-text"));
}

// The toolkit's field draws the document itself: once the preview is
// drawn, every character of it the fonts lack is noted for the next font
// set, as the text the program lays out is (Korean, Thai, a kanji, an
// emoji; the title and the passage carry none of them).
TEST_F(Preview, ItsCharactersAreNotedForTheNextFontSet) {
  const std::string body =
      "\uD68C\uC758 \uB0B4\uC6A9\n\u0E01\u0E32\u0E23\u0E1B\u0E23\u0E30\u0E0A\u0E38\u0E21 \u9B31 \u2705";
  app->preview = SourcePreview{LibrarySource{Uuid::new_v4(), SourceKind::File, "Notes", "/notes.txt"}, body,
                               std::string("Plain passage.")};
  ui.frames(3, draw);
  ASSERT_TRUE(ui.find("preview-text"));
  // The search below is a binary one, so the list has to come back sorted.
  const std::vector<char32_t> wanted = theme::wanted_glyphs();
  for (char32_t c : unicode::to_u32(body)) {
    // Blanks and line breaks have no shape to draw, so no font is asked for them.
    if (c == ' ' || c == '\n') continue;
    EXPECT_TRUE(std::binary_search(wanted.begin(), wanted.end(), c)) << std::hex << unsigned(c);
  }
}

}  // namespace
}  // namespace brindlemark
