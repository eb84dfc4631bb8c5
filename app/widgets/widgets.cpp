#include "app/widgets/widgets.h"

#include <imgui_stdlib.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "app/theme/style.h"
#include "app/theme/text_layout.h"
#include "app/widgets/registry.h"
#include "base/unicode.h"

namespace brindlemark::theme {

namespace {

StyledText make(std::string_view text, float size, Family family, bool strong, bool weak,
                std::optional<ImU32> color = std::nullopt) {
  StyledText t = styled_text(std::string(text), size, family, strong, weak);
  t.color = color;
  return t;
}

// Cut towards zero to a whole pixel count between 0 and 255, as corner
// radii are stored.
float radius_byte(float r) { return std::clamp(std::trunc(r), 0.0f, 255.0f); }

}  // namespace

ImU32 dot_color(DotTone tone, const Palette& p) {
  switch (tone) {
    case DotTone::Idle:
      return p.text_muted;
    case DotTone::Info:
      return p.info;
    case DotTone::Success:
      return p.accent;
    case DotTone::Warning:
      return p.warning;
    case DotTone::Danger:
      return p.danger;
  }
  return p.text_muted;
}

ToneColors tone_colors(Tone tone, const Palette& p) {
  switch (tone) {
    case Tone::Neutral:
      return {p.text_muted, p.inset};
    case Tone::Info:
      return {p.info, p.info_soft};
    case Tone::Success:
      return {p.accent, p.accent_soft};
    case Tone::Warning:
      return {p.warning, p.warning_soft};
  }
  return {p.text_muted, p.inset};
}

void page_title(std::string_view title, std::optional<std::string_view> subtitle) {
  label(make(title, 22, Family::SemiBold, true, false));
  if (subtitle) {
    add_space(-4);
    label(make(*subtitle, 14, Family::Proportional, false, false, current_palette().text_muted));
  }
  add_space(16);
}

void section_heading(std::string_view title, std::optional<std::string_view> subtitle) {
  label(heading_text(std::string(title)));
  if (subtitle) {
    add_space(-4);
    label(make(*subtitle, 12, Family::Proportional, false, true));
  }
  add_space(8);
}

bool empty_state(std::string_view title, std::string_view body, std::optional<AppButton> button) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return false;
  const Palette& p = current_palette();
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const float left = window->DC.CursorPos.x;
  const float column = std::min(420.0f, avail.x);
  const float column_left = left + std::floor((avail.x - column) * 0.5f);
  bool clicked = false;

  auto galley = [&](const StyledText& t, bool wrap) {
    LayoutOptions opt;
    opt.wrap_width = wrap ? column : INFINITY;
    opt.halign = wrap ? 0.5f : 0;
    return layout_text({{t.text, styled_font(t), styled_color(t)}}, opt);
  };
  const StyledText heading = heading_text(std::string(title));
  const StyledText text = make(body, 14, Family::Proportional, false, false, p.text_muted);
  const Galley heading_g = galley(heading, false), text_g = galley(text, true);
  const float button_h = button ? 16 + (button->small ? 28.0f : 32.0f) : 0;
  const float content_h =
      heading_g.size.y + 4 + text_g.size.y + button_h + (button ? 2 : 1) * ImGui::GetStyle().ItemSpacing.y;

  ImGui::BeginGroup();
  // Whole pixels keep the text below on the pixel grid. A short area (a
  // small screen's) gives up the space above before the content scrolls.
  float top = std::round(std::max(0.28f * avail.y, 48.0f));
  if (top + content_h > avail.y) top = std::max(0.0f, std::floor((avail.y - content_h) * 0.5f));
  add_space(top);
  auto centred = [&](const StyledText& t, const Galley& g, bool wrap) {
    float w = wrap ? column : g.size.x;
    window->DC.CursorPos.x = column_left + std::floor((column - w) * 0.5f);
    ImRect bb = allocate(ImVec2(w, g.size.y));
    if (ImGui::ItemAdd(bb, 0)) {
      paint_galley(window->DrawList, bb.Min, g, styled_color(t));
      widgets::note(widgets::Role::Label, t.text, bb);
    }
  };
  centred(heading, heading_g, false);
  add_space(4);
  centred(text, text_g, true);
  if (button) {
    add_space(16);
    const FontSpec f{button->small ? 13.0f : 14.0f, Family::Medium};
    float w =
        std::max(text_width(button->label, f) + (button->dot ? 16 : 0) + (button->small ? 20 : 28), button->min_width);
    window->DC.CursorPos.x = left + std::floor((avail.x - w) * 0.5f);
    clicked = app_button(*button).clicked;
  }
  ImGui::EndGroup();
  return clicked;
}

