// A row of joined segments, one per option, the chosen one tinted: the
// theme choice, the search detail, the summary length, the meeting tabs.
//
//   if (theme::segmented(config.theme, {{Theme::System, "Follow system"}, {Theme::Light, "Light"}})) save();
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

namespace brindlemark::theme {

// Draws the control with `current` as the chosen segment (-1: none) and
// returns the index of the segment clicked in this frame, or -1.
int segmented_indices(int current, std::span<const std::string> labels);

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
