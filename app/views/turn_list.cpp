/*
 * Draws the turns of the open conversation from top to bottom and returns the source picked in
 * that frame, if one was. The two area functions set the width or the note for an empty
 * conversation, then hand over to turn_list, which walks app.chat_turns and draws each shown item
 * as a live card or as a question bubble with its answer. Clicks travel upwards through two
 * optionals passed by reference: a pick is returned to the caller, while a cited number without a
 * source becomes a status message. Heights and laid-out questions live in one map shared by all
 * lists, so a turn must be drawn once before it can be skipped.
 */
#include "app/views/turn_list.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <unordered_map>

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

// The spinner sits 2 lower than the text. SameLine returns to the spinner's line, so the cursor is
// set back to y before the label, or the text would be lowered too.
void progress_line(const char* text) {
  const Palette& p = theme::current_palette();
  const float y = ImGui::GetCursorPosY();
  ImGui::SetCursorPosY(y + 2);
  theme::spinner(12, p.text_weak);
  ImGui::SameLine(0, 8);
  ImGui::SetCursorPosY(y);
  theme::label(theme::styled_text(text, 12, theme::Family::Proportional, false, true));
}

// Places the chips by hand from left to right, 6 apart, and starts a row 30 further down when one
// would pass the right edge. With 300 available and chips of 140, 140 and 100, the second ends at
// 286, and the third would end at 392, so it opens the second row.
void chips(const std::vector<const TurnSource*>& sources, float list_width, std::optional<SourcePick>& pick) {
  const Palette& p = theme::current_palette();
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  const float max_w = std::min(list_width, 260.0f);
  const float left = w->DC.CursorPos.x;
  const float right = left + ImGui::GetContentRegionAvail().x;
  float x = left, y = w->DC.CursorPos.y;
  for (const TurnSource* s : sources) {
    const std::string text = "[" + std::to_string(s->n) + "] " + s->title;
    // The 16 taken off here is the padding of 8 on each side, added again for the chip's width.
    const theme::Galley g = theme::elided_galley(text, {12, theme::Family::Medium}, p.text_muted, max_w - 16);
    const float cw = g.size.x + 16;
    // The test for x > left keeps a chip that is wider than the row from leaving an empty row
    // before it.
    if (x > left && x + cw > right) {
      x = left;
      y += 24 + 6;
    }
    const ImRect bb(x, y, x + cw, y + 24);
    // The number is part of the hashed text, so two sources with the same title still get
    // different ids within a turn.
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
  // The empty item closes the rows: the next item starts at the left edge, one item spacing below
  // the last row, wherever the last chip ended.
  ImGui::SetCursorScreenPos(ImVec2(left, y + 24));
  ImGui::Dummy(ImVec2(0, 0));
}

// The state decides only what stands above the text. The text itself is drawn whenever there is
// some, so an answer still being written shows as it grows, and a failed one keeps what had
// arrived below the red card. At most one of pick and missing is set by a citation in the text; a
// clicked chip sets pick afterwards.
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
  // These pointers lead into item.sources and are used only within this call.
  const std::vector<const TurnSource*> cited = cited_sources(item);
  if (!cited.empty()) {
    theme::add_space(4);
    chips(cited, list_width, pick);
  }
}

// What a turn showed when last drawn, kept from frame to frame: its height
// at a width, so that a turn out of view takes its place without being laid
// out or parsed, and its question laid out, so that a long question is laid
// out once per change of the text, the width or the font, not every frame.
struct TurnLook {
  float height = -1;  // from its top to the next turn's; -1 before it was drawn
  size_t question_mark = 0;
  // No real wrap width is negative, so the first comparison fails and the question is laid out.
  float question_wrap = -1;
  const ImFont* font = nullptr;
  // The number of glyphs the font held at layout. The same font object can gain glyphs later, and
  // a changed count causes a new layout.
  int glyphs = 0;
  std::string question;
  theme::Galley galley;
  int frame = 0;  // the last frame the turn was in the list
};

