/*
 * Hands out item rectangles by moving right_ leftwards, then repairs the window's content extent
 * in finish, which must come after the last item.
 */
#include "app/widgets/right_to_left.h"

#include <cmath>

namespace brindlemark::theme {

RightToLeft::RightToLeft(const ImRect& row) : row_(row), right_(row.Max.x) {
  saved_max_ = ImGui::GetCurrentWindow()->DC.CursorMaxPos;
}

ImRect RightToLeft::place(float width, float height) {
  // In a row ending at x = 400, a width of 46 moves right_ to 354, the item's left edge.
  right_ -= width;
  const float top = std::floor(row_.GetCenter().y - height * 0.5f);
  ImGui::SetCursorScreenPos(ImVec2(right_, top));
  return ImRect(right_, top, right_ + width, top + height);
}

void RightToLeft::finish() {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  // Items placed here must not widen the window's content.
  w->DC.CursorMaxPos.x = ImMax(saved_max_.x, ImMin(w->DC.CursorMaxPos.x, row_.Max.x));
  ImGui::SetCursorScreenPos(ImVec2(row_.Min.x, row_.Max.y));
  w->DC.CursorMaxPos.y = ImMax(w->DC.CursorMaxPos.y, row_.Max.y);
}

}  // namespace brindlemark::theme
