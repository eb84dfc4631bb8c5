#include "app/widgets/focus_walk.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"

namespace brindlemark::theme {

namespace {

struct Stop {
  ImGuiID id = 0;
  ImGuiID window = 0;  // looked up again when used: windows of the frame before
  ImRect rect;
  ImGuiID scope = 0;
  bool text_field = false;
  bool last = false;     // after every panel (the window's own buttons)
  bool deletes = false;  // takes its row away (DeletingFocusStops)
};

// The control that had the focus in the last frame it was drawn, with or
// without the ring.
struct Held {
  Stop stop;
  bool ring = false;
};

struct PendingPageFocus {
  std::string panel;
  bool ring = false;
  bool by_key = false;
  // The frame of the change, which may have drawn the page before it.
  int changed_in = 0;
  int frames_left = 0;  // the page's controls may take a frame or two to show
};

struct State {
  ImGuiContext* context = nullptr;
  int frame = -1;
  std::vector<Stop> now, last;
  // Controls drawn switched off: no stops, but the ring may wait on one.
  std::vector<Stop> disabled_now, disabled_last;
  int last_frame = -1;  // the frame that drew `last`
  std::optional<int> page;
  bool key_pressed = false;  // in this frame
  std::optional<PendingPageFocus> pending;
  std::optional<Held> held;
  // The held control went and nothing but controls that act at once stands
  // in its place: the ring waits there, and Tab goes on from there.
  bool held_waits = false;
  int last_depth = 0;      // LastFocusStops alive
  int deleting_depth = 0;  // DeletingFocusStops alive
};

// One per toolkit context (the tests make many, one after the other).
State& state() {
  static State s;
  ImGuiContext* c = GImGui;
  if (s.context != c || c->FrameCount < s.frame) {
    s = State{};
    s.context = c;
  }
  return s;
}

const char* panel_of(const ImGuiWindow* w) { return w && w->RootWindow ? w->RootWindow->Name : ""; }

// The text field being edited, if any.
bool editing_text() {
  const ImGuiContext& g = *GImGui;
  return g.ActiveId != 0 && g.InputTextState.ID == g.ActiveId;
}

bool from_mouse() {
  const ImGuiIO& io = ImGui::GetIO();
  for (int b = 0; b < IM_ARRAYSIZE(io.MouseDown); ++b)
    if (io.MouseDown[b] || io.MouseReleased[b]) return true;
  return false;
}

// Read before the shortcuts take their keys out of the frame.
bool key_pressed_now() {
  const ImGuiIO& io = ImGui::GetIO();
  for (int k = 0; k < IM_ARRAYSIZE(io.KeysDown); ++k)
    if (io.KeysDown[k] && io.KeysDownDuration[k] == 0.0f) return true;
  return io.InputQueueCharacters.Size > 0;
}

// `by_key`: the pointer's hover waits until it moves, as after the
// toolkit's own key moves.
void land(const Stop& s, bool ring, bool enter_text, bool by_key = true) {
  ImGuiContext& g = *GImGui;
  ImGuiWindow* w = ImGui::FindWindowByID(s.window);
  if (!w) return;
  if (g.ActiveId != 0 && g.ActiveId != s.id) ImGui::ClearActiveID();
  ImGui::FocusWindow(w);
  ImGui::SetNavID(
      s.id, ImGuiNavLayer_Main, s.scope,
      ImRect(s.rect.Min.x - w->Pos.x, s.rect.Min.y - w->Pos.y, s.rect.Max.x - w->Pos.x, s.rect.Max.y - w->Pos.y));
  g.NavDisableHighlight = !ring;
  g.NavDisableMouseHover = ring && by_key;
  if (ring) g.NavInputSource = ImGuiInputSource_Keyboard;
  ImGui::ScrollToRect(w, s.rect, ImGuiScrollFlags_KeepVisibleEdgeY);
  if (enter_text && s.text_field) ImGui::ActivateItem(s.id);
  if (ring)
    log::get("keys")->debug("focus on {:08x} in {} at {:.0f},{:.0f} {:.0f}x{:.0f}", s.id, panel_of(w), s.rect.Min.x,
                            s.rect.Min.y, s.rect.GetWidth(), s.rect.GetHeight());
}

// The dialog or menu showing, if any.
const ImGuiWindow* open_popup() {
  const ImGuiContext& g = *GImGui;
  for (int i = g.OpenPopupStack.Size - 1; i >= 0; --i)
    if (g.OpenPopupStack[i].Window && g.OpenPopupStack[i].Window->WasActive) return g.OpenPopupStack[i].Window;
  return nullptr;
}

// The stops Tab may reach now, in reading order: those of the open dialog
// or menu alone while one shows. `rows`, if given, gets each one's row, a
// number that grows along the order.
std::vector<const Stop*> reachable(const State& st, std::initializer_list<std::string_view> order,
                                   std::vector<int>* rows = nullptr) {
  const ImGuiWindow* popup = open_popup();
  const auto rank = [&order](const ImGuiWindow* w) {
    const std::string_view name = panel_of(w);
    size_t r = 0;
    for (std::string_view o : order) {
      if (o == name) return r;
      ++r;
    }
    return r;
  };
  struct Ranked {
    size_t rank;
    const Stop* stop;
  };
  std::vector<Ranked> ranked;
  for (const Stop& s : st.last) {
    const ImGuiWindow* w = ImGui::FindWindowByID(s.window);
    if (!w || !w->WasActive) continue;
    if (popup && w->RootWindow != popup->RootWindow) continue;
    ranked.push_back({s.last ? order.size() + 1 : rank(w), &s});
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) { return a.rank < b.rank; });
  // Controls are read in the order drawn, except that those standing in one
  // row are read from left to right: a group laid out from its right end
  // (a toolbar's trailing buttons, a row's Remove drawn before its title)
  // is drawn in the opposite order. A row is a run of controls, one after
  // the other as drawn in one panel, that share a band of height.
  std::vector<int> row_of;
  for (size_t begin = 0; begin < ranked.size();) {
    size_t end = begin + 1;
    const Ranked& first = ranked[begin];
    const char* panel = panel_of(ImGui::FindWindowByID(first.stop->window));
    float top = first.stop->rect.Min.y, bottom = first.stop->rect.Max.y;
    for (; end < ranked.size(); ++end) {
      const Ranked& r = ranked[end];
      if (r.rank != first.rank || panel_of(ImGui::FindWindowByID(r.stop->window)) != panel) break;
      const float t = std::max(top, r.stop->rect.Min.y), b = std::min(bottom, r.stop->rect.Max.y);
      if (t >= b) break;
      top = t;
      bottom = b;
    }
    std::stable_sort(ranked.begin() + long(begin), ranked.begin() + long(end),
                     [](const Ranked& a, const Ranked& b) { return a.stop->rect.Min.x < b.stop->rect.Min.x; });
    row_of.resize(end, row_of.empty() ? 0 : row_of.back() + 1);
    begin = end;
  }
  std::vector<const Stop*> out;
  for (const Ranked& r : ranked) out.push_back(r.stop);
  if (rows) *rows = std::move(row_of);
  return out;
}

const Stop* successor(const std::vector<const Stop*>& stops, const Stop& gone, size_t& at);

void tab(const State& st, std::initializer_list<std::string_view> order, bool back) {
  ImGuiContext& g = *GImGui;
  // The toolkit's own Tab would move again, among text fields only.
  if (g.NavMoveSubmitted && (g.NavMoveFlags & ImGuiNavMoveFlags_Tabbing) &&
      !(g.NavMoveFlags & ImGuiNavMoveFlags_FocusApi))
    ImGui::NavMoveRequestCancel();
  const std::vector<const Stop*> stops = reachable(st, order);
  if (stops.empty()) return;
  const int n = int(stops.size());
  int at = -1;
  for (int i = 0; i < n && at < 0; ++i)
    if (g.NavId != 0 && stops[size_t(i)]->id == g.NavId) at = i;
  int next = 0;
  size_t place = 0;
  if (at >= 0) {
    next = (at + (back ? n - 1 : 1)) % n;
  } else if (st.held && st.held_waits && successor(stops, st.held->stop, place)) {
    // From where the ring waits: the control in its place or after it.
    next = back ? (int(place) + n - 1) % n : int(place) % n;
  } else {
    // From a panel's background: its first (or last) control, else the
    // window's.
    const char* panel = panel_of(g.NavWindow);
    int first = -1, last = -1;
    for (int i = 0; i < n; ++i)
      if (std::string_view(panel_of(ImGui::FindWindowByID(stops[size_t(i)]->window))) == panel) {
        if (first < 0) first = i;
        last = i;
      }
    next = first < 0 ? (back ? n - 1 : 0) : (back ? last : first);
  }
  land(*stops[size_t(next)], true, true);
}

const Stop* find(const std::vector<Stop>& stops, ImGuiID id) {
  for (const Stop& s : stops)
    if (s.id == id) return &s;
  return nullptr;
}

std::string_view panel_of_stop(const Stop& s) { return panel_of(ImGui::FindWindowByID(s.window)); }

// Where the focus goes when the control that had it is no longer drawn:
// the control drawn in its place (Stop where Start was, the next row where
// a row was removed), else the next one in reading order in its panel,
// else the one before it. Nothing when its panel has no control left.
// `at` gets where the gone control stood in `stops`: the index of the
// control in its place or after it, `stops.size()` when none follows.
const Stop* successor(const std::vector<const Stop*>& stops, const Stop& gone, size_t& at) {
  const std::string_view panel = panel_of_stop(gone);
  at = stops.size();
  float best_area = 0;
  for (size_t i = 0; i < stops.size(); ++i) {
    const Stop* s = stops[i];
    if (panel_of_stop(*s) != panel) continue;
    const float w = std::min(s->rect.Max.x, gone.rect.Max.x) - std::max(s->rect.Min.x, gone.rect.Min.x);
    const float h = std::min(s->rect.Max.y, gone.rect.Max.y) - std::max(s->rect.Min.y, gone.rect.Min.y);
    if (w > 0 && h > 0 && w * h > best_area) {
      at = i;
      best_area = w * h;
    }
  }
  if (at < stops.size()) return stops[at];
  const Stop* before = nullptr;
  for (size_t i = 0; i < stops.size(); ++i) {
    const Stop* s = stops[i];
    if (panel_of_stop(*s) != panel) continue;
    const bool same_row = s->rect.Min.y < gone.rect.Max.y && s->rect.Max.y > gone.rect.Min.y;
    if (s->rect.Min.y >= gone.rect.Max.y || (same_row && s->rect.Min.x >= gone.rect.Max.x)) {
      at = i;
      return s;
    }
    before = s;
  }
  return before;
}

// In place of a control that deletes, which `successor` chose: one Enter
// more must not remove the next row too. The first other control of the
// row from `at` on (the next row's title), else of the rows before it;
// after a row that deleted itself, rows that delete come first (the
// previous row's title before what follows the list). Nothing when the
// panel holds only controls that delete.
const Stop* spare_deleting(const std::vector<const Stop*>& stops, const std::vector<int>& rows, std::string_view panel,
                           size_t at, bool row_went) {
  const size_t n = stops.size();
  const auto in_panel = [&](size_t i) { return panel_of_stop(*stops[i]) == panel; };
  // The first control of row `row` that does not delete, and whether the
  // row has one that does.
  const auto look = [&](int row, bool& deletes) -> const Stop* {
    const Stop* first = nullptr;
    deletes = false;
    for (size_t i = 0; i < n; ++i) {
      if (rows[i] != row || !in_panel(i)) continue;
      deletes = deletes || stops[i]->deletes;
      if (!first && !stops[i]->deletes) first = stops[i];
    }
    return first;
  };
  const int from = at < n ? rows[at] : (n > 0 ? rows[n - 1] + 1 : 0);
  for (const bool only_lists : {row_went, false}) {
    for (size_t i = at; i < n; ++i) {
      if (!in_panel(i) || (i > at && rows[i] == rows[i - 1])) continue;
      bool deletes = false;
      if (const Stop* s = look(rows[i], deletes); s && (deletes || !only_lists)) return s;
    }
    for (size_t i = std::min(at, n); i-- > 0;) {
      if (!in_panel(i) || rows[i] >= from || (i > 0 && rows[i] == rows[i - 1])) continue;
      bool deletes = false;
      if (const Stop* s = look(rows[i], deletes); s && (deletes || !only_lists)) return s;
    }
    if (!only_lists) break;
  }
  return nullptr;
}

// The row now drawn where `gone` stood (its own row, or the next one moved
// up into its place): of its controls that act on nothing at once, the one
// `successor` chose (`at`), else the next after it, else the one before.
// `found` tells whether any control of the panel stands in that band.
const Stop* neutral_in_place(const std::vector<const Stop*>& stops, const std::vector<int>& rows, const Stop& gone,
                             size_t at, bool& found) {
  const std::string_view panel = panel_of_stop(gone);
  const auto in_band = [&](size_t i) {
    const Stop* s = stops[i];
    return panel_of_stop(*s) == panel && s->rect.Min.y < gone.rect.Max.y && s->rect.Max.y > gone.rect.Min.y;
  };
  found = false;
  std::optional<int> row;
  if (at < stops.size() && in_band(at)) row = rows[at];
  for (size_t i = 0; i < stops.size() && !row; ++i)
    if (in_band(i)) {
      row = rows[i];
      at = i;
    }
  if (!row) return nullptr;
  found = true;
  const auto usable = [&](size_t i) {
    return rows[i] == *row && panel_of_stop(*stops[i]) == panel && !stops[i]->deletes;
  };
  for (size_t i = at; i < stops.size() && rows[i] == *row; ++i)
    if (usable(i)) return stops[i];
  for (size_t i = at; i-- > 0 && rows[i] == *row;)
    if (usable(i)) return stops[i];
  return nullptr;
}

bool escape_pressed() { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false); }