// Characters beyond U+FFFF (emoji, CJK extension B) survive an edit only
// when the toolkit was built with 32-bit characters.
static_assert(sizeof(ImWchar) == 4, "Dear ImGui must be built with IMGUI_USE_WCHAR32");

namespace {

bool ended_at_text(ImGuiID id, bool changed, std::string& text) {
  if (changed) text.resize(std::char_traits<char>::length(text.c_str()));
  // The toolkit draws a field's text itself: what it holds (typed, pasted
  // or stored) is noted here, as the text we lay out is, so that the next
  // font set has its characters. A long note is looked through again only
  // when it or the font set changed, not in every frame.
  struct Checked {
    size_t hash = 0;
    const ImFont* font = nullptr;
    int glyphs = 0;
  };
  static auto* checked = new std::unordered_map<ImGuiID, Checked>();  // window thread only
  const ImFont* font = ImGui::GetFont();
  const Checked now{std::hash<std::string_view>()(text), font, font ? font->Glyphs.Size : 0};
  Checked& last = (*checked)[id];
  if (last.hash != now.hash || last.font != now.font || last.glyphs != now.glyphs) {
    need_glyphs(font, text);
    last = now;
  }
  return changed;
}

// A step of the undo history that the text as it stands can take: its
// place and lengths within the text, its characters within the history.
bool step_fits(const ImStb::StbUndoRecord& r, int length) {
  return r.where >= 0 && r.insert_length >= 0 && r.delete_length >= 0 && r.where <= length - r.delete_length &&
         (r.insert_length == 0 ||
          (r.char_storage >= 0 && r.char_storage <= STB_TEXTEDIT_UNDOCHARCOUNT - r.insert_length));
}

void drop_history(ImStb::StbUndoState& u) {
  u.undo_point = 0;
  u.undo_char_point = 0;
  u.redo_point = STB_TEXTEDIT_UNDOSTATECOUNT;
  u.redo_char_point = STB_TEXTEDIT_UNDOCHARCOUNT;
}

// Undo and redo never take a step the field's text cannot (the toolkit
// aborts on one): a history that does not fit the text goes.
void history_fits_text(ImGuiID id) {
  ImGuiInputTextState* state = ImGui::GetInputTextState(id);
  if (!state || ImGui::GetActiveID() != id) return;
  ImStb::StbUndoState& u = state->Stb.undostate;
  const bool undo_fits = u.undo_point == 0 || step_fits(u.undo_rec[u.undo_point - 1], state->CurLenW);
  const bool redo_fits =
      u.redo_point >= STB_TEXTEDIT_UNDOSTATECOUNT || step_fits(u.undo_rec[u.redo_point], state->CurLenW);
  if (!undo_fits || !redo_fits) drop_history(u);
}

// The toolkit records a selection replaced by a paste or a typed character
// as two steps, the deletion and then the insertion: one undo would give
// the text without the selection, which nobody saw, and hand it to the
// store. What the frame did is made one step, as the toolkit's own
// replacing of a whole text is.
struct BeforeEdit {
  bool selected = false;
  int from = 0, count = 0, length = 0;
};

BeforeEdit before_edit(ImGuiID id) {
  const ImGuiInputTextState* state = ImGui::GetInputTextState(id);
  if (!state || ImGui::GetActiveID() != id) return {};
  const int a = std::clamp(std::min(state->Stb.select_start, state->Stb.select_end), 0, state->CurLenW);
  const int b = std::clamp(std::max(state->Stb.select_start, state->Stb.select_end), 0, state->CurLenW);
  return {b > a, a, b - a, state->CurLenW};
}

void replace_as_one_step(ImGuiID id, const BeforeEdit& before) {
  ImGuiInputTextState* state = ImGui::GetInputTextState(id);
  if (!before.selected || !state || ImGui::GetActiveID() != id) return;
  ImStb::StbUndoState& u = state->Stb.undostate;
  const int inserted = state->CurLenW - (before.length - before.count);
  if (inserted <= 0) return;
  // From the newest step back: insertions that join up, to the deletion of
  // the selection.
  int at = u.undo_point - 1, joined = 0, start = -1;
  while (at >= 0 && joined < inserted) {
    const ImStb::StbUndoRecord& r = u.undo_rec[at];
    if (r.insert_length != 0 || r.delete_length <= 0 || (start >= 0 && r.where + r.delete_length != start)) return;
    joined += r.delete_length;
    start = r.where;
    --at;
  }
  if (at < 0 || joined != inserted || start != before.from) return;
  ImStb::StbUndoRecord& deletion = u.undo_rec[at];
  if (deletion.where != before.from || deletion.insert_length != before.count || deletion.delete_length != 0) return;
  deletion.delete_length = inserted;
  u.undo_point = short(at + 1);
}

// The toolkit's paste filters what it takes, dropping line breaks and tabs
// a field should keep. It reads the clipboard through the context: while
// one of our fields runs, that read returns the clipboard already made into
// what the field holds, so the toolkit pastes it itself and its undo history
// holds the paste as one step (a second insert of our own would be outside
// that history, and undo would replay older steps at stale places).
// The clipboard's user data stays the back end's (its copy hands it to the
// system with the text): the rule of the field running is kept here.
struct PasteRule {
  const char* (*read)(void*) = nullptr;
  FieldLines lines = FieldLines::One;
  std::string text;      // what the toolkit reads, alive until its next read
  bool refused = false;  // the paste would take the field past its size
};
PasteRule* g_paste_rule = nullptr;  // window thread only, while one of our fields runs

// The undo history holds the characters of two edits of a field at its
// largest, so that any edit is undone and redone whole: a field holds at
// most half of it, in bytes (never fewer than its characters). A longer
// text (stored before, or by another program) is shown, not edited.
constexpr size_t kMaxFieldBytes = STB_TEXTEDIT_UNDOCHARCOUNT / 2;
static_assert(kMaxFieldBytes >= (size_t(2) << 20),
              "Dear ImGui must be built by scripts/setup, with the undo history sized for notes");
constexpr const char* kTooLongText = "A text field holds up to 4 MB of text";

const char* ruled_clipboard(void* data) {
  PasteRule* rule = g_paste_rule;
  if (!rule) return "";
  const char* clip = rule->read ? rule->read(data) : nullptr;
  rule->text = pasted_text(clip ? clip : "", rule->lines);
  const ImGuiInputTextState& state = GImGui->InputTextState;
  if (size_t(std::max(state.CurLenA, 0)) + rule->text.size() > kMaxFieldBytes) {
    rule->refused = true;
    rule->text.clear();
  }
  return rule->text.c_str();
}

bool paste_keys_pressed() {
  const ImGuiIO& io = ImGui::GetIO();
  const bool shortcut = io.KeyCtrl && !io.KeySuper && !io.KeyAlt && !io.KeyShift;
  const bool shift_only = io.KeyShift && !io.KeyCtrl && !io.KeyAlt && !io.KeySuper;
  return (shortcut && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_V))) ||
         (shift_only && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Insert)));
}

