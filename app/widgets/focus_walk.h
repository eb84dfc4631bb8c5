// The keyboard's way through the whole window. The toolkit's own Tab moves
// only between text fields of one panel, its arrow keys stay inside a
// panel, and its Enter presses nothing but text fields; so every control
// that shows the focus ring notes itself here as it is drawn, and the next
// frame walks that list:
// - Tab and Shift+Tab go to the next or previous control of the window, in
//   the panels' reading order (in a panel: as drawn, the controls of one row
//   from left to right), the window's own buttons last, wrapping at the
//   ends, and only within an open dialog or menu while one shows. A text
//   field reached so takes the keys.
// - Enter presses the focused button, menu entry, row or card, as Space does.
// - When the focused control goes away, the focus moves to the one drawn in
//   its place or the next in reading order, and never to a control that
//   acts at once: the row's first other control takes it then. A focused
//   control switched off by the work it started keeps the ring until it is
//   replaced (a Download by its bar), wherever the next control still on is.
// - A page change puts the focus on the page's first control, with the ring
//   when a key made it.
// Only what notes itself is a stop: nothing without a ring is reached.
//
//   theme::walk_focus({"nav", "top", "central"});   // first in each frame
//   ... draw; the widgets call note_focus_stop() ...
//   theme::focus_page(int(page), "central");        // a page change
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <initializer_list>
#include <string_view>

namespace brindlemark::theme {

// From a control that can take the keyboard focus, as it is added (also
// when scrolled out of view); text fields are entered when Tab lands.
void note_focus_stop(ImGuiID id, const ImRect& rect, bool text_field = false);
// The last item added, when the keyboard may land on it.
void note_last_item_focus_stop();

// Once a frame, after the toolkit read the frame's keys and before anything
// is drawn. `reading_order` names the panels (root windows) in the order
// Tab visits them; others follow in the order they were drawn.
void walk_focus(std::initializer_list<std::string_view> reading_order);

// Says which page the panel shows; when it differs from the last frame's,
// the first control of that panel takes the focus once it is drawn, with
// the ring when a key made the change or the ring showed before it (not
// after the mouse). Not when the change came with a focus request of its own (Ctrl+K gives
// the ask box the keys).
void focus_page(int page, std::string_view panel, bool focus_requested = false);

// Controls noted while one lives come after every panel in Tab's order:
// the window's own buttons, so that Shift+Tab from the page's first control
// never lands on Close.
struct LastFocusStops {
  LastFocusStops();
  ~LastFocusStops();
  LastFocusStops(const LastFocusStops&) = delete;
  LastFocusStops& operator=(const LastFocusStops&) = delete;
};

// Controls noted while one lives act at once on what their row shows (a
// row's Remove, a card's Delete or Use, a folder's Stop watching). When the
// focused control goes away, none of them takes the focus: one Enter too
// many would remove the next row as well. The ring goes to a control of
// the row now in its place that acts on nothing by itself, or waits there
// when that row has none (Tab goes on from there).
struct DeletingFocusStops {
  DeletingFocusStops();
  ~DeletingFocusStops();
  DeletingFocusStops(const DeletingFocusStops&) = delete;
  DeletingFocusStops& operator=(const DeletingFocusStops&) = delete;
};

// Whether a control noted itself in the last frame with this id.
bool known_focus_stop(ImGuiID id);

}  // namespace brindlemark::theme
