#include "app/widgets/focus_walk.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace brindlemark::theme {

namespace {

struct Stop {
  ImGuiID id = 0;
  ImGuiID window = 0;  // looked up again when used: windows of the frame before
  ImRect rect;
  ImGuiID scope = 0;
  bool text_field = false;
};

struct PendingPageFocus {
  std::string panel;
  bool ring = false;
  // The frame of the change, which may have drawn the page before it.
  int changed_in = 0;
  int frames_left = 0;  // the page's controls may take a frame or two to show
};

struct State {
  ImGuiContext* context = nullptr;
  int frame = -1;
  std::vector<Stop> now, last;
  int last_frame = -1;  // the frame that drew `last`
  std::optional<int> page;
  bool key_pressed = false;  // in this frame
  std::optional<PendingPageFocus> pending;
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

void land(const Stop& s, bool ring, bool enter_text) {
  ImGuiContext& g = *GImGui;
  ImGuiWindow* w = ImGui::FindWindowByID(s.window);
  if (!w) return;
  if (g.ActiveId != 0 && g.ActiveId != s.id) ImGui::ClearActiveID();
  ImGui::FocusWindow(w);
  ImGui::SetNavID(
      s.id, ImGuiNavLayer_Main, s.scope,
      ImRect(s.rect.Min.x - w->Pos.x, s.rect.Min.y - w->Pos.y, s.rect.Max.x - w->Pos.x, s.rect.Max.y - w->Pos.y));
  g.NavDisableHighlight = !ring;
  g.NavDisableMouseHover = ring;
  if (ring) g.NavInputSource = ImGuiInputSource_Keyboard;
  ImGui::ScrollToRect(w, s.rect, ImGuiScrollFlags_KeepVisibleEdgeY);
  if (enter_text && s.text_field) ImGui::ActivateItem(s.id);
}

// The stops Tab may reach now, in reading order: those of the open dialog
// or menu alone while one shows.
std::vector<const Stop*> reachable(const State& st, std::initializer_list<std::string_view> order) {
  const ImGuiContext& g = *GImGui;
  const ImGuiWindow* popup = nullptr;
  for (int i = g.OpenPopupStack.Size - 1; i >= 0 && !popup; --i)
    if (g.OpenPopupStack[i].Window && g.OpenPopupStack[i].Window->WasActive) popup = g.OpenPopupStack[i].Window;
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
    ranked.push_back({rank(w), &s});
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) { return a.rank < b.rank; });
  // A panel whose controls stand in one row (the top bar, laid out from
  // its right end) is read from left to right.
  for (size_t begin = 0; begin < ranked.size();) {
    size_t end = begin;
    const char* panel = panel_of(ImGui::FindWindowByID(ranked[begin].stop->window));
    float top = -FLT_MAX, bottom = FLT_MAX;
    for (; end < ranked.size() && panel_of(ImGui::FindWindowByID(ranked[end].stop->window)) == panel; ++end) {
      top = std::max(top, ranked[end].stop->rect.Min.y);
      bottom = std::min(bottom, ranked[end].stop->rect.Max.y);
    }
    if (top < bottom)
      std::stable_sort(ranked.begin() + long(begin), ranked.begin() + long(end),
                       [](const Ranked& a, const Ranked& b) { return a.stop->rect.Min.x < b.stop->rect.Min.x; });
    begin = end;
  }
  std::vector<const Stop*> out;
  for (const Ranked& r : ranked) out.push_back(r.stop);
  return out;
}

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
  if (at >= 0) {
    next = (at + (back ? n - 1 : 1)) % n;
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

}  // namespace

void note_focus_stop(ImGuiID id, const ImRect& rect, bool text_field) {
  State& st = state();
  const ImGuiContext& g = *GImGui;
  if (st.frame != g.FrameCount || id == 0) return;  // no walk in this frame
  if (g.CurrentItemFlags & (ImGuiItemFlags_NoNav | ImGuiItemFlags_Disabled)) return;
  if (rect.GetWidth() <= 0 || rect.GetHeight() <= 0) return;
  const ImGuiWindow* w = g.CurrentWindow;
  // A row notes itself before its menu button, and again as it is added.
  for (size_t i = st.now.size(), seen = 0; i > 0 && seen < 4; --i, ++seen)
    if (st.now[i - 1].id == id) return;
  st.now.push_back({id, w->ID, rect, w->DC.NavFocusScopeIdCurrent, text_field});
}

void note_last_item_focus_stop() {
  const ImGuiContext& g = *GImGui;
  if (g.LastItemData.InFlags & (ImGuiItemFlags_NoNav | ImGuiItemFlags_Disabled)) return;
  note_focus_stop(g.LastItemData.ID, g.LastItemData.Rect, (g.LastItemData.InFlags & ImGuiItemFlags_Inputable) != 0);
}

void walk_focus(std::initializer_list<std::string_view> reading_order) {
  State& st = state();
  ImGuiContext& g = *GImGui;
  st.last.swap(st.now);
  st.now.clear();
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
      land(*first, st.pending->ring, false);
      st.pending.reset();
    } else if (--st.pending->frames_left <= 0) {
      st.pending.reset();
    }
  }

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
  if (st.page && *st.page != page && !focus_requested)
    st.pending = PendingPageFocus{std::string(panel), st.key_pressed && !from_mouse(), GImGui->FrameCount, 3};
  st.page = page;
}

bool known_focus_stop(ImGuiID id) { return id != 0 && find(state().last, id) != nullptr; }

}  // namespace brindlemark::theme
