/*
 * Draws the parts that pages are built from, on top of ImGui: cards, label cells, notes, shortened
 * paths, hairlines, checkboxes and number fields. They work at the current window's cursor, so the
 * order of calls is the layout, and controls in a row are centred on a height of 32 px. A card
 * takes a pair of calls around its content, with a CardScope carrying the saved window state from
 * the first to the second. Labels, checkboxes and fields also record their role, text and
 * rectangle through widgets::note, after they are laid out.
 */
#include "app/pages/page_parts.h"
#include "app/names.h"

#include <algorithm>
#include <cstring>

#include "app/theme/style.h"
#include "app/theme/text_layout.h"
#include "app/views/view_support.h"
#include "app/widgets/interaction.h"
#include "app/widgets/list_row.h"
#include "app/widgets/registry.h"
#include "app/widgets/widgets.h"
#include "base/utf8.h"

namespace brindlemark::pages {

using theme::col;

// The card's height is unknown until its content is drawn, so the content goes to channel 1 and
// end_card paints the background into channel 0 afterwards. Each call needs its end_card with the
// same scope, in the same window. The margin reads left, right, top, bottom as x, y, z, w.
void begin_card(CardScope& s, const CardLook& look) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  s.look = look;
  s.start = w->DC.CursorPos;
  s.width = ImGui::GetContentRegionAvail().x;
  s.splitter.Split(w->DrawList, 2);
  s.splitter.SetCurrentChannel(w->DrawList, 1);
  // Everything inside that fills the available width stops at the margin.
  s.work_max = w->WorkRect.Max.x;
  s.region_max = w->ContentRegionRect.Max.x;
  // Both edges move because ImGui code measures the available width by one or the other. With
  // start.x 100, width 600 and margins of 16, content runs from 116 to 684.
  w->WorkRect.Max.x = w->ContentRegionRect.Max.x = s.start.x + s.width - look.margin.y;
  ImGui::SetCursorScreenPos(ImVec2(s.start.x + look.margin.x, s.start.y + look.margin.z));
  ImGui::BeginGroup();
  // Kept at 1 or more because ImGui reads a width of 0 as its default and a negative one as a
  // distance from the right edge.
  ImGui::PushItemWidth(std::max(1.0f, s.width - look.margin.x - look.margin.y));
}

void end_card(CardScope& s) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  ImGui::PopItemWidth();
  ImGui::EndGroup();
  // The group just closed is the last item, so its rectangle spans all the content. This must be
  // read before another item is submitted.
  const float bottom = ImGui::GetItemRectMax().y + s.look.margin.w;
  // Restored before anything follows the card, or later content would stop at the card's right
  // margin.
  w->WorkRect.Max.x = s.work_max;
  w->ContentRegionRect.Max.x = s.region_max;
  s.splitter.SetCurrentChannel(w->DrawList, 0);
  const ImRect bb(s.start, ImVec2(s.start.x + s.width, bottom));
  w->DrawList->AddRectFilled(bb.Min, bb.Max, col(s.look.fill), s.look.rounding);
  if (s.look.stroke) theme::stroke_inside(w->DrawList, bb, col(s.look.stroke), s.look.rounding, 1.0f);
  s.splitter.Merge(w->DrawList);
  // Goes back to the start and claims the whole rectangle, so that the margins count in the layout
  // too. Content 40 px high with margins of 12 above and below takes 64.
  ImGui::SetCursorScreenPos(s.start);
  ImGui::Dummy(bb.GetSize());
}

void row_label_cell(std::string_view label) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  const ImRect cell = theme::allocate(ImVec2(180, 32));
  // Text only: no id, so that the keyboard passes it by.
  if (!ImGui::ItemAdd(cell, 0)) return;
  // Tested only after the cell has been allocated: an empty label still takes its 180 px, which
  // keeps the content of unlabelled rows in line with the others.
  if (label.empty()) return;
  const Palette& p = theme::current_palette();
  theme::Galley g = theme::layout_text({{std::string(label), {14, theme::Family::Proportional}, p.text_muted}}, {});
  theme::paint_galley(w->DrawList, ImVec2(cell.Min.x, cell.GetCenter().y - g.size.y * 0.5f), g, p.text_muted);
  widgets::note(widgets::Role::Label, label, cell);
}

// Call it just before drawing the control. A 28 px control moves down by 2; one taller than 32
// isn't moved. Calls add up, so a second one on the same line shifts the cursor again.
void centre_control(float height) {
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max(0.0f, (32 - height) * 0.5f));
}

void row_note(std::string_view s) {
  ImGui::SameLine(0, 8);
  // Has to come after SameLine, which sets the cursor's height itself and would discard an earlier
  // shift.
  centre_control(ImGui::GetTextLineHeight());
  weak(s, false);
}

void indent_note(std::string_view s) {
  settings_row("", [&] {
    // The note sits on the cell's middle like the controls above it.
    const float line = ImGui::GetTextLineHeight();
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max(0.0f, (32 - line) * 0.5f) - 4);
    weak(s, true);
  });
}

