#include "app/views/source_preview.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "app/theme/fonts.h"
#include "app/theme/style.h"
#include "app/views/view_support.h"
#include "app/widgets/focus_walk.h"
#include "app/widgets/interaction.h"
#include "app/widgets/registry.h"
#include "base/utf8.h"

namespace brindlemark::views {

std::string location_text(std::string_view location) {
  if (location.rfind("meeting:", 0) == 0) return "Recorded in Brindlemark";
  // A file's place is its path's bytes: two that differ only where they are
  // not UTF-8 look different.
  return utf8::shown(location);
}

std::string wrap_for_width(std::string_view text, float width) {
  ImFont* font = ImGui::GetFont();
  const float scale = ImGui::GetFontSize() / font->FontSize;
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  const char* s = text.data();
  const char* const end = s + text.size();
  while (s < end) {
    const char* line_end = static_cast<const char*>(std::memchr(s, '\n', size_t(end - s)));
    if (!line_end) line_end = end;
    // One line of the text, cut into rows.
    while (s < line_end) {
      const char* cut = font->CalcWordWrapPositionA(scale, s, line_end, std::max(1.0f, width));
      if (cut == s) cut = s + std::max(1, ImTextCountUtf8BytesFromChar(s, line_end));
      const char* row_end = cut;
      while (row_end > s && (row_end[-1] == ' ' || row_end[-1] == '\t')) --row_end;
      out.append(s, row_end);
      s = cut;
      while (s < line_end && (*s == ' ' || *s == '\t')) ++s;
      if (s < line_end) out.push_back('\n');
    }
    if (line_end < end) out.push_back('\n');
    s = line_end + 1;
  }
  return out;
}

namespace {

// The wrapped copy of the text shown, made again only when the text, the
// width or the font (a new font set measures its glyphs anew) changes:
// wrapping a long document every frame would be slow.
struct WrappedText {
  const std::string* source = nullptr;
  size_t size = 0;
  size_t hash = 0;
  float width = -1;
  const ImFont* font = nullptr;
  int glyphs = 0;
  std::string wrapped;
};

const std::string& wrapped(const std::string& text, float width) {
  static WrappedText cache;
  const size_t h = quick_hash(text);
  const ImFont* font = ImGui::GetFont();
  if (cache.source != &text || cache.size != text.size() || cache.hash != h || cache.width != width ||
      cache.font != font || cache.glyphs != font->Glyphs.Size) {
    cache.source = &text;
    cache.size = text.size();
    cache.hash = h;
    cache.width = width;
    cache.font = font;
    cache.glyphs = font->Glyphs.Size;
    cache.wrapped = wrap_for_width(text, width);
    // The toolkit's field draws the text itself: its characters are noted
    // for the next font set as the text we lay out is.
    theme::need_glyphs(font, cache.wrapped);
  }
  return cache.wrapped;
}

}  // namespace

void preview_body(bool& open, const SourcePreview& preview) {
  const Palette& p = theme::current_palette();
  const float width = ImGui::GetContentRegionAvail().x;
  const float x0 = ImGui::GetCursorPosX();

  // Header: the title cut to what the Close button leaves.
  const theme::AppButton close = make_button("Close", theme::ButtonKind::Quiet, true);
  const float close_w = theme::app_button_width(close);
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const float y0 = ImGui::GetCursorPosY();
  ImGui::SetCursorPosY(y0 + 4);
  cut_text(preview.source.title, {16, theme::Family::SemiBold}, p.text, width - close_w - spacing);
  ImGui::SameLine();
  ImGui::SetCursorPosY(y0);
  place_right(x0 + width, close_w);
  if (theme::app_button(close).clicked) open = false;

  cut_text(location_text(preview.source.location), theme::text_style(theme::TextStyle::Monospace), p.text_weak, width);

  if (preview.excerpt) {
    theme::add_space(8);
    framed_box(FrameLook{p.info_soft, p.info_soft, 6, ImVec4(16, 16, 12, 12)}, width, [&](float) {
      theme::StyledText over = theme::overline_label("Passage used in the answer");
      over.color = p.info;
      theme::label(over);
      theme::StyledText passage = theme::styled_text(*preview.excerpt, 14, theme::Family::Proportional);
      passage.color = p.text;
      theme::label(passage, true);
    });
  }
  theme::add_space(12);
  if (preview.reading) {
    weak_note("Reading the whole document from " + location_text(preview.source.location) + "…");
    theme::add_space(8);
  }

  // The whole text in a read-only field without a frame: the one selectable
  // text of the program. The field does not wrap, so it shows a copy broken
  // into rows at the field's width.
  ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_Text, p.text);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0);
  const float scrollbar = ImGui::GetStyle().ScrollbarSize;
  const std::string& shown = wrapped(preview.text, std::max(1.0f, width - scrollbar - 4));
  const ImVec2 size(width, std::max(40.0f, ImGui::GetContentRegionAvail().y));
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  ImGui::InputTextMultiline("##preview-text", const_cast<char*>(shown.c_str()), shown.size() + 1, size,
                            ImGuiInputTextFlags_ReadOnly);
  const ImGuiID id = ImGui::GetItemID();
  const ImRect field(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  widgets::note(widgets::Role::TextField, "preview-text", field, id);
  // A stop to read from: the keys scroll the text until Enter or a click
  // enters it to select.
  theme::note_focus_stop(id, field);
  ImGuiWindow* text = window->DC.ChildWindows.empty() ? nullptr : window->DC.ChildWindows.back();
  theme::scroll_with_keys(id, text);
  if (theme::keyboard_focused(id) && ImGui::GetActiveID() != id) theme::focus_ring(window->DrawList, field, 2, 6);
  ImGui::PopStyleVar(2);
  ImGui::PopStyleColor(2);
}

}  // namespace brindlemark::views