// By the turn's id in its list's window: the side panel and the page lay
// out at their own widths.
std::unordered_map<ImGuiID, TurnLook>& looks() {
  // Allocated once and never deleted, so no destructor runs for it at exit.
  static auto* m = new std::unordered_map<ImGuiID, TurnLook>();  // window thread only
  return *m;
}

// Reuses the galley in `look` while its marks match, then places the bubble against the right edge
// of a full-width row. The marks and the galley are replaced together, so they describe the same
// layout.
void question_bubble(const ChatItem& item, TurnLook& look) {
  const Palette& p = theme::current_palette();
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  const float avail = ImGui::GetContentRegionAvail().x;
  const theme::FontSpec body{14, theme::Family::Proportional};
  const ImFont* font = theme::font(body).font;
  // The bubble takes up to 80% of the width but no less than 120, and 24 of that is padding. With
  // 500 available the text wraps at 376; with 100 available it wraps at 96.
  const float wrap = std::max(0.8f * avail, 120.0f) - 24;
  const size_t mark = quick_hash(item.question);
  if (look.question_mark != mark || look.question_wrap != wrap || look.font != font ||
      look.glyphs != font->Glyphs.Size) {
    look.question_mark = mark;
    look.question_wrap = wrap;
    look.font = font;
    look.glyphs = font->Glyphs.Size;
    look.question = std::string(unicode::trim(item.question));
    theme::LayoutOptions opt;
    opt.wrap_width = wrap;
    // No colour of its own: painted in the style's text colour of the frame.
    look.galley = theme::layout_text({{look.question, body, 0}}, opt);
  }
  const theme::Galley& g = look.galley;
  const ImRect row = theme::allocate(ImVec2(avail, g.size.y + 16));
  // The whole row is the item, so the hover text below also appears beside the bubble, not just on
  // it.
  ImGui::ItemAdd(row, 0);
  const ImRect bubble(ImVec2(row.Max.x - g.size.x - 24, row.Min.y), row.Max);
  if (ImGui::IsRectVisible(row.Min, row.Max)) {
    // Rounded at every corner but the lower right, which points at the asker.
    ImDrawList* dl = w->DrawList;
    const ImU32 fill = theme::col(p.accent_soft);
    const ImVec2 a = bubble.Min, b = bubble.Max;
    // The arcs run clockwise on screen, since y grows downwards: upper left, upper right, lower
    // right with radius 4, lower left. The path joins them with straight edges, and the fill needs
    // the outline to stay convex.
    dl->PathClear();
    dl->PathArcTo(ImVec2(a.x + 12, a.y + 12), 12, IM_PI, IM_PI * 1.5f);
    dl->PathArcTo(ImVec2(b.x - 12, a.y + 12), 12, IM_PI * 1.5f, IM_PI * 2);
    dl->PathArcTo(ImVec2(b.x - 4, b.y - 4), 4, 0, IM_PI * 0.5f);
    dl->PathArcTo(ImVec2(a.x + 12, b.y - 12), 12, IM_PI * 0.5f, IM_PI);
    dl->PathFillConvex(fill);
    theme::paint_galley(dl, ImVec2(bubble.Min.x + 12, bubble.Min.y + 8), g, p.text);
  }
  widgets::note(widgets::Role::Label, look.question, bubble);
  if (ImGui::IsItemHovered()) {
    const std::string when = "You asked at " + time_label(Timestamp{item.asked_at});
    theme::item_tooltip(when.c_str());
  }
}

// The whole answer is drawn inside the box, so its progress line, error card and chips take their
// width from the box's inner edge.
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
               // Cursor positions here count from the window, so the box's own left edge x0 is
               // added. With an inner width of 400 and a time 40 wide, the time starts 360 after
               // x0.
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

