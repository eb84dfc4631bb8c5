// Small drawing pieces the meeting views share: a one-line text placed at a
// point and registered, its measured width, and the card frame of the
// meeting page.
//
//   float w = views::line_width("Recording", {14, theme::Family::Medium});
//   views::text_at(ImVec2(x, y), "Recording", {14, theme::Family::Medium}, p.danger);
//   views::card("notes-card", ImVec2(w, h), [&](ImVec2 inner) { ... });
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <string_view>

#include "app/theme/fonts.h"
#include "app/theme/palette.h"
#include "app/theme/style.h"
#include "app/widgets/interaction.h"

namespace brindlemark::views {

float line_width(std::string_view text, const theme::FontSpec& font);

// The toolkit's own widgets (text fields) drawn in one of our fonts at its
// exact size while this lives.
class ScopedFont {
 public:
  explicit ScopedFont(const theme::FontSpec& wanted);
  ~ScopedFont();
  ScopedFont(const ScopedFont&) = delete;
  ScopedFont& operator=(const ScopedFont&) = delete;

 private:
  ImFont* font_ = nullptr;
  float scale_ = 1;
};
// One line of text with its top-left corner at pos, noted as a label; no
// layout item. Returns its rectangle.
ImRect text_at(ImVec2 pos, std::string_view text, const theme::FontSpec& font, ImU32 color);
// The same with the text's left edge at x and its middle at cy.
ImRect text_mid(float x, float cy, std::string_view text, const theme::FontSpec& font, ImU32 color);
// One line of text as a layout item, vertically centred in a box of the
// given height (0: the text's own height).
ImRect text_item(std::string_view text, const theme::FontSpec& font, ImU32 color, float box_height = 0);

// Widgets that fill the available width stop at `right` (screen x) while
// this lives.
class ScopedRightEdge {
 public:
  explicit ScopedRightEdge(float right) : window_(ImGui::GetCurrentWindow()) {
    work_ = window_->WorkRect.Max.x;
    region_ = window_->ContentRegionRect.Max.x;
    window_->WorkRect.Max.x = window_->ContentRegionRect.Max.x = right;
  }
  ~ScopedRightEdge() {
    window_->WorkRect.Max.x = work_;
    window_->ContentRegionRect.Max.x = region_;
  }
  ScopedRightEdge(const ScopedRightEdge&) = delete;
  ScopedRightEdge& operator=(const ScopedRightEdge&) = delete;

 private:
  ImGuiWindow* window_;
  float work_ = 0, region_ = 0;
};

// The meeting page's card: hairline border, surface fill, radius 6, 16 of
// margin. The body gets the inner size (the card minus 34 each way).
template <class F>
void card(const char* id, ImVec2 size, F&& body) {
  const Palette& p = theme::current_palette();
  size.x = std::max(size.x, 1.0f);
  size.y = std::max(size.y, 1.0f);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, p.surface);
  ImGui::PushStyleColor(ImGuiCol_Border, p.hairline);
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 6);
  ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 1);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(16, 16));
  ImGui::BeginChild(id, size, true,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse | theme::kFlatNav);
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(2);
  body(ImVec2(std::max(1.0f, size.x - 34), std::max(1.0f, size.y - 34)));
  ImGui::EndChild();
}

}  // namespace brindlemark::views
