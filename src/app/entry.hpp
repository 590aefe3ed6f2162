#pragma once
// The program's entry: the stdio bridge when an argument is exactly `--mcp`, else the desktop
// application, assembled here and run by the shell's event loop.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/app_config.hpp"
#include "app/shell.hpp"
#include "util/result.hpp"

namespace cvw::app {

inline constexpr int kExitStartFailed = 101;

// The shell that runs the event loop.
class DesktopShell : public Shell {
 public:
  // Runs the event loop until the application exits; its exit code.
  virtual int run() = 0;
  // Brings the window to the front (a later start on the same data folder asked); any thread.
  virtual void raise_window() = 0;
  // Once the application has shut down: starts the replaced executable when an update asked.
  virtual void after_exit() = 0;
};

// Builds the platform shell (window "main", web view, assets) for the application.
using ShellBuilder = std::function<Result<std::unique_ptr<DesktopShell>>(const AppContext&, App&)>;

// Any argument, the program's own path included, is exactly "--mcp".
bool is_bridge_mode(const std::vector<std::string>& args);

// build_app_context on a thread of its own with an 8 MiB stack; the failures are the lines
// start-up writes before it ends with code 101.
Result<AppContext> build_context_on_own_thread(const std::function<Result<AppContext>()>& build = build_app_context);

// The process's exit code.
int program_entry(const std::vector<std::string>& args, const ShellBuilder& build_shell);

}  // namespace cvw::app
