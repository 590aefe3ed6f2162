/*
 * Carries the application from start-up to exit and relays between the shell and the page. Setup
 * fills the shared members in order and then sets ready_; until then dispatch queues known
 * commands, which setup runs before it returns. Close, exit and menu hooks become events for the
 * page, and an exit goes through once the approved flag is set. Dropped files are opened on the
 * worker pool and reported by an event too.
 */
#include "app/app.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "app/commands.hpp"
#include "remote/ssh_tunnel.hpp"
#include "util/json.hpp"

namespace cvw::app {

App::App(AppContext context, util::WorkerPool& pool) : context_(std::move(context)), pool_(pool) {}

void App::attach(Shell& shell) {
  shell_ = &shell;
  // Made without a workspace, which does not exist yet; set_up replaces it with a server bound to
  // the real one.
  server = create_mcp_server(shell, nullptr);
}

Status App::setup() {
  // set_up returns early from several places; releasing the instance here covers all of them.
  auto ready = set_up();
  if (!ready) instance.reset();
  return ready;
}

Status App::set_up() {
  if (startup_fault) return fail(*startup_fault);
  auto dir = resolve_data_dir(context_.identifier);
  if (!dir) return fail(dir.error());
  auto created = engine::create_workspace(*dir);
  if (!created) return fail(created.error());
  workspace = *created;
  server = create_mcp_server(*shell_, workspace);
  auto loaded = remote::load_connection_profiles(*dir);
  if (!loaded) return fail(loaded.error());
  remote = *loaded;
  remote::remove_leftover_tunnel_folders();
  if (auto installed = shell_->install_menu(application_menu()); !installed) return fail(installed.error());
  data_dir = *dir;
  // Set after the last step that can fail, so a command that runs finds workspace, remote and
  // data_dir filled in.
  ready_ = true;
  // Commands that arrived while setting up run now, in order.
  auto waiting = std::move(waiting_);
  for (auto& message : waiting) {
    // Copied first, because command_dispatcher moves the message away when the command is a task.
    std::string name = message.name;
    if (!command_dispatcher(*this, message)) message.responder.reject("Command " + name + " not found");
  }
  return {};
}

bool App::dispatch(CommandMessage& message) {
  // Before setup is done only the table is consulted: an unknown name is refused at once, a known
  // one is stored, its responder unanswered until set_up runs it.
  if (!ready_) {
    if (!find_command(message.name)) return false;
    waiting_.push_back(std::move(message));
    return true;
  }
  return command_dispatcher(*this, message);
}

bool App::window_event(std::string_view, const WindowEvent& event) {
  switch (event.kind) {
    case WindowEvent::Kind::close_requested:
      // Held back always: only the page ends the application, through sql_quit.
      if (auto sent = shell_->emit_all("sql://quit-request", "null"); !sent) {
        std::cerr << "Could not request a safe SQL app exit: " << sent.error() << "\n";
      }
      return true;
    case WindowEvent::Kind::files_dropped:
      handle_dropped_files(*this, event.paths);
      return false;
    case WindowEvent::Kind::other:
      return false;
  }
  return false;
}

void App::menu_event(std::string_view id) {
  if (auto sent = shell_->emit_to(kMainWindow, "sql://menu", util::json_string(id)); !sent) {
    std::cerr << "Could not deliver SQL menu action: " << sent.error() << "\n";
  }
}

bool App::exit_requested(int) {
  // sql_quit sets the flag before it asks for the exit, so that request passes here; an earlier
  // one becomes a question to the page.
  if (approved->load()) return false;
  if (auto sent = shell_->emit_to(kMainWindow, "sql://quit-request", "null"); !sent) {
    std::cerr << "Could not request a safe SQL app exit: " << sent.error() << "\n";
  }
  return true;
}

// With XDG_DATA_HOME=/data the result is /data/ plus the identifier; with it unset, empty or
// relative and HOME=/home/u it is /home/u/.local/share/ plus the identifier. The path is only
// computed, not created.
Result<std::filesystem::path> resolve_data_dir(std::string_view identifier) {
  std::filesystem::path base;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // Relative values are invalid by the XDG rules and are ignored.
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    std::string home;
    if (const char* env = std::getenv("HOME"); env && env[0] == '/') {
      home = env;
    } else {
      struct passwd pw {};
      struct passwd* found = nullptr;
      char buf[4096];
      // getpwuid_r returns 0 with found null when the user has no entry, so both are tested.
      // pw_dir can point into buf, so home takes a copy before buf goes out of scope.
      if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir &&
          found->pw_dir[0] == '/') {
        home = found->pw_dir;
      }
    }
    if (home.empty()) return fail("The application data folder could not be found: the home folder is unknown.");
    base = std::filesystem::path(home) / ".local" / "share";
  }
  return base / std::string(identifier);
}

