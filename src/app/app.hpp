#pragma once
// The desktop application as the command layer sees it: the shared objects that commands
// receive, and the hooks through which the shell reports the page's commands, window events,
// menu choices and exit requests. Every hook runs on the main thread.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_config.hpp"
#include "app/instance.hpp"
#include "app/mcp_hooks.hpp"
#include "app/shell.hpp"
#include "app/shutdown.hpp"
#include "app/updater/updater.hpp"
#include "engine/workspace.hpp"
#include "remote/registry.hpp"
#include "util/result.hpp"
#include "util/worker_pool.hpp"

namespace cvw::app {

// At most this many paths of one drop are opened.
inline constexpr std::size_t MAX_DROPPED_FILES = 20;

using QuitApproved = std::atomic<bool>;

struct WindowEvent {
  enum class Kind { close_requested, files_dropped, other };
  Kind kind = Kind::other;
  std::vector<std::string> paths;  // files_dropped
};

class App {
 public:
  App(AppContext context, util::WorkerPool& pool);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The shell this application talks to; set once before the event loop runs.
  void attach(Shell& shell);

  // --- hooks ---

  // Once the event loop runs: the data folder, the workspace, the connection profiles and the
  // menu. Commands that arrive earlier wait for it. A failure lets the data folder go at once,
  // so a later start is not sent to an instance that is only showing why it could not start.
  Status setup();
  // Every command of the page. Takes the message and returns true when the name is a command;
  // otherwise leaves it untouched and returns false (the call then fails with
  // "Command {name} not found").
  bool dispatch(CommandMessage& message);
  // Every event of a window; true when a close request is held back.
  bool window_event(std::string_view label, const WindowEvent& event);
  // A chosen menu item of our own.
  void menu_event(std::string_view id);
  // An exit request; true when it is held back because the page has not approved quitting.
  bool exit_requested(int code);

  // --- shared objects ---

  const AppContext& context() const { return context_; }
  Shell& shell() const { return *shell_; }
  util::WorkerPool& pool() const { return pool_; }
  std::shared_ptr<QuitApproved> approved = std::make_shared<QuitApproved>(false);
  std::shared_ptr<update::PendingUpdate> pending = std::make_shared<update::PendingUpdate>();
  std::shared_ptr<McpServerPort> server;
  std::shared_ptr<RunningWork> work = std::make_shared<RunningWork>();
  std::once_flag ended;  // shut_down runs once
  // A fault found before the shell was built (the data folder); setup fails with it.
  std::optional<std::string> startup_fault;
  std::shared_ptr<engine::Workspace> workspace;         // from setup on
  std::shared_ptr<remote::RemoteConnections> remote;    // from setup on
  std::optional<std::filesystem::path> data_dir;        // from setup on
  // This process's hold on its data folder, from before the shell is built.
  std::unique_ptr<DataFolderInstance> instance;

 private:
  AppContext context_;
  util::WorkerPool& pool_;
  Shell* shell_ = nullptr;
  Status set_up();

  bool ready_ = false;
  std::vector<CommandMessage> waiting_;
};

// The data folder: $XDG_DATA_HOME (when absolute), else ~/.local/share, joined with identifier.
Result<std::filesystem::path> resolve_data_dir(std::string_view identifier);

// The application menu: File, Edit, View, Window and Help.
Menu application_menu();

// Opens dropped files off the main thread and reports them to the page as "sql://dropped".
void handle_dropped_files(App& app, std::vector<std::string> paths);
void deliver_dropped_files(Shell& shell, engine::Workspace& workspace, const std::vector<std::string>& paths);

}  // namespace cvw::app
