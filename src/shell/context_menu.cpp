/*
 * Trims WebKit's context menu to its editing items and records what was offered and removed.
 * limit_context_menu attaches an empty record and the signal handler to a view; each menu that
 * opens then overwrites the record. right_click produces a click as a user would, and
 * take_context_menu_seen hands out the record, empties it and closes the menu.
 */
#include <utility>

#include "shell/shell_parts.hpp"

namespace cvw::shell {
namespace {

struct Action {
  WebKitContextMenuAction action;
  const char* name;
  bool kept;  // an editing item; everything else (navigation, reload, links, media) goes
};

// Works as an allow-list: an action with no row is removed as well. The rows marked false only
// give removed items a readable name in the record.
constexpr Action kActions[] = {
    {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, "OpenLink", false},
    {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW, "OpenLinkInNewWindow", false},
    {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK, "DownloadLinkToDisk", false},
    {WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD, "CopyLinkToClipboard", false},
    {WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW, "OpenImageInNewWindow", false},
    {WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK, "DownloadImageToDisk", false},
    {WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD, "CopyImageToClipboard", false},
    {WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD, "CopyImageUrlToClipboard", false},
    {WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW, "OpenFrameInNewWindow", false},
    {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, "GoBack", false},
    {WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD, "GoForward", false},
    {WEBKIT_CONTEXT_MENU_ACTION_STOP, "Stop", false},
    {WEBKIT_CONTEXT_MENU_ACTION_RELOAD, "Reload", false},
    {WEBKIT_CONTEXT_MENU_ACTION_COPY, "Copy", true},
    {WEBKIT_CONTEXT_MENU_ACTION_CUT, "Cut", true},
    {WEBKIT_CONTEXT_MENU_ACTION_PASTE, "Paste", true},
    {WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT, "PasteAsPlainText", true},
    {WEBKIT_CONTEXT_MENU_ACTION_DELETE, "Delete", true},
    {WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, "SelectAll", true},
    {WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, "SpellingGuess", true},
    {WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND, "NoGuessesFound", true},
    {WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING, "IgnoreSpelling", true},
    {WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING, "LearnSpelling", true},
    {WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR, "IgnoreGrammar", true},
    {WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT, "InspectElement", false},
};

const Action* find_action(WebKitContextMenuAction action) {
  for (const auto& a : kActions) {
    if (a.action == action) return &a;
  }
  return nullptr;
}

// An action without a row is named by its number, so value 999 would give "Action999".
std::string action_name(WebKitContextMenuAction action) {
  const Action* a = find_action(action);
  return a ? a->name : "Action" + std::to_string(static_cast<int>(action));
}

constexpr const char* kSeenKey = "cvw-context-menu-seen";

// Returning TRUE tells WebKit to show no menu; FALSE lets the trimmed one appear.
gboolean on_context_menu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  ContextMenuSeen seen;
  // Copied first, because removing items while walking the menu's own list would pull nodes from
  // under the loop.
  std::vector<WebKitContextMenuItem*> items;
  for (GList* i = webkit_context_menu_get_items(menu); i; i = i->next) {
    items.push_back(WEBKIT_CONTEXT_MENU_ITEM(i->data));
  }
  // Separators stay only between kept items.
  bool after_kept = false;
  // A separator waits here until the next item decides about it. In Copy, separator, Reload,
  // separator, Paste the first goes with Reload, and the second stays once Paste is kept.
  WebKitContextMenuItem* pending_separator = nullptr;
  for (WebKitContextMenuItem* item : items) {
    if (webkit_context_menu_item_is_separator(item)) {
      // Goes at once when nothing kept precedes it or another separator is already waiting.
      if (after_kept && !pending_separator) pending_separator = item;
      else webkit_context_menu_remove(menu, item);
      continue;
    }
    const auto action = webkit_context_menu_item_get_stock_action(item);
    const Action* known = find_action(action);
    if (known && known->kept) {
      seen.offered.push_back(known->name);
      after_kept = true;
      pending_separator = nullptr;
      continue;
    }
    seen.removed.push_back(action_name(action));
    if (pending_separator) {
      webkit_context_menu_remove(menu, pending_separator);
      pending_separator = nullptr;
    }
    webkit_context_menu_remove(menu, item);
  }
  // A separator still waiting at the end has no kept item after it.
  if (pending_separator) webkit_context_menu_remove(menu, pending_separator);
  seen.shown = !seen.offered.empty();
  const gboolean suppressed = seen.shown ? FALSE : TRUE;  // nothing left: no menu at all
  // The record exists only on views that went through limit_context_menu.
  if (auto* record = static_cast<ContextMenuSeen*>(g_object_get_data(G_OBJECT(view), kSeenKey))) {
    *record = std::move(seen);
  }
  return suppressed;
}

}  // namespace

// The view owns the record and deletes it when it is destroyed or the key is set again. Call this
// once per view: a second handler would run on the trimmed menu and overwrite the record with an
// empty removed list.
void limit_context_menu(WebKitWebView* view) {
  g_object_set_data_full(G_OBJECT(view), kSeenKey, new ContextMenuSeen{},
                         [](gpointer p) { delete static_cast<ContextMenuSeen*>(p); });
  g_signal_connect(view, "context-menu", reinterpret_cast<GCallback>(+on_context_menu), nullptr);
}

// x and y are relative to the view's window. Without a realized window or a seat the call does
// nothing.
void right_click(WebKitWebView* view, int x, int y) {
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(view));
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(view)));
  if (!window || !seat) return;
  // A click needs both halves, press and then release, each as its own event.
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    // gdk_event_free drops a reference to the window, so the event must hold one of its own.
    event->button.window = GDK_WINDOW(g_object_ref(window));
    event->button.send_event = FALSE;
    event->button.time = GDK_CURRENT_TIME;
    event->button.x = x;
    event->button.y = y;
    gint ox = 0, oy = 0;
    // Root coordinates add the window's position on screen: origin (100, 50) and click (10, 20)
    // give (110, 70).
    gdk_window_get_origin(window, &ox, &oy);
    event->button.x_root = ox + x;
    event->button.y_root = oy + y;
    event->button.button = GDK_BUTTON_SECONDARY;
    gdk_event_set_device(event, gdk_seat_get_pointer(seat));
    // Delivers the event straight to GTK's dispatcher, without passing through the event queue.
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

// Reading resets the record, so a second call with no menu in between returns an empty one, as
// does a view without a record.
ContextMenuSeen take_context_menu_seen(WebKitWebView* view) {
  auto* record = static_cast<ContextMenuSeen*>(g_object_get_data(G_OBJECT(view), kSeenKey));
  ContextMenuSeen seen = record ? std::exchange(*record, ContextMenuSeen{}) : ContextMenuSeen{};
  // A menu still shown holds the pointer; close it so the next step reaches the page.
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* w = toplevels; w; w = w->next) {
    // GTK puts a popup menu as the child of a toplevel window of its own; the attach widget tells
    // this view's menu from those of other widgets.
    GtkWidget* child = GTK_IS_BIN(w->data) ? gtk_bin_get_child(GTK_BIN(w->data)) : nullptr;
    if (child && GTK_IS_MENU(child) && gtk_widget_get_visible(child) &&
        gtk_menu_get_attach_widget(GTK_MENU(child)) == GTK_WIDGET(view)) {
      gtk_menu_shell_cancel(GTK_MENU_SHELL(child));
    }
  }
  // Frees only the list; the windows in it are not referenced by it.
  g_list_free(toplevels);
  return seen;
}

}  // namespace cvw::shell
