/*
 * Unpacks the icons built into the program as a GResource into pixbufs and hands them to a GTK
 * window, and reads back the widths of the icons a window holds.
 */
#include "shell/shell_parts.hpp"

#include <algorithm>
#include <mutex>

// The resource that the build packs from the rendered icons.
extern "C" GResource* cvw_window_icons_get_resource(void);
extern "C" void cvw_window_icons_register_resource(void);

namespace cvw::shell {

void set_window_icons(GtkWindow* window) {
  static std::once_flag packed;
  // Registration is needed once per process, however many windows ask for icons.
  std::call_once(packed, cvw_window_icons_register_resource);
  GResource* resource = cvw_window_icons_get_resource();
  GList* icons = nullptr;
  char** names = g_resource_enumerate_children(resource, "/icons", G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  for (char** name = names; name && *name; ++name) {
    GBytes* bytes = g_resource_lookup_data(resource, ("/icons/" + std::string(*name)).c_str(),
                                           G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!bytes) continue;
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    // An entry that does not decode as an image is skipped and the others are still used.
    if (GdkPixbuf* icon = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr)) icons = g_list_prepend(icons, icon);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }
  g_strfreev(names);
  // GTK takes its own references to the pixbufs, so the list and the references made here are
  // released right after.
  gtk_window_set_icon_list(window, icons);
  g_list_free_full(icons, g_object_unref);
}

std::vector<int> window_icon_sizes(GtkWindow* window) {
  std::vector<int> sizes;
  GList* icons = gtk_window_get_icon_list(window);
  for (GList* i = icons; i; i = i->next) sizes.push_back(gdk_pixbuf_get_width(GDK_PIXBUF(i->data)));
  g_list_free(icons);  // the window keeps the icons' references
  std::ranges::sort(sizes);
  return sizes;
}

}  // namespace cvw::shell
