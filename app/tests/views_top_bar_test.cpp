// The top bar: what it shows in each state, in order from the left, the
// texts of its clock and file progress, and which presses move or maximise
// the window.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "app/testing/fake_viewport.h"
#include "app/testing/gui_harness.h"
#include "app/tests/app_support.h"
#include "app/views/top_bar.h"

namespace brindlemark {
namespace {

using testing::FakeViewport;
using widgets::Role;

// The fixture gives each test an app with no setup state and a viewport that counts the window
// requests. A test changes the app's state directly, draws the bar with views::top_panel, then
// reads the harness's widget records or the viewport's counters.
class TopBar : public testing::AppHome {
 protected:
  void SetUp() override {
    // A clock of its own: the recording's time reads the same however long
    // a frame takes on a busy machine.
    AppEnv e = env();
    // The lambda reads the member at each call, and no test here advances it, so a recording's age
    // stays exactly what record() gave it.
    e.now = [this] { return clock; };
    app = App::make(AppOptions{std::nullopt, true}, std::move(e));
    app->setup.reset();
  }
  // Puts a new meeting at the front of the list and makes a recording of it the current one,
  // replacing any former recording. The start lies 425 s back, so a live clock reads 7 * 60 + 5,
  // "07:05". With `stopping` the stop counts as already requested. Each call adds another meeting.
  void record(RecordingMode mode, AudioSources sources = AudioSources::Both, bool stopping = false) {
    const Meeting m = new_meeting("Weekly sync");
    app->meetings.insert(app->meetings.begin(), m);
    app->recording.emplace(ActiveRecording{sessions.open(),
                                           std::move(mode),
                                           app->now() - std::chrono::seconds(425),
                                           std::nullopt,
                                           stopping ? std::optional(app->now()) : std::nullopt,
                                           {},
                                           m.id,
                                           0,
                                           sources});
  }
  // The labels the bar drew between the product name and the window
  // buttons, in order from the left.
  std::vector<std::string> labels(testing::GuiHarness& ui, bool controls = true) {
    // Drawing refreshes the records, so each call reports the state as it is now. The pointers
    // gathered below are used only before the next frame.
    ui.frame([&] { views::top_panel(*app, vp, controls); });
    std::vector<const widgets::WidgetRecord*> found;
    // The limits fit a bar 1280 px wide and no other: left of 200 px is the product name, and the
    // three window buttons of 46 px start at 1280 - 138 = 1142. The badge's own record is skipped
    // as well.
    for (const auto& r : ui.widgets().records)
      if (r.rect.Min.x > 200 && r.rect.Max.x < 1280 - 3 * 46 - 1 && r.label != "recording-badge") found.push_back(&r);
    // Sorting by the left edge makes the result follow the screen and not the order of the draw
    // calls.
    std::sort(found.begin(), found.end(), [](auto* a, auto* b) { return a->rect.Min.x < b->rect.Min.x; });
    std::vector<std::string> out;
    for (auto* r : found) out.push_back(r->label);
    return out;
  }
  // Declared before `app`, as `sessions` is, so both are destroyed after it: the app's clock
  // function points into this fixture.
  MonoTime clock = std::chrono::steady_clock::now();
  testing::OpenSessions sessions;
  std::unique_ptr<App> app;
  FakeViewport vp;
};

using Labels = std::vector<std::string>;

TEST_F(TopBar, WhatEachStateShowsFromTheLeft) {
  // Without padding the bar spans the full 1280 px, which the limits in labels() and the edge
  // checks at the end rely on.
  testing::GuiHarness ui({.display = ImVec2(1280, 52), .host_padding = ImVec2(0, 0)});
  EXPECT_EQ(labels(ui), (Labels{"Transcribe a file…", "Mic + PC audio", "Start transcribing"}));
  EXPECT_EQ(ui.find("Start transcribing")->tooltip, "Ctrl+R");
  EXPECT_EQ(labels(ui, false), Labels{});  // the setup page

  record(RecordingMode{}, AudioSources::Both);
  EXPECT_EQ(labels(ui), (Labels{"Me", "Others", "Recording", "07:05", "Stop"}));
  // The meters follow the sources held by the recording itself; the configuration is not touched
  // here.
  app->recording->sources = AudioSources::MicOnly;
  EXPECT_EQ(labels(ui), (Labels{"Me", "Recording", "07:05", "Stop"}));
  app->recording->sources = AudioSources::PcOnly;
  EXPECT_EQ(labels(ui), (Labels{"Others", "Recording", "07:05", "Stop"}));
  // Once a stop is requested the button gives way to a spinner and a text, so a second stop can't
  // be pressed. The live clock stays.
  app->recording->stop_requested_at = app->now();
  EXPECT_EQ(labels(ui), (Labels{"Others", "Recording", "07:05", "spinner", "Finishing the transcript"}));
  EXPECT_EQ(ui.find("Stop"), nullptr);

  app->recording.reset();
  // 4000 of 10000 ms are done, hence 40%.
  record(RecordingMode{RecordingMode::File{10000, "Weekly sync 2026-10-20.m4a", 4000, std::nullopt, std::nullopt, {}}});
  EXPECT_EQ(labels(ui), (Labels{"Transcribing Weekly sync 2026-10-20.m4a · 40%", "spinner", "Stop"}));
  EXPECT_EQ(ui.find("Stop")->tooltip, "Stop transcribing this file and keep what's done so far (Ctrl+R)");
  // With no known total there is no percentage, and the position is shown instead: 4000 ms is
  // "00:04".
  app->recording->mode.file->total_ms.reset();
  EXPECT_EQ(labels(ui), (Labels{"Transcribing Weekly sync 2026-10-20.m4a · 00:04", "spinner", "Stop"}));
  // A file's progress text goes away while it finishes, unlike the clock of a live recording.
  app->recording->stop_requested_at = app->now();
  EXPECT_EQ(labels(ui), (Labels{"spinner", "Finishing the transcript"}));

  // The window buttons touch the right edge.
  EXPECT_FLOAT_EQ(ui.rect_of("Close").Max.x, 1280);
  EXPECT_FLOAT_EQ(ui.rect_of("Minimise").Min.x, 1280 - 3 * 46);
}

// On a narrow bar (a small screen's window, or a large scale) nothing
// overlaps and nothing leaves the bar: the product's name goes first, then
// the recording's badge and meters take their short forms.
TEST_F(TopBar, ANarrowBarKeepsItsItemsApartAndWhole) {
  struct State {
    const char* name;
    std::function<void()> set;
  };
  const State states[] = {
      {"idle", [&] { app->recording.reset(); }},
      {"live", [&] { record(RecordingMode{}, AudioSources::Both); }},
      {"live, stopping", [&] { record(RecordingMode{}, AudioSources::Both, true); }},
      {"file",
       [&] {
         // The long file name makes the progress text compete for room with the other items.
         record(RecordingMode{RecordingMode::File{
             10000, "Weekly sync with the whole product team 2026-10-20.m4a", 4000, std::nullopt, std::nullopt, {}}});
       }},
  };
  // Two demo settings, four widths and four states give 32 layouts, each held to the same rules.
  for (const bool demo : {false, true}) {
    app->demo = demo;
    for (const float width : {1280.0f, 960.0f, 800.0f, 640.0f}) {
      for (const State& state : states) {
        SCOPED_TRACE(::testing::Message() << state.name << " at " << width << (demo ? ", demo" : ""));
        app->recording.reset();
        state.set();
        // The display size is given when a harness is built, so each layout needs a new one.
        testing::GuiHarness ui({.display = ImVec2(width, 52), .host_padding = ImVec2(16, 0)});
        ui.frame([&] { views::top_panel(*app, vp, true); });
        std::vector<const widgets::WidgetRecord*> items;
        // These two records are left out of both checks below, the one for the bar's edges and the
        // one for overlaps.
        for (const auto& r : ui.widgets().records)
          if (r.label != "recording-badge" && r.label != "##title-bar") items.push_back(&r);
        for (const auto* r : items) {
          EXPECT_GE(r->rect.Min.x, 0) << r->label;
          EXPECT_LE(r->rect.Max.x, width) << r->label;
        }
        // Starting j at i + 1 compares each pair once and never an item with itself.
        for (size_t i = 0; i < items.size(); ++i)
          for (size_t j = i + 1; j < items.size(); ++j)
            EXPECT_FALSE(items[i]->rect.Overlaps(items[j]->rect)) << items[i]->label << " and " << items[j]->label;
        for (const char* always : {"Close", "Minimise"}) EXPECT_TRUE(ui.find(always)) << always;
        // The main action of each state must survive at every width. Only the finishing text may
        // appear in either its long or its short form.
        if (!app->recording)
          EXPECT_TRUE(ui.find("Start transcribing"));
        else if (!app->recording->stop_requested_at)
          EXPECT_TRUE(ui.find("Stop"));
        else
          EXPECT_TRUE(ui.find("Finishing the transcript") || ui.find("Finishing"));
        // The product name is required only at the full width; narrower bars may drop it.
        if (width == 1280) {
          EXPECT_TRUE(ui.find("Brindlemark"));
        }
      }
    }
  }
  // The short forms only where the long ones don't fit.
  app->demo = false;
  // The loops end in demo mode with a file recording, so both are replaced before the long and
  // short forms are compared.
  record(RecordingMode{}, AudioSources::Both);
  testing::GuiHarness wide({.display = ImVec2(1280, 52), .host_padding = ImVec2(16, 0)});
  wide.frame([&] { views::top_panel(*app, vp, true); });
  EXPECT_TRUE(wide.find("Recording"));
  testing::GuiHarness narrow({.display = ImVec2(640, 52), .host_padding = ImVec2(16, 0)});
  narrow.frame([&] { views::top_panel(*app, vp, true); });
  EXPECT_FALSE(narrow.find("Brindlemark"));
  EXPECT_FALSE(narrow.find("Recording"));
  // The clock has no short form to fall back on and must stay even where the name and the word
  // "Recording" have gone.
  EXPECT_TRUE(narrow.find("07:05"));
}

TEST_F(TopBar, ClockAndProgressTexts) {
  EXPECT_EQ(views::clock_text(425), "07:05");
  EXPECT_EQ(views::clock_text(3599), "59:59");
  // The hour appears at exactly 3600 s and is not padded, while minutes and seconds keep two
  // digits: 3729 = 3600 + 2 * 60 + 9 gives "1:02:09".
  EXPECT_EQ(views::clock_text(3600), "1:00:00");
  EXPECT_EQ(views::clock_text(3729), "1:02:09");
  EXPECT_EQ(views::file_progress_text(61000, std::nullopt), "01:01");
  // A total of zero counts as unknown, which also avoids dividing by it.
  EXPECT_EQ(views::file_progress_text(61000, 0), "01:01");
  // A position past the total is capped, where 9000 / 4000 would read 225%.
  EXPECT_EQ(views::file_progress_text(9000, 4000), "100%");
  EXPECT_EQ(views::file_progress_text(125, 1000), "12%");  // a half goes to the even side
  // 13.5 rounds up to 14 while 12.5 above rounds down to 12. Together they rule out both plain
  // truncation and rounding every half up.
  EXPECT_EQ(views::file_progress_text(135, 1000), "14%");
  EXPECT_EQ(views::file_progress_text(0, 1000), "0%");
}

TEST_F(TopBar, OnlyTheEmptyBarMovesAndMaximises) {
  testing::GuiHarness ui({.display = ImVec2(1280, 52), .host_padding = ImVec2(0, 0)});
  auto draw = [&] { views::top_panel(*app, vp, true); };
  ui.frame(draw);
  const ImVec2 empty(400, 26);

  ui.double_click_at(empty, draw);
  EXPECT_EQ(vp.maximise_toggles, 1);
  // The middle window button changes its name once the window is maximised.
  EXPECT_EQ(ui.find("Restore down")->role, Role::Button);

  // A double click on a button is that button's, twice, and nothing else.
  const ImVec2 file = ui.rect_of("Transcribe a file…").GetCenter();
  ui.double_click_at(file, draw);
  EXPECT_EQ(vp.maximise_toggles, 1);
  ui.double_click_at(ui.rect_of("Mic + PC audio").GetCenter(), draw);
  // Closes a source list the clicks may have left open, which would otherwise take the presses
  // that follow.
  ui.press_key(ImGuiKey_Escape, draw);
  EXPECT_EQ(vp.maximise_toggles, 1);
  EXPECT_EQ(vp.moves, 0);

  // Where the press begins decides: a drag that starts on a button never moves the window,
  // wherever it ends.
  ui.drag(file, ImVec2(file.x - 200, file.y + 30), draw);
  EXPECT_EQ(vp.moves, 0);
  ui.drag(empty, ImVec2(empty.x + 200, empty.y + 30), draw);
  EXPECT_EQ(vp.moves, 1);  // once per drag, not once per frame
  // The pause keeps the next press from pairing with the drag's press as a double click.
  ui.wait(1, draw);

  // A press and release, a long pause, then a click elsewhere: no move.
  ui.click_at(empty, draw);
  ui.wait(12, draw);
  ui.click_at(ImVec2(900, 40), draw);
  EXPECT_EQ(vp.moves, 1);
  EXPECT_EQ(vp.maximise_toggles, 1);
}

TEST_F(TopBar, SourcePickerSavesOnlyARealChange) {
  // The display is taller than the bar so that the source list has room to open below it.
  testing::GuiHarness ui({.display = ImVec2(1280, 400), .host_padding = ImVec2(0, 0)});
  auto draw = [&] { views::top_panel(*app, vp, true); };
  ui.frame(draw);
  ASSERT_TRUE(ui.click("Mic + PC audio", draw));
  // A popup takes its size in its first frame, so one more is drawn before its entries are looked
  // up and clicked.
  ui.frame(draw);
  // The role separates the entry in the list from the combo box, which is registered under its
  // shown value.
  const auto* entry = ui.widgets().find("Mic only", Role::MenuItem);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->tooltip, "In-person meetings and dictation: your microphone only");
  ASSERT_TRUE(ui.click("Mic only", draw));
  EXPECT_EQ(app->config.audio_sources, AudioSources::MicOnly);
  ui.frame(draw);
  // After the choice the combo box itself carries the new value as its label.
  EXPECT_NE(ui.widgets().find("Mic only", Role::ComboBox), nullptr);
}

}  // namespace
}  // namespace brindlemark
