// Renders the scalable icon at one size as PNG: render_icon <svg> <size> <png>.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <svg> <size> <png>\n", argv[0]);
    return 2;
  }
  const int size = std::atoi(argv[2]);
  GError* error = nullptr;
  GdkPixbuf* icon = gdk_pixbuf_new_from_file_at_size(argv[1], size, size, &error);
  if (!icon || !gdk_pixbuf_save(icon, argv[3], "png", &error, nullptr)) {
    std::fprintf(stderr, "%s: %s\n", argv[1], error ? error->message : "could not render");
    return 1;
  }
  g_object_unref(icon);
  return 0;
}
