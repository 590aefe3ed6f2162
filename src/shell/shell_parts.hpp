#pragma once
// Pieces of the GTK shell kept beside gtk_shell.cpp, each in a file of its own: the web view's
// context menu, the hidden-page features, the window's icons and the file choosers.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell.hpp"
#include "util/result.hpp"

namespace cvw::shell {

// --- context menu (context_menu.cpp) ---

// Keeps only the editing items (cut, copy, paste, select all, spelling) in every context menu
// of the view; a menu left empty is not shown. Navigation and reload never appear.
void limit_context_menu(WebKitWebView* view);

// Test builds: what the last context menu offered and what was taken out of it, as WebKit's
// names of the items, and closes a menu still shown. Empty lists when no menu came.
struct ContextMenuSeen {
  bool shown = false;
  std::vector<std::string> offered;
  std::vector<std::string> removed;
};
ContextMenuSeen take_context_menu_seen(WebKitWebView* view);
// Test builds: a press and release of the secondary button at x, y of the view, as GTK gets
// them from the display.
void right_click(WebKitWebView* view, int x, int y);

// --- hidden page (hidden_page.cpp, x11_window.cpp) ---

// WebKit's ids of the features that slow down or stop a hidden page.
inline constexpr std::array<std::string_view, 2> kHiddenPageFeatures{"HiddenPageDOMTimerThrottling",
                                                                     "HiddenPageCSSAnimationSuspension"};

// Switches those features off, so timers and animations of a hidden or minimized window keep
// running. Fails naming an id the installed WebKit does not list (the others are still switched).
Status keep_hidden_page_running(WebKitSettings* settings);

// Test builds: minimizes the window; without a window manager to do it, unmaps it as one
// would, so GTK and WebKit see it iconified.
void minimize_like_window_manager(GtkWindow* window);
void restore_like_window_manager(GtkWindow* window);

// --- desktop colour scheme (color_scheme.cpp) ---

// Reads the settings portal's appearance color-scheme and follows its SettingChanged from then
// on: apply(dark) runs now and at every change, on the main thread. Nothing without a session
// bus or a portal, so the GTK theme's own choice stands.
void follow_desktop_color_scheme(std::function<void(bool dark)> apply);

// --- icons (window_icon.cpp) ---

// The application icon at every size the program carries, for the window manager.
void set_window_icons(GtkWindow* window);
// The sizes of those icons, in pixels.
std::vector<int> window_icon_sizes(GtkWindow* window);

// --- file choosers (file_chooser.cpp) ---

// A native file chooser for the dialog, transient for parent. Save dialogs confirm replacing a
// file only when the dialog says so.
GtkFileChooserNative* make_file_chooser(const app::FileDialog& dialog, GtkWindow* parent);

}  // namespace cvw::shell
