/*
 * Draws a transcript as a scrolling column of time, speaker and wrapped text, lets the pointer
 * select across lines, and copies the selection on Ctrl+C. Each frame with lines first runs
 * measure(), which refreshes the cached row heights, derives the row tops and drops a selection
 * the change has made stale. Those tops then drive the rest: a binary search finds the rows in
 * view, another finds the line under a drag, and the last entry sets the scroll height. The
 * selection lives in one static state that the pane writes and transcript_selection_text reads, so
 * that function must get the same lines.
 */
#include "app/views/transcript.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "app/theme/style.h"
#include "app/theme/text_layout.h"
#include "app/views/top_bar.h"
#include "app/views/view_parts.h"
#include "app/widgets/interaction.h"
#include "app/widgets/registry.h"
#include "app/widgets/widgets.h"
#include "base/unicode.h"

namespace brindlemark::views {

namespace {

constexpr float kTimeBox = 52, kSpeakerBox = 56, kBoxHeight = 20, kGap = 12, kRunSpace = 8;

// A place in the transcript: a line index and a count of code points into its text, not bytes. The
// defaulted comparison goes by member order, so line has to stay before ch for std::min and
// std::max to sort a selection.
struct TextPos {
  size_t line = 0;
  uint32_t ch = 0;
  friend auto operator<=>(const TextPos&, const TextPos&) = default;
};

struct CachedLine {
  std::string text;
  bool is_final = false;
  bool unsaved = false;
  float height = 0;  // of the text, at least one box high
};

// The pane keeps only what spares work between frames: the measured row
// heights (checked against each line's text every frame) and the
// selection. There is one transcript pane in the window.
struct PaneState {
  // Text widths are at least 1, so -1 makes the first measure() take its width as new.
  float text_width = -1;
  std::vector<CachedLine> lines;
  std::vector<float> tops;  // row tops from the content's top
  // Set together by a press and cleared together, so a set anchor implies a set cursor. The anchor
  // stays where the press was while the cursor follows the pointer, and may lie before it.
  std::optional<TextPos> anchor, cursor;
  bool dragging = false;
};

PaneState& state() {
  static PaneState s;
  return s;
}

constexpr std::string_view kUnsavedMark = "  not saved";

// Used both to measure and to draw: the width and the unsaved flag must match between the two, or
// the cached height won't fit the drawn text.
theme::Galley line_galley(const TranscriptLine& l, float width, bool unsaved = false) {
  const Palette& p = theme::current_palette();
  theme::LayoutOptions opt;
  opt.wrap_width = width;
  theme::FontSpec f{14, theme::Family::Proportional, !l.is_final};
  if (!unsaved) return theme::layout_text({{l.text, f, l.is_final ? p.text : p.text_weak}}, opt);
  return theme::layout_text(
      {{l.text, f, p.text_muted}, {std::string(kUnsavedMark), {12, theme::Family::SemiBold}, p.danger}}, opt);
}

// A list shorter than the transcript, or an empty one, counts as false for the missing lines.
bool flag(const std::vector<bool>& flags, size_t i) { return i < flags.size() && flags[i]; }

// The text's first row sits on the middle of the time and speaker boxes.
float text_offset(const theme::Galley& g) {
  // A first row 17 high gives floor((20 - 17) / 2) = 1; one taller than the box gives 0, never a
  // negative offset.
  return g.rows.empty() ? 0.0f : std::max(0.0f, std::floor((kBoxHeight - g.rows.front().height) * 0.5f));
}

float row_height(const theme::Galley& g) { return std::max(kBoxHeight, text_offset(g) + g.size.y); }

// Turns a code point count into a byte offset in UTF-8: in "né!" position 2 is byte 3. It stops at
// the end of the text, so a position inside the drawn unsaved mark, which isn't part of the text,
// yields the text's size and the mark is not copied.
size_t byte_at(std::string_view text, uint32_t ch) {
  size_t pos = 0;
  for (uint32_t i = 0; i < ch && pos < text.size(); ++i) (void)unicode::next_code_point(text, pos);
  return pos;
}

// Brings the heights and tops up to date with the lines; only lines whose
// text, state or wrap width changed are laid out again.
void measure(PaneState& s, const std::vector<TranscriptLine>& lines, float width, const std::vector<bool>& runs,
             const std::vector<bool>& unsaved) {
  // A new width empties the cache so that every line is laid out again. The selection survives,
  // since it counts characters and not pixels.
  if (s.text_width != width) {
    s.lines.clear();
    s.text_width = width;
  }
  // The lowest index whose old content is gone. Lines added at the end don't count as a change, so
  // a selection holds while a recording grows.
  size_t first_changed = s.lines.size() > lines.size() ? lines.size() : SIZE_MAX;
  if (s.lines.size() > lines.size()) s.lines.resize(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const TranscriptLine& l = lines[i];
    const bool marked = flag(unsaved, i);
    if (i < s.lines.size() && s.lines[i].is_final == l.is_final && s.lines[i].unsaved == marked &&
        s.lines[i].text == l.text)
      continue;
    if (i < s.lines.size()) first_changed = std::min(first_changed, i);
    CachedLine c{l.text, l.is_final, marked, row_height(line_galley(l, width, marked))};
    if (i < s.lines.size())
      s.lines[i] = std::move(c);
    else
      s.lines.push_back(std::move(c));
  }
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  // One entry more than there are lines; the last is the total height. With a spacing of 4, two
  // rows of 20 and a change of speaker give 0, 32 and 52.
  s.tops.resize(lines.size() + 1);
  float y = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) y += spacing + (runs[i] ? kRunSpace : 0);
    s.tops[i] = y;
    y += s.lines[i].height;
  }
  s.tops[lines.size()] = y;
  // A selection over text that changed (another meeting, a line rewritten)
  // no longer means anything.
  if (s.anchor && std::max(s.anchor->line, s.cursor->line) >= std::min(first_changed, lines.size())) {
    s.anchor = s.cursor = std::nullopt;
    s.dragging = false;
  }
}

}  // namespace

