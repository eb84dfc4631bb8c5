// A row laid out from its right edge leftwards: the toolkit only flows
// left to right, so each item is measured first and placed where it ends
// up. The first item placed sits at the right edge; every item is centred
// on the row's vertical middle.
//
//   theme::RightToLeft rtl(row);                     // the row's rectangle
//   rtl.place(46, row.GetHeight());                  // then draw the item there
//   theme::window_button(theme::WindowButton::Close);
//   rtl.space(12);
//   rtl.place(theme::app_button_width(b), 32);
//   theme::app_button(b);
//   rtl.finish();                                    // cursor back below the row
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

namespace brindlemark::theme {

class RightToLeft {
 public:
  explicit RightToLeft(const ImRect& row);
  // Moves the layout cursor to the top-left corner of an item of this size
  // placed left of the items before it, and returns its rectangle.
  ImRect place(float width, float height);
  void space(float amount) { right_ -= amount; }
  // Where the next item's right edge would be.
  float right() const { return right_; }
  // The space left between the row's left edge and the items placed.
  float room() const { return right_ - row_.Min.x; }
  // Leaves the layout cursor at the start of the line below the row.
  void finish();

 private:
  ImRect row_;
  float right_;
  ImVec2 saved_max_;
};

}  // namespace brindlemark::theme
