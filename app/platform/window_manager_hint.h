// A window manager that died leaves its hint on the display: the root
// window's _NET_SUPPORTING_WM_CHECK still names its check window, which is
// gone. The window toolkit aborts on such a hint (it leaves an error trap
// of its own set when the named window cannot be read, and trips over it
// at its next one), so the program would end at every start with nothing
// shown. The hint of a window manager that no longer runs is removed from
// the root window before the toolkit starts; a live window manager's hint
// (the named window holding the same property) is left alone.
//
//   remove_dead_window_manager_hint();   // before glfwInit
#pragma once

namespace brindlemark {

enum class WindowManagerHint : unsigned char {
  None,     // no hint, no display, or no X library: nothing to do
  Live,     // the named window is there and answers the check
  Removed,  // it was a dead window manager's; the hint is gone now
  Kept,     // it was a dead one's, and could not be removed
};

WindowManagerHint remove_dead_window_manager_hint();

// Puts the window back in front of the user: on the workspace the user is
// on (a question it asks is seen there, not on the workspace it was left
// on), mapped again if it was hidden or iconified. The toolkit's own show
// and restore wait for the window to become visible, and with other events
// queued that wait never ends while the window manager keeps the window
// out of view (iconified, or on another workspace): the program would
// hang. `display` is the toolkit's connection, `window` its X window.
// False where Xlib is missing.
bool show_on_current_workspace(void* display, unsigned long window);

}  // namespace brindlemark