// The speakers Me, Me, Others, Me give true, false, true, true. measure() indexes the result
// directly, so it needs one entry per line.
std::vector<bool> run_starts(const std::vector<TranscriptLine>& lines) {
  std::vector<bool> out(lines.size(), false);
  for (size_t i = 0; i < lines.size(); ++i) out[i] = i == 0 || lines[i].speaker != lines[i - 1].speaker;
  return out;
}

// Joins the selected lines with newlines: the first from its start position, the last up to its
// end position, those between whole. A plain click leaves anchor and cursor equal and gives an
// empty string.
std::string transcript_selection_text(const std::vector<TranscriptLine>& lines) {
  const PaneState& s = state();
  if (!s.anchor || !s.cursor || *s.anchor == *s.cursor) return {};
  const TextPos a = std::min(*s.anchor, *s.cursor), b = std::max(*s.anchor, *s.cursor);
  std::string out;
  for (size_t i = a.line; i <= b.line && i < lines.size(); ++i) {
    const std::string& t = lines[i].text;
    const size_t from = i == a.line ? byte_at(t, a.ch) : 0;
    const size_t to = i == b.line ? byte_at(t, b.ch) : t.size();
    if (i > a.line) out += '\n';
    if (to > from) out.append(t, from, to - from);
  }
  return out;
}

