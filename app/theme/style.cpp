#include "app/theme/style.h"

#include <imgui_internal.h>

#include <vector>

#include "app/theme/text_layout.h"
#include "app/widgets/registry.h"

namespace brindlemark::theme {

namespace {

ImVec4 v4(ImU32 c) { return ImGui::ColorConvertU32ToFloat4(c); }

ImVec4 with_alpha(ImU32 c, float a) {
  ImVec4 v = v4(c);
  v.w = a;
  return v;
}

}  // namespace

ImGuiStyle make_style(bool dark) {
  const Palette& p = palette(dark);
  ImGuiStyle s;
  if (dark)
    ImGui::StyleColorsDark(&s);
  else
    ImGui::StyleColorsLight(&s);

  // Spacing and interaction.
  s.ItemSpacing = ImVec2(8, 8);
  s.ItemInnerSpacing = ImVec2(8, 8);  // the gap between a check box and its label
  s.FramePadding = ImVec2(14, 6);
  s.WindowPadding = ImVec2(24, 24);
  s.IndentSpacing = 16;
  s.GrabMinSize = 12;
  s.ScrollbarSize = 6;
  s.ScrollbarRounding = 3;
  s.TouchExtraPadding = ImVec2(0, 0);

  // Visuals.
  s.WindowRounding = 8;
  s.ChildRounding = 0;
  s.PopupRounding = 6;
  s.FrameRounding = 4;
  s.GrabRounding = 6;  // round slider handles
  s.TabRounding = 4;
  s.WindowBorderSize = 1;
  s.PopupBorderSize = 1;
  s.ChildBorderSize = 0;
  s.FrameBorderSize = 1;
  s.DisabledAlpha = Metrics::kDisabledOpacity;
  s.AntiAliasedLines = s.AntiAliasedFill = true;

  ImVec4* c = s.Colors;
  c[ImGuiCol_Text] = v4(p.text);
  c[ImGuiCol_TextDisabled] = v4(p.text_weak);
  c[ImGuiCol_WindowBg] = v4(p.surface);
  c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_PopupBg] = v4(p.surface);
  c[ImGuiCol_Border] = v4(p.border);
  c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_FrameBg] = v4(p.surface);  // text fields
  c[ImGuiCol_FrameBgHovered] = v4(p.hover);
  c[ImGuiCol_FrameBgActive] = v4(p.surface);
  c[ImGuiCol_MenuBarBg] = v4(p.page);
  c[ImGuiCol_ScrollbarBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_ScrollbarGrab] = with_alpha(p.text, 0.3f);
  c[ImGuiCol_ScrollbarGrabHovered] = with_alpha(p.text, 0.55f);
  c[ImGuiCol_ScrollbarGrabActive] = with_alpha(p.text, 0.55f);
  c[ImGuiCol_CheckMark] = v4(p.accent);
  c[ImGuiCol_SliderGrab] = v4(p.accent);
  c[ImGuiCol_SliderGrabActive] = v4(p.accent_pressed);
  c[ImGuiCol_Button] = v4(p.inset);
  c[ImGuiCol_ButtonHovered] = v4(p.hover);
  c[ImGuiCol_ButtonActive] = v4(p.pressed);
  c[ImGuiCol_Header] = v4(p.accent_soft);
  c[ImGuiCol_HeaderHovered] = v4(p.hover);
  c[ImGuiCol_HeaderActive] = v4(p.pressed);
  c[ImGuiCol_Separator] = v4(p.hairline);
  c[ImGuiCol_SeparatorHovered] = v4(p.border);
  c[ImGuiCol_SeparatorActive] = v4(p.text_muted);
  c[ImGuiCol_ResizeGrip] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_Tab] = v4(p.inset);
  c[ImGuiCol_TabHovered] = v4(p.hover);
  c[ImGuiCol_TabActive] = v4(p.accent_soft);
  c[ImGuiCol_TableRowBgAlt] = ImVec4(0, 0, 0, 0);  // no striped rows
  c[ImGuiCol_TextSelectedBg] = v4(p.accent_soft);
  c[ImGuiCol_DragDropTarget] = v4(p.accent);
  // The toolkit's own focus rectangle is never drawn: every control draws
  // the program's ring itself (theme::focus_ring, theme::ring_last_item).
  c[ImGuiCol_NavHighlight] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_ModalWindowDimBg] = v4(p.scrim);
  return s;
}

Styles build_styles() { return {make_style(false), make_style(true)}; }

void use_style(const Styles& styles, bool dark) {
  ImGui::GetStyle() = dark ? styles.dark : styles.light;
  // Stock widgets (menus, tooltips) draw in the Body style.
  ImGui::GetIO().FontDefault = font(text_style(TextStyle::Body)).font;
}

bool is_dark(const ImGuiStyle& style) {
  const ImVec4& w = style.Colors[ImGuiCol_WindowBg];
  return 0.2126f * w.x + 0.7152f * w.y + 0.0722f * w.z < 0.5f;
}