// The ring never ends up nowhere. When the control that had the focus goes
// away (Start becomes Stop, its row is removed, a download card changes,
// its dialog closes on an action), the focus moves on as `successor`
// says, keeping the ring if it showed. The toolkit's own Escape outside a
// dialog would take the focus off a control (to the area around it, or to
// nothing); it stays on the control, with the ring, as a key moved it.
void keep_focus_on_a_control(State& st, std::initializer_list<std::string_view> order) {
  ImGuiContext& g = *GImGui;
  // Never while a press is going on: the pointer is choosing for itself.
  if (st.pending || g.ActiveId != 0 || from_mouse() || g.NavMoveSubmitted || g.NavNextActivateId != 0) return;
  if (const Stop* now = g.NavId ? find(st.last, g.NavId) : nullptr) {
    st.held = Held{*now, !g.NavDisableHighlight};
    st.held_waits = false;
    return;
  }
  if (!st.held) return;
  const Held held = *st.held;
  if (find(st.last, held.stop.id)) {
    if (escape_pressed() && !open_popup()) land(*find(st.last, held.stop.id), true, false);
    return;
  }
  // The control is still there but switched off by the work it started (a
  // Download while its download begins, every other Download with it): the
  // ring waits on it rather than jumping to whatever is still on, however
  // far. It moves on once the control is replaced (the download's bar).
  if (const Stop* off = find(st.disabled_last, held.stop.id); off && held.ring && g.NavId == held.stop.id) {
    st.held->stop = *off;
    st.held_waits = true;
    return;
  }
  const bool waited = std::exchange(st.held_waits, false);
  st.held.reset();
  if (!held.ring) return;
  std::vector<int> rows;
  const std::vector<const Stop*> stops = reachable(st, order, &rows);
  size_t at = 0;
  const Stop* next = successor(stops, held.stop, at);
  // What stands in its place comes first, and only a control that acts on
  // nothing by itself: never another Remove, Delete, Stop watching or Use.
  bool row_there = false;
  const Stop* neutral = neutral_in_place(stops, rows, held.stop, at, row_there);
  // Else a control switched off in its place under another label ("Refresh
  // now" become "Refreshing…") holds the ring while its work runs.
  if (!neutral)
    for (const Stop& off : st.disabled_last)
      if (off.window == held.stop.window && off.rect.Overlaps(held.stop.rect)) {
        land(off, true, false);
        st.held = Held{off, true};
        st.held_waits = true;
        return;
      }
  if (neutral) {
    next = neutral;
  } else if (row_there || waited) {
    st.held = held;
    st.held_waits = true;
    return;
  } else if (next && (next->deletes || held.stop.deletes)) {
    next = spare_deleting(stops, rows, panel_of_stop(held.stop), at, held.stop.deletes);
  }
  // A dialog closed on its action: the page's control that opened it, if
  // any, is what the toolkit gave the focus back to.
  if (!next && !stops.empty()) {
    const char* panel = panel_of(g.NavWindow);
    for (const Stop* s : stops)
      if (!next && panel_of_stop(*s) == panel && !s->deletes) next = s;
    for (const Stop* s : stops)
      if (!next && !s->deletes) next = s;
    if (!next) next = stops.front();
  }
  if (next) land(*next, true, false);
}

}  // namespace