// Whether a cluster surely ends between `a` and `b`, whatever comes before
// or after them: after or before a control character (but CR LF), and
// between two characters that take part in no rule of their own (letters,
// digits, punctuation, ideographs, a lone emoji).
bool sure_boundary(ImWchar a, ImWchar b) {
  if (a == '\r' && b == '\n') return false;
  if (a < 0x80 && b < 0x80) return true;
  const auto kind = [](ImWchar c) { return u_getIntPropertyValue(UChar32(c), UCHAR_GRAPHEME_CLUSTER_BREAK); };
  const int ka = kind(a), kb = kind(b);
  for (const int k : {ka, kb})
    if (k == U_GCB_CONTROL || k == U_GCB_CR || k == U_GCB_LF) return true;
  return ka == U_GCB_OTHER && kb == U_GCB_OTHER;
}

// Grapheme clusters ("characters as a person sees them": an emoji with its
// joiners, a flag, a letter with its accents, however many) of a field's
// code points around one place: a step moves by one cluster, so only the
// text from the sure boundary before that place to the one after it is
// looked at, not the whole of a long note.
class Clusters {
 public:
  Clusters(const ImWchar* text, int length, int around) {
    around = std::clamp(around, 0, length);
    from_ = std::max(0, around - 1);
    while (from_ > 0 && !sure_boundary(text[from_ - 1], text[from_])) --from_;
    to_ = std::min(length, around + 1);
    while (to_ < length && !sure_boundary(text[to_ - 1], text[to_])) ++to_;
    for (int i = from_; i < to_; ++i) s_.append(UChar32(text[i]));
    UErrorCode status = U_ZERO_ERROR;
    if (!iterator_) iterator_.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (iterator_ && U_SUCCESS(status)) iterator_->setText(s_);
  }
  // The cluster boundary before / after code point index `at`.
  int before(int at) const { return move(at, false); }
  int after(int at) const { return move(at, true); }
  // `at` itself on a boundary, else the nearer boundary of its cluster.
  int nearest(int at) const {
    if (!iterator_ || at <= from_ || at >= to_ || iterator_->isBoundary(s_.moveIndex32(0, at - from_))) return at;
    const int lo = before(at), hi = after(at);
    return at - lo <= hi - at ? lo : hi;
  }

