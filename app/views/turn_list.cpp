#include "app/views/turn_list.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "app/app.h"
#include "app/markdown/markdown.h"
#include "app/theme/style.h"
#include "app/theme/text_layout.h"
#include "app/views/view_support.h"
#include "app/widgets/list_row.h"
#include "app/widgets/registry.h"
#include "app/widgets/time_labels.h"
#include "app/widgets/widgets.h"
#include "base/unicode.h"
#include "core/prompts.h"

namespace brindlemark::views {

namespace {

void progress_line(const char* text) {
  const Palette& p = theme::current_palette();
  const float y = ImGui::GetCursorPosY();
  ImGui::SetCursorPosY(y + 2);
  theme::spinner(12, p.text_weak);
  ImGui::SameLine(0, 8);
  ImGui::SetCursorPosY(y);
  theme::label(theme::styled_text(text, 12, theme::Family::Proportional, false, true));
}

void chips(const std::vector<const TurnSource*>& sources, float list_width, std::optional<SourcePick>& pick) {
  const Palette& p = theme::current_palette();
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  const float max_w = std::min(list_width, 260.0f);
  const float left = w->DC.CursorPos.x;
  const float right = left + ImGui::GetContentRegionAvail().x;
  float x = left, y = w->DC.CursorPos.y;
  for (const TurnSource* s : sources) {
    const std::string text = "[" + std::to_string(s->n) + "] " + s->title;
    const theme::Galley g = theme::elided_galley(text, {12, theme::Family::Medium}, p.text_muted, max_w - 16);
    const float cw = g.size.x + 16;
    if (x > left && x + cw > right) {
      x = left;
      y += 24 + 6;
    }
    const ImRect bb(x, y, x + cw, y + 24);
    const ImGuiID id = w->GetID(text.c_str());
    ImGui::SetCursorScreenPos(bb.Min);
    ImGui::ItemSize(bb.GetSize());
    const theme::Response r = theme::interact(id, bb);
    widgets::note(widgets::Role::Button, text, bb, id);
    ImDrawList* dl = w->DrawList;
    dl->AddRectFilled(bb.Min, bb.Max, theme::col(r.hovered ? p.hover : p.surface), 4);
    theme::stroke_inside(dl, bb, theme::col(r.hovered ? p.text_weak : p.border), 4, 1);
    theme::paint_galley(dl, ImVec2(bb.Min.x + 8, bb.GetCenter().y - g.size.y / 2), g,
                        r.hovered ? p.text : p.text_muted);
    if (r.focused) theme::focus_ring(dl, bb, 2, 6);
    if (r.hovered) theme::item_tooltip("Open the passage this answer used");
    if (r.clicked) pick = SourcePick{s->source_id, s->excerpt};
    x += cw + 6;
  }
  ImGui::SetCursorScreenPos(ImVec2(left, y + 24));
  ImGui::Dummy(ImVec2(0, 0));
}

void answer_view(const ChatItem& item, float list_width, std::optional<SourcePick>& pick,
                 std::optional<uint64_t>& missing) {
  const Palette& p = theme::current_palette();
  switch (item.state) {
    case ChatItem::State::Searching:
      progress_line("Looking through your library");
      break;
    case ChatItem::State::Writing:
      if (item.answer.empty()) progress_line("Writing an answer");
      break;
    case ChatItem::State::Done:
      break;
    case ChatItem::State::Failed:
      framed_box(FrameLook{p.danger_soft, p.danger_soft, 6, ImVec4(16, 16, 12, 12)}, ImGui::GetContentRegionAvail().x,
                 [&](float) {
                   theme::StyledText t =
                       theme::styled_text("No answer this time. " + item.error, 14, theme::Family::Proportional);
                   t.color = p.danger;
                   theme::label(t, true);
                 });
      break;
  }
  if (!item.answer.empty()) {
    if (auto n = markdown::render(item.answer)) {
      const auto s =
          std::find_if(item.sources.begin(), item.sources.end(), [&](const TurnSource& t) { return t.n == *n; });
      if (s != item.sources.end())
        pick = SourcePick{s->source_id, s->excerpt};
      else
        missing = *n;
    }
  }
  const std::vector<const TurnSource*> cited = cited_sources(item);
  if (!cited.empty()) {
    theme::add_space(4);
    chips(cited, list_width, pick);
  }
}

void question_bubble(const ChatItem& item) {
  const Palette& p = theme::current_palette();
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  const float avail = ImGui::GetContentRegionAvail().x;
  const std::string question(unicode::trim(item.question));
  theme::LayoutOptions opt;
  opt.wrap_width = std::max(0.8f * avail, 120.0f) - 24;
  const theme::Galley g = theme::layout_text({{question, {14, theme::Family::Proportional}, p.text}}, opt);
  const ImRect row = theme::allocate(ImVec2(avail, g.size.y + 16));
  ImGui::ItemAdd(row, 0);
  const ImRect bubble(ImVec2(row.Max.x - g.size.x - 24, row.Min.y), row.Max);
  if (ImGui::IsRectVisible(row.Min, row.Max)) {
    // Rounded at every corner but the lower right, which points at the asker.
    ImDrawList* dl = w->DrawList;
    const ImU32 fill = theme::col(p.accent_soft);
    const ImVec2 a = bubble.Min, b = bubble.Max;
    dl->PathClear();
    dl->PathArcTo(ImVec2(a.x + 12, a.y + 12), 12, IM_PI, IM_PI * 1.5f);
    dl->PathArcTo(ImVec2(b.x - 12, a.y + 12), 12, IM_PI * 1.5f, IM_PI * 2);
    dl->PathArcTo(ImVec2(b.x - 4, b.y - 4), 4, 0, IM_PI * 0.5f);
    dl->PathArcTo(ImVec2(a.x + 12, b.y - 12), 12, IM_PI * 0.5f, IM_PI);
    dl->PathFillConvex(fill);
    theme::paint_galley(dl, ImVec2(bubble.Min.x + 12, bubble.Min.y + 8), g, p.text);
  }
  widgets::note(widgets::Role::Label, question, bubble);
  if (ImGui::IsItemHovered()) {
    const std::string when = "You asked at " + time_label(Timestamp{item.asked_at});
    theme::item_tooltip(when.c_str());
  }
}

void live_card(const ChatItem& item, float list_width, std::optional<SourcePick>& pick,
               std::optional<uint64_t>& missing) {
  const Palette& p = theme::current_palette();
  framed_box(FrameLook{p.info_soft, p.info_soft, 6, ImVec4(16, 16, 12, 12)}, ImGui::GetContentRegionAvail().x,
             [&](float inner) {
               const float x0 = ImGui::GetCursorPosX();
               theme::StyledText over = theme::overline_label("Someone asked");
               over.color = p.info;
               theme::label(over);
               const std::string when = time_label(Timestamp{item.asked_at});
               const theme::StyledText t = theme::styled_text(when, 12, theme::Family::Proportional, false, true);
               ImGui::SameLine();
               ImGui::SetCursorPosX(x0 + inner - theme::text_width(when, {12, theme::Family::Proportional}));
               theme::label(t);
               theme::label(theme::item_title(item.question), true);
               theme::add_space(2);
               answer_view(item, list_width, pick, missing);
             });
}

}  // namespace

bool item_shown(const App& app, const ChatItem& item) {
  return app.open_thread ? item.thread == app.open_thread : !item.thread;
}

std::vector<const TurnSource*> cited_sources(const ChatItem& item) {
  std::vector<const TurnSource*> out;
  for (uint64_t n : prompts::cited_numbers(item.answer)) {
    const auto s =
        std::find_if(item.sources.begin(), item.sources.end(), [&](const TurnSource& t) { return t.n == n; });
    if (s != item.sources.end()) out.push_back(&*s);
  }
  return out;
}

std::optional<SourcePick> turn_list(App& app) {
  const float list_width = ImGui::GetContentRegionAvail().x;
  std::optional<SourcePick> pick;
  std::optional<uint64_t> missing;
  for (const ChatItem& item : app.chat_turns) {
    if (!item_shown(app, item)) continue;
    ImGui::PushID(int(item.number));
    if (item.kind == TurnKind::Live) {
      live_card(item, list_width, pick, missing);
    } else {
      question_bubble(item);
      theme::add_space(8);
      const float w = ImGui::GetContentRegionAvail().x * 0.92f;
      ImGui::BeginGroup();
      ImGuiWindow* win = ImGui::GetCurrentWindow();
      const float region = win->ContentRegionRect.Max.x, work = win->WorkRect.Max.x;
      win->ContentRegionRect.Max.x = win->WorkRect.Max.x = win->DC.CursorPos.x + w;
      ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + w);
      answer_view(item, list_width, pick, missing);
      ImGui::PopTextWrapPos();
      win->ContentRegionRect.Max.x = region;
      win->WorkRect.Max.x = work;
      ImGui::EndGroup();
    }
    theme::add_space(16);
    ImGui::PopID();
  }
  if (missing)
    app.set_status("Source [" + std::to_string(*missing) + "] wasn't part of this answer.", StatusKind::Warning);
  return pick;
}