namespace {

void note_stop(ImGuiID id, const ImRect& rect, bool text_field, ImGuiItemFlags flags) {
  State& st = state();
  const ImGuiContext& g = *GImGui;
  if (st.frame != g.FrameCount || id == 0) return;  // no walk in this frame
  if (flags & ImGuiItemFlags_NoNav) return;
  if (rect.GetWidth() <= 0 || rect.GetHeight() <= 0) return;
  std::vector<Stop>& list = (flags & ImGuiItemFlags_Disabled) ? st.disabled_now : st.now;
  const ImGuiWindow* w = g.CurrentWindow;
  // A row notes itself before its menu button, and again as it is added.
  for (size_t i = list.size(), seen = 0; i > 0 && seen < 4; --i, ++seen)
    if (list[i - 1].id == id) return;
  list.push_back({id, w->ID, rect, w->DC.NavFocusScopeIdCurrent, text_field, st.last_depth > 0, st.deleting_depth > 0});
}

}  // namespace

void note_focus_stop(ImGuiID id, const ImRect& rect, bool text_field) {
  note_stop(id, rect, text_field, GImGui->CurrentItemFlags);
}

void note_last_item_focus_stop() {
  const ImGuiContext& g = *GImGui;
  note_stop(g.LastItemData.ID, g.LastItemData.Rect, (g.LastItemData.InFlags & ImGuiItemFlags_Inputable) != 0,
            g.LastItemData.InFlags);
}

