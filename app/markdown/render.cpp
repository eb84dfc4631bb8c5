// Drawing the blocks: spacing between them, one laid-out text per block with
// clickable citation marks, and the list, quote and code painters.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "app/markdown/markdown.h"
#include "app/theme/style.h"
#include "app/theme/text_layout.h"
#include "app/widgets/registry.h"

namespace brindlemark::markdown {

namespace {

// Both offsets count characters through the whole block, not bytes and not positions within one
// run. If 5 characters come before a 3-character mark, the span is start 5, end 8.
struct CitationSpan {
  uint32_t start = 0, end = 0;  // character offsets; end just after the mark
  uint64_t number = 0;
};

theme::FontSpec base_font(const MarkdownBlock& b) {
  // Levels 1 and 2 get 18 and 16. Deeper levels get 14, the same size as body text, so only the
  // heavier family sets them apart.
  if (b.kind.tag == MarkdownBlockKind::Heading) {
    float size = b.kind.level == 1 ? 18 : b.kind.level == 2 ? 16 : 14;
    return {size, theme::Family::SemiBold};
  }
  return {14, theme::Family::Proportional};
}

uint32_t char_count(std::string_view s) {
  uint32_t n = 0;
  // Counts UTF-8 code points by skipping continuation bytes, whose top two bits are 10. "é" is the
  // bytes C3 A9: C3 counts, A9 doesn't, so the result is 1.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Block text is laid out in rows of 1.5 times its size with the glyphs
// centred in them; list markers and the quote gutter are centred on such a
// row, so that they line up with the first row of the text beside them.
float line_height_of(float size) { return std::round(size * 1.5f); }

}  // namespace

// The row height that render hands to the quote and list painters. The text beside their markers
// takes its size from base_font, a fixed 14 giving rows of 21, so first rows and markers line up
// only while the Body style has that size too.
float body_row_height() { return line_height_of(theme::text_style(theme::TextStyle::Body).size); }

// Turns each run into a styled section, lays all of them out as one text and registers that as a
// single item, then maps the pointer back to a citation through character offsets. `clicked` is
// written only when a mark is clicked, so a click found in an earlier block isn't erased by later
// ones.
theme::Response text_format(const MarkdownBlock& block, const Palette& p, std::optional<uint64_t>& clicked) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return {};
  const theme::FontSpec base = base_font(block);
  const float line_height = line_height_of(base.size);
  const ImU32 base_color = block.kind.tag == MarkdownBlockKind::Quote ? p.text_muted : p.text;

  std::vector<theme::TextSection> sections;
  std::vector<CitationSpan> spans;
  std::string whole;
  uint32_t offset = 0;
  for (const auto& run : block.runs) {
    theme::TextSection s;
    s.text = run.text;
    s.font = base;
    s.color = base_color;
    if (run.strong) s.font.family = theme::Family::SemiBold;
    s.font.italic = run.emphasis;
    // The monospace style replaces the whole font, so a code run drops the bold and italic set
    // just above. The citation branch has to follow, as it changes only family and colour on top
    // of whichever font was chosen.
    if (run.code) {
      s.font = theme::text_style(theme::TextStyle::Monospace);
      s.background = p.inset;
    }
    const uint32_t n = char_count(run.text);
    if (run.kind == TextRun::Citation) {
      s.font.family = theme::Family::Medium;
      s.color = p.accent;
      spans.push_back({offset, offset + n, run.number});
    }
    // Advances for all runs, citations or not; leaving one out would shift each later mark away
    // from its glyphs.
    offset += n;
    whole += run.text;
    sections.push_back(std::move(s));
  }
  theme::LayoutOptions opt;
  // The remaining width can be zero or negative in a very narrow window, so the wrap width is kept
  // at 1 or more.
  opt.wrap_width = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  opt.line_height = line_height;
  // Only the rows inside the window's view get their glyphs.
  opt.clip_top = window->ClipRect.Min.y - window->DC.CursorPos.y;
  // Clip bounds are measured from the top of the text, which is the current cursor position. With
  // a view from y = 100 to 500 and the cursor at 60, they come to 40 and 440.
  opt.clip_bottom = window->ClipRect.Max.y - window->DC.CursorPos.y;
  theme::Galley g = theme::layout_text(std::move(sections), opt);

