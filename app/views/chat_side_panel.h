// The chat beside a meeting: a "Chat" header with "All" (every saved
// conversation) and "New", the open conversation's title, its turns and
// the ask box at the bottom. Drawn inside the "assist" panel of the
// meeting page; the frame update applies the AssistReport right after.
//
//   AssistReport r = views::assist_panel(app);
//   if (r.ask) app.ask_question(*r.ask, false);
//   if (r.open_conversations) app.page = Page::Conversations;
#pragma once

#include <imgui.h>

#include "app/hosts/reports.h"
#include "app/widgets/interaction.h"

namespace brindlemark {

class App;

namespace views {

AssistReport assist_panel(App& app);

// A scroll area that follows its end while it is scrolled to the end, so a
// growing answer stays in view.
template <class F>
void sticky_scroll_area(const char* id, ImVec2 size, F&& body) {
  ImGui::BeginChild(id, size, false, ImGuiWindowFlags_NoBackground | theme::kFlatNav);
  const bool at_end = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1;
  const bool keyed = theme::scroll_pane_stop("Conversation");
  body();
  if (at_end && !keyed) ImGui::SetScrollHereY(1.0f);
  theme::scroll_pane_ring();
  ImGui::EndChild();
}

}  // namespace views
}  // namespace brindlemark