void cut_label(std::string_view s, const theme::FontSpec& font, ImU32 color, float max_width) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  if (w->SkipItems) return;
  // A caller's leftover width may be zero or negative, so at least 1 px is passed on.
  theme::Galley g = theme::elided_galley(s, font, color, std::max(1.0f, max_width));
  // Takes the size of the text as laid out, not max_width, so whatever follows a short text sits
  // right beside it.
  const ImRect bb = theme::allocate(g.size);
  if (!ImGui::ItemAdd(bb, 0)) return;
  theme::paint_galley(w->DrawList, bb.Min, g, color);
  // Records what can be read on screen, so a shortened text is noted in its shortened form; the
  // full text is offered as a tooltip only then.
  widgets::note(widgets::Role::Label, g.elided ? std::string_view(g.visible_text()) : s, bb);
  if (g.elided && ImGui::IsItemHovered()) theme::item_tooltip(std::string(s).c_str());
}

std::string path_text(const std::filesystem::path& path) { return path_shown(path); }

void path_label(const std::filesystem::path& path, float max_width) {
  cut_label(path_text(path), {13, theme::Family::Monospace}, theme::current_palette().text, max_width);
}

void text(std::string_view s, float size, ImU32 color, bool wrap, theme::Family family) {
  theme::StyledText t = theme::styled_text(std::string(s), size, family);
  t.color = color;
  theme::label(t, wrap);
}

void weak(std::string_view s, bool wrap) { text(s, 12, theme::current_palette().text_weak, wrap); }

void hairline() {
  const ImRect bb = theme::allocate(ImVec2(ImGui::GetContentRegionAvail().x, 1));
  if (!ImGui::ItemAdd(bb, 0)) return;
  const float y = bb.Min.y + 0.5f;
  ImGui::GetWindowDrawList()->AddLine(ImVec2(bb.Min.x, y), ImVec2(bb.Max.x, y), col(theme::current_palette().hairline),
                                      1.0f);
}

// Only describes the button and draws nothing, so a caller can measure it before passing it to
// theme::app_button.
theme::AppButton small_button(std::string label, theme::ButtonKind kind, bool enabled) {
  theme::AppButton b = views::make_button(std::move(label), kind, true);
  b.enabled = enabled;
  return b;
}

}  // namespace brindlemark::pages

namespace brindlemark::pages {

bool check(const char* label, bool& value) {
  const bool changed = ImGui::Checkbox(label, &value);
  // The item ends where its label's last letter does: the ring stands off it.
  theme::note_last_item_focus_stop();
  if (theme::keyboard_focused(ImGui::GetItemID()))
    theme::focus_ring(ImGui::GetWindowDrawList(),
                      ImRect(ImGui::GetItemRectMin(), ImVec2(ImGui::GetItemRectMax().x + 4, ImGui::GetItemRectMax().y)),
                      2, 6);
  // The checkbox has already updated value here, so a click is recorded with its new state in the
  // same frame.
  widgets::note(widgets::Role::Button, label, ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()),
                ImGui::GetItemID(), value);
  return changed;
}

namespace {

// Edits a copy and stores it only when an edit leaves a different number within lo and hi. Every
// keystroke counts: typing 12 stores 1, then 12. For 0 to 99, typing 150 stores 99, and returns
// false if the value was 99 already.
template <class T>
bool number_field(const char* id, ImGuiDataType type, T& value, T lo, T hi, const char* format, float width) {
  ImGui::SetNextItemWidth(width);
  // A text field for digits: a click, Enter or Tab edits it with its text
  // selected, so what is typed replaces the number, and Home and End move
  // in the field rather than the page.
  theme::keep_text_on_escape(id);
  const ImGuiID field = ImGui::GetID(id);
  char shown[64];
  // Formatted with the same type and format as the InputScalar below, so this text matches what
  // the field shows for the value.
  ImGui::DataTypeFormatString(shown, sizeof shown, type, &value, format);
  theme::keep_history_with_text(field, shown);
  T typed = value;
  bool changed = ImGui::InputScalar(id, type, &typed, nullptr, nullptr, format);
  // The toolkit reads the digits as an unsigned number, so "-5" would wrap
  // round to a huge one and be taken as the maximum: a minus sign means as
  // low as the field goes.
  if (changed)
    if (const ImGuiInputTextState* state = ImGui::GetInputTextState(ImGui::GetItemID());
        state && std::memchr(state->TextA.Data, '-', size_t(state->TextA.Size)))
      typed = lo;
  typed = std::clamp(typed, lo, hi);
  // Without an edit the value is left alone even when it is out of range: a 120 in a field up to
  // 99 stays 120 until someone types in it, although typed has been clamped.
  changed = changed && typed != value;
  if (changed) value = typed;
  theme::ring_last_item();
  widgets::note(widgets::Role::TextField, id, ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()),
                ImGui::GetItemID());
  return changed;
}

}  // namespace

// The template type and the ImGui data type must agree, since InputScalar writes through an
// untyped pointer: a U64 tag on a uint32_t would write 8 bytes into 4.
bool number_field_u64(const char* id, uint64_t& value, uint64_t lo, uint64_t hi, const char* format, float width) {
  return number_field<uint64_t>(id, ImGuiDataType_U64, value, lo, hi, format, width);
}

bool number_field_u32(const char* id, uint32_t& value, uint32_t lo, uint32_t hi, const char* format, float width) {
  return number_field<uint32_t>(id, ImGuiDataType_U32, value, lo, hi, format, width);
}

}  // namespace brindlemark::pages