  // The same name serves all blocks; the index that render pushes on the ID stack is what keeps
  // these ids apart.
  const ImGuiID id = window->GetID("block");
  ImRect bb = theme::allocate(ImVec2(ImGui::GetContentRegionAvail().x, g.size.y));
  // For the pointer (its cited numbers); the keyboard has no use for a
  // paragraph and could not see it focused.
  ImGui::PushItemFlag(ImGuiItemFlags_NoNav | ImGuiItemFlags_NoNavDefaultFocus, true);
  theme::Response r = theme::interact(id, bb);
  ImGui::PopItemFlag();
  widgets::note(widgets::Role::Label, whole, bb, id);
  // A mark can yield more than one rectangle, and each gets its own link note, moved from text
  // coordinates to screen coordinates.
  for (const auto& s : spans)
    for (const ImRect& cr : theme::char_range_rects(g, s.start, s.end))
      widgets::note(widgets::Role::Link, fmt::format("[{}]", s.number),
                    ImRect(bb.Min.x + cr.Min.x, bb.Min.y + cr.Min.y, bb.Min.x + cr.Max.x, bb.Min.y + cr.Max.y), id);

  // A held press still counts as over while the pointer is inside the rectangle, even if the item
  // doesn't report itself hovered then.
  const bool over = r.hovered || (r.pressed && ImGui::IsMouseHoveringRect(bb.Min, bb.Max));
  if (over && !spans.empty()) {
    ImVec2 mouse = ImGui::GetIO().MousePos;
    uint32_t at = theme::cursor_at(g, ImVec2(mouse.x - bb.Min.x, mouse.y - bb.Min.y));
    for (const auto& s : spans) {
      // Both ends count, so position 8 still belongs to a mark spanning 5 to 8. If another mark
      // starts at 8, the earlier one wins because the loop stops at the first match.
      if (s.start <= at && at <= s.end) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        if (r.clicked) clicked = s.number;
        theme::item_tooltip(fmt::format("Open source {}", s.number).c_str());
        break;
      }
    }
  }
  if (!g.rows.empty() && g.char_count > 0) theme::paint_galley(window->DrawList, bb.Min, g, p.text);
  return r;
}

// Paints the marker straight to the draw list, then moves the cursor past the marker column and
// lets text_format draw the text. The group makes both count as one item in the caller's layout.
void list_item_row(size_t depth, float row_height, std::string_view marker, const Palette& p,
                   const MarkdownBlock& block, std::optional<uint64_t>& clicked) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImVec2 start = window->DC.CursorPos;
  // Depths 0, 1 and 2 give indents of 4, 22 and 40 pixels.
  const float indent = std::round((float(depth) * 18 + 4) * 32) / 32;
  ImGui::BeginGroup();
  const ImRect column(start.x + indent, start.y, start.x + indent + 18, start.y + row_height);
  const float cy = column.GetCenter().y;
  // A bullet is drawn as a circle on the row's centre line; other markers, such as numbers, are
  // laid out as text and centred by their measured height. An empty marker paints nothing but is
  // still noted as "list-marker".
  if (marker == "\u2022") {
    window->DrawList->AddCircleFilled(ImVec2(column.Min.x + 4, cy), 2.5f, theme::col(p.text_weak), 12);
  } else if (!marker.empty()) {
    theme::Galley m = theme::layout_text({{std::string(marker), {14, theme::Family::Medium}, p.text_weak}}, {});
    theme::paint_galley(window->DrawList, ImVec2(column.Min.x, cy - m.size.y * 0.5f), m, p.text_weak);
  }
  widgets::note(widgets::Role::Other, marker.empty() ? "list-marker" : marker, column);
  // Moving the cursor right also narrows the remaining content width, which text_format wraps to,
  // so continuation rows stay to the right of the marker.
  ImGui::SetCursorScreenPos(ImVec2(column.Max.x, start.y));
  text_format(block, p, clicked);
  ImGui::EndGroup();
}

void quote_row(float row_height, const MarkdownBlock& block, std::optional<uint64_t>& clicked, const Palette& p) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImVec2 start = window->DC.CursorPos;
  ImGui::BeginGroup();
  const ImRect gutter(start.x, start.y, start.x + 14, start.y + row_height);
  ImGui::SetCursorScreenPos(ImVec2(gutter.Max.x, start.y));
  // The text has to come before the bar, since the bar's height is taken from the rectangle the
  // text ended up with.
  theme::Response text = text_format(block, p, clicked);
  // A 2-px line from the text's top to its bottom, centred 1 px into the gutter.
  const float bar_x = gutter.Min.x + 1;
  const ImRect bar(bar_x - 1, text.rect.Min.y, bar_x + 1, text.rect.Max.y);
  window->DrawList->AddRectFilled(bar.Min, bar.Max, theme::col(p.border));
  widgets::note(widgets::Role::Other, "quote-bar", bar);
  ImGui::EndGroup();
}

