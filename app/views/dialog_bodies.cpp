#include "app/views/dialog_bodies.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "app/theme/style.h"
#include "app/views/view_support.h"

namespace brindlemark::views {

namespace {

using theme::AppButton;
using theme::ButtonKind;

// Heading, 8 of space, the main text and (consent only) a weak second line.
void body_text(const char* title, const std::string& text, const char* second = nullptr) {
  const Palette& p = theme::current_palette();
  theme::label(theme::heading_text(title));
  theme::add_space(8);
  theme::StyledText main = theme::styled_text(text, 14, theme::Family::Proportional);
  main.color = p.text;
  theme::label(main, true);
  if (second) {
    theme::add_space(8);
    theme::label(theme::styled_text(second, 12, theme::Family::Proportional, false, true), true);
  }
  theme::add_space(24);
}

struct RowButton {
  AppButton look;
  bool* flag;
  // The answer that loses nothing: focused when the dialog opens, and
  // pressed by Enter while no button has the focus. Never a destructive one.
  bool safe = false;
};

// Buttons from the right edge leftwards; the flags of the clicked ones set.
// Enter presses the focused button, or the safe one when none is focused
// (the toolkit's keys press a button only with Space).
void button_row(std::initializer_list<RowButton> buttons) {
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  float right = ImGui::GetCursorPosX() + kDialogContentWidth;
  const bool opening = ImGui::IsWindowAppearing();
  // Not in the frame the dialog opens: the Enter that opened it (in a
  // text field, say) is not an answer.
  const bool keys = !opening && ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows);
  const bool enter = keys && (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
                              ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false));
  // The dialog stays open on Escape; the ring goes back to the safe answer,
  // so that the Enter that often follows loses nothing.
  const bool escape = keys && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
  bool* focused = nullptr;
  bool* safe = nullptr;
  bool first = true;
  for (const RowButton& b : buttons) {
    const float w = theme::app_button_width(b.look);
    if (!first) ImGui::SameLine();
    place_right(right, w);
    const theme::Response r = theme::app_button(b.look);
    if (r.clicked) *b.flag = true;
    if (r.focused) focused = b.flag;
    if (b.safe) {
      safe = b.flag;
      if (escape) {
        ImGui::SetFocusID(r.id, ImGui::GetCurrentWindow());
        GImGui->NavDisableHighlight = false;
        GImGui->NavDisableMouseHover = true;
        if (focused && focused != b.flag) focused = nullptr;
      }
      if (opening) {
        // Drawn first on the right, the destructive button would take the
        // toolkit's first focus; the ring shows where Space and Enter go.
        ImGui::SetItemDefaultFocus();
        GImGui->NavDisableHighlight = false;
      }
    }
    right -= w + spacing;
    first = false;
  }
  if (enter) {
    if (bool* pressed = focused ? focused : safe) *pressed = true;
  }
}

DeleteAnswer delete_body(const char* title, const std::string& text, const char* act = "Delete",
                         const char* keep = "Keep") {
  DeleteAnswer a;
  body_text(title, text);
  button_row(
      {{make_button(act, ButtonKind::Danger), &a.remove}, {make_button(keep, ButtonKind::Secondary), &a.keep, true}});
  return a;
}

}  // namespace

ConsentAnswer consent_body() {
  ConsentAnswer a;
  body_text("Before you record",
            "Brindlemark transcribes your microphone and your PC's sound output, which includes other people on a "
            "call. Recording others may require their consent where you live, so let them know before you start.",
            "Audio and text stay on this PC.");
  button_row({{make_button("I understand, start", ButtonKind::Primary), &a.start},
              {make_button("Cancel", ButtonKind::Secondary), &a.cancel, true}});
  return a;
}

DeleteAnswer delete_meeting_body(std::string_view title) {
  return delete_body("Delete this meeting?",
                     "\"" + std::string(title) +
                         "\" and its notes, transcript and summary will be removed from this PC. This cannot be "
                         "undone.");
}

DeleteAnswer delete_model_body(std::string_view name) {
  return delete_body("Delete this model?",
                     std::string(name) + " will be removed from the models folder. You can download it again later.");
}

DeleteAnswer delete_thread_body(std::string_view title) {
  return delete_body("Delete this conversation?",
                     "\"" + std::string(title) +
                         "\" and its answers will be removed from this PC. Your meetings and library stay as they "
                         "are.");
}

DeleteAnswer remove_source_body(std::string_view title) {
  return delete_body("Remove from your library?",
                     "\"" + std::string(title) +
                         "\" and its stored text will be removed, so chat can no longer find it. The file itself "
                         "stays where it is; add it again to bring it back.",
                     "Remove");
}

DeleteAnswer stop_watching_body(std::string_view folder) {
  return delete_body("Stop watching this folder?",
                     std::string(folder) +
                         " will no longer be checked for new, changed and removed files. What it added stays in "
                         "your library.",
                     "Stop watching", "Keep watching");
}

MoveModelsAnswer move_models_body(std::string_view from, std::string_view to, std::string_view what) {
  MoveModelsAnswer a;
  const std::string text = fmt::format(
      "{} holds {}. Move them to {} so that Brindlemark goes on using them? Left where they are, they are not used, "
      "and a model needed again is downloaded into the new folder.",
      from, what, to);
  body_text("Move the models too?", text);
  button_row({{make_button("Move them", ButtonKind::Primary), &a.move},
              {make_button("Leave them there", ButtonKind::Secondary), &a.leave},
              {make_button("Cancel", ButtonKind::Secondary), &a.cancel, true}});
  return a;
}

ErrorAnswer error_body(std::string_view text) {
  ErrorAnswer a;
  body_text("That didn't work", std::string(text));
  button_row({{make_button("OK", ButtonKind::Primary, false, 72), &a.ok, true}});
  return a;
}

CloseAnswer close_body(const CloseQuestion& q) {
  CloseAnswer a;
  if (q.waiting.empty()) {
    body_text("Not everything could be saved", q.lost);
    button_row({{make_button("Close", ButtonKind::Primary, false, 72), &a.close},
                {make_button("Stay open", ButtonKind::Secondary), &a.stay, true}});
    return a;
  }
  const std::string text = q.lost.empty() ? q.waiting : q.waiting + " " + q.lost;
  body_text("Not everything is saved yet", text,
            q.kept && q.lost.empty() ? "Brindlemark closes by itself once they are saved." : nullptr);
  button_row({{make_button("Close and lose them", ButtonKind::Danger), &a.lose},
              {make_button("Keep waiting", ButtonKind::Secondary), &a.wait, true}});
  return a;
}

}  // namespace brindlemark::views
