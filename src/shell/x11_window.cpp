#include "shell/shell_parts.hpp"

#include <gdk/gdkx.h>
#undef Status  // Xlib's, not ours

namespace cvw::shell {
namespace {

// The X display and window when no window manager runs, else nullptr.
Display* unmanaged_x_window(GtkWindow* window, Window& xid) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  GdkDisplay* display = gdk ? gdk_window_get_display(gdk) : nullptr;
  if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  const char* manager = gdk_x11_screen_get_window_manager_name(gdk_window_get_screen(gdk));
  if (manager && std::string_view(manager) != "unknown") return nullptr;
  xid = GDK_WINDOW_XID(gdk);
  return GDK_DISPLAY_XDISPLAY(display);
}

}  // namespace

void minimize_like_window_manager(GtkWindow* window) {
  gtk_window_iconify(window);
  Window xid = 0;
  // An unmap the client did not ask for is what an iconifying window manager does.
  if (Display* x = unmanaged_x_window(window, xid)) {
    XUnmapWindow(x, xid);
    XFlush(x);
  }
}

void restore_like_window_manager(GtkWindow* window) {
  gtk_window_deiconify(window);
  Window xid = 0;
  if (Display* x = unmanaged_x_window(window, xid)) {
    XMapWindow(x, xid);
    XFlush(x);
  }
  gtk_window_present(window);
}

}  // namespace cvw::shell
