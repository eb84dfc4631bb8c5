// The context menu of a meeting row or a conversation row, drawn into its
// open popup; it reports the chosen entry for the caller to carry out.
//
//   if (theme::begin_row_menu(menu)) {
//     RowAction a = views::row_context_menu(meeting.archived, !recording_this, true);
//     ImGui::EndPopup();
//   }
#pragma once

#include <cstdint>

namespace brindlemark {

struct RowAction {
  enum Kind : uint8_t { Open = 0, ToggleArchive = 1, Export = 2, Delete = 3, None = 255 };
  Kind kind = None;
  // ToggleArchive: the new archived value (1 archive, 0 restore);
  // Export: 0 Markdown, 1 Word (DOCX).
  uint8_t payload = 0;

  friend bool operator==(const RowAction&, const RowAction&) = default;
};

namespace views {

RowAction row_context_menu(bool archived, bool offer_archive_delete, bool is_meeting);

}  // namespace views
}  // namespace brindlemark