// The pointers lead into item.sources, so they hold only while that list is left unchanged. An
// answer citing 3, 1 and 7 with sources 1 to 3 gives sources 3 and 1.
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
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  // Turns within a screen above or below the view are drawn as well: the
  // keys that walk the focus and the scrolling find them there.
  const float reach = window->ClipRect.GetHeight();
  // With a clip rectangle from 100 to 700 the reach is 600, so turns touching the span from -500
  // to 1300 are drawn.
  const float view_top = window->ClipRect.Min.y - reach, view_bottom = window->ClipRect.Max.y + reach;
  const int frame = ImGui::GetFrameCount();
  auto& all = looks();
  for (const ChatItem& item : app.chat_turns) {
    if (!item_shown(app, item)) continue;
    // Keeps the ids of equal chips in different turns apart, and makes the key of the look below
    // depend on the turn. Both ways out of the loop body must pop it.
    ImGui::PushID(int(item.number));
    // An entry is created on first sight. The reference stays good for the whole turn, as entries
    // are erased only after the loop.
    TurnLook& look = all[ImGui::GetID("turn")];
    // Stamped before the skip below, so that a turn far out of view still counts as listed and
    // keeps its height when old entries are dropped.
    look.frame = frame;
    const float top = window->DC.CursorPos.y;
    // Out of view, a turn drawn before takes the height it had then (one
    // whose width or text changed since is measured again once in view),
    // as the space after a turn would place it.
    if (look.height >= 0 && (top + look.height < view_top || top > view_bottom)) {
      // Moves the layout on as if the turn had been drawn, and lets the content size grow with it,
      // or the scroll range would shrink. With top 100, height 240 and a spacing of 8, the cursor
      // goes to 340 and the content reaches at least 332.
      window->DC.CursorPos.y = top + look.height;
      window->DC.CursorMaxPos.y =
          std::max(window->DC.CursorMaxPos.y, window->DC.CursorPos.y - ImGui::GetStyle().ItemSpacing.y);
      ImGui::PopID();
      continue;
    }
    if (item.kind == TurnKind::Live) {
      live_card(item, list_width, pick, missing);
    } else {
      question_bubble(item, look);
      theme::add_space(8);
      const float w = ImGui::GetContentRegionAvail().x * 0.92f;
      ImGui::BeginGroup();
      ImGuiWindow* win = ImGui::GetCurrentWindow();
      // The answer gets 92% of the width by pulling in the window's own right edges, which must be
      // put back or every later turn would be narrower than the last.
      const float region = win->ContentRegionRect.Max.x, work = win->WorkRect.Max.x;
      win->ContentRegionRect.Max.x = win->WorkRect.Max.x = win->DC.CursorPos.x + w;
      // The same right edge once more, counted from the window instead of the screen.
      ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + w);
      answer_view(item, list_width, pick, missing);
      ImGui::PopTextWrapPos();
      win->ContentRegionRect.Max.x = region;
      win->WorkRect.Max.x = work;
      ImGui::EndGroup();
    }
    theme::add_space(16);
    // Measured after the closing space, so a skipped turn puts the next one exactly where a drawn
    // turn does.
    look.height = window->DC.CursorPos.y - top;
    ImGui::PopID();
  }
  // Turns no list showed for a while (deleted, or of a conversation closed)
  // are forgotten.
  if (all.size() > 2 * app.chat_turns.size() + 64)
    for (auto it = all.begin(); it != all.end();) it = frame - it->second.frame > 600 ? all.erase(it) : std::next(it);
  // Reported after the loop, so that drawing the turns is finished before the app's status
  // changes.
  if (missing)
    app.set_status("Source [" + std::to_string(*missing) + "] wasn't part of this answer.", StatusKind::Warning);
  return pick;
}

// Narrows the window to at most 760 for the note and the list together; turn_list reads its width
// from these edges, so it has to run before they are restored.
std::optional<SourcePick> chat_page_turn_area(App& app, float page_width) {
  const float w = std::min(page_width, 760.0f);
  ImGui::BeginGroup();
  ImGuiWindow* win = ImGui::GetCurrentWindow();
  const float region = win->ContentRegionRect.Max.x, work = win->WorkRect.Max.x;
  // The smaller value wins, so a page_width beyond the window's edge cannot widen the region.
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

// Leaves the panel's width as it is. With nothing to show, turn_list still runs after the note and
// draws no turn.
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