void transcript_pane(const std::vector<TranscriptLine>& lines, NoLines why, std::string_view note,
                     const std::vector<bool>& unsaved) {
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  if (lines.empty()) {
    switch (why) {
      case NoLines::BeingRecorded:
        theme::empty_state("Listening",
                           "Lines appear here as people speak: your microphone as Me, the call as Others.");
        break;
      case NoLines::BeingTranscribed:
        theme::empty_state("Transcribing", "Lines appear here as the recording is read.");
        break;
      case NoLines::Unreadable:
        theme::empty_state("No transcript", "Its transcript couldn't be read from the damaged database.");
        break;
      case NoLines::Refused:
        theme::empty_state("No transcript", "None of its lines were saved: the database refused them.");
        break;
      case NoLines::Reading:
        theme::empty_state("Reading the transcript…", "");
        break;
      case NoLines::NotTranscribed:
        theme::empty_state("No transcript", note.empty() ? "This meeting was not transcribed." : note);
        break;
    }
    return;
  }
  const Palette& p = theme::current_palette();
  PaneState& s = state();
  // ImGui reads a child size of zero or less as "fill what remains", hence the minimum of 1.
  ImGui::BeginChild("transcript", ImVec2(std::max(1.0f, avail.x), std::max(1.0f, avail.y)), false, theme::kFlatNav);
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  // Scrolled to the end in the last frame: keep the newest line in view.
  const bool at_bottom = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 0.5f;
  const bool keyed = theme::scroll_pane_stop("Transcript");
  const float width = ImGui::GetContentRegionAvail().x;
  const float text_x = kTimeBox + kGap + kSpeakerBox + kGap;
  // Whole pixels keep a fraction's change in width from discarding every measured height: 600.4 -
  // 132 becomes 468.
  const float text_w = std::max(1.0f, std::floor(width - text_x));
  const std::vector<bool> runs = run_starts(lines);
  measure(s, lines, text_w, runs, unsaved);

  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float view_top = window->ClipRect.Min.y - origin.y, view_bottom = window->ClipRect.Max.y - origin.y;
  const size_t n = lines.size();
  // The last row whose top is at or above the view's top, found by stepping back from the first
  // one below it. With tops 0, 32, 60 and a view top of 40, the search gives 2 and the row is 1.
  size_t first = size_t(std::upper_bound(s.tops.begin(), s.tops.begin() + ptrdiff_t(n), view_top) - s.tops.begin());
  first = first > 0 ? first - 1 : 0;

  const ImGuiIO& io = ImGui::GetIO();
  ImDrawList* dl = window->DrawList;
  // Taken before this frame's presses and drags, so a new selection is highlighted from the next
  // frame on.
  const bool selected = s.anchor && s.cursor;
  const TextPos sel_a = selected ? std::min(*s.anchor, *s.cursor) : TextPos{};
  const TextPos sel_b = selected ? std::max(*s.anchor, *s.cursor) : TextPos{};
  const theme::FontSpec time_font{13, theme::Family::Monospace}, speaker_font{12, theme::Family::SemiBold};
  for (size_t i = first; i < n && s.tops[i] <= view_bottom; ++i) {
    const TranscriptLine& l = lines[i];
    const float top = origin.y + s.tops[i];
    const float box_cy = top + kBoxHeight * 0.5f;
    text_mid(origin.x, box_cy, clock_text(l.start_ms / 1000), time_font, p.text_weak);
    if (runs[i])
      text_mid(origin.x + kTimeBox + kGap, box_cy, l.speaker == Speaker::Me ? "Me" : "Others", speaker_font,
               l.speaker == Speaker::Me ? p.text : p.text_muted);
    const theme::Galley g = line_galley(l, text_w, flag(unsaved, i));
    const ImVec2 at(origin.x + text_x, top + text_offset(g));
    const ImRect text_rect(ImVec2(at.x, top), ImVec2(at.x + text_w, top + s.lines[i].height));
    // The press area reaches down to the next row, so that a press in the
    // gap between two lines still starts a selection.
    const float next_top = i + 1 < n ? origin.y + s.tops[i + 1] : text_rect.Max.y;
    const ImRect press_rect(ImVec2(origin.x, top), ImVec2(at.x + text_w, std::max(text_rect.Max.y, next_top)));
    const ImGuiID id = window->GetID(int(i));
    // Text to select with the pointer, not a control for the keyboard.
    ImGui::PushItemFlag(ImGuiItemFlags_NoNav | ImGuiItemFlags_NoNavDefaultFocus, true);
    const bool placed = ImGui::ItemAdd(press_rect, id);
    ImGui::PopItemFlag();
    if (placed) {
      bool hovered = false, held = false;
      // Reacts as the button goes down, not on release, because the same press has to begin the
      // drag.
      const bool pressed = ImGui::ButtonBehavior(press_rect, id, &hovered, &held, ImGuiButtonFlags_PressedOnClick);
      if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_TextInput);
      if (pressed) {
        s.anchor = s.cursor = TextPos{i, theme::cursor_at(g, ImVec2(io.MousePos.x - at.x, io.MousePos.y - at.y))};
        s.dragging = true;
      }
    }
    if (selected && i >= sel_a.line && i <= sel_b.line) {
      const uint32_t from = i == sel_a.line ? sel_a.ch : 0;
      const uint32_t to = i == sel_b.line ? sel_b.ch : g.char_count;
      for (const ImRect& r : theme::char_range_rects(g, from, to))
        dl->AddRectFilled(ImVec2(at.x + r.Min.x, at.y + r.Min.y), ImVec2(at.x + r.Max.x, at.y + r.Max.y),
                          theme::col(p.accent_soft));
    }
    theme::paint_galley(dl, at, g, l.is_final ? p.text : p.text_weak);
    widgets::note(widgets::Role::Label, flag(unsaved, i) ? l.text + std::string(kUnsavedMark) : l.text, text_rect, id);
  }

  // A drag that began on a line extends the selection to the line under
  // the pointer, wherever it is.
  if (s.dragging) {
    if (!io.MouseDown[0]) {
      s.dragging = false;
    } else {
      const float y = io.MousePos.y - origin.y;
      size_t j = size_t(std::upper_bound(s.tops.begin(), s.tops.begin() + ptrdiff_t(n), y) - s.tops.begin());
      j = j > 0 ? j - 1 : 0;
      // Laid out anew because the line under the pointer may be outside the rows drawn above.
      const theme::Galley g = line_galley(lines[j], text_w, flag(unsaved, j));
      const ImVec2 at(origin.x + text_x, origin.y + s.tops[j] + text_offset(g));
      s.cursor = TextPos{j, theme::cursor_at(g, ImVec2(io.MousePos.x - at.x, io.MousePos.y - at.y))};
    }
  }
  if (io.KeyCtrl && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_C), false) &&
      ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows)) {
    const std::string copied = transcript_selection_text(lines);
    // With nothing selected the clipboard keeps its content.
    if (!copied.empty()) ImGui::SetClipboardText(copied.c_str());
  }

  // The rows were drawn at computed positions without moving the layout cursor. The dummy item
  // claims the full height, rows out of view included, so that the scroll range is right.
  ImGui::SetCursorScreenPos(origin);
  ImGui::Dummy(ImVec2(width, s.tops[n]));
  // Must follow the dummy, whose bottom edge it scrolls to. It holds off during a drag, when the
  // text would move under the pointer.
  if (at_bottom && !s.dragging && !keyed) ImGui::SetScrollHereY(1.0f);
  theme::scroll_pane_ring();
  ImGui::EndChild();
}

}  // namespace brindlemark::views
