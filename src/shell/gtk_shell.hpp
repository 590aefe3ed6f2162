#pragma once
// The desktop shell on GTK 3 and WebKitGTK 4.1: the window "main" with its menu bar and web
// view, the embedded front end served under cvw://localhost, the page bridge, event delivery,
// file dialogs, the opener, drag and drop, and the window state. The only code that includes
// GTK, GLib or WebKit.
#include <memory>
#include <string>
#include <vector>

#include "app/entry.hpp"

namespace cvw::shell {

struct ShellOptions {
  // Let WebKitWebDriver drive the main view (test builds started with --automation).
  bool automation = false;
  // Offer window.__CVW_E2E__ to the page (test builds only).
  bool test_hooks = false;
};

Result<std::unique_ptr<app::DesktopShell>> build_gtk_shell(const app::AppContext& context, app::App& app,
                                                          const ShellOptions& options);

// main() of both executables; test_build enables the options above.
int shell_main(int argc, char** argv, bool test_build);

}  // namespace cvw::shell