 private:
  int move(int at, bool forward) const {
    if (!iterator_) return forward ? at + 1 : at - 1;
    const int32_t unit = s_.moveIndex32(0, std::clamp(at - from_, 0, to_ - from_));
    int32_t to = forward ? iterator_->following(unit) : iterator_->preceding(unit);
    if (to == icu::BreakIterator::DONE) to = forward ? s_.length() : 0;
    return from_ + s_.countChar32(0, to);
  }
  int from_ = 0, to_ = 0;
  icu::UnicodeString s_;
  static inline std::unique_ptr<icu::BreakIterator> iterator_;  // window thread only
};

// Backspace, Delete, Left and Right go by cluster: the toolkit goes by code
// point, so before it runs, its selection or cursor is set so that its own
// one-code-point step covers the whole cluster (its undo keeps working).
void edit_by_cluster(ImGuiID id) {
  ImGuiContext& g = *GImGui;
  const ImGuiIO& io = g.IO;
  ImGuiInputTextState* state = ImGui::GetInputTextState(id);
  if (!state || g.ActiveId != id || g.ActiveIdIsJustActivated || io.KeyCtrl || io.KeyAlt || io.KeySuper) return;
  const auto pressed = [](ImGuiKey key) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key)); };
  const bool back = !io.KeyShift && pressed(ImGuiKey_Backspace);
  const bool del = !io.KeyShift && pressed(ImGuiKey_Delete);
  const bool left = pressed(ImGuiKey_LeftArrow);
  const bool right = pressed(ImGuiKey_RightArrow);
  if (!back && !del && !left && !right) return;
  ImStb::STB_TexteditState& stb = state->Stb;
  const int length = state->CurLenW;
  const bool selected = stb.select_start != stb.select_end;
  const int cursor = std::clamp(stb.cursor, 0, length);
  const int end = selected ? std::clamp(stb.select_end, 0, length) : cursor;
  const Clusters clusters(state->TextW.Data, length, end);
  if ((back || del) && !selected) {
    if (back && cursor > 0) {
      const int from = clusters.before(cursor);
      if (from < cursor - 1) stb.select_start = from, stb.select_end = cursor;
    } else if (del && cursor < length) {
      const int to = clusters.after(cursor);
      if (to > cursor + 1) stb.select_start = cursor, stb.select_end = to;
    }
    return;
  }
  if (!io.KeyShift) {
    if (selected) return;  // the toolkit goes to the selection's edge
    if (left && cursor > 0) stb.cursor = std::min(cursor, clusters.before(cursor) + 1);
    if (right && cursor < length) stb.cursor = std::max(cursor, clusters.after(cursor) - 1);
    return;
  }
  // With Shift the moving end of the selection goes by cluster.
  if (left && end > 0) {
    const int to = clusters.before(end) + 1;
    if (to < end) {
      if (!selected) stb.select_start = cursor;
      stb.select_end = stb.cursor = to;
    }
  } else if (right && end < length) {
    const int to = clusters.after(end) - 1;
    if (to > end) {
      if (!selected) stb.select_start = cursor;
      stb.select_end = stb.cursor = to;
    }
  }
}

