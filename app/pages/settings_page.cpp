/*
 * Draws the settings page from the current App state on each call, one card after another. A
 * section runs as the body between a card's begin and end, so the width it sees is the card's
 * inner width. Choices land directly in app.config, while larger actions leave through the report
 * that is passed down to the sections. The shortcut grid is laid out by hand: it reserves its
 * whole area as one item and then paints chips and texts at computed positions.
 */
#include "app/pages/settings_page.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "app/app.h"
#include "app/hosts/hosts.h"
#include "app/pages/page_parts.h"
#include "app/theme/style.h"
#include "app/theme/text_layout.h"
#include "app/widgets/registry.h"
#include "app/widgets/segmented.h"
#include "app/widgets/widgets.h"
#include "base/version.h"

namespace brindlemark::pages {

namespace {

// The gap is added after the card has ended, so it lies outside the frame.
template <class F>
void section_card(F&& body, float after) {
  const Palette& p = theme::current_palette();
  card(CardLook{p.surface, p.hairline, {16, 16, 16, 16}}, body);
  theme::add_space(after);
}

// Only paints and notes the chip; the caller must already have reserved the space. The box adds 6
// points at each side and 2 above and below, so a key 30 wide at x 100 reaches to 142.
void key_chip(std::string_view key, float x, float center_y) {
  const Palette& p = theme::current_palette();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  theme::Galley g = theme::layout_text({{std::string(key), {12, theme::Family::Monospace}, p.text}}, {});
  const ImRect bb(ImVec2(x, center_y - g.size.y * 0.5f - 2), ImVec2(x + g.size.x + 12, center_y + g.size.y * 0.5f + 2));
  dl->AddRectFilled(bb.Min, bb.Max, theme::col(p.inset), 4);
  theme::stroke_inside(dl, bb, theme::col(p.hairline), 4, 1);
  theme::paint_galley(dl, ImVec2(bb.Min.x + 6, bb.Min.y + 2), g, p.text);
  widgets::note(widgets::Role::Label, key, bb);
}

}  // namespace

// These are texts for display; changing a row here does not bind a key.
const std::vector<std::pair<std::string_view, std::string_view>>& shortcut_table() {
  static const std::vector<std::pair<std::string_view, std::string_view>> rows = {
      {"Ctrl+R", "Start or stop transcribing"},
      {"Ctrl+O", "Transcribe a recording file"},
      {"Ctrl+E", "Update the summary now"},
      {"Ctrl+K", "Ask in chat"},
      {"Ctrl+F", "Search meetings"},
      {"Ctrl+1", "Notes tab"},
      {"Ctrl+2", "Transcript tab"},
      {"Ctrl+,", "Settings"},
  };
  return rows;
}

void appearance_section(Theme& theme) {
  theme::section_heading("Appearance");
  settings_row("Theme", [&] {
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 2);
    theme::segmented(theme, {{Theme::System, "Follow system"}, {Theme::Light, "Light"}, {Theme::Dark, "Dark"}});
  });
}

void shortcuts_section() {
  theme::section_heading("Keyboard shortcuts");
  const Palette& p = theme::current_palette();
  const theme::FontSpec key_font{12, theme::Family::Monospace};
  const theme::FontSpec text_font{14, theme::Family::Proportional};
  // A first pass finds the widest chip so that the descriptions line up. The font and the extra 12
  // must match key_chip: a widest key of 42 gives a column of 54, and the descriptions start 70
  // from the left.
  float key_column = 0;
  for (const auto& [key, what] : shortcut_table())
    key_column = std::max(key_column, theme::text_width(key, key_font) + 12);
  // Rows are as high as a standard control, 8 apart, columns 16 apart.
  const float row_h = ImGui::GetFrameHeight();
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  // Taken before the space is allocated, which moves the cursor on.
  const ImVec2 at = w->DC.CursorPos;
  const size_t n = shortcut_table().size();
  // The gaps lie between rows only: 8 rows of 28 take 224 plus 7 gaps of 8, 280 in all.
  const ImRect grid = theme::allocate(ImVec2(ImGui::GetContentRegionAvail().x, n * row_h + (n - 1) * 8.0f));
  // When the grid is scrolled out of view nothing is painted or noted, but its height is already
  // reserved, so the page's length does not jump.
  if (!ImGui::ItemAdd(grid, 0)) return;
  float y = at.y;
  for (const auto& [key, what] : shortcut_table()) {
    const float cy = y + row_h * 0.5f;
    key_chip(key, at.x, cy);
    theme::Galley g = theme::layout_text({{std::string(what), text_font, p.text_muted}}, {});
    const ImVec2 pos(at.x + key_column + 16, cy - g.size.y * 0.5f);
    theme::paint_galley(w->DrawList, pos, g, p.text_muted);
    widgets::note(widgets::Role::Label, what, ImRect(pos, ImVec2(pos.x + g.size.x, pos.y + g.size.y)));
    y += row_h + 8;
  }
}

void settings_page(App& app, SettingsPageReport& report) {
  page_column([&](float) {
    const Palette& p = theme::current_palette();
    theme::page_title("Settings");
    if (app.demo) {
      // Stroke and fill share one colour, so the banner shows no separate edge.
      card(CardLook{p.info_soft, p.info_soft, {16, 16, 12, 12}}, [&] {
        theme::label(theme::card_title("You're trying the demo"));
        text("Changes here aren't saved.", 14, p.text_muted);
      });
      theme::add_space(16);
    }
    section_card([&] { models_section(app, report); }, 16);
    section_card([&] { recording_section(app, report); }, 16);
    section_card([&] { appearance_section(app.config.theme); }, 16);
    section_card([&] { shortcuts_section(); }, 24);
    weak("Brindlemark " + std::string(program_version()) +
         " · Independent software, not affiliated with the makers of the models it runs.");
  });
}

}  // namespace brindlemark::pages