void walk_focus(std::initializer_list<std::string_view> reading_order) {
  State& st = state();
  ImGuiContext& g = *GImGui;
  st.last.swap(st.now);
  st.now.clear();
  st.disabled_last.swap(st.disabled_now);
  st.disabled_now.clear();
  st.last_frame = st.frame;
  st.frame = g.FrameCount;
  st.key_pressed = key_pressed_now();
  const ImGuiIO& io = g.IO;

  if (st.pending) {
    // A text field that took the keys meanwhile (Ctrl+K) keeps them.
    if (editing_text() || g.NavNextActivateId != 0 ||
        (g.NavMoveSubmitted && (g.NavMoveFlags & ImGuiNavMoveFlags_FocusApi)))
      st.pending.reset();
  }
  if (st.pending && st.last_frame > st.pending->changed_in) {
    const Stop* first = nullptr;
    for (const Stop& s : st.last) {
      const ImGuiWindow* w = ImGui::FindWindowByID(s.window);
      if (w && w->WasActive && st.pending->panel == panel_of(w)) {
        first = &s;
        break;
      }
    }
    if (first) {
      land(*first, st.pending->ring, false, st.pending->by_key);
      st.pending.reset();
    } else if (--st.pending->frames_left <= 0) {
      st.pending.reset();
    }
  }

  keep_focus_on_a_control(st, reading_order);

  if (io.KeyCtrl || io.KeyAlt) return;
  if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Tab), true)) {
    tab(st, reading_order, io.KeyShift);
    return;
  }
  // Enter presses what Space presses; text fields take it as their own.
  const bool enter = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
                     ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false);
  if (enter && g.ActiveId == 0 && g.NavId != 0 && !g.NavDisableHighlight) {
    const Stop* s = find(st.last, g.NavId);
    if (s && !s->text_field) {
      g.NavActivateId = g.NavActivateDownId = g.NavActivatePressedId = g.NavId;
      g.NavActivateFlags = ImGuiActivateFlags_None;
    }
  }
}

void focus_page(int page, std::string_view panel, bool focus_requested) {
  State& st = state();
  // The ring follows a key, and stays on when it showed (the first-run page
  // ending by itself after a download begun from the keyboard).
  const ImGuiContext& g = *GImGui;
  const bool by_key = st.key_pressed && !from_mouse();
  const bool ring = by_key || (g.NavId != 0 && !g.NavDisableHighlight);
  if (st.page && *st.page != page && !focus_requested)
    st.pending = PendingPageFocus{std::string(panel), ring, by_key, g.FrameCount, 3};
  st.page = page;
}

LastFocusStops::LastFocusStops() { ++state().last_depth; }
LastFocusStops::~LastFocusStops() { --state().last_depth; }
DeletingFocusStops::DeletingFocusStops() { ++state().deleting_depth; }
DeletingFocusStops::~DeletingFocusStops() { --state().deleting_depth; }

bool known_focus_stop(ImGuiID id) { return id != 0 && find(state().last, id) != nullptr; }

}  // namespace brindlemark::theme
