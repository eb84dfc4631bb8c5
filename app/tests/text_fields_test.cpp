// What the user writes into the window's text fields is kept exactly: every
// Unicode character (those beyond U+FFFF too), typed or pasted, and never a
// NUL byte behind the text.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/testing/fake_viewport.h"
#include "app/testing/gui_harness.h"
#include "app/tests/app_support.h"

namespace brindlemark {
namespace {

using widgets::Role;
using widgets::WidgetRecord;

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

class TextFields : public testing::AppHome {
 protected:
  void SetUp() override {
    app = App::make(AppOptions{std::nullopt, true}, env());
    app->setup.reset();
  }
  Uuid add(std::string title, std::string notes = "") {
    Meeting m = new_meeting(std::move(title));
    m.shorthand = std::move(notes);
    EXPECT_TRUE(app->store->save_meeting(m).ok());
    app->meetings.insert(app->meetings.begin(), m);
    return m.id;
  }
  std::optional<Meeting> stored(const Uuid& id) {
    for (const Meeting& m : *app->store->list_meetings())
      if (m.id == id) return m;
    return std::nullopt;
  }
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
  std::unique_ptr<App> app;
  testing::FakeViewport vp;
  testing::GuiHarness ui;
  std::function<void()> frame = [this] { app->frame_update(vp); };
};

TEST_F(TextFields, EveryFieldKeepsEveryCharacterTypedOrPasted) {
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

// A stored title edited at its end: emoji kept, and a title an older
// version stored with NUL bytes behind its text comes back without them.
TEST_F(TextFields, EditingAStoredTitleKeepsItsTextAndNothingElse) {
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