// The toolkit places a clicked or dragged caret at the nearest code point,
// which may be inside a cluster (between an emoji and its joiner): it is
// moved to the cluster's nearer edge, so that the next key edits whole
// characters.
void caret_on_cluster(ImGuiID id) {
  ImGuiContext& g = *GImGui;
  if (g.ActiveId != id || (!g.IO.MouseDown[0] && !g.IO.MouseReleased[0])) return;
  ImGuiInputTextState* state = ImGui::GetInputTextState(id);
  if (!state) return;
  ImStb::STB_TexteditState& stb = state->Stb;
  const int length = state->CurLenW;
  for (int* at : {&stb.cursor, &stb.select_start, &stb.select_end}) {
    const int clamped = std::clamp(*at, 0, length);
    *at = Clusters(state->TextW.Data, length, clamped).nearest(clamped);
  }
}

// Runs `field` (a toolkit text field given extra flags) over `text`: its
// undo history kept only with the text it was made on, the paste rule of
// `lines` on the clipboard it reads, edits by cluster, a replaced
// selection one step.
template <typename Field>
bool run_field(const char* id, FieldLines lines, std::string& text, Field field) {
  const ImGuiID gid = ImGui::GetID(id);
  keep_history_with_text(gid, text);
  history_fits_text(gid);
  edit_by_cluster(gid);
  const BeforeEdit before = before_edit(gid);
  ImGuiIO& io = ImGui::GetIO();
  PasteRule rule{io.GetClipboardTextFn, lines, {}};
  g_paste_rule = &rule;
  io.GetClipboardTextFn = ruled_clipboard;
  // A field of many lines keeps a pasted tab; a typed Tab still moves on.
  ImGuiInputTextFlags flags =
      lines == FieldLines::Many && paste_keys_pressed() ? ImGuiInputTextFlags_AllowTabInput : 0;
  const bool too_long = text.size() > kMaxFieldBytes && ImGui::GetActiveID() != gid;
  if (too_long) flags |= ImGuiInputTextFlags_ReadOnly;
  const bool changed = field(flags);
  io.GetClipboardTextFn = rule.read;
  g_paste_rule = nullptr;
  replace_as_one_step(gid, before);
  caret_on_cluster(gid);
  // Why a paste did nothing, or the text cannot be edited, is said by the
  // field for a few seconds.
  static auto* told_until = new std::unordered_map<ImGuiID, double>();  // window thread only
  if (rule.refused) (*told_until)[gid] = ImGui::GetTime() + 4;
  if (auto it = told_until->find(gid); it != told_until->end()) {
    if (ImGui::GetTime() < it->second) {
      ImGui::SetTooltip("%s", kTooLongText);
      widgets::request_repaint_after(it->second - ImGui::GetTime());
    } else {
      told_until->erase(it);
    }
  }
  if (too_long) item_tooltip(kTooLongText);
  return ended_at_text(gid, changed, text);
}

}  // namespace

void keep_history_with_text(ImGuiID id, std::string_view text) {
  ImGuiContext& g = *GImGui;
  ImGuiInputTextState& state = g.InputTextState;
  if (state.ID != id || g.ActiveId == id) return;
  // What the field held when it was last edited, which its history ends on.
  const bool same = state.TextAIsValid && state.TextA.Data &&
                    std::string_view(state.TextA.Data, size_t(std::max(state.CurLenA, 0))) == text;
  if (!same) state.ID = 0;
}

std::string pasted_text(std::string_view clip, FieldLines lines) {
  std::string out;
  out.reserve(clip.size());
  for (size_t i = 0; i < clip.size();) {
    const size_t at = i;
    const char32_t c = unicode::next_code_point(clip, i);
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i < clip.size() && clip[i] == '\n') ++i;
      out += lines == FieldLines::One ? ' ' : '\n';
    } else if (c == '\t') {
      out += lines == FieldLines::Many ? '\t' : ' ';
    } else if (c < 0x20) {
      continue;
    } else if (c == 0xFFFD) {
      unicode::append_utf8(out, c);
    } else {
      out.append(clip.substr(at, i - at));
    }
  }
  return out;
}

int question_lines(std::string_view text) { return std::min(4, 1 + int(std::count(text.begin(), text.end(), '\n'))); }

