// A stand-in for the desktop's settings portal on a private session bus: it owns
// org.freedesktop.portal.Desktop and answers org.freedesktop.appearance color-scheme with the
// value it was started with. Each line read from standard input (a number) becomes the new
// value and is announced with SettingChanged, as a desktop does when the user switches between
// light and dark. Prints "ready" once the name is owned and "changed N" after each announcement.
//
// Usage: fake_settings_portal <color-scheme>   (with DBUS_SESSION_BUS_ADDRESS set)
#include <gio/gio.h>
#include <glib-unix.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.Settings";
// GDBus checks incoming calls against this description before it passes them on, so unknown
// methods and wrong argument types do not reach on_call.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="ReadAll"><arg type="as" direction="in"/><arg type="a{sa{sv}}" direction="out"/></method>
    <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

// The state shared by the callbacks, handed to them as user data. They all run on the main loop's
// thread, so no lock is needed, and the object lives in main until the loop has ended.
struct Portal {
  guint32 scheme = 0;
  GDBusConnection* bus = nullptr;
  GMainLoop* loop = nullptr;
  // Input bytes after the last line break, kept until the rest of their line arrives.
  std::string pending;
};

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer data) {
  auto* portal = static_cast<Portal*>(data);
  const std::string name = method;
  // The list of namespaces in the parameters is not read; the answer holds the one setting there
  // is.
  if (name == "ReadAll") {
    GVariantBuilder keys;
    g_variant_builder_init(&keys, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&keys, "{sv}", "color-scheme", g_variant_new_uint32(portal->scheme));
    GVariantBuilder all;
    g_variant_builder_init(&all, G_VARIANT_TYPE("a{sa{sv}}"));
    // Adding the inner builder ends it and takes over its contents, and the reply does the same
    // with the outer one, so neither is cleared here.
    g_variant_builder_add(&all, "{sa{sv}}", "org.freedesktop.appearance", &keys);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a{sa{sv}})", &all));
    return;
  }
  const gchar* space = nullptr;
  const gchar* key = nullptr;
  // The & in the format borrows the strings from parameters, so they must not be freed.
  g_variant_get(parameters, "(&s&s)", &space, &key);
  if (g_strcmp0(space, "org.freedesktop.appearance") != 0 || g_strcmp0(key, "color-scheme") != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound",
                                               "Requested setting not found");
    return;
  }
  GVariant* value = g_variant_new_uint32(portal->scheme);
  // Read answers the value wrapped once more, as the deprecated method always has.
  if (name == "Read") value = g_variant_new_variant(value);
  // The "(v)" adds one wrapping itself: ReadOne gives a variant holding the number, Read a variant
  // holding a variant holding the number.
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
}

// The interface declares a single property, so its name needs no check.
GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**, gpointer) {
  return g_variant_new_uint32(2);
}

gboolean on_input(gint fd, GIOCondition condition, gpointer data) {
  auto* portal = static_cast<Portal*>(data);
  char buf[256];
  // When the writer has closed but data is left, both conditions can be set; the data is read
  // first. A hang-up or error alone counts as the end of input.
  const ssize_t n = (condition & G_IO_IN) ? read(fd, buf, sizeof buf) : 0;
  // Closing standard input is the way to stop the program: the loop ends and main returns 0.
  if (n <= 0) {
    g_main_loop_quit(portal->loop);
    return G_SOURCE_REMOVE;
  }
  portal->pending.append(buf, static_cast<std::size_t>(n));
  // A read may bring several lines or part of one. From "1\n2" the value 1 is announced at once,
  // while the 2 waits in pending for its line break.
  for (auto end = portal->pending.find('\n'); end != std::string::npos; end = portal->pending.find('\n')) {
    const std::string line = portal->pending.substr(0, end);
    portal->pending.erase(0, end + 1);
    if (line.empty()) continue;
    // The value changes before the signal goes out, so a client that reads the setting in response
    // gets the new one.
    portal->scheme = static_cast<guint32>(std::strtoul(line.c_str(), nullptr, 10));
    g_dbus_connection_emit_signal(portal->bus, nullptr, kPath, kInterface, "SettingChanged",
                                  g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme",
                                                g_variant_new_uint32(portal->scheme)),
                                  nullptr);
    // The signal is flushed to the bus before the line is printed, so whoever waits for "changed
    // N" knows it has been sent. Standard output needs its own flush, because it is buffered when
    // it is a pipe.
    g_dbus_connection_flush_sync(portal->bus, nullptr, nullptr);
    std::printf("changed %u\n", portal->scheme);
    std::fflush(stdout);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <color-scheme>\n", argv[0]);
    return 2;
  }
  Portal portal;
  portal.scheme = static_cast<guint32>(std::strtoul(argv[1], nullptr, 10));
  GError* error = nullptr;
  portal.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!portal.bus) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (!node) {
    std::fprintf(stderr, "bad introspection: %s\n", error->message);
    return 1;
  }
  static const GDBusInterfaceVTable vtable{on_call, on_property, nullptr, {}};
  // The object is registered before the name is requested, so a client that sees the name appear
  // also finds the object behind it.
  if (!g_dbus_connection_register_object(portal.bus, kPath, node->interfaces[0], &vtable, &portal, nullptr, &error)) {
    std::fprintf(stderr, "cannot register the object: %s\n", error->message);
    return 1;
  }
  GVariant* owned = g_dbus_connection_call_sync(
      portal.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  guint32 reply = 0;
  if (owned) g_variant_get(owned, "(u)", &reply);
  // A reply of 1 means this process is now the owner. A failed call leaves reply at 0 and ends
  // here as well.
  if (reply != 1) {
    std::fprintf(stderr, "cannot own org.freedesktop.portal.Desktop (%u)\n", reply);
    return 1;
  }
  g_variant_unref(owned);
  portal.loop = g_main_loop_new(nullptr, FALSE);
  // The loop has to exist before this watch is added, since on_input quits it.
  g_unix_fd_add(0, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, &portal);
  // Calls that arrive before the loop runs wait in its queue, so "ready" may be printed first.
  std::printf("ready\n");
  std::fflush(stdout);
  g_main_loop_run(portal.loop);
  g_dbus_node_info_unref(node);
  return 0;
}
