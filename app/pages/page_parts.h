// Drawing pieces the settings and setup pages share: a framed card around
// a group, the settings row with its 180 × 32 label cell, one-line texts
// cut with "…", weak notes and hairlines.
//
//   pages::card(pages::CardLook{p.surface, p.hairline}, [&] { section(); });
//   pages::settings_row("Theme", [&] { theme_picker(config); });
//   pages::cut_label(path_text(dir), {13, Family::Monospace}, p.text, room);
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/theme/fonts.h"
#include "app/widgets/buttons.h"

namespace brindlemark::pages {

struct CardLook {
  ImU32 fill = 0;
  ImU32 stroke = 0;               // 1 point, inside the card
  ImVec4 margin{16, 16, 16, 16};  // left, right, top, bottom
  float rounding = 6;
};

// Paints a card as wide as the available width behind what `body` draws;
// the body's available width is the card's inner width.
struct CardScope {
  ImDrawListSplitter splitter;
  ImVec2 start;
  float width = 0;
  float work_max = 0, region_max = 0;
  CardLook look;
};
void begin_card(CardScope& s, const CardLook& look);
void end_card(CardScope& s);
template <class F>
void card(const CardLook& look, F&& body) {
  CardScope s;
  begin_card(s, look);
  body();
  end_card(s);
}

// A horizontal row: the label cell, then the row's controls drawn by `body`
// on the same line (items centred on the cell's 32-point height).
void row_label_cell(std::string_view label);
template <class F>
void settings_row(std::string_view label, F&& body) {
  ImGui::BeginGroup();
  row_label_cell(label);
  ImGui::SameLine(0, 8);
  ImGui::BeginGroup();
  body();
  ImGui::EndGroup();
  ImGui::EndGroup();
}
// Moves the cursor down so that a control of this height sits on the
// middle of the row's 32-point label cell.
void centre_control(float height);
// A 12-point weak note after the row's control, on the same line.
void row_note(std::string_view text);
// An indent row: a 12-point weak text lined up with the controls above.
void indent_note(std::string_view text);

// A one-line label in a font and colour, cut with "…" to max_width; the
// full text is the hover text when cut.
void cut_label(std::string_view text, const theme::FontSpec& font, ImU32 color, float max_width);
// A path as shown to the user: bytes that are not UTF-8 as "\xFE", so that
// names differing only there look different.
std::string path_text(const std::filesystem::path& path);
// The folder label of the settings rows: 13 pt monospace on one line.
void path_label(const std::filesystem::path& path, float max_width);

// A text label in the given size and colour, optionally wrapped at the
// available width.
void text(std::string_view s, float size, ImU32 color, bool wrap = false,
          theme::Family family = theme::Family::Proportional);
// 12 pt in the weak text colour.
void weak(std::string_view s, bool wrap = true);
// A strip as wide as the available width and 1 high with a line in the
// hairline colour across it.
void hairline();

// A small button of a kind, as the settings rows use them.
theme::AppButton small_button(std::string label, theme::ButtonKind kind, bool enabled = true);

}  // namespace brindlemark::pages

namespace brindlemark::pages {

// A checkbox with its text, noted for the test harness under that text
// (selected when ticked); true when it changed.
bool check(const char* text, bool& value);
// A whole-number field that takes typed digits, clamped to [lo, hi], noted
// under `id`; true when the value changed.
bool number_field_u64(const char* id, uint64_t& value, uint64_t lo, uint64_t hi, const char* format, float width);
bool number_field_u32(const char* id, uint32_t& value, uint32_t lo, uint32_t hi, const char* format, float width);

}  // namespace brindlemark::pages
