#include "app/platform/window_manager_hint.h"

#include <cstdlib>
#include <string>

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

// The one 32-bit number the property on `w` holds.
bool cardinal(const XlibApi& x, XDisplay* d, XID w, XAtom property, unsigned long& out) {
  XAtom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  const int status = x.XGetWindowProperty(d, w, property, 0, 1, 0, kXaCardinal, &type, &format, &items, &after, &data);
  const bool ok = status == kXSuccess && type == kXaCardinal && format == 32 && items == 1 && data != nullptr;
  if (ok) out = *reinterpret_cast<const unsigned long*>(data);
  if (data) x.XFree(data);
  return ok;
}

// Xlib's XClientMessageEvent, within its XEvent of 24 longs.
struct ClientMessage {
  int type = 33;  // ClientMessage
  unsigned long serial = 0;
  int send_event = 1;
  XDisplay* display = nullptr;
  XID window = 0;
  XAtom message_type = 0;
  int format = 32;
  long data[5] = {};
};
union ClientMessageEvent {
  ClientMessage message;
  long pad[24];
};

}  // namespace

bool show_on_current_workspace(void* display, unsigned long window) {
  const XlibApi* x = xlib();
  if (!x || !display || !window) return false;
  const XID root = x->XDefaultRootWindow(display);
  const XAtom current_atom = x->XInternAtom(display, "_NET_CURRENT_DESKTOP", 1);
  const XAtom desktop_atom = x->XInternAtom(display, "_NET_WM_DESKTOP", 0);
  const XAtom state_atom = x->XInternAtom(display, "WM_STATE", 0);
  unsigned long current = 0, on = 0;
  if (current_atom != 0 && cardinal(*x, display, root, current_atom, current)) {
    const bool known = cardinal(*x, display, window, desktop_atom, on);
    // Managed (shown or iconified) unless its WM_STATE is missing or withdrawn.
    XAtom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    const bool managed = x->XGetWindowProperty(display, window, state_atom, 0, 1, 0, state_atom, &type, &format, &items,
                                               &after, &data) == kXSuccess &&
                         type == state_atom && format == 32 && items == 1 && data &&
                         *reinterpret_cast<const unsigned long*>(data) != 0;
    if (data) x->XFree(data);
    if (!known || (on != current && on != 0xFFFFFFFFul)) {  // not there already, nor on every workspace
      if (managed) {
        ClientMessageEvent ev{};
        ev.message = ClientMessage{};
        ev.message.display = display;
        ev.message.window = window;
        ev.message.message_type = desktop_atom;
        ev.message.data[0] = long(current);
        ev.message.data[1] = 1;  // asked by an application
        constexpr long kSubstructureNotify = 1L << 19, kSubstructureRedirect = 1L << 20;
        x->XSendEvent(display, root, 0, kSubstructureNotify | kSubstructureRedirect, &ev);
      } else {
        // A withdrawn window says where it goes before it is mapped.
        const long value = long(current);
        x->XChangeProperty(display, window, desktop_atom, kXaCardinal, 32, 0 /* PropModeReplace */,
                           reinterpret_cast<const unsigned char*>(&value), 1);
      }
      log::get("window")->debug("window asked onto workspace {} (it was on {})", current,
                                known ? std::to_string(on) : std::string("none known"));
    }
  }
  // Mapping a hidden window shows it, an iconified one is restored.
  x->XMapWindow(display, window);
  x->XFlush(display);
  return true;
}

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