FontSpec text_style(TextStyle style) {
  switch (style) {
    case TextStyle::Small:
      return {12, Family::Proportional};
    case TextStyle::Body:
      return {14, Family::Proportional};
    case TextStyle::Monospace:
      return {13, Family::Monospace};
    case TextStyle::Button:
      return {14, Family::Medium};
    case TextStyle::Heading:
      return {22, Family::SemiBold};
  }
  return {14, Family::Proportional};
}

StyledText styled_text(std::string text, float size, Family family, bool strong, bool weak, float spacing) {
  StyledText t;
  t.text = std::move(text);
  t.size = size;
  t.family = family;
  t.strong = strong;
  t.weak = weak;
  t.letter_spacing = spacing;
  return t;
}

StyledText item_title(std::string text) { return styled_text(std::move(text), 14, Family::SemiBold, true, false, 0); }
StyledText card_title(std::string text) { return item_title(std::move(text)); }
StyledText heading_text(std::string text) { return styled_text(std::move(text), 16, Family::SemiBold, true, false, 0); }
StyledText overline_label(std::string text) {
  return styled_text(std::move(text), 11, Family::SemiBold, false, true, 0.8f);
}

FontSpec styled_font(const StyledText& t) {
  FontSpec f = text_style(TextStyle::Body);
  if (t.size) f.size = *t.size;
  if (t.family) f.family = *t.family;
  return f;
}

ImU32 styled_color(const StyledText& t) {
  const Palette& p = current_palette();
  if (t.color) return *t.color;
  if (t.strong) return p.text;
  if (t.weak) return p.text_weak;
  return ImGui::GetColorU32(ImGuiCol_Text);
}

void label(const StyledText& t, bool wrap) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return;
  LayoutOptions opt;
  if (wrap) opt.wrap_width = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  Galley g = layout_text({{t.text, styled_font(t), styled_color(t), 0, t.letter_spacing}}, opt);
  ImVec2 pos = window->DC.CursorPos;
  ImRect bb(pos, ImVec2(pos.x + g.size.x, pos.y + g.size.y));
  ImGui::ItemSize(g.size);
  if (!ImGui::ItemAdd(bb, 0)) return;
  paint_galley(window->DrawList, pos, g, styled_color(t));
  widgets::note(widgets::Role::Label, t.text, bb);
}

void add_space(float amount) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  if (w->DC.LayoutType == ImGuiLayoutType_Horizontal) {
    w->DC.CursorPos.x += amount;
    return;
  }
  w->DC.CursorPos.y += amount;
  w->DC.CursorMaxPos.y = std::max(w->DC.CursorMaxPos.y, w->DC.CursorPos.y - ImGui::GetStyle().ItemSpacing.y);
}

namespace {

// When the pointer came onto each item that has a hover text, by item id
// (by text for items without one). The toolkit's own hover timer cannot
// serve: it restarts whenever an item added earlier under the pointer
// claims the hover first, and items without an id have none.
struct HoverStart {
  ImGuiID key;
  double since;
  int frame;  // the last frame it was hovered in
};
std::vector<HoverStart> g_hover_starts;

double hovered_for(ImGuiID key) {
  const int frame = ImGui::GetFrameCount();
  const double now = ImGui::GetTime();
  // Also forgets what another toolkit context (a test's) left behind.
  std::erase_if(g_hover_starts, [frame](const HoverStart& h) { return h.frame < frame - 1 || h.frame > frame; });
  for (HoverStart& h : g_hover_starts)
    if (h.key == key) {
      h.frame = frame;
      return now - h.since;
    }
  g_hover_starts.push_back({key, now, frame});
  return 0;
}

void tooltip_at(const char* text, bool above) {
  widgets::note_tooltip(ImGui::GetItemID(), text);
  // Disabled controls explain themselves too ("Change a model setting first").
  if (!ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) return;
  const ImGuiID key = ImGui::GetItemID() != 0 ? ImGui::GetItemID() : ImHashStr(text);
  const double held = hovered_for(key);
  if (held < Metrics::kTooltipDelay) {
    // A pointer at rest sends no events: without this the loop would sleep
    // through the delay and the hover text would never appear. The window
    // draws the frames the toolkit then needs to measure and show it.
    widgets::request_repaint_after(Metrics::kTooltipDelay - held);
    return;
  }
  if (above)
    ImGui::SetNextWindowPos(ImVec2(ImGui::GetIO().MousePos.x, ImGui::GetItemRectMin().y - 4), ImGuiCond_Always,
                            ImVec2(0, 1));
  tooltip_now(text);
}

}  // namespace

void item_tooltip(const char* text) { tooltip_at(text, false); }

void tooltip_now(std::string_view text) {
  // Its own margin and face: a tooltip takes the style in force where its
  // item is drawn, and a page's frame sets no margin around it.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(Metrics::kTooltipPadding, Metrics::kTooltipPadding));
  ImGui::BeginTooltip();
  ImGui::PopStyleVar();
  ImGui::PushFont(font(text_style(TextStyle::Body)).font);
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + Metrics::kTooltipWidth);
  need_glyphs(ImGui::GetFont(), text);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::PopFont();
  ImGui::EndTooltip();
}

void item_tooltip_above(const char* text) { tooltip_at(text, true); }

}  // namespace brindlemark::theme
