// The body of the source preview window: the source's title and where it
// came from, the passage an answer used (when opened from an answer) and
// the source's whole text, which the user can select and copy. The body
// clears the open flag when "Close" is clicked; the dialog host then drops
// the preview.
//
//   bool open = true;
//   views::preview_body(open, *app.preview);
//   if (!open) app.preview.reset();
#pragma once

#include <string>
#include <string_view>

#include "app/app_state.h"

namespace brindlemark::views {

// "Recorded in Brindlemark" for a meeting's transcript, else the location
// with bytes that are not UTF-8 shown as "\xFE".
std::string location_text(std::string_view location);

// The text broken into lines no wider than `width` in the current font,
// breaking at spaces where it can; the text's own line breaks stay.
std::string wrap_for_width(std::string_view text, float width);

void preview_body(bool& open, const SourcePreview& preview);

}  // namespace brindlemark::views
