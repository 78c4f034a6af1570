// The one Xlib call of the tray tests, kept apart: Xlib's macros (None, Bool,
// Status) break GoogleTest's headers.
// GoogleTest (through the support header) comes first for that reason.
#include "tray_test_support.hpp"

#include <gdk/gdkx.h>

namespace quenda::desktop::gtk::testing {

bool PrivateDisplay::tray_host_present() {
  Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  return XGetSelectionOwner(x, XInternAtom(x, "_NET_SYSTEM_TRAY_S0", False)) != None;
}

}  // namespace quenda::desktop::gtk::testing
