/*
 * Draws the usage counts as four equal cards in one row. The cards are placed by explicit cursor
 * positions, so stats_page tracks the tallest one itself and moves the cursor below it at the end.
 */
#include "app/pages/stats_page.h"

#include <imgui.h>

#include <algorithm>

#include "app/hosts/hosts.h"
#include "app/theme/style.h"
#include "app/views/view_support.h"
#include "app/widgets/widgets.h"

namespace brindlemark::pages {

// A comma goes in wherever the digits left are a multiple of three: for 1234567 that is before the
// 2 (six left) and before the 5 (three left). The i > 0 test keeps "123" from starting with one.
std::string group_thousands(uint64_t count) {
  const std::string digits = std::to_string(count);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

// Three gaps of 8 separate four cards: 240 gives (240 - 24) / 4 = 54. A column narrower than the
// gaps gives 0, not a negative width.
float stats_card_width(float column_width) { return std::max(0.0f, (column_width - 3 * 8.0f) / 4); }

void stats_page(const StoreStats& stats, bool known) {
  page_column([&](float width) {
    const Palette& p = theme::current_palette();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, ImGui::GetStyle().ItemSpacing.y));
    theme::page_title("Stats", "Counted on this PC. Brindlemark sends no telemetry.");
    // Signed counts are raised to 0 before the cast, or -1 would show as a twenty-digit number.
    const std::pair<uint64_t, const char*> cards[] = {
        {uint64_t(std::max<int64_t>(stats.meetings, 0)), "Meetings transcribed"},
        {uint64_t(std::max<int64_t>(stats.sources, 0)), "Items in your library"},
        {stats.words, "Words transcribed"},
        {uint64_t(std::max<int64_t>(stats.chat_questions, 0)), "Questions asked"},
    };
    const float card_w = stats_card_width(width);
    const float x0 = ImGui::GetCursorPosX();
    const float y0 = ImGui::GetCursorPosY();
    float bottom = y0;
    for (size_t i = 0; i < std::size(cards); ++i) {
      // The 8 must match the gap in stats_card_width.
      ImGui::SetCursorPos(ImVec2(x0 + float(i) * (card_w + 8), y0));
      const ImRect r =
          views::framed_box(views::FrameLook{p.surface, p.hairline, 6, ImVec4(16, 16, 16, 16)}, card_w, [&](float) {
            theme::label(theme::styled_text(known ? group_thousands(cards[i].first) : std::string("…"), 28,
                                            theme::Family::SemiBold, true),
                         true);
            theme::label(theme::styled_text(cards[i].second, 12, theme::Family::Proportional, false, true), true);
          });
      bottom = std::max(bottom, y0 + r.GetHeight());
    }
    ImGui::SetCursorPos(ImVec2(x0, bottom + ImGui::GetStyle().ItemSpacing.y));
    // Moving the cursor alone doesn't extend ImGui's content area; an empty item does.
    ImGui::Dummy(ImVec2(0, 0));
    ImGui::PopStyleVar();
  });
}

}  // namespace brindlemark::pages
