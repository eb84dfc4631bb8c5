// The keyboard in whole frames of the window: Escape in every text field,
// the dialogs' first focus and Enter, arrow keys that land only on controls
// showing the focus ring, the notes header at the smallest window and the
// hover texts of disabled buttons.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <span>
#include <thread>

#include "app/models/model_set.h"
#include "app/testing/fake_viewport.h"
#include "app/testing/gui_harness.h"
#include "app/tests/app_support.h"
#include "app/tests/model_fakes.h"
#include "app/theme/fonts.h"
#include "app/theme/palette.h"
#include "app/widgets/buttons.h"
#include "app/widgets/focus_walk.h"
#include "base/unicode.h"
#include "inference/download/catalog.h"

namespace brindlemark {
namespace {

using widgets::Role;
using widgets::WidgetRecord;

class Keys : public testing::AppHome {
 protected:
  void SetUp() override {
    app = App::make(AppOptions{std::nullopt, true}, env());
    app->setup.reset();
  }
  Uuid add(std::string title, std::string notes = "") {
    Meeting m = new_meeting(std::move(title));
    m.shorthand = std::move(notes);
    EXPECT_TRUE(app->store->save_meeting(m).ok());
    app->meetings.push_back(m);
    return m.id;
  }
  std::optional<Meeting> stored(const Uuid& id) {
    const auto list = app->store->list_meetings();
    for (const Meeting& m : *list)
      if (m.id == id) return m;
    return std::nullopt;
  }
  const WidgetRecord* focused() const {
    const ImGuiID nav = GImGui->NavId;
    for (const WidgetRecord& r : ui.widgets().records)
      if (nav != 0 && r.id == nav) return &r;
    return nullptr;
  }
  // Tabs on until a control with this label has the focus.
  bool tab_to(std::string_view label) {
    for (int i = 0; i < 150; ++i) {
      if (focused() && focused()->label == label) return true;
      ui.press_key(ImGuiKey_Tab, frame);
      ui.frames(2, frame);
    }
    return false;
  }
  // Enter on a control that asks first: its dialog opens on the safe
  // button ("Keep", "Keep watching"), and `act` in it is pressed.
  bool confirm(std::string_view act) {
    ui.press_key(ImGuiKey_Enter, frame);
    ui.frames(4, frame);
    if (!focused() || !focused()->label.starts_with("Keep") || !tab_to(act)) return false;
    ui.press_key(ImGuiKey_Enter, frame);
    ui.frames(4, frame);
    return true;
  }
  // The ring: accent vertices in the band just outside the widget.
  bool ring_around(const ImRect& r) const {
    const ImU32 accent = theme::current_palette().accent | IM_COL32_A_MASK;
    for (const auto& v : ui.vertices()) {
      if (v.col != accent) continue;
      const bool near =
          v.pos.x >= r.Min.x - 6 && v.pos.x <= r.Max.x + 6 && v.pos.y >= r.Min.y - 6 && v.pos.y <= r.Max.y + 6;
      const bool outside = v.pos.x < r.Min.x || v.pos.x > r.Max.x || v.pos.y < r.Min.y || v.pos.y > r.Max.y;
      if (near && outside) return true;
    }
    return false;
  }
  // Where the ring round `r` (drawn in the last frame) crosses or touches a
  // glyph of any text: the glyph's box, or nothing. The ring is what the
  // accent strokes near `r` but outside it show of themselves within their
  // clipping; glyphs are the font's quads, clipped the same way.
  std::optional<ImRect> ring_crosses_text(const ImRect& r) const {
    const ImDrawData* dd = ImGui::GetDrawData();
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    if (!dd || !atlas) return std::nullopt;
    const ImVec2 white = atlas->TexUvWhitePixel;
    const ImU32 accent = theme::current_palette().accent & ~IM_COL32_A_MASK;
    const ImRect near(r.Min.x - 8, r.Min.y - 8, r.Max.x + 8, r.Max.y + 8);
    std::vector<ImRect> ring, glyphs;
    for (const ImDrawList* list : std::span(dd->CmdLists, size_t(dd->CmdListsCount)))
      for (const ImDrawCmd& cmd : list->CmdBuffer) {
        if (cmd.UserCallback) continue;
        const ImRect clip(cmd.ClipRect.x, cmd.ClipRect.y, cmd.ClipRect.z, cmd.ClipRect.w);
        for (unsigned e = 0; e + 2 < cmd.ElemCount; e += 3) {
          ImRect box(ImVec2(FLT_MAX, FLT_MAX), ImVec2(-FLT_MAX, -FLT_MAX));
          // A thick line drawn from the texture's strip of lines keeps one
          // texel row; a glyph spans its bitmap's rows.
          bool solid = true, one_row = true, accented = true;
          float row = -1;
          for (unsigned k = 0; k < 3; ++k) {
            const ImDrawVert& v = list->VtxBuffer[int(cmd.VtxOffset + list->IdxBuffer[int(cmd.IdxOffset + e + k)])];
            box.Add(v.pos);
            solid = solid && v.uv.x == white.x && v.uv.y == white.y;
            one_row = one_row && (k == 0 || v.uv.y == row);
            row = v.uv.y;
            accented = accented && (v.col & ~IM_COL32_A_MASK) == accent;
          }
          box.ClipWithFull(clip);
          if (box.GetWidth() <= 0 || box.GetHeight() <= 0) continue;
          if (!solid && !one_row && cmd.TextureId == atlas->TexID)
            glyphs.push_back(box);
          else if (accented && near.Contains(box) && !r.Contains(box))
            ring.push_back(box);
        }
      }
    // Touching counts (the ring's and the glyph's soft edges
    // meet there and read as one).
    for (ImRect part : ring) {
      part.Expand(0.75f);
      for (const ImRect& g : glyphs)
        if (part.Overlaps(g)) return g;
    }
    return std::nullopt;
  }
  std::unique_ptr<App> app;
  testing::FakeViewport vp;
  testing::GuiHarness ui;
  std::function<void()> frame = [this] { app->frame_update(vp); };
};

TEST_F(Keys, EscapeLeavesEveryTextFieldAsTyped) {
  const Uuid id = add("Plan", "first");
  app->selected_meeting = id;
  struct Case {
    Page page;
    const char* field;
    std::function<std::string()> text;
  } cases[] = {
      {Page::Meeting, "Your notes", [&] { return stored(id)->shorthand; }},
      {Page::Meeting, "Untitled meeting", [&] { return stored(id)->title; }},
      {Page::Meeting, "Ask about this meeting or your library", [&] { return app->ask_text; }},
      {Page::Meeting, "Search meetings  Ctrl+F", [&] { return app->meeting_search; }},
      {Page::Library, "Or paste a path: ~/notes/plan.md or a folder", [&] { return app->library_path_text; }},
      {Page::Settings, "Names and terms", [&] { return app->config.terms; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    app->page = c.page;
    ui.frames(2, frame);
    const WidgetRecord* f = ui.widgets().find(c.field, Role::TextField);
    // Further down a page: the wheel brings it into view.
    for (int i = 0; i < 20 && f && f->rect.GetHeight() < 20; ++i) {
      ui.move_mouse(ImVec2(700, 400));
      ImGui::GetIO().MouseWheel = -5;
      ui.frames(2, frame);
      f = ui.widgets().find(c.field, Role::TextField);
    }
    ASSERT_NE(f, nullptr);
    const std::string before = c.text();
    ui.click_at(f->rect.GetCenter(), frame);
    ui.type_text("xq", frame);
    ASSERT_NE(c.text(), before);
    const std::string typed = c.text();
    ui.press_key(ImGuiKey_Escape, frame);
    ui.frames(2, frame);
    EXPECT_EQ(c.text(), typed);
    EXPECT_EQ(ImGui::GetActiveID(), 0u);  // the field let go
    // Typing again goes on from what was kept (a single click, not a
    // double one that would select a word).
    ui.wait(1, frame);
    f = ui.widgets().find(c.field, Role::TextField);
    ui.click_at(f->rect.GetCenter(), frame);
    ui.type_text("z", frame);
    EXPECT_NE(c.text().find("xq"), std::string::npos) << c.text() << " typed " << typed;
    ui.press_key(ImGuiKey_Escape, frame);
  }
}

TEST_F(Keys, DialogsOpenOnTheSafeButtonAndEnterPressesIt) {
  const Uuid id = add("Budget review");
  const auto open = [&] {
    app->delete_meeting_request = id;
    ui.frames(3, frame);
  };
  open();
  const WidgetRecord* f = focused();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->label, "Keep");
  EXPECT_TRUE(ring_around(f->rect));
  // Space and Enter without moving the focus keep the meeting.
  for (ImGuiKey key : {ImGuiKey_Space, ImGuiKey_Enter}) {
    ui.press_key(key, frame);
    EXPECT_FALSE(app->delete_meeting_request) << key;
    EXPECT_TRUE(app->find_meeting(id)) << key;
    open();
  }
  // Escape keeps the modal; Enter then still presses Keep.
  ui.press_key(ImGuiKey_Escape, frame);
  ui.frames(2, frame);
  ASSERT_TRUE(app->delete_meeting_request);
  ui.press_key(ImGuiKey_Enter, frame);
  EXPECT_FALSE(app->delete_meeting_request);
  EXPECT_TRUE(app->find_meeting(id));
  // After a click beside the buttons no button shows the ring: Enter
  // presses Keep.
  open();
  ui.click_at(ImVec2(ui.rect_of("Delete").Min.x, ui.rect_of("Delete").Min.y - 40), frame);
  ui.frames(2, frame);
  ASSERT_TRUE(app->delete_meeting_request);
  EXPECT_FALSE(ring_around(ui.rect_of("Keep")));
  ui.press_key(ImGuiKey_Enter, frame);
  EXPECT_FALSE(app->delete_meeting_request);
  EXPECT_TRUE(app->find_meeting(id));
  // Escape with the ring on Delete moves it back to Keep; the dialog stays
  // and Enter keeps the meeting.
  open();
  ui.press_key(ImGuiKey_RightArrow, frame);
  ui.frames(2, frame);
  ASSERT_NE(focused(), nullptr);
  ASSERT_EQ(focused()->label, "Delete");
  ui.press_key(ImGuiKey_Escape, frame);
  ui.frames(2, frame);
  ASSERT_TRUE(app->delete_meeting_request);
  ASSERT_NE(focused(), nullptr);
  EXPECT_EQ(focused()->label, "Keep");
  EXPECT_TRUE(ring_around(focused()->rect));
  ui.press_key(ImGuiKey_Enter, frame);
  EXPECT_FALSE(app->delete_meeting_request);
  EXPECT_TRUE(app->find_meeting(id));
  // Enter on a focused Delete deletes.
  open();
  ui.press_key(ImGuiKey_RightArrow, frame);
  ui.frames(2, frame);
  ASSERT_NE(focused(), nullptr);
  ASSERT_EQ(focused()->label, "Delete");
  ui.press_key(ImGuiKey_Enter, frame);
  EXPECT_FALSE(app->find_meeting(id));

  // The consent notice starts on Cancel, the error on OK.
  app->consent_requested = true;
  ui.frames(3, frame);
  ASSERT_NE(focused(), nullptr);
  EXPECT_EQ(focused()->label, "Cancel");
  ui.press_key(ImGuiKey_Enter, frame);
  EXPECT_FALSE(app->consent_requested);
  EXPECT_FALSE(app->recording);
  app->error_dialog = "no microphone";
  ui.frames(3, frame);
  ui.press_key(ImGuiKey_Enter, frame);
  EXPECT_FALSE(app->error_dialog);
}

TEST_F(Keys, PreviewClosesOnEscape) {
  auto src = app->store->add_source(SourceKind::File, "Plan", "/notes/plan.md", std::string("The plan."), {});
  ASSERT_TRUE(src.ok());
  app->open_source_preview(*src, std::nullopt);
  ui.frames(3, frame);
  ASSERT_TRUE(app->preview);
  ui.press_key(ImGuiKey_Escape, frame);
  EXPECT_FALSE(app->preview);
}

// Down through a page reaches its controls one by one, each with the ring,
// and never an area, a label or the empty title bar.
TEST_F(Keys, ArrowKeysLandOnlyOnControlsThatShowTheRing) {
  const Uuid id = add("Plan", "notes");
  app->meetings.back().summary = "The plan, **agreed**.";  // paragraphs are no stops
  app->selected_meeting = id;
  for (Page page : {Page::Settings, Page::Meeting}) {
    SCOPED_TRACE(int(page));
    app->page = page;
    ui.frames(2, frame);
    // A click on the page's plain background gives it the keys.
    ui.click_at(page == Page::Meeting ? ImVec2(262, 60) : ImVec2(1000, 60 + 52), frame);
    ui.press_key(ImGuiKey_Escape, frame);
    std::set<Role> roles;
    std::set<std::string> labels;
    int landed = 0;
    for (int i = 0; i < 60; ++i) {
      ui.press_key(ImGuiKey_DownArrow, frame);
      ui.frames(2, frame);
      if (GImGui->NavId == 0) continue;
      const WidgetRecord* f = focused();
      ASSERT_NE(f, nullptr) << "step " << i << ": the focus is on something that is no control";
      EXPECT_NE(f->role, Role::Label) << f->label;
      EXPECT_TRUE(ring_around(f->rect)) << f->label;
      EXPECT_TRUE(f->rect.Min.y >= 52 && f->rect.Max.y <= 800 - 28) << f->label << " is out of view";
      roles.insert(f->role);
      labels.insert(f->label);
      ++landed;
    }
    EXPECT_GT(landed, 3);
    if (page == Page::Meeting) {
      EXPECT_TRUE(labels.count("Your notes")) << ::testing::PrintToString(labels);
    }
    if (page == Page::Settings) {
      EXPECT_TRUE(roles.count(Role::ComboBox));     // the language
      EXPECT_TRUE(roles.count(Role::RadioButton));  // the theme
      EXPECT_TRUE(roles.count(Role::TextField));    // the Live Enhance interval
    }
  }
}

// Tab walks every control of the window, panel after panel in reading
// order (rail, top bar, page, assistant, the window's own buttons), each
// with the ring and wrapping at the end; Shift+Tab walks back.
TEST_F(Keys, TabWalksEveryControlAcrossThePanels) {
  const Uuid id = add("Plan", "notes");
  app->selected_meeting = id;
  ui.frames(3, frame);
  std::vector<WidgetRecord> walk;
  for (int i = 0; i < 100; ++i) {
    ui.press_key(ImGuiKey_Tab, frame);
    ui.frames(2, frame);
    const WidgetRecord* f = focused();
    ASSERT_NE(f, nullptr) << "Tab " << i << " put the focus on no control";
    EXPECT_TRUE(ring_around(f->rect)) << f->label;
    if (!walk.empty() && f->id == walk.front().id) break;
    walk.push_back(*f);
  }
  const auto at = [&](std::string_view label) {
    for (size_t i = 0; i < walk.size(); ++i)
      if (walk[i].label == label) return int(i);
    return -1;
  };
  const char* in_order[] = {"Notes and chat",
                            "Settings",
                            "Search meetings  Ctrl+F",
                            "Plan",
                            "More actions",
                            "Transcribe a file…",
                            "Start transcribing",
                            "Untitled meeting",
                            "General meeting",
                            "Your notes",
                            "Ask about this meeting or your library",
                            "Minimise",
                            "Close"};
  for (size_t i = 0; i < std::size(in_order); ++i) {
    EXPECT_GE(at(in_order[i]), 0) << in_order[i] << " was never reached";
    if (i > 0) {
      EXPECT_LT(at(in_order[i - 1]), at(in_order[i])) << in_order[i];
    }
  }
  // Back from the first control: the last one.
  ASSERT_EQ(focused()->id, walk.front().id);
  ui.set_shift(true);
  ui.press_key(ImGuiKey_Tab, frame);
  ui.set_shift(false);
  ui.frames(2, frame);
  ASSERT_NE(focused(), nullptr);
  EXPECT_EQ(focused()->id, walk.back().id);

  // On every page, every control drawn is among the stops.
  for (Page page : {Page::Meeting, Page::Library, Page::Conversations, Page::Settings}) {
    SCOPED_TRACE(int(page));
    app->page = page;
    ui.frames(3, frame);
    std::set<ImGuiID> reached;
    for (int i = 0; i < 150; ++i) {
      ui.press_key(ImGuiKey_Tab, frame);
      ui.frames(2, frame);
      if (focused() && !reached.insert(focused()->id).second) break;
    }
    std::map<ImGuiID, std::string> drawn;
    for (int i = 0; i < 3; ++i) {
      for (const WidgetRecord& r : ui.widgets().records) {
        const bool control = r.role == Role::Button || r.role == Role::RadioButton || r.role == Role::ListItem ||
                             r.role == Role::TextField || r.role == Role::ComboBox || r.role == Role::Link;
        if (control && r.enabled && r.id != 0) drawn[r.id] = r.label;
      }
      ui.move_mouse(ImVec2(700, 400));
      ImGui::GetIO().MouseWheel = -20;  // the rest of a long page
      ui.frames(2, frame);
    }
    for (const auto& [control, label] : drawn)
      EXPECT_TRUE(reached.count(control)) << label << " cannot be reached with Tab";
  }
}

// Enter presses the focused button, radio card, row and menu entry, as
// Space does, on every page.
TEST_F(Keys, EnterPressesWhatHasTheFocus) {
  const Uuid id = add("Plan", "notes");
  app->selected_meeting = id;
  struct Case {
    Page page;
    std::vector<const char*> path;  // Tab to each, then Enter
    std::function<bool()> pressed;
  } cases[] = {
      {Page::Settings, {"Dark"}, [&] { return app->config.theme == Theme::Dark; }},
      {Page::Meeting, {"Start transcribing"}, [&] { return app->consent_requested || app->recording; }},
      {Page::Meeting, {"Library"}, [&] { return app->page == Page::Library; }},
      {Page::Meeting, {"More actions", "Delete…"}, [&] { return app->delete_meeting_request == id; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.back());
    app->page = c.page;
    ui.frames(3, frame);
    for (const char* label : c.path) {
      ASSERT_TRUE(tab_to(label));
      ASSERT_TRUE(ring_around(focused()->rect));
      ui.press_key(ImGuiKey_Enter, frame);
      ui.frames(3, frame);
    }
    EXPECT_TRUE(c.pressed());
    app->delete_meeting_request.reset();
    app->consent_requested = false;
    ui.press_key(ImGuiKey_Escape, frame);
    ui.frames(3, frame);
  }
}

// A page change puts the focus on the page's first control: ringed when
// the keyboard made it, without the ring after a click.
TEST_F(Keys, APageChangeFocusesThePagesFirstControl) {
  add("Plan");
  const auto in_page = [&] {
    const WidgetRecord* f = focused();
    return f && f->rect.Min.x >= 248 && f->rect.Min.y >= 52;
  };
  struct Case {
    const char* how;
    std::function<void()> change;
    Page page;
    bool ring;
  } cases[] = {
      {"Enter on a rail row", [&] { tab_to("Library"), ui.press_key(ImGuiKey_Enter, frame); }, Page::Library, true},
      {"Ctrl+,", [&] { ui.press_ctrl_key(ImGuiKey(','), frame); }, Page::Settings, true},
      {"a click on a rail row", [&] { ui.click("Conversations", frame); }, Page::Conversations, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    app->page = Page::Stats;
    ui.frames(3, frame);
    c.change();
    ui.frames(3, frame);
    ASSERT_EQ(app->page, c.page);
    ASSERT_TRUE(in_page()) << (focused() ? focused()->label : "nothing focused");
    EXPECT_EQ(ring_around(focused()->rect), c.ring) << focused()->label;
  }

  // The end of the first-run page: Tab shows a ring there, and Skip leaves
  // the ring on the main page's first control.
  app = App::make(AppOptions{std::nullopt, true}, env());
  ASSERT_TRUE(app->setup);
  ui.frames(3, frame);
  ui.press_key(ImGuiKey_Tab, frame);
  ui.frames(2, frame);
  ASSERT_NE(focused(), nullptr);
  EXPECT_TRUE(ring_around(focused()->rect));
  tab_to("Skip for now");
  ui.press_key(ImGuiKey_Enter, frame);
  ui.frames(3, frame);
  ASSERT_FALSE(app->setup);
  ASSERT_TRUE(in_page()) << (focused() ? focused()->label : "nothing focused");
  EXPECT_TRUE(ring_around(focused()->rect));
}

// Tab reads the controls of one row from left to right, whatever order
// they were drawn in: the meeting toolbar (its right end laid out from the
// right), a library row (Remove after its title), a downloaded model's
// card (Delete after Use).
TEST_F(Keys, TabReadsEachRowFromLeftToRight) {
  const Uuid id = add("Plan", "notes to summarise");
  app->selected_meeting = id;
  ASSERT_TRUE(app->store->add_source(SourceKind::File, "Roadmap", "/notes/roadmap.md", std::string("Text."), {}).ok());
  testing::install(models(), "gemma-4-e2b-q4");
  app->pretend_downloaded.insert("gemma-4-e2b-q4");
  struct Case {
    Page page;
    std::vector<std::string> row;  // left to right
  } cases[] = {
      {Page::Meeting, {"Notes", "Transcript", "Concise", "Standard", "Update summary", "More"}},
      {Page::Library, {"Roadmap", "Remove"}},
      {Page::Settings, {"Use", "Delete"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row.front());
    app->page = c.page;
    ui.frames(3, frame);
    // The row's controls: the first with this label, and those beside it.
    std::vector<WidgetRecord> row;
    for (int i = 0; i < 20 && row.size() < c.row.size(); ++i) {
      row.clear();
      for (const std::string& label : c.row) {
        for (const WidgetRecord& r : ui.widgets().records) {
          const bool beside =
              row.empty() || (r.rect.Min.y < row.front().rect.Max.y && r.rect.Max.y > row.front().rect.Min.y);
          if (r.label == label && r.enabled && r.id != 0 && beside) {
            row.push_back(r);
            break;
          }
        }
      }
      if (row.size() < c.row.size()) {  // further down the page
        ui.move_mouse(ImVec2(700, 400));
        ImGui::GetIO().MouseWheel = -5;
        ui.frames(2, frame);
      }
    }
    ASSERT_EQ(row.size(), c.row.size());
    for (size_t i = 1; i < row.size(); ++i) ASSERT_LT(row[i - 1].rect.Min.x, row[i].rect.Min.x) << row[i].label;
    std::vector<std::string> walked;
    for (int i = 0; i < 150 && walked.size() < row.size(); ++i) {
      ui.press_key(ImGuiKey_Tab, frame);
      ui.frames(2, frame);
      for (const WidgetRecord& r : row)
        if (focused() && focused()->id == r.id && std::find(walked.begin(), walked.end(), r.label) == walked.end())
          walked.push_back(r.label);
    }
    EXPECT_EQ(walked, c.row);
  }
}

// The window's own buttons come after the page and the assistant: Shift+Tab
// from the page's first control goes back to the top bar's last control,
// never to Close.
TEST_F(Keys, TheWindowButtonsAreTheLastStops) {
  const Uuid id = add("Plan", "notes");
  app->selected_meeting = id;
  app->page = Page::Stats;
  ui.frames(3, frame);
  ui.press_ctrl_key(ImGuiKey(','), frame);  // Settings, the ring on its first control
  ui.frames(3, frame);
  ASSERT_NE(focused(), nullptr);
  ui.set_shift(true);
  ui.press_key(ImGuiKey_Tab, frame);
  ui.set_shift(false);
  ui.frames(2, frame);
  ASSERT_NE(focused(), nullptr);
  EXPECT_EQ(focused()->label, "Start transcribing");  // the top bar's last control
  // Forward from the last control of the page: Minimise, Maximise, Close,
  // then the rail's first row.
  std::vector<std::string> walk;
  for (int i = 0; i < 150 && (walk.empty() || walk.back() != "Close"); ++i) {
    ui.press_key(ImGuiKey_Tab, frame);
    ui.frames(2, frame);
    if (focused()) walk.push_back(focused()->label);
  }
  ASSERT_GE(walk.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(walk.end() - 3, walk.end()),
            (std::vector<std::string>{"Minimise", "Maximise", "Close"}));
  ui.press_key(ImGuiKey_Tab, frame);
  ui.frames(2, frame);
  ASSERT_NE(focused(), nullptr);
  EXPECT_LT(focused()->rect.Max.x, 248) << focused()->label;
}

// With the focus on a long text to read, the keys scroll it and the focus
// stays: Up/Down a line, PageUp/PageDown a page, Home/End to either end.
// A transcript, and a document's preview.
TEST_F(Keys, KeysScrollALongTextToRead) {
  const Uuid id = add("Long meeting");
  app->selected_meeting = id;
  std::string text;
  for (int i = 0; i < 300; ++i) text += "Paragraph " + std::to_string(i) + " of the plan.\n";
  auto src = app->store->add_source(SourceKind::File, "Plan", "/notes/plan.md", text, {});
  ASSERT_TRUE(src.ok());
  struct Case {
    const char* what;
    std::function<void()> open;
    std::string_view window;  // part of the scrolled window's name
    std::string_view label;   // the stop's, with the role below
    Role role;
    bool opens_at_end;
  } cases[] = {
      {"transcript",
       [&] {
         app->meeting_tab = MeetingTab::Transcript;
         for (uint64_t i = 0; i < 300; ++i)
           app->lines.push_back({"Line " + std::to_string(i) + " of what was said.", i * 2000, i * 2000 + 1500,
                                 i % 2 ? Speaker::Me : Speaker::Others, true});
       },
       "/transcript_", "Transcript", Role::Other, true},
      {"preview", [&] { app->open_source_preview(*src, std::nullopt); }, "##preview-text", "preview-text",
       Role::TextField, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.open();
    ui.frames(4, frame);
    ImGuiWindow* pane = nullptr;
    for (ImGuiWindow* w : GImGui->Windows)
      if (std::string_view(w->Name).find(c.window) != std::string_view::npos) pane = w;
    ASSERT_NE(pane, nullptr);
    ASSERT_GT(pane->ScrollMax.y, 1000);
    EXPECT_EQ(pane->Scroll.y, c.opens_at_end ? pane->ScrollMax.y : 0);
    // The pane, not a tab of the same name.
    const auto on_pane = [&] { return focused() && focused()->label == c.label && focused()->role == c.role; };
    for (int i = 0; i < 100 && !on_pane(); ++i) {
      ui.press_key(ImGuiKey_Tab, frame);
      ui.frames(2, frame);
    }
    ASSERT_TRUE(on_pane());
    EXPECT_TRUE(ring_around(focused()->rect));
    const ImGuiID stop = focused()->id;
    const float max = pane->ScrollMax.y, page = pane->InnerRect.GetHeight();
    float line = 0;
    struct Step {
      ImGuiKey key;
      std::function<bool(float before, float after)> moved;
    } steps[] = {
        {ImGuiKey_End, [&](float, float y) { return y == max; }},
        {ImGuiKey_Home, [](float, float y) { return y == 0; }},
        {ImGuiKey_DownArrow, [&](float b, float y) { return (line = y - b) > 10 && line < 40; }},
        {ImGuiKey_PageDown, [&](float b, float y) { return y - b > page / 2 && y - b <= page; }},
        {ImGuiKey_PageUp, [&](float b, float y) { return b - y > page / 2 && b - y <= page; }},
        {ImGuiKey_UpArrow, [&](float b, float y) { return b - y == line || y == 0; }},
        {ImGuiKey_End, [&](float, float y) { return y == max; }},
        {ImGuiKey_UpArrow, [&](float b, float y) { return b - y == line; }},
    };
    for (const Step& st : steps) {
      SCOPED_TRACE(st.key);
      const float before = pane->Scroll.y;
      ui.press_key(st.key, frame);
      ui.frames(2, frame);
      EXPECT_TRUE(st.moved(before, pane->Scroll.y)) << before << " -> " << pane->Scroll.y;
      EXPECT_EQ(GImGui->NavId, stop);
    }
  }
  app->preview.reset();
}

// When the control with the ring goes away, the ring moves to the control
// that took its place or the next one: after Stop, after a Remove (never to
// another Remove), and once
// the first-run page ends by a download begun with Enter.
TEST_F(Keys, TheRingOutlivesTheControlThatHadIt) {
  app->config.consent_ack = true;
  ASSERT_TRUE(app->store->add_source(SourceKind::File, "Roadmap", "/notes/roadmap.md", std::string("Text."), {}).ok());
  ASSERT_TRUE(app->store->add_source(SourceKind::File, "Budget", "/notes/budget.md", std::string("Text."), {}).ok());
  ASSERT_TRUE(app->store->add_source(SourceKind::File, "Minutes", "/notes/minutes.md", std::string("Text."), {}).ok());
  const auto ring_shown = [&] { return focused() && ring_around(focused()->rect); };

  app->page = Page::Meeting;
  ui.frames(3, frame);
  ASSERT_TRUE(tab_to("Start transcribing"));
  ui.press_key(ImGuiKey_Enter, frame);
  ui.frames(4, frame);
  ASSERT_TRUE(app->recording);
  EXPECT_TRUE(ring_shown()) << "no ring once the recording started";
  ASSERT_TRUE(tab_to("Stop"));
  ui.press_key(ImGuiKey_Enter, frame);
  // The recording's worker ends on its own thread.
  for (int i = 0; i < 500 && app->recording; ++i) {
    jobs.run_all();
    ui.frames(1, frame);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ui.frames(4, frame);
  ASSERT_FALSE(app->recording);
  EXPECT_TRUE(ring_shown()) << "no ring after Stop";

  // A removed row's ring goes to the title of the row now in its place,
  // never to that row's Remove: a second Enter removes nothing.
  const auto enter = [&] {
    ui.press_key(ImGuiKey_Enter, frame);
    ui.frames(4, frame);
  };
  const auto sources = [&] { return app->store->list_sources()->size(); };
  const auto on_title = [&] { return focused() && focused()->role == Role::Link; };
  app->page = Page::Library;
  ui.frames(3, frame);
  ASSERT_TRUE(tab_to("Remove"));
  const ImRect removed = focused()->rect;
  ASSERT_TRUE(confirm("Remove"));
  ASSERT_EQ(sources(), 2u);
  EXPECT_TRUE(ring_shown()) << "no ring after Remove";
  ASSERT_TRUE(on_title());
  EXPECT_TRUE(focused()->rect.Min.y < removed.Max.y && focused()->rect.Max.y > removed.Min.y)
      << "not the row in its place";
  enter();
  EXPECT_EQ(sources(), 2u);
  app->preview.reset();
  ui.frames(3, frame);
  // The last row's Remove: the ring goes to the title of the row before.
  ASSERT_TRUE(tab_to("Remove"));
  ui.press_key(ImGuiKey_Tab, frame);
  ui.frames(2, frame);
  ASSERT_TRUE(tab_to("Remove"));
  const ImRect last = focused()->rect;
  ASSERT_TRUE(confirm("Remove"));
  ASSERT_EQ(sources(), 1u);
  ASSERT_TRUE(on_title());
  EXPECT_LT(focused()->rect.Max.y, last.Min.y);

  app = App::make(AppOptions{std::nullopt, true}, env());
  ASSERT_TRUE(app->setup);
  ui.frames(3, frame);
  bool found = false;
  for (int i = 0; i < 100 && !found; ++i) {
    ui.press_key(ImGuiKey_Tab, frame);
    ui.frames(2, frame);
    found = focused() && focused()->label.starts_with("Download ") && focused()->role == Role::Button;
  }
  ASSERT_TRUE(found);
  ui.press_key(ImGuiKey_Enter, frame);
  ui.frames(3, frame);
  EXPECT_TRUE(ring_shown()) << "no ring while the download runs";
  for (int i = 0; i < 400 && app->setup; ++i) {
    jobs.run_all();
    ui.frames(1, frame);
  }
  ASSERT_FALSE(app->setup);
  ui.frames(4, frame);
  EXPECT_TRUE(ring_shown()) << "no ring after setup";
  const WidgetRecord* f = focused();
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->rect.Min.x >= 248 && f->rect.Min.y >= 52) << f->label << " is not on the page";
}

// Rows are told apart by their own key, not their place: a Stop watching
// confirmed on the first of three folders hands the ring to the next
// folder's Rescan, and a model's Delete to nothing that acts at once (the
// Download in its place and the next card's Use are passed over), so a
// second Enter removes, stops, downloads or switches nothing.
TEST_F(Keys, TheRingNeverFallsOnAnotherControlThatActsAtOnce) {
  app->config.watched_folders = {"/watched/one", "/watched/two", "/watched/three"};
  app->page = Page::Library;
  ui.frames(3, frame);
  ASSERT_TRUE(tab_to("Stop watching"));
  ASSERT_TRUE(confirm("Stop watching"));
  EXPECT_EQ(app->config.watched_folders, (std::vector<std::filesystem::path>{"/watched/two", "/watched/three"}));
  ASSERT_TRUE(focused());
  EXPECT_EQ(focused()->label, "Rescan");
  EXPECT_TRUE(ring_around(focused()->rect));
  ui.press_key(ImGuiKey_Enter, frame);
  ui.frames(4, frame);
  EXPECT_EQ(app->config.watched_folders.size(), 2u);

  for (const char* id : {"gemma-4-e2b-q4", "qwen-3.5-2b-q8"}) {
    testing::install(models(), id);
    app->pretend_downloaded.insert(id);
  }
  const std::string writer = app->config.generator;
  const size_t downloaded = app->pretend_downloaded.size();
  app->page = Page::Settings;
  ui.frames(3, frame);
  ASSERT_TRUE(tab_to("Delete"));
  const ImRect deleted = focused()->rect;
  ASSERT_TRUE(confirm("Delete"));
  ASSERT_EQ(app->pretend_downloaded.size(), downloaded - 1);
  const std::set<std::string> acting = {"Use", "Delete", "Download", "Stop watching", "Remove"};
  EXPECT_FALSE(focused() && acting.contains(focused()->label)) << focused()->label;
  // The deleted model's own card keeps the ring, on its title.
  ASSERT_TRUE(focused()) << "the ring waits on nothing";
  EXPECT_EQ(focused()->role, Role::Other) << focused()->label;
  EXPECT_TRUE(focused()->rect.Min.y < deleted.Max.y && focused()->rect.Max.y > deleted.Min.y - 20)
      << focused()->label << " is not on the deleted model's card";
  EXPECT_TRUE(ring_around(focused()->rect));
  ui.press_key(ImGuiKey_Enter, frame);
  ui.frames(4, frame);
  EXPECT_EQ(app->config.generator, writer) << "a second Enter switched the writing model";
  EXPECT_EQ(app->pretend_downloaded.size(), downloaded - 1);
  EXPECT_FALSE(app->downloads.downloading) << "a second Enter started a download";
  // Tab goes on from the deleted model's card, not from the page's top.
  ui.press_key(ImGuiKey_Tab, frame);
  ui.frames(2, frame);
  ASSERT_TRUE(focused());
  EXPECT_NE(focused()->label, "Change…");
}

// A model card reads as it looks: its title, its Download, then the
// licence link under them. A Download pressed from the keyboard keeps the
// ring while it and every other Download are switched off (never a jump to
// the licence link seven cards below), and once the model is there the
// ring is on its card's title, which a second Enter does nothing with.
TEST_F(Keys, TheRingWaitsOnTheControlThatStartedTheWork) {
  const auto shift_tab = [&] {
    ui.set_shift(true);
    ui.press_key(ImGuiKey_Tab, frame);
    ui.set_shift(false);
    ui.frames(2, frame);
  };
  app->page = Page::Settings;
  ui.frames(3, frame);
  ASSERT_TRUE(tab_to("OpenMDW-1.1 licence"));
  const ImRect link = focused()->rect;
  shift_tab();
  ASSERT_TRUE(focused());
  EXPECT_EQ(focused()->label, "Download");
  EXPECT_LE(focused()->rect.Max.y, link.Min.y) << "the link stands beside its card's Download";
  EXPECT_GT(focused()->rect.Max.y, link.Min.y - 40) << "not this card's Download";
  shift_tab();
  ASSERT_TRUE(focused());
  EXPECT_EQ(focused()->label,
            short_model_name(download::catalog_entry("nemotron-3.5-asr-streaming-0.6b")->display_name));
  EXPECT_TRUE(ring_around(focused()->rect));

  const download::ModelCatalogEntry& gemma = *download::catalog_entry("gemma-4-e2b-q4");
  const std::string title = short_model_name(gemma.display_name);
  ASSERT_TRUE(tab_to(title));
  ui.press_key(ImGuiKey_Enter, frame);  // a title does nothing
  ui.frames(3, frame);
  EXPECT_FALSE(app->downloads.downloading);
  ui.press_key(ImGuiKey_Tab, frame);
  ui.frames(2, frame);
  ASSERT_TRUE(focused());
  ASSERT_EQ(focused()->label, "Download");
  const ImGuiID download = focused()->id;
  ui.press_key(ImGuiKey_Enter, frame);
  ui.frames(4, frame);  // the run's job is held: every Download is off
  ASSERT_TRUE(app->downloads.downloading);
  ASSERT_TRUE(focused());
  EXPECT_EQ(focused()->id, download) << "the ring left for " << focused()->label;
  EXPECT_FALSE(focused()->enabled);
  EXPECT_TRUE(ring_around(focused()->rect));
  for (int i = 0; i < 400 && app->downloads.downloading; ++i) {
    jobs.run_all();
    ui.frames(1, frame);
  }
  ASSERT_FALSE(app->downloads.downloading);
  ASSERT_TRUE(app->model_available(gemma));
  ui.frames(3, frame);
  ASSERT_TRUE(focused());
  EXPECT_EQ(focused()->label, title);
  EXPECT_TRUE(ring_around(focused()->rect));
  const std::string writer = app->config.generator;
  ui.press_key(ImGuiKey_Enter, frame);
  ui.frames(3, frame);
  EXPECT_EQ(app->config.generator, writer);
  EXPECT_FALSE(app->delete_model_request);
}

// A button switched off under another label by the work it started
// ("Refresh now" becomes "Refreshing…") holds the ring in its place, never
// handing it to the next control still on; once the work ends the ring is
// back on the button.
TEST(FocusWalk, TheRingWaitsOnAButtonRelabelledWhileItsWorkRuns) {
  testing::GuiHarness ui;
  bool busy = false;
  const auto draw = [&] {
    theme::walk_focus({"host"});
    theme::AppButton refresh{busy ? "Refreshing…" : "Refresh now"};
    refresh.enabled = !busy;
    (void)theme::app_button(refresh);
    theme::add_space(40);
    (void)theme::app_button({"Add files…"});
  };
  const auto focused = [&]() -> const WidgetRecord* {
    for (const WidgetRecord& r : ui.widgets().records)
      if (GImGui->NavId != 0 && r.id == GImGui->NavId) return &r;
    return nullptr;
  };
  ui.frames(2, draw);
  // Tab and back: the ring on the first button.
  ui.press_key(ImGuiKey_Tab, draw);
  ui.frames(2, draw);
  ui.set_shift(true);
  ui.press_key(ImGuiKey_Tab, draw);
  ui.set_shift(false);
  ui.frames(2, draw);
  ASSERT_TRUE(focused());
  ASSERT_EQ(focused()->label, "Refresh now");
  ASSERT_FALSE(GImGui->NavDisableHighlight);
  busy = true;  // its work begins (as Enter on it would start it)
  ui.frames(4, draw);
  ASSERT_TRUE(focused());
  EXPECT_EQ(focused()->label, "Refreshing…");
  busy = false;
  ui.frames(4, draw);
  ASSERT_TRUE(focused());
  EXPECT_EQ(focused()->label, "Refresh now");
}

// Every focus ring stands clear of text: none crosses a glyph of what it
// frames or of what stands beside it (a timestamp's first digit, an
// answer's first letter, the next line of a card). Every stop of every
// page, with the screenshot tour's sample data, walked with Tab.
TEST_F(Keys, NoRingCrossesText) {
  app = App::make(AppOptions{home_.path() / "tour", true}, env());
  app->setup.reset();
  app->tour.reset();  // its data without its steps
  app->config.watched_folders = {"/watched/one", "/watched/two"};
  struct Case {
    const char* what;
    Page page;
    MeetingTab tab;
  } cases[] = {
      {"meeting notes", Page::Meeting, MeetingTab::Notes},
      {"transcript", Page::Meeting, MeetingTab::Transcript},
      {"conversations", Page::Conversations, MeetingTab::Notes},
      {"library", Page::Library, MeetingTab::Notes},
      {"stats", Page::Stats, MeetingTab::Notes},
      {"settings", Page::Settings, MeetingTab::Notes},
  };
  // A transcript long enough to scroll, so that its pane is a stop.
  for (uint64_t i = 0; i < 200; ++i)
    app->lines.push_back({"Line " + std::to_string(i) + " of what was said.", i * 2000, i * 2000 + 1500,
                          i % 2 ? Speaker::Me : Speaker::Others, true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    app->page = c.page;
    app->meeting_tab = c.tab;
    ui.frames(4, frame);
    std::set<ImGuiID> seen;
    for (int i = 0; i < 200; ++i) {
      ui.press_key(ImGuiKey_Tab, frame);
      ui.frames(2, frame);
      const WidgetRecord* f = focused();
      if (!f) continue;
      if (!seen.insert(f->id).second) break;
      if (!ring_around(f->rect)) continue;  // scrolled out of its pane's view
      if (const auto g = ring_crosses_text(f->rect))
        ADD_FAILURE() << "the ring of \"" << f->label << "\" (" << f->rect.Min.x << "," << f->rect.Min.y << " "
                      << f->rect.GetWidth() << "x" << f->rect.GetHeight() << ") crosses text at " << g->Min.x << ","
                      << g->Min.y << " " << g->GetWidth() << "x" << g->GetHeight();
    }
    EXPECT_GT(seen.size(), 5u);
  }
}

// Escape in a text field shows the ring on it, also when a click entered it.
TEST_F(Keys, EscapeInAClickedFieldShowsTheRing) {
  const Uuid id = add("Plan", "first");
  app->selected_meeting = id;
  ui.frames(3, frame);
  const WidgetRecord* f = ui.widgets().find("Your notes", Role::TextField);
  ASSERT_NE(f, nullptr);
  ui.click_at(f->rect.GetCenter(), frame);
  ui.type_text("x", frame);
  ui.press_key(ImGuiKey_Escape, frame);
  ui.frames(2, frame);
  ASSERT_NE(focused(), nullptr);
  EXPECT_EQ(focused()->label, "Your notes");
  EXPECT_TRUE(ring_around(focused()->rect));
}

TEST_F(Keys, NotesHeaderFitsAtTheSmallestWindowWithEveryStatus) {
  const Uuid id = add("Plan", "notes");
  app->meetings.back().summary = "The plan.";  // beside the notes, which leaves them narrow
  app->selected_meeting = id;
  testing::GuiHarness small(testing::HarnessOptions{ImVec2(960, 600)});
  struct Case {
    bool demo;
    std::optional<StoreNotice::Kind> notice;
  } cases[] = {{true, std::nullopt},
               {false, std::nullopt},
               {false, StoreNotice::Kind::InMemory},
               {false, StoreNotice::Kind::ReadOnly}};
  for (const Case& c : cases) {
    app->demo = c.demo;
    app->store_notice.reset();
    if (c.notice) app->store_notice = StoreNotice{*c.notice, "why"};
    const std::string status(notes_saved_label(app->store_notice, app->demo));
    SCOPED_TRACE(status);
    small.frames(2, frame);
    const WidgetRecord* title = small.widgets().find("YOUR NOTES", Role::Label);
    if (!title) title = small.widgets().find("Your notes", Role::Label);
    const WidgetRecord* label = small.widgets().find(status, Role::Label);
    const WidgetRecord* field = small.widgets().find("Your notes", Role::TextField);
    ASSERT_TRUE(title && label && field);
    EXPECT_FALSE(title->rect.Overlaps(label->rect));
    EXPECT_LE(label->rect.Max.y, field->rect.Min.y);
    EXPECT_GE(label->rect.Min.x, field->rect.Min.x - 1);
    EXPECT_LE(label->rect.Max.x, field->rect.Max.x + 2);
    EXPECT_GT(field->rect.GetHeight(), 60);
  }
  app->demo = true;
  app->store_notice.reset();
}

// A window narrower than the least size (the whole of a small screen)
// stacks the assistant under the meeting page, which keeps the width right
// of the rail; from the least size on they stand side by side.
TEST_F(Keys, ASmallScreenStacksTheAssistantUnderTheMeeting) {
  const Uuid id = add("Plan", "notes");
  app->selected_meeting = id;
  for (const ImVec2 display : {ImVec2(640, 480), ImVec2(800, 600), ImVec2(960, 600)}) {
    SCOPED_TRACE(std::to_string(int(display.x)) + "x" + std::to_string(int(display.y)));
    testing::GuiHarness window(testing::HarnessOptions{display});
    window.frames(2, frame);
    const WidgetRecord* notes = window.widgets().find("Your notes", Role::TextField);
    const WidgetRecord* ask = window.widgets().find("Ask about this meeting or your library", Role::TextField);
    ASSERT_TRUE(notes && ask);
    const ImRect screen(ImVec2(0, 0), display);
    EXPECT_TRUE(screen.Contains(ask->rect)) << "the ask box is off the window";
    if (display.x < 960) {
      EXPECT_GE(ask->rect.Min.y, notes->rect.Max.y) << "the assistant is not under the meeting";
      EXPECT_GT(notes->rect.GetWidth(), display.x - 248 - 120) << "the notes lost the width";
    } else {
      EXPECT_GE(ask->rect.Min.x, notes->rect.Max.x) << "the assistant is not beside the meeting";
    }
  }
}

// A disabled button says why it is disabled.
TEST_F(Keys, DisabledButtonsSayWhy) {
  const Uuid id = add("Plan");
  app->selected_meeting = id;
  for (Page page : {Page::Meeting, Page::Library, Page::Conversations, Page::Settings}) {
    app->page = page;
    ui.frames(2, frame);
    for (const WidgetRecord& r : ui.widgets().records)
      if (r.role == Role::Button && !r.enabled) {
        EXPECT_FALSE(r.tooltip.empty()) << r.label;
      }
  }
}

// Emoji (one with a joiner, a flag), an ideograph beyond U+FFFF, Arabic and
// combining marks.
const std::string kSample =
    "launch \U0001F680 done \U0001F469\u200D\U0001F4BB \U0001F1E9\U0001F1EA \U0002000B "
    "\u0645\u0631\u062D\u0628\u0627 cafe\u0301 n\u0303";

std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02X} ", c);
  return out;
}

// What is written into a text field is kept exactly: every Unicode
// character (those beyond U+FFFF too), typed or pasted, and never a NUL
// byte behind the text.
class TextKept : public Keys {
 protected:
  // The field with that hint on the page, scrolled into view.
  const WidgetRecord* field(const char* hint) {
    ui.frames(2, frame);
    const WidgetRecord* f = ui.widgets().find(hint, Role::TextField);
    for (int i = 0; i < 20 && f && f->rect.GetHeight() < 20; ++i) {
      ui.move_mouse(ImVec2(700, 400));
      ImGui::GetIO().MouseWheel = -5;
      ui.frames(2, frame);
      f = ui.widgets().find(hint, Role::TextField);
    }
    return f;
  }
  // The field's text replaced by `text` through the clipboard.
  void paste_over(const WidgetRecord& f, const std::string& text) {
    ui.click_at(f.rect.GetCenter(), frame);
    ui.press_ctrl_key(ImGuiKey_A, frame);
    ui.press_key(ImGuiKey_Delete, frame);
    ImGui::SetClipboardText(text.c_str());
    ui.press_ctrl_key(ImGuiKey_V, frame);
  }
};

TEST_F(TextKept, EveryFieldKeepsEveryCharacterTypedOrPasted) {
  const Uuid id = add("Plan", "first");
  app->selected_meeting = id;
  const Uuid thread = app->store->create_thread("Pricing", std::nullopt)->id;
  struct Case {
    Page page;
    const char* hint;
    std::function<std::string()> kept;  // where the program keeps the field's text
  } cases[] = {
      {Page::Meeting, "Your notes", [&] { return stored(id)->shorthand; }},
      {Page::Meeting, "Untitled meeting", [&] { return stored(id)->title; }},
      {Page::Meeting, "Ask about this meeting or your library", [&] { return app->ask_text; }},
      {Page::Settings, "Names and terms", [&] { return app->config.terms; }},
      {Page::Conversations, "Conversation title", [&] { return app->store->list_threads()->front().title; }},
      {Page::Library, "Or paste a path: ~/notes/plan.md or a folder", [&] { return app->library_path_text; }},
  };
  for (const Case& c : cases) {
    for (const bool pasted : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.hint, pasted ? "pasted" : "typed"));
      app->page = c.page;
      if (c.page == Page::Conversations) {
        app->reload_threads();
        app->open_conversation(thread);
      }
      const WidgetRecord* f = field(c.hint);
      ASSERT_NE(f, nullptr);
      ui.click_at(f->rect.GetCenter(), frame);
      ui.press_ctrl_key(ImGuiKey_A, frame);
      ui.press_key(ImGuiKey_Delete, frame);
      if (pasted) {
        ImGui::SetClipboardText(kSample.c_str());
        ui.press_ctrl_key(ImGuiKey_V, frame);
      } else {
        ui.type_text(kSample, frame);
      }
      ui.press_key(ImGuiKey_Escape, frame);  // leaves the field, the text kept
      ui.frames(2, frame);
      EXPECT_EQ(hex(c.kept()), hex(kSample));
    }
  }
}

// A pasted tab or line break is never dropped: a field of one line holds
// a space for it, the ask box keeps the line break, the notes and the
// terms keep both (CR LF as LF).
TEST_F(TextKept, PastedTabsAndLineBreaksBecomeWhatTheFieldHolds) {
  const Uuid id = add("Plan", "first");
  app->selected_meeting = id;
  const Uuid thread = app->store->create_thread("Pricing", std::nullopt)->id;
  const std::string pasted[] = {"Budget review\nQ3 plan\tdraft", "col1\tcol2\r\nline2\rend\x01"};
  struct Case {
    Page page;
    const char* hint;
    std::function<std::string()> kept;
    std::string expected[2];
  } cases[] = {
      {Page::Meeting,
       "Untitled meeting",
       [&] { return stored(id)->title; },
       {"Budget review Q3 plan draft", "col1 col2 line2 end"}},
      {Page::Meeting,
       "Ask about this meeting or your library",
       [&] { return app->ask_text; },
       {"Budget review\nQ3 plan draft", "col1 col2\nline2\nend"}},
      {Page::Meeting,
       "Your notes",
       [&] { return stored(id)->shorthand; },
       {"Budget review\nQ3 plan\tdraft", "col1\tcol2\nline2\nend"}},
      {Page::Settings,
       "Names and terms",
       [&] { return app->config.terms; },
       {"Budget review\nQ3 plan\tdraft", "col1\tcol2\nline2\nend"}},
      {Page::Conversations,
       "Conversation title",
       [&] { return app->store->list_threads()->front().title; },
       {"Budget review Q3 plan draft", "col1 col2 line2 end"}},
      {Page::Meeting,
       "Search meetings  Ctrl+F",
       [&] { return app->meeting_search; },
       {"Budget review Q3 plan draft", "col1 col2 line2 end"}},
  };
  for (const Case& c : cases) {
    for (size_t i = 0; i < std::size(pasted); ++i) {
      SCOPED_TRACE(fmt::format("{}, {}", c.hint, hex(pasted[i])));
      app->page = c.page;
      if (c.page == Page::Conversations) {
        app->reload_threads();
        app->open_conversation(thread);
      }
      const WidgetRecord* f = field(c.hint);
      ASSERT_NE(f, nullptr);
      paste_over(*f, pasted[i]);
      ui.press_key(ImGuiKey_Escape, frame);
      ui.frames(2, frame);
      EXPECT_EQ(hex(c.kept()), hex(c.expected[i]));
    }
  }
}

// The toolkit draws the fields' text itself: characters the fonts lack,
// pasted or stored, are noted for the next font set as the text the
// program lays out is, in every field that shows the user's words.
TEST_F(TextKept, CharactersAFieldShowsAreNotedForTheNextFontSet) {
  struct Case {
    const char* hint;
    std::string text;  // a script no font set holds from the start
  } cases[] = {
      {"Your notes", "ქართული"},                          // Georgian
      {"Untitled meeting", "മലയാളം"},                     // Malayalam
      {"Ask about this meeting or your library", "ក្មែ"},  // Khmer
  };
  const Uuid id = add("Plan", "first");
  app->selected_meeting = id;
  app->page = Page::Meeting;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hint);
    const WidgetRecord* f = field(c.hint);
    ASSERT_NE(f, nullptr);
    paste_over(*f, c.text);
    ui.frames(2, frame);
    const std::vector<char32_t> wanted = theme::wanted_glyphs();
    for (char32_t ch : unicode::to_u32(c.text))
      EXPECT_TRUE(std::binary_search(wanted.begin(), wanted.end(), ch)) << unsigned(ch);
    ui.press_key(ImGuiKey_Escape, frame);
  }
}

// Backspace, Delete and the arrows go by what a person sees as one
// character: an emoji with its joiners, a flag, a letter with its accents
// (however many).
TEST_F(TextKept, EditsGoByCharacterAsSeen) {
  const Uuid id = add("Plan", "first");
  app->selected_meeting = id;
  app->page = Page::Meeting;
  const std::string woman_coding = "\U0001F469\u200D\U0001F4BB", flag = "\U0001F1E9\U0001F1EA", accent = "e\u0301";
  std::string many_accents = "Ae";
  for (int i = 0; i < 200; ++i) many_accents += "\u0301";
  many_accents += "B";
  const struct {
    const char* why;
    std::string typed;
    std::vector<std::pair<ImGuiKey, bool>> keys;  // with Shift or not
    std::string kept;
  } cases[] = {
      {"backspace after an emoji with a joiner", "a" + woman_coding, {{ImGuiKey_Backspace, false}}, "a"},
      {"backspace after a flag", "a" + flag, {{ImGuiKey_Backspace, false}}, "a"},
      {"backspace after an accent", "caf" + accent, {{ImGuiKey_Backspace, false}}, "caf"},
      {"left over a flag, then delete",
       flag + "b",
       {{ImGuiKey_LeftArrow, false}, {ImGuiKey_LeftArrow, false}, {ImGuiKey_Delete, false}},
       "b"},
      {"shift-left selects a whole emoji",
       "x" + woman_coding,
       {{ImGuiKey_LeftArrow, true}, {ImGuiKey_Backspace, false}},
       "x"},
      {"home, right over an accent, delete",
       accent + flag + "z",
       {{ImGuiKey_Home, false}, {ImGuiKey_RightArrow, false}, {ImGuiKey_Delete, false}},
       accent + "z"},
      {"backspace after a letter with two hundred accents",
       many_accents,
       {{ImGuiKey_End, false}, {ImGuiKey_LeftArrow, false}, {ImGuiKey_Backspace, false}},
       "AB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const WidgetRecord* f = field("Untitled meeting");
    ASSERT_NE(f, nullptr);
    paste_over(*f, c.typed);
    for (const auto& [key, shift] : c.keys) {
      ui.set_shift(shift);
      ui.press_key(key, frame);
      ui.set_shift(false);
    }
    ui.press_key(ImGuiKey_Escape, frame);
    ui.frames(2, frame);
    EXPECT_EQ(hex(stored(id)->title), hex(c.kept));
  }
}

// A paste is one step of the field's own undo history, in a field of one
// line and in one of many: undo and redo give back exactly the text that
// stood before and after it, and the steps typed before it stay as typed.
TEST_F(TextKept, PasteIsUndoneAndRedoneAsOneStep) {
  const std::string flag = "\U0001F1EB\U0001F1F7";
  enum Act { Type, Key, Paste, Undo, Redo };
  struct Step {
    Act act;
    std::string text;  // typed or pasted
    ImGuiKey key = ImGuiKey_Enter;
    std::string kept;  // the field's text after the step
  };
  const struct {
    const char* hint;
    std::vector<Step> steps;
  } cases[] = {
      {"Your notes",
       {{Type, "Budget 12", {}, "Budget 12"},
        {Key, "", ImGuiKey_Enter, "Budget 12\n"},
        {Paste, "pasted text", {}, "Budget 12\npasted text"},
        {Undo, "", {}, "Budget 12\n"},
        {Undo, "", {}, "Budget 12"},
        {Undo, "", {}, "Budget 1"},
        {Redo, "", {}, "Budget 12"},
        {Redo, "", {}, "Budget 12\n"},
        {Redo, "", {}, "Budget 12\npasted text"},
        {Paste, "a\tb\r\nc", {}, "Budget 12\npasted texta\tb\nc"},
        {Undo, "", {}, "Budget 12\npasted text"}}},
      {"Untitled meeting",
       {{Type, "ab", {}, "ab"},
        {Key, "", ImGuiKey_Backspace, "a"},
        {Key, "", ImGuiKey_Home, "a"},
        {Paste, flag, {}, flag + "a"},
        {Undo, "", {}, "a"},
        {Redo, "", {}, flag + "a"},
        {Undo, "", {}, "a"},
        {Undo, "", {}, "ab"},
        {Key, "", ImGuiKey_End, "ab"},
        {Paste, "x\ny", {}, "abx y"},
        {Undo, "", {}, "ab"}}},
  };
  const Uuid id = add("Plan", "first");
  app->selected_meeting = id;
  app->page = Page::Meeting;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hint);
    const bool notes = std::string_view(c.hint) == "Your notes";
    const WidgetRecord* f = field(c.hint);
    ASSERT_NE(f, nullptr);
    ui.click_at(f->rect.GetCenter(), frame);
    ui.press_ctrl_key(ImGuiKey_A, frame);
    ui.press_key(ImGuiKey_Delete, frame);
    for (const Step& s : c.steps) {
      SCOPED_TRACE(hex(s.kept));
      switch (s.act) {
        case Type:
          ui.type_text(s.text, frame);
          break;
        case Key:
          ui.press_key(s.key, frame);
          break;
        case Paste:
          ImGui::SetClipboardText(s.text.c_str());
          ui.press_ctrl_key(ImGuiKey_V, frame);
          break;
        case Undo:
          ui.press_ctrl_key(ImGuiKey_Z, frame);
          break;
        case Redo:
          ui.press_ctrl_key(ImGuiKey_Y, frame);
          break;
      }
      ui.frames(1, frame);
      EXPECT_EQ(hex(notes ? stored(id)->shorthand : stored(id)->title), hex(s.kept));
    }
    ui.press_key(ImGuiKey_Escape, frame);
    ui.frames(2, frame);
  }
}

// The system's clipboard is reached with the window's own data, as its
// back end set it, by a paste and by a copy or a cut in a field alike.
TEST_F(TextKept, TheClipboardIsReachedWithTheWindowsOwnData) {
  struct Board {
    std::string text;
    std::vector<void*> seen;
  };
  static Board board;
  int window = 0;  // stands for the window the back end hands over
  ImGuiIO& io = ImGui::GetIO();
  io.ClipboardUserData = &window;
  io.SetClipboardTextFn = [](void* data, const char* text) {
    board.seen.push_back(data);
    board.text = text;
  };
  io.GetClipboardTextFn = [](void* data) -> const char* {
    board.seen.push_back(data);
    return board.text.c_str();
  };
  const Uuid id = add("copy me");
  app->selected_meeting = id;
  app->page = Page::Meeting;
  const WidgetRecord* f = field("Untitled meeting");
  ASSERT_NE(f, nullptr);
  ui.click_at(f->rect.GetCenter(), frame);
  ui.press_ctrl_key(ImGuiKey_A, frame);
  ui.press_ctrl_key(ImGuiKey_C, frame);
  ui.press_key(ImGuiKey_End, frame);
  ui.press_ctrl_key(ImGuiKey_V, frame);
  EXPECT_EQ(stored(id)->title, "copy mecopy me");
  ui.press_ctrl_key(ImGuiKey_A, frame);
  ui.press_ctrl_key(ImGuiKey_X, frame);
  ui.frames(1, frame);
  EXPECT_EQ(stored(id)->title, "");
  EXPECT_EQ(board.text, "copy mecopy me");
  ASSERT_GE(board.seen.size(), 3u);
  for (void* data : board.seen) EXPECT_EQ(data, &window);
}

// A click puts the caret at the edge of what a person sees as one
// character, never between an emoji and its joiner: the next Backspace
// takes the whole emoji.
TEST_F(TextKept, AClickPutsTheCaretBetweenCharactersAsSeen) {
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  const Uuid id = add("a" + family + family + family + family + "b");
  app->selected_meeting = id;
  app->page = Page::Meeting;
  const WidgetRecord* f = field("Untitled meeting");
  ASSERT_NE(f, nullptr);
  const ImRect at = f->rect;
  ui.click_at(ImVec2(at.Max.x - 4, at.GetCenter().y), frame);
  // Clicks across the emoji land on every code point of them somewhere.
  for (float x = at.Min.x + 4; x < at.Min.x + 160; x += 3) {
    SCOPED_TRACE(x);
    ui.wait(0.5f, frame);  // not a double click, which would select a word
    ui.click_at(ImVec2(x, at.GetCenter().y), frame);
    ui.press_key(ImGuiKey_Backspace, frame);
    ui.frames(1, frame);
    const std::string title = stored(id)->title;
    // What is left is whole families between "a" and "b", or fewer of them.
    std::string rest = title;
    if (!rest.empty() && rest.front() == 'a') rest.erase(0, 1);
    if (!rest.empty() && rest.back() == 'b') rest.pop_back();
    while (rest.rfind(family, 0) == 0) rest.erase(0, family.size());
    EXPECT_EQ(hex(rest), "") << hex(title);
    ui.press_ctrl_key(ImGuiKey_Z, frame);
    ui.frames(1, frame);
    ASSERT_EQ(hex(stored(id)->title), hex("a" + family + family + family + family + "b"));
  }
}

// 1,500 characters selected and replaced by a typed letter, by a paste, or
// deleted, in a field of one line and in one of many: one Ctrl+Z gives
// them back byte for byte, in the field and in the store, and one Ctrl+Y
// the edit again.
TEST_F(TextKept, LargeEditsAreUndoneAndRedoneWhole) {
  const Uuid id = add("Plan", "first");
  app->selected_meeting = id;
  app->page = Page::Meeting;
  enum Edit { Typed, Pasted, Deleted };
  for (const char* hint : {"Untitled meeting", "Your notes"}) {
    const bool notes = std::string_view(hint) == "Your notes";
    // 150 pieces of ten characters, one beyond U+FFFF, a line each in the
    // notes.
    std::string big;
    for (int i = 0; i < 150; ++i)
      big += fmt::format("Budget\u00e9\U0001F600{}{}", i % 10, i == 149 ? "." : notes ? "\n" : " ");
    ASSERT_EQ(unicode::char_count(big), 1500u);
    const auto kept = [&] { return notes ? stored(id)->shorthand : stored(id)->title; };
    const auto shown = [&] {
      const Meeting* m = app->find_meeting(id);
      return m ? (notes ? m->shorthand : m->title) : std::string("<gone>");
    };
    for (const Edit edit : {Typed, Pasted, Deleted}) {
      SCOPED_TRACE(fmt::format("{}, edit {}", hint, int(edit)));
      const WidgetRecord* f = field(hint);
      ASSERT_NE(f, nullptr);
      paste_over(*f, big);
      ui.frames(1, frame);
      ASSERT_EQ(hex(kept()), hex(big));
      ui.press_ctrl_key(ImGuiKey_A, frame);
      std::string after;
      switch (edit) {
        case Typed:
          ui.type_text("q", frame);
          after = "q";
          break;
        case Pasted:
          ImGui::SetClipboardText("pasted \U0001F680");
          ui.press_ctrl_key(ImGuiKey_V, frame);
          after = "pasted \U0001F680";
          break;
        case Deleted:
          ui.press_key(ImGuiKey_Delete, frame);
          break;
      }
      ui.frames(1, frame);
      EXPECT_EQ(hex(kept()), hex(after));
      ui.press_ctrl_key(ImGuiKey_Z, frame);
      ui.frames(1, frame);
      EXPECT_EQ(hex(kept()), hex(big));
      EXPECT_EQ(hex(shown()), hex(big));
      ui.press_ctrl_key(ImGuiKey_Y, frame);
      ui.frames(1, frame);
      EXPECT_EQ(hex(kept()), hex(after));
      ui.press_key(ImGuiKey_Escape, frame);
      ui.frames(2, frame);
    }
  }
}

// A selected word replaced by a paste is one step: one Ctrl+Z gives the
// text before the paste, in the field and in the store, never the text
// without the word.
TEST_F(TextKept, ASelectionReplacedIsUndoneInOneStep) {
  const Uuid id = add("alpha beta gamma");
  app->selected_meeting = id;
  app->page = Page::Meeting;
  const WidgetRecord* f = field("Untitled meeting");
  ASSERT_NE(f, nullptr);
  ui.click_at(f->rect.GetCenter(), frame);
  ui.press_key(ImGuiKey_Home, frame);
  ui.set_shift(true);
  ui.press_ctrl_key(ImGuiKey_RightArrow, frame);
  ui.set_shift(false);
  ImGui::SetClipboardText("BETA2");
  ui.press_ctrl_key(ImGuiKey_V, frame);
  ui.frames(1, frame);
  const std::string pasted = stored(id)->title;
  EXPECT_NE(pasted.find("BETA2"), std::string::npos) << pasted;
  ui.press_ctrl_key(ImGuiKey_Z, frame);
  ui.frames(1, frame);
  EXPECT_EQ(stored(id)->title, "alpha beta gamma");
  EXPECT_EQ(app->find_meeting(id)->title, "alpha beta gamma");
  ui.press_ctrl_key(ImGuiKey_Y, frame);
  ui.frames(1, frame);
  EXPECT_EQ(stored(id)->title, pasted);
}

// When the program sets a field's text (Enter that empties it, another
// conversation shown, the notes read again from the store), the
// field's history of the old text goes: a click in it and Ctrl+Z never
// abort and leave the text as it is shown.
TEST_F(TextKept, UndoAfterTheProgramSetTheTextLeavesItAsShown) {
  const Uuid id = add("Plan", "first notes");
  app->selected_meeting = id;
  const Uuid a = app->store->create_thread("Alpha", std::nullopt)->id;
  const Uuid b = app->store->create_thread("Beta!", std::nullopt)->id;
  const auto thread_title = [&](const Uuid& t) {
    const auto threads = app->store->list_threads();
    if (threads)
      for (const ChatThread& c : *threads)
        if (c.id == t) return c.title;
    return std::string("<gone>");
  };
  struct Case {
    const char* why;
    Page page;
    const char* hint;
    std::function<void()> edit_then_change;  // in the field, then from outside
    std::function<std::string()> shown;
  } cases[] = {
      {"the library path after Enter", Page::Library, "Or paste a path: ~/notes/plan.md or a folder",
       [&] {
         ui.type_text("~/Documents/budget-2026.md", frame);
         ui.press_key(ImGuiKey_Enter, frame);
         ui.frames(3, frame);
       },
       [&] { return app->library_path_text; }},
      {"another conversation's title", Page::Conversations, "Conversation title",
       [&] {
         ui.press_key(ImGuiKey_End, frame);
         ui.type_text("xyz", frame);
         ui.set_shift(true);
         ui.press_ctrl_key(ImGuiKey_LeftArrow, frame);
         ui.set_shift(false);
         ui.press_key(ImGuiKey_Delete, frame);
         ui.press_key(ImGuiKey_Enter, frame);
         ui.frames(2, frame);
         app->open_conversation(b);
         ui.frames(2, frame);
       },
       [&] { return thread_title(b); }},
      {"the notes read again from the store", Page::Meeting, "Your notes",
       [&] {
         ui.press_key(ImGuiKey_End, frame);
         ui.type_text(" and more typed here", frame);
         ui.press_key(ImGuiKey_Escape, frame);
         ui.frames(2, frame);
         // Saved by another writer, then the list read again, as when
         // another program changed or replaced the file.
         Meeting other = *stored(id);
         other.shorthand = "Other";
         ASSERT_TRUE(app->store->save_meeting(other).ok());
         app->meetings = *app->store->list_meetings();
         ui.frames(2, frame);
         ASSERT_EQ(app->find_meeting(id)->shorthand, "Other");
       },
       [&] { return stored(id)->shorthand; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    app->page = c.page;
    if (c.page == Page::Conversations) {
      app->reload_threads();
      app->open_conversation(a);
    }
    const WidgetRecord* f = field(c.hint);
    ASSERT_NE(f, nullptr);
    ui.click_at(f->rect.GetCenter(), frame);
    c.edit_then_change();
    const std::string before = c.shown();
    f = field(c.hint);
    ASSERT_NE(f, nullptr);
    ui.click_at(f->rect.GetCenter(), frame);
    for (int i = 0; i < 4; ++i) {
      ui.press_ctrl_key(ImGuiKey_Z, frame);
      ui.frames(1, frame);
    }
    ui.press_key(ImGuiKey_Escape, frame);
    ui.frames(2, frame);
    EXPECT_EQ(hex(c.shown()), hex(before));
  }
  EXPECT_EQ(thread_title(b), "Beta!");
}

// A stored title edited at its end: emoji kept, and a title an older
// version stored with NUL bytes behind its text comes back without them.
TEST_F(TextKept, EditingAStoredTitleKeepsItsTextAndNothingElse) {
  const struct {
    std::string stored, typed_after;
  } cases[] = {
      {"A\U0001F680B \U0001F680\U0001F680 end", "A\U0001F680B \U0001F680\U0001F680 endC"},
      {std::string("A\uFFFDB end\0\0\0", 12), "A\uFFFDB endC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.stored));
    const Uuid id = add(c.stored);
    app->selected_meeting = id;
    app->page = Page::Meeting;
    const WidgetRecord* f = field("Untitled meeting");
    ASSERT_NE(f, nullptr);
    ui.click_at(ImVec2(f->rect.Max.x - 4, f->rect.GetCenter().y), frame);
    ui.press_key(ImGuiKey_End, frame);
    ui.type_text("C", frame);
    EXPECT_EQ(hex(stored(id)->title), hex(c.typed_after));
    // Shorter again: the string ends where its text does.
    ui.press_key(ImGuiKey_Backspace, frame);
    ui.press_key(ImGuiKey_Escape, frame);
    ui.frames(2, frame);
    EXPECT_EQ(hex(stored(id)->title), hex(c.typed_after.substr(0, c.typed_after.size() - 1)));
  }
}

}  // namespace
}  // namespace brindlemark
