/*
 * Turns a neutral dialog description into a native GTK chooser that is configured but not yet
 * shown; the caller connects to its response, shows it and drops the reference. File extensions
 * become case-insensitive glob patterns on the way.
 */
#include "shell/shell_parts.hpp"

namespace cvw::shell {
namespace {

// A case-insensitive glob for one extension: "sql" -> "*.[sS][qQ][lL]".
std::string extension_pattern(const std::string& ext) {
  std::string out = "*.";
  for (char c : ext) {
    if (g_ascii_isalpha(c)) {
      out += '[';
      out += static_cast<char>(g_ascii_tolower(c));
      out += static_cast<char>(g_ascii_toupper(c));
      out += ']';
    } else {
      // Digits have no case and go in as they are: "mp3" gives "*.[mM][pP]3".
      out += c;
    }
  }
  return out;
}

}  // namespace

GtkFileChooserNative* make_file_chooser(const app::FileDialog& dialog, GtkWindow* parent) {
  const bool save = dialog.kind == app::FileDialog::Kind::save;
  // With the main window as parent the window manager keeps the dialog above it.
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(dialog.title.c_str(), parent, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
                                  save ? "_Save" : "_Open", "_Cancel");
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  // The user may now pick a place without a local path, so whoever reads the answer must be ready
  // for a URI.
  gtk_file_chooser_set_local_only(fc, FALSE);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, dialog.confirm_overwrite ? TRUE : FALSE);
  if (dialog.default_name && save) gtk_file_chooser_set_current_name(fc, dialog.default_name->c_str());
  if (dialog.filter) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, dialog.filter->name.c_str());
    for (const auto& ext : dialog.filter->extensions) gtk_file_filter_add_pattern(filter, extension_pattern(ext).c_str());
    gtk_file_chooser_add_filter(fc, filter);  // takes the filter
  }
  return chooser;
}

}  // namespace cvw::shell