bool input_text(const char* id, const char* hint, std::string& text) {
  keep_text_on_escape(id);
  return run_field(id, FieldLines::One, text,
                   [&](ImGuiInputTextFlags flags) { return ImGui::InputTextWithHint(id, hint, &text, flags); });
}

bool input_text_multiline(const char* id, std::string& text, ImVec2 size) {
  keep_text_on_escape(id);
  return run_field(id, FieldLines::Many, text,
                   [&](ImGuiInputTextFlags flags) { return ImGui::InputTextMultiline(id, &text, size, flags); });
}

namespace {

// The toolkit's field of many lines has no hint; its general form has, and
// grows the string through this.
int grow_callback(ImGuiInputTextCallbackData* data) {
  auto* text = static_cast<std::string*>(data->UserData);
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    text->resize(size_t(data->BufTextLen));
    data->Buf = text->data();
  }
  return 0;
}

}  // namespace

bool input_question(const char* id, const char* hint, std::string& text, ImVec2 size) {
  keep_text_on_escape(id);
  return run_field(id, FieldLines::Question, text, [&](ImGuiInputTextFlags flags) {
    return ImGui::InputTextEx(id, hint, text.data(), int(text.capacity()) + 1, size,
                              flags | ImGuiInputTextFlags_Multiline | ImGuiInputTextFlags_CtrlEnterForNewLine |
                                  ImGuiInputTextFlags_CallbackResize,
                              grow_callback, &text);
  });
}

TextField text_field(std::string& text, std::string hint) { return TextField{&text, std::move(hint)}; }

bool TextField::add() {
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(8, 7));
  bool changed = false;
  const ImGuiID field = ImGui::GetID(id.c_str());
  if (question) {
    // One line, growing up to four as the question has them.
    const int lines = question_lines(*text);
    const float height = ImGui::GetFrameHeight() + float(lines - 1) * ImGui::GetTextLineHeight();
    changed = input_question(id.c_str(), hint.c_str(), *text, ImVec2(width, height));
    const ImRect bb(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    note_focus_stop(field, bb, true);
    if (keyboard_focused(field)) focus_ring(ImGui::GetWindowDrawList(), bb, 2, 6);
  } else {
    ImGui::SetNextItemWidth(width);
    changed = input_text(id.c_str(), hint.c_str(), *text);
    ring_last_item();
  }
  ImGui::PopStyleVar();
  widgets::note(widgets::Role::TextField, hint, ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()), field);
  return changed;
}

Response status_dot(DotTone tone) {
  ImRect bb = allocate(ImVec2(7, 7));
  Response r;
  r.rect = bb;
  if (!ImGui::ItemAdd(bb, 0)) return r;
  r.hovered = ImGui::IsItemHovered();
  ImGui::GetWindowDrawList()->AddCircleFilled(bb.GetCenter(), 3.5f, col(dot_color(tone, current_palette())), 16);
  return r;
}

ImRect paint_chip(ImDrawList* dl, float left, float cy, std::string_view text, Tone tone, const Palette& p) {
  ToneColors c = tone_colors(tone, p);
  Galley g = layout_text({{std::string(text), {12, Family::Medium}, c.text}}, LayoutOptions{});
  ImRect r(left, cy - 10, left + g.size.x + 12, cy + 10);
  dl->AddRectFilled(r.Min, r.Max, col(c.fill), 4.0f);
  paint_galley(dl, ImVec2(left + 6, cy - g.size.y * 0.5f), g, c.text);
  return r;
}

Response chip(std::string_view text, Tone tone) {
  float w = text_width(text, {12, Family::Medium}) + 12;
  ImRect bb = allocate(ImVec2(w, 20));
  Response r;
  r.rect = bb;
  if (!ImGui::ItemAdd(bb, 0)) return r;
  r.hovered = ImGui::IsItemHovered();
  paint_chip(ImGui::GetWindowDrawList(), bb.Min.x, bb.GetCenter().y, text, tone, current_palette());
  widgets::note(widgets::Role::Label, text, bb);
  return r;
}