void code_block_body(std::string_view code, const Palette& p) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return;
  const float width = ImGui::GetContentRegionAvail().x;
  theme::LayoutOptions opt;
  // The text is inset by 10 pixels left and right and 8 above and below. These figures recur in
  // the clip bounds, the frame height and the paint position, and must change together: text 42
  // high gives a frame 58 high.
  opt.wrap_width = std::max(1.0f, width - 20);
  opt.clip_top = window->ClipRect.Min.y - (window->DC.CursorPos.y + 8);
  opt.clip_bottom = window->ClipRect.Max.y - (window->DC.CursorPos.y + 8);
  theme::Galley g =
      theme::layout_text({{std::string(code), theme::text_style(theme::TextStyle::Monospace), p.text}}, opt);
  ImRect frame = theme::allocate(ImVec2(width, g.size.y + 16));
  // ItemAdd returns false when the frame is outside the view. Its space has been allocated by
  // then, so skipping the painting doesn't change the layout.
  if (!ImGui::ItemAdd(frame, 0)) return;
  window->DrawList->AddRectFilled(frame.Min, frame.Max, theme::col(p.inset), 4.0f);
  theme::paint_galley(window->DrawList, ImVec2(frame.Min.x + 10, frame.Min.y + 8), g, p.text);
  widgets::note(widgets::Role::Other, "code-block", frame);
  widgets::note(widgets::Role::Label, code,
                ImRect(frame.Min.x + 10, frame.Min.y + 8, frame.Min.x + 10 + g.size.x, frame.Min.y + 8 + g.size.y));
}

// Returns the number of the citation clicked during this frame, if there was one. The early
// returns come before the style and group are pushed, so nothing is left unbalanced on ImGui's
// stacks.
std::optional<uint64_t> render(std::string_view text) {
  std::optional<uint64_t> clicked;
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return clicked;
  std::vector<MarkdownBlock> blocks = to_blocks(text);
  if (blocks.empty()) return clicked;
  const Palette& p = theme::current_palette();
  const float h = body_row_height();

  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 4));
  ImGui::BeginGroup();
  const size_t n = blocks.size();
  for (size_t i = 0; i < n; ++i) {
    const MarkdownBlock& b = blocks[i];
    // Headings, paragraphs and quotes add their trailing space only when another block follows, so
    // the text doesn't end in a gap. Code blocks and rules add theirs regardless.
    const bool more = i + 1 < n;
    ImGui::PushID(int(i));
    switch (b.kind.tag) {
      case MarkdownBlockKind::Heading:
        if (i > 0) theme::add_space(8);
        text_format(b, p, clicked);
        if (more) theme::add_space(4);
        break;
      case MarkdownBlockKind::Paragraph:
        text_format(b, p, clicked);
        if (more) theme::add_space(4);
        break;
      case MarkdownBlockKind::Quote:
        quote_row(h, b, clicked, p);
        if (more) theme::add_space(4);
        break;
      case MarkdownBlockKind::ListItem:
        list_item_row(b.kind.depth, h, b.kind.marker, p, b, clicked);
        break;
      case MarkdownBlockKind::CodeBlock: {
        std::string code;
        // Runs are joined into one string, so styles set on single runs have no effect inside a
        // code block.
        for (const auto& r : b.runs) code += r.text;
        code_block_body(code, p);
        theme::add_space(4);
        break;
      }
      case MarkdownBlockKind::Rule: {
        theme::add_space(4);
        ImRect strip = theme::allocate(ImVec2(ImGui::GetContentRegionAvail().x, 1));
        if (ImGui::ItemAdd(strip, 0)) {
          float y = strip.Min.y;
          window->DrawList->AddRectFilled(ImVec2(strip.Min.x, y), ImVec2(strip.Max.x, y + 1), theme::col(p.hairline));
          widgets::note(widgets::Role::Other, "rule", strip);
        }
        theme::add_space(4);
        break;
      }
    }
    ImGui::PopID();
  }
  // The space after a closing code block or rule is part of the text's area,
  // as the space between blocks is.
  const MarkdownBlockKind::Tag last = blocks.back().kind.tag;
  // EndGroup measures the group by CursorMaxPos, which moving the cursor alone doesn't raise, so
  // this must happen before the group is closed.
  if (last == MarkdownBlockKind::CodeBlock || last == MarkdownBlockKind::Rule)
    window->DC.CursorMaxPos.y = std::max(window->DC.CursorMaxPos.y, window->DC.CursorPos.y);
  // The caller's own item spacing separates the text from what follows.
  ImGui::PopStyleVar();
  ImGui::EndGroup();
  return clicked;
}

}  // namespace brindlemark::markdown
