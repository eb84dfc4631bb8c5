/*
 * Resolves the Xlib functions the program needs from libX11 at run time, on the first call of
 * xlib(), and hands out the same table afterwards.
 */
#include "app/platform/xlib.h"

#include "base/shared_library.h"

namespace brindlemark {

const XlibApi* xlib() {
  // A function-local static is initialised once even when several threads make the first call
  // together; a failed load is kept too and not tried again.
  static const auto libs =
      load_table<XlibApi>({"libX11.so.6"}, "X11", [](const SharedLibraries& libs, XlibApi& table) -> const char* {
        BM_FIND_FUNCTION(XOpenDisplay)
        BM_FIND_FUNCTION(XCloseDisplay)
        BM_FIND_FUNCTION(XDefaultRootWindow)
        BM_FIND_FUNCTION(XInternAtom)
        BM_FIND_FUNCTION(XGetWindowProperty)
        BM_FIND_FUNCTION(XDeleteProperty)
        BM_FIND_FUNCTION(XSync)
        BM_FIND_FUNCTION(XFlush)
        BM_FIND_FUNCTION(XFree)
        BM_FIND_FUNCTION(XSetErrorHandler)
        BM_FIND_FUNCTION(XSelectInput)
        BM_FIND_FUNCTION(XConnectionNumber)
        BM_FIND_FUNCTION(XPending)
        BM_FIND_FUNCTION(XNextEvent)
        BM_FIND_FUNCTION(XSendEvent)
        BM_FIND_FUNCTION(XChangeProperty)
        BM_FIND_FUNCTION(XMapWindow)
        return nullptr;
      });
  return libs.get();
}

}  // namespace brindlemark