Response choice_card(bool selected, std::string_view title, std::string_view description,
                     std::optional<std::string_view> chip_text) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return {};
  const Palette& p = current_palette();
  const float w = ImGui::GetContentRegionAvail().x;
  LayoutOptions wrap;
  wrap.wrap_width = std::max(1.0f, w - 56);
  Galley desc = layout_text({{std::string(description), {12, Family::Proportional}, p.text_weak}}, wrap);
  const float height = std::max((description.empty() ? 0.0f : desc.size.y) + 54, 60.0f);
  const ImGuiID id = window->GetID(title.data(), title.data() + title.size());
  ImRect bb = allocate(ImVec2(w, height));
  Response r = interact(id, bb);
  widgets::note(widgets::Role::RadioButton, title, bb, id, selected);
  if (!ImGui::IsRectVisible(bb.Min, bb.Max)) return r;

  ImDrawList* dl = window->DrawList;
  ImU32 fill = selected ? p.accent_soft : p.surface;
  ImU32 outline = selected ? p.accent : r.hovered ? p.border : p.hairline;
  dl->AddRectFilled(bb.Min, bb.Max, col(fill), 6.0f);
  stroke_inside(dl, bb, col(outline), 6.0f, 1.0f);

  ImVec2 mark(bb.Min.x + 24, bb.Min.y + 26);
  dl->AddCircleFilled(mark, 8.0f, col(p.surface), 24);
  dl->AddCircle(mark, 7.5f, col(selected ? p.accent : p.border), 24, 1.0f);
  if (selected) dl->AddCircleFilled(mark, 4.5f, col(p.accent), 16);

  Galley t = layout_text({{std::string(title), {14, Family::SemiBold}, p.text}}, LayoutOptions{});
  ImVec2 title_at(bb.Min.x + 44, bb.Min.y + 16);
  paint_galley(dl, title_at, t, p.text);
  if (chip_text) {
    Tone tone = *chip_text == "Recommended" ? Tone::Info : Tone::Success;
    ImRect c = paint_chip(dl, title_at.x + t.size.x + 8, title_at.y + t.size.y * 0.5f, *chip_text, tone, p);
    widgets::note(widgets::Role::Label, *chip_text, c);
  }
  if (!description.empty()) {
    paint_galley(dl, ImVec2(bb.Min.x + 44, bb.Min.y + 40), desc, p.text_weak);
    widgets::note(widgets::Role::Label, description, bb);
  }
  if (r.focused) focus_ring(dl, bb, 2, 8);
  return r;
}

void progress_bar(float fraction, std::string_view label_text, std::string_view detail) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return;
  const Palette& p = current_palette();
  const float w = ImGui::GetContentRegionAvail().x;
  {
    // The label row: label on the left, detail right-aligned.
    ImRect row = allocate(ImVec2(w, Metrics::kMinInteractiveHeight));
    ImGui::ItemAdd(row, 0);
    Galley l = layout_text({{std::string(label_text), {12, Family::Proportional}, p.text_muted}}, LayoutOptions{});
    Galley d = layout_text({{std::string(detail), {12, Family::Proportional}, p.text_weak}}, LayoutOptions{});
    float cy = row.GetCenter().y;
    paint_galley(window->DrawList, ImVec2(row.Min.x, cy - l.size.y * 0.5f), l, p.text_muted);
    paint_galley(window->DrawList, ImVec2(row.Max.x - d.size.x, cy - d.size.y * 0.5f), d, p.text_weak);
    widgets::note(widgets::Role::Label, label_text, row);
    if (!detail.empty()) widgets::note(widgets::Role::Label, detail, row);
  }
  ImRect track = allocate(ImVec2(w, 6));
  if (!ImGui::ItemAdd(track, 0)) return;
  ImDrawList* dl = window->DrawList;
  dl->AddRectFilled(track.Min, track.Max, col(p.inset), 3.0f);
  float f = std::isnan(fraction) ? 0.0f : std::clamp(fraction, 0.0f, 1.0f);
  if (f > 0) {
    float fill_w = std::max(f * track.GetWidth(), 6.0f);
    dl->AddRectFilled(track.Min, ImVec2(track.Min.x + fill_w, track.Max.y), col(p.accent), 3.0f);
    widgets::note(widgets::Role::Other, "progress-fill", ImRect(track.Min, ImVec2(track.Min.x + fill_w, track.Max.y)));
  }
}

