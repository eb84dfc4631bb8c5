#include "app/platform/window_manager_hint.h"

#include <cstdlib>

#include "app/platform/xlib.h"
#include "base/log.h"

namespace brindlemark {

namespace {

// Errors of this connection while the check runs (a BadWindow for the
// dead window); the program's only X connection besides this one is the
// graphics driver's warm-up, which asks nothing that can fail.
int g_x_errors = 0;
int count_x_error(XDisplay*, void*) {
  ++g_x_errors;
  return 0;
}

// The window the property on `w` names, when it holds exactly one.
bool named_window(const XlibApi& x, XDisplay* d, XID w, XAtom property, XID& out) {
  XAtom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  const int errors_before = g_x_errors;
  const int status = x.XGetWindowProperty(d, w, property, 0, 1, 0, kXaWindow, &type, &format, &items, &after, &data);
  x.XSync(d, 0);
  const bool ok = status == kXSuccess && g_x_errors == errors_before && type == kXaWindow && format == 32 &&
                  items == 1 && data != nullptr;
  if (ok) out = *reinterpret_cast<const unsigned long*>(data);  // format 32 is held in longs
  if (data) x.XFree(data);
  return ok;
}

}  // namespace

WindowManagerHint remove_dead_window_manager_hint() {
  const XlibApi* x = xlib();
  if (!x) return WindowManagerHint::None;
  XDisplay* d = x->XOpenDisplay(nullptr);
  if (!d) return WindowManagerHint::None;  // the toolkit says why
  const auto previous = x->XSetErrorHandler(count_x_error);
  WindowManagerHint outcome = WindowManagerHint::None;
  const XID root = x->XDefaultRootWindow(d);
  const XAtom check = x->XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", 1);
  XID from_root = 0, from_child = 0;
  if (check != 0 && named_window(*x, d, root, check, from_root)) {
    // A live window manager's check window names itself; the toolkit
    // trips only where the named window cannot be read.
    if (named_window(*x, d, from_root, check, from_child)) {
      outcome = WindowManagerHint::Live;
    } else {
      const int errors_before = g_x_errors;
      x->XDeleteProperty(d, root, check);
      x->XSync(d, 0);
      outcome = g_x_errors == errors_before ? WindowManagerHint::Removed : WindowManagerHint::Kept;
    }
  }
  x->XSetErrorHandler(previous);
  x->XCloseDisplay(d);
  if (outcome == WindowManagerHint::Removed)
    log::get("window")->warn(
        "the window manager that named window 0x{:x} on the display no longer runs; its hint was removed so the "
        "window can open",
        from_root);
  else if (outcome == WindowManagerHint::Kept)
    log::get("window")->error(
        "the window manager that named window 0x{:x} no longer runs, and its hint could not be "
        "removed",
        from_root);
  return outcome;
}

}  // namespace brindlemark
