// Xlib, opened at run time for the few calls the program makes on
// connections of its own (the window toolkit has its own). Its headers are
// not included: they define names like None and Status that clash.
//
//   const XlibApi* x = xlib();
//   if (x) if (XDisplay* d = x->XOpenDisplay(nullptr)) { ...; x->XCloseDisplay(d); }
#pragma once

namespace brindlemark {

// Xlib's types and constants, as far as the program's calls need them.
using XDisplay = void;
using XID = unsigned long;
using XAtom = unsigned long;
inline constexpr XAtom kXaResourceManager = 23;  // XA_RESOURCE_MANAGER
inline constexpr XAtom kXaString = 31;           // XA_STRING
inline constexpr XAtom kXaWindow = 33;           // XA_WINDOW
inline constexpr XAtom kXaCardinal = 6;          // XA_CARDINAL
inline constexpr int kXSuccess = 0;

struct XlibApi {
  XDisplay* (*XOpenDisplay)(const char*) = nullptr;
  int (*XCloseDisplay)(XDisplay*) = nullptr;
  XID (*XDefaultRootWindow)(XDisplay*) = nullptr;
  XAtom (*XInternAtom)(XDisplay*, const char*, int) = nullptr;
  int (*XGetWindowProperty)(XDisplay*, XID, XAtom, long, long, int, XAtom, XAtom*, int*, unsigned long*, unsigned long*,
                            unsigned char**) = nullptr;
  int (*XDeleteProperty)(XDisplay*, XID, XAtom) = nullptr;
  int (*XSync)(XDisplay*, int) = nullptr;
  int (*XFlush)(XDisplay*) = nullptr;
  int (*XFree)(void*) = nullptr;
  int (*(*XSetErrorHandler)(int (*)(XDisplay*, void*)))(XDisplay*, void*) = nullptr;
  int (*XSelectInput)(XDisplay*, XID, long) = nullptr;
  int (*XConnectionNumber)(XDisplay*) = nullptr;
  int (*XPending)(XDisplay*) = nullptr;
  int (*XNextEvent)(XDisplay*, void*) = nullptr;  // into a buffer of 24 longs
  int (*XSendEvent)(XDisplay*, XID, int, long, void*) = nullptr;
  int (*XChangeProperty)(XDisplay*, XID, XAtom, XAtom, int, int, const unsigned char*, int) = nullptr;
  int (*XMapWindow)(XDisplay*, XID) = nullptr;
};

// The table, loaded once; nullptr when libX11 or one of its functions is
// missing.
const XlibApi* xlib();

}  // namespace brindlemark
