/*
 * Follows the desktop's light or dark preference through the settings portal on the session bus
 * and hands it to a callback as a bool. follow_desktop_color_scheme subscribes to changes and then
 * reads the current value once; both values go through Follower::take. The first call can come
 * before the function returns, later ones while the main loop runs. Without a session bus the
 * callback is not called.
 */
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "shell/shell_parts.hpp"

namespace cvw::shell {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";

// The portal's color-scheme: 1 asks for dark, 2 for light, 0 states no preference. Older
// portals wrap the value in one more variant.
std::optional<std::uint32_t> scheme_value(GVariant* value) {
  // Takes a reference of its own, so each round can drop the outer variant and go on with the
  // inner one while the caller's stays valid. A uint32 in two wrappers needs two rounds; any other
  // type gives no value.
  GVariant* v = g_variant_ref(value);
  while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    v = inner;
  }
  std::optional<std::uint32_t> out;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) out = g_variant_get_uint32(v);
  g_variant_unref(v);
  return out;
}

struct Follower {
  std::function<void(bool dark)> apply;
  bool without_preference = false;  // GTK's own setting, for "no preference"

  void take(GVariant* value) {
    const auto scheme = scheme_value(value);
    if (!scheme) return;
    // 1 gives true and 2 gives false; 0 and any unknown number fall back to GTK's setting.
    apply(*scheme == 1 ? true : *scheme == 2 ? false : without_preference);
  }
};

}  // namespace

void follow_desktop_color_scheme(std::function<void(bool dark)> apply) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) return;  // no session: keep the theme's own choice
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return;
  }
  auto follower = std::make_unique<Follower>();
  follower->apply = std::move(apply);
  gboolean gtk_dark = FALSE;
  // Read before the first apply, because the callback may write this same setting and the user's
  // own value would be lost.
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &gtk_dark, nullptr);
  follower->without_preference = gtk_dark != FALSE;

  // Subscribed before the read, so a change in between is not lost. The follower and the bus
  // stay for the life of the process.
  g_dbus_connection_signal_subscribe(
      bus, kPortal, kSettings, "SettingChanged", kPortalPath, kAppearance, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
         gpointer data) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
        const gchar* space = nullptr;
        const gchar* key = nullptr;
        GVariant* value = nullptr;
        // "&s" borrows the strings from parameters, while "v" gives a new reference that has to be
        // released below.
        g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
        if (g_strcmp0(space, kAppearance) == 0 && g_strcmp0(key, kColorScheme) == 0) {
          static_cast<Follower*>(data)->take(value);
        }
        g_variant_unref(value);
      },
      follower.get(), nullptr);

  // Waits 500 ms at most, so a slow portal cannot hold up the start for longer. A failed call
  // gives no reply and changes nothing.
  GVariant* reply = g_dbus_connection_call_sync(bus, kPortal, kPortalPath, kSettings, "Read",
                                                g_variant_new("(ss)", kAppearance, kColorScheme),
                                                G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 500, nullptr, &error);
  g_clear_error(&error);
  if (reply) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    follower->take(value);
    g_variant_unref(value);
    g_variant_unref(reply);
  }
  (void)follower.release();
}

}  // namespace cvw::shell