std::optional<SourcePick> chat_page_turn_area(App& app, float page_width) {
  const float w = std::min(page_width, 760.0f);
  ImGui::BeginGroup();
  ImGuiWindow* win = ImGui::GetCurrentWindow();
  const float region = win->ContentRegionRect.Max.x, work = win->WorkRect.Max.x;
  win->ContentRegionRect.Max.x = win->WorkRect.Max.x = std::min(region, win->DC.CursorPos.x + w);
  const bool any =
      std::any_of(app.chat_turns.begin(), app.chat_turns.end(), [&](const ChatItem& i) { return item_shown(app, i); });
  if (!any)
    theme::empty_state("Ask your first question",
                       "Answers come from your meetings and your library, with the sources they used. Follow-up "
                       "questions remember what was said before.");
  std::optional<SourcePick> pick = turn_list(app);
  win->ContentRegionRect.Max.x = region;
  win->WorkRect.Max.x = work;
  ImGui::EndGroup();
  return pick;
}

std::optional<SourcePick> side_panel_turn_area(App& app) {
  const bool any =
      std::any_of(app.chat_turns.begin(), app.chat_turns.end(), [&](const ChatItem& i) { return item_shown(app, i); });
  if (!any)
    weak_note(
        "Ask anything about this meeting, past meetings or your library. Answers show their sources, and every "
        "conversation is saved so you can come back to it.");
  return turn_list(app);
}

}  // namespace brindlemark::views
