#include "app/views/chat_side_panel.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "app/app.h"
#include "app/theme/style.h"
#include "app/views/ask_box.h"
#include "app/views/turn_list.h"
#include "app/views/view_support.h"

namespace brindlemark::views {

namespace {

const ChatThread* open_thread(const App& app) {
  if (!app.open_thread) return nullptr;
  for (const ChatThread& t : app.threads)
    if (t.id == *app.open_thread) return &t;
  return nullptr;
}

}  // namespace

AssistReport assist_panel(App& app) {
  AssistReport report;
  const Palette& p = theme::current_palette();
  const float width = ImGui::GetContentRegionAvail().x;
  const float x0 = ImGui::GetCursorPosX(), y0 = ImGui::GetCursorPosY();

  // Header: "Chat", then "All" at the right edge and "New" to its left.
  const theme::AppButton all = make_button("All", theme::ButtonKind::Quiet, true),
                         fresh = make_button("New", theme::ButtonKind::Quiet, true);
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const float wa = theme::app_button_width(all), wn = theme::app_button_width(fresh);
  ImGui::SetCursorPos(ImVec2(x0, y0 + 8));
  theme::label(theme::overline_label("Chat"));
  ImGui::SameLine();
  ImGui::SetCursorPos(ImVec2(x0 + width - wa - spacing - wn, y0));
  if (button(fresh, app.open_thread.has_value(),
             app.open_thread ? "Start a new conversation" : "This is a new conversation already: ask to start it")
          .clicked) {
    report.new_conversation = true;
    // The ask box below takes the focus in this same frame: asked for only
    // once the report is applied, the focus would land a frame later, and a
    // key typed right after the click would reach no field.
    app.focus_ask = true;
  }
  ImGui::SameLine();
  ImGui::SetCursorPos(ImVec2(x0 + width - wa, y0));
  if (button(all, true, "See every saved conversation").clicked) report.open_conversations = true;

  if (const ChatThread* t = open_thread(app)) {
    cut_text(t->title, {14, theme::Family::SemiBold}, p.text, width);
  }
  theme::add_space(4);

  // The ask area keeps its place at the bottom; the turns fill what is left.
  const float ask_h = 12 + 32 + ask_box_extra_height(app);
  const float turns_h = std::max(1.0f, ImGui::GetContentRegionAvail().y - ask_h - ImGui::GetStyle().ItemSpacing.y);
  sticky_scroll_area("chat", ImVec2(width, turns_h), [&] {
    if (auto pick = side_panel_turn_area(app)) report.preview_source = pick;
  });
  theme::add_space(12 - ImGui::GetStyle().ItemSpacing.y);
  if (auto q = ask_box(app)) report.ask = std::move(q);
  return report;
}

}  // namespace brindlemark::views
