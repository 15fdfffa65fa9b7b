#include <X11/Xlib.h>

namespace quorval::native::testing {

bool move_pointer(int x, int y) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  XWarpPointer(dpy, None, DefaultRootWindow(dpy), 0, 0, 0, 0, x, y);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return true;
}

}  // namespace quorval::native::testing