Menu application_menu() {
  using K = MenuItem::Kind;
  // The id comes back through menu_event and goes on to the page, so renaming one here means
  // changing the page too.
  auto own = [](const char* id, const char* label, std::optional<std::string> accel = std::nullopt) {
    return MenuItem{K::own, id, label, std::move(accel)};
  };
  auto standard = [](K kind) { return MenuItem{kind, "", "", std::nullopt}; };
  return {
      {"File",
       {own("sql-new-query", "New Query Tab", "CmdOrCtrl+T"), own("sql-open", "Open...", "CmdOrCtrl+O"),
        own("sql-open-sqlite", "Open SQLite Database..."), own("sql-open-csv", "Open CSV/TSV File..."),
        own("sql-open-sql", "Open SQL File..."), own("sql-connect-database", "Connect PostgreSQL / MySQL..."),
        own("sql-new", "New SQLite Database..."), standard(K::separator),
        own("sql-save", "Save Query As...", "CmdOrCtrl+S"), standard(K::separator), standard(K::close_window),
        standard(K::quit)}},
      {"Edit",
       {standard(K::undo), standard(K::redo), standard(K::separator), standard(K::cut), standard(K::copy),
        standard(K::paste), standard(K::select_all)}},
      {"View", {standard(K::full_screen)}},
      {"Window", {standard(K::minimize), standard(K::maximize)}},
      {"Help",
       {own("sql-help", "Corvelle Works SQL Help"), standard(K::separator), own("sql-connect", "Connect AI Apps"),
        own("sql-updates", "Check for Updates"), own("sql-feedback", "Send Feedback")}},
  };
}

void handle_dropped_files(App& app, std::vector<std::string> paths) {
  Shell& shell = app.shell();
  auto workspace = app.workspace;
  // A drop before set_up has stored the workspace is ignored. The task shares ownership of the
  // workspace but holds the shell by reference, so the shell must outlive it.
  if (!workspace) return;
  auto spawned = app.pool().spawn(
      [&shell, workspace, paths = std::move(paths)] { deliver_dropped_files(shell, *workspace, paths); });
  if (!spawned) std::cerr << "Could not deliver dropped files: " << spawned.error() << "\n";
}

void deliver_dropped_files(Shell& shell, engine::Workspace& workspace, const std::vector<std::string>& paths) {
  std::vector<engine::SourceRecord> sources;
  util::Json errors = util::Json::array();
  const std::size_t count = std::min(paths.size(), MAX_DROPPED_FILES);
  for (std::size_t i = 0; i < count; ++i) {
    auto opened = engine::open_source(workspace, paths[i], false);
    // A failure adds its sentence to errors and the loop goes on, so one bad path does not cost
    // the others. For 25 paths count is 20 and the last five are not opened.
    if (opened) {
      sources.push_back(std::move(*opened));
    } else {
      errors.push_back(opened.error());
    }
  }
  const std::string payload =
      "{\"sources\":" + engine::source_records_json(sources) + ",\"errors\":" + util::dump_compact(errors) + "}";
  if (auto sent = shell.emit_to(kMainWindow, "sql://dropped", payload); !sent) {
    std::cerr << "Could not deliver dropped files: " << sent.error() << "\n";
  }
}

}  // namespace cvw::app