Response meter_pill(std::string_view label_text, std::span<const float> levels, bool active) {
  const Palette& p = current_palette();
  const ImU32 bar = active ? p.accent : p.info;
  Galley l = layout_text({{std::string(label_text), {12, Family::Medium}, p.text_muted}}, LayoutOptions{});
  const float n = float(levels.size());
  ImRect bb = allocate(ImVec2(10 + l.size.x + 8 + n * 2.5f + 10, 32));
  Response r;
  r.rect = bb;
  if (!ImGui::ItemAdd(bb, 0)) return r;
  r.hovered = ImGui::IsItemHovered();
  widgets::note(widgets::Role::Label, label_text, bb);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(bb.Min, bb.Max, col(p.inset), 4.0f);
  const float cy = bb.GetCenter().y;
  paint_galley(dl, ImVec2(bb.Min.x + 10, cy - l.size.y * 0.5f), l, p.text_muted);
  for (size_t i = 0; i < levels.size(); ++i) {
    float x = bb.Min.x + 10 + l.size.x + 8 + 2.5f * float(i) + 1.25f;
    float h = std::max(10 * std::min(std::sqrt(std::max(levels[i], 0.0f)), 1.0f), 0.75f);
    // A filled rectangle gives the exact 1.5-px width a thin line cannot.
    dl->AddRectFilled(ImVec2(x - 0.75f, cy - h), ImVec2(x + 0.75f, cy + h), col(bar));
  }
  return r;
}

Response spinner(float size, ImU32 color) {
  ImRect bb = allocate(ImVec2(size, size));
  Response r;
  r.rect = bb;
  if (!ImGui::ItemAdd(bb, 0)) return r;
  r.hovered = ImGui::IsItemHovered();
  widgets::note(widgets::Role::Other, "spinner", bb);
  // About 30 frames a second is smooth enough and keeps an idle window cheap.
  widgets::request_repaint_after(1.0 / 30);
  const float radius = size * 0.5f - 1.0f;
  if (radius <= 0) return r;
  const float start = float(std::fmod(ImGui::GetTime() * 6.0, 2 * IM_PI));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->PathArcTo(bb.GetCenter(), radius, start, start + IM_PI * 1.5f, 24);
  dl->PathStroke(col(color), 0, std::max(1.5f, size / 8));
  return r;
}

bool begin_combo(const char* id, std::string_view preview, float width) {
  const std::string text(preview);
  ImGui::SetNextItemWidth(width);
  need_glyphs(ImGui::GetFont(), text);
  const bool open = ImGui::BeginCombo(id, text.c_str());
  ring_last_item();
  widgets::note(widgets::Role::ComboBox, preview, ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()),
                ImGui::GetItemID());
  return open;
}

bool choice_entry(std::string_view label, bool selected, std::string_view hover) {
  const std::string text(label);
  need_glyphs(ImGui::GetFont(), text);
  const bool chosen = ImGui::Selectable(text.c_str(), selected);
  ring_last_item(-1, 4);
  widgets::note(widgets::Role::MenuItem, label, ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()),
                ImGui::GetItemID(), selected);
  if (!hover.empty()) item_tooltip(std::string(hover).c_str());
  return chosen;
}

float app_mark_corner_radius(float s) { return radius_byte(0.22f * s); }
float app_mark_bar_radius(float s) { return radius_byte(0.04f * s); }

Response app_mark(float s) {
  ImRect bb = allocate(ImVec2(s, s));
  Response r;
  r.rect = bb;
  if (!ImGui::ItemAdd(bb, 0)) return r;
  r.hovered = ImGui::IsItemHovered();
  const Palette& p = current_palette();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  ImVec2 c = bb.GetCenter();
  dl->AddRectFilled(bb.Min, bb.Max, col(p.accent), app_mark_corner_radius(s));
  dl->AddCircle(c, 0.3f * s, col(p.on_accent), 48, 0.075f * s);
  const float bw = 0.075f * s, br = app_mark_bar_radius(s);
  const float xs[3] = {c.x - 0.115f * s, c.x, c.x + 0.115f * s};
  const float hs[3] = {0.2f * s, 0.3f * s, 0.2f * s};
  for (int i = 0; i < 3; ++i)
    dl->AddRectFilled(ImVec2(xs[i] - bw * 0.5f, c.y - hs[i] * 0.5f), ImVec2(xs[i] + bw * 0.5f, c.y + hs[i] * 0.5f),
                      col(p.on_accent), br);
  return r;
}

}  // namespace brindlemark::theme
