#include "app/views/ask_box.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "app/app.h"
#include "app/theme/style.h"
#include "app/theme/text_layout.h"
#include "app/views/view_support.h"
#include "app/widgets/registry.h"
#include "base/unicode.h"

namespace brindlemark::views {

float ask_box_extra_height(const App& app) {
  return float(theme::question_lines(app.ask_text) - 1) * ImGui::GetTextLineHeight();
}

std::optional<std::string> ask_box(App& app) {
  const char* hint = app.open_thread ? "Ask a follow-up" : "Ask about this meeting or your library";
  const float avail = ImGui::GetContentRegionAvail().x;
  if (app.focus_ask) {
    app.focus_ask = false;
    ImGui::SetKeyboardFocusHere();
  }
  const ImGuiID field = ImGui::GetID("##ask-input");
  theme::text_field(app.ask_text, hint)
      .desired_width(std::max(1.0f, avail - 64 - 8))
      .id_source("##ask-input")
      .keeps_line_breaks()
      .add();
  const bool enter = ImGui::IsItemDeactivated() && (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter)) ||
                                                    ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter)));
  // The toolkit lets go of a field on Enter; the ask box keeps the focus
  // whether the question goes or not (only spaces), so typing goes on.
  if (enter) ImGui::SetKeyboardFocusHere(-1);
  const bool empty = unicode::trim(app.ask_text).empty();
  ImGui::SameLine(0, 8);
  theme::AppButton ask;
  ask.label = "Ask";
  ask.min_width = 64;
  ask.kind = theme::ButtonKind::Primary;
  const bool clicked =
      button(ask, !empty, empty ? "Type a question first. Ctrl+K jumps here" : "Ctrl+K jumps here").clicked;
  if (empty || !(clicked || enter)) return std::nullopt;
  std::string question = std::exchange(app.ask_text, std::string());
  // The field would come back scrolled as far as the long question went,
  // showing its hint cut at the left: it starts afresh.
  if (ImGuiInputTextState* state = ImGui::GetInputTextState(field); state && ImGui::GetActiveID() != field)
    state->ID = 0;
  if (!enter) app.focus_ask = true;  // taken by the next ask box drawn, in the next frame
  return question;
}

}  // namespace brindlemark::views
