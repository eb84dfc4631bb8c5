// A row of joined segments, one per option, the chosen one tinted: the
// theme choice, the search detail, the summary length, the meeting tabs.
//
//   if (theme::segmented(config.theme, {{Theme::System, "Follow system"}, {Theme::Light, "Light"}})) save();
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/theme/palette.h"

namespace brindlemark::theme {

// Draws the control with `current` as the chosen segment (-1: none) and
// returns the index of the segment clicked in this frame, or -1.
int segmented_indices(int current, std::span<const std::string> labels);
// The colours and the fill every joined control shares (the segments and
// the notes layout toggle): outer corners rounded, a line before each
// segment after the first.
struct SegmentLook {
  ImU32 fill = 0;  // 0: none
  ImU32 text = 0;  // label or icon
};
SegmentLook segment_look(bool selected, bool pressed, bool hovered, const Palette& p);
void paint_segment(ImDrawList* dl, const ImRect& segment, int index, int count, ImU32 fill, const Palette& p);

// The width the control takes for these labels, to place it from the right.
float segmented_width(std::span<const std::string> labels);

// Sets the value when another option is clicked; true when it changed.
template <typename T>
bool segmented(T& value, const std::vector<std::pair<T, std::string>>& options) {
  std::vector<std::string> labels;
  labels.reserve(options.size());
  int current = -1;
  for (size_t i = 0; i < options.size(); ++i) {
    labels.push_back(options[i].second);
    if (current < 0 && options[i].first == value) current = int(i);
  }
  int clicked = segmented_indices(current, labels);
  if (clicked < 0 || options[size_t(clicked)].first == value) return false;
  value = options[size_t(clicked)].first;
  return true;
}

}  // namespace brindlemark::theme
