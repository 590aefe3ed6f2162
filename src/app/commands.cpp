/*
 * Answers the page's commands by looking the name up in a table and running the matching body. A
 * body fetches the shared objects it needs from App, decodes its arguments, and returns JSON text
 * or the sentence of the first failure. command_dispatcher runs short bodies on the calling thread
 * and long ones on the worker pool, and sends the result through the message's responder.
 * sql_close and sql_cancel share source_target and pick the local or remote path by the id's
 * prefix.
 */
#include "app/commands.hpp"

#include "app/long_commands.hpp"

#include <array>
#include <iostream>

#include "engine/execute.hpp"
#include "engine/schema.hpp"
#include "engine/source_ops.hpp"
#include "remote/profile.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace cvw::app {
namespace {

// The JSON text answered by commands that have nothing to report.
constexpr const char* kNull = "null";

// --- short commands (main thread) ---

Result<std::string> sql_bootstrap(App& app, const CommandArgs& args) {
  // Everything is fetched before any output is built, so a failure answers with its sentence alone
  // and the page gets no partial state.
  auto state = args.shared("state", app.workspace);
  if (!state) return fail(state.error());
  auto remote = args.shared("remote", app.remote);
  if (!remote) return fail(remote.error());
  auto local = engine::list_local_sources(**state, false);
  if (!local) return fail(local.error());
  auto connected = remote::list_remote_sources(**remote);
  if (!connected) return fail(connected.error());
  auto recent = engine::list_recent_sources(**state);
  if (!recent) return fail(recent.error());
  auto profiles = remote::list_connection_profiles(**remote);
  if (!profiles) return fail(profiles.error());
  // A page loaded again while the back end ran on (after its web process ended) learns which
  // sources are inside a transaction, so it can offer to commit or roll back.
  auto open_local = engine::list_open_transactions(**state);
  if (!open_local) return fail(open_local.error());
  auto open_remote = remote::list_remote_transactions(**remote);
  if (!open_remote) return fail(open_remote.error());
  // Local and remote records share one list, local ones first.
  local->insert(local->end(), connected->begin(), connected->end());
  util::OrderedJson transactions = util::OrderedJson::array();
  for (const auto* ids : {&*open_local, &*open_remote}) {
    for (const auto& id : *ids) transactions.push_back(id);
  }
  std::string out = "{\"recent\":" + engine::source_records_json(*recent);
  out += ",\"sources\":" + engine::source_records_json(*local);
  out += ",\"profiles\":" + remote::profiles_json(*profiles);
  out += ",\"transactions\":" + util::dump_compact(transactions) + "}";
  return out;
}

Result<std::string> sql_close(App& app, const CommandArgs& args) {
  auto target = source_target(app, args);
  if (!target) return fail(target.error());
  const auto& [state, remote, id] = *target;
  // The id alone decides the side: a "remote:" prefix goes to the registry, anything else to the
  // workspace.
  auto closed = is_remote_id(id) ? remote::disconnect_remote(*remote, id) : engine::close_source(*state, id);
  if (!closed) return fail(closed.error());
  return kNull;
}

Result<std::string> sql_cancel(App& app, const CommandArgs& args) {
  auto target = source_target(app, args);
  if (!target) return fail(target.error());
  const auto& [state, remote, id] = *target;
  // For a remote source this only raises a flag, so the answer null means that a stop was asked
  // for, not that the script has ended.
  if (is_remote_id(id)) {
    auto connection = remote::find_remote_connection(*remote, id);
    if (!connection) return fail(connection.error());
    // Outside every lock: the running script polls the flag.
    (*connection)->cancel_requested.exchange(true);
    return kNull;
  }
  auto cancelled = engine::cancel_source(*state, id);
  if (!cancelled) return fail(cancelled.error());
  return kNull;
}

Result<std::string> sql_cancel_external(App& app, const CommandArgs& args) {
  auto state = args.shared("state", app.workspace);
  if (!state) return fail(state.error());
  // Takes no source id: it acts on the workspace's MCP queries as a whole.
  engine::stop_mcp_queries(**state);
  return kNull;
}

Result<std::string> sql_grant(App& app, const CommandArgs& args) {
  auto state = args.shared("state", app.workspace);
  if (!state) return fail(state.error());
  auto id = args.string("id");
  if (!id) return fail(id.error());
  // Both switches must be sent as booleans; a missing one is refused instead of keeping its former
  // value.
  auto schema = args.boolean("schema");
  if (!schema) return fail(schema.error());
  auto rows = args.boolean("rows");
  if (!rows) return fail(rows.error());
  auto record = engine::grant_ai_access(**state, *id, *schema, *rows);
  if (!record) return fail(record.error());
  return engine::source_record_json(*record);
}

// A refusal below returns before the approved flag is set, so App::exit_requested goes on holding
// exits back. The checks run in the order workspace, remote connections, counted work, and the
// page sees the first that objects.
Result<std::string> sql_quit(App& app, const CommandArgs& args) {
  // `app` is the shell itself and is always there.
  auto state = args.shared("state", app.workspace);
  if (!state) return fail(state.error());
  auto remote = args.shared("remote", app.remote);
  if (!remote) return fail(remote.error());
  auto approved = args.shared("approved", app.approved);
  if (!approved) return fail(approved.error());
  if (auto local = engine::check_local_quit(**state); !local) return fail(local.error());
  if (auto other = remote::check_remote_quit(**remote); !other) return fail(other.error());
  // Saves, exports and previews hold no connection lock, so they are counted on their own.
  if (app.work->count() > 0) return fail(engine::kQuitBusySentence);
  (*approved)->exchange(true);
  // The flag has to be set before this call, because App::exit_requested reads it; in the other
  // order the exit could be held back and the page asked again.
  app.shell().request_exit(0);
  return kNull;
}

Result<std::string> mcp_set_enabled(App& app, const CommandArgs& args) {
  auto server = args.shared("server", app.server);
  if (!server) return fail(server.error());
  auto enabled = args.boolean("enabled");
  if (!enabled) return fail(enabled.error());
  return (*server)->set_enabled(*enabled);
}

Result<std::string> mcp_status(App& app, const CommandArgs& args) {
  auto server = args.shared("server", app.server);
  if (!server) return fail(server.error());
  return (*server)->status();
}

Result<std::string> mcp_respond(App& app, const CommandArgs& args) {
  auto server = args.shared("server", app.server);
  if (!server) return fail(server.error());
  auto id = args.string("id");
  if (!id) return fail(id.error());
  // Null counts as a value here, so a null result can be delivered; a missing key is refused.
  auto result = args.any("result");
  if (!result) return fail(result.error());
  (*server)->respond(*id, std::move(*result));
  return kNull;
}

Result<std::string> open_external(App& app, const CommandArgs& args) {
  auto url = args.string("url");
  if (!url) return fail(url.error());
  const std::string lower = util::ascii_lower(*url);
  if (!lower.starts_with("https://") && !lower.starts_with("http://") && !lower.starts_with("mailto:")) {
    return fail("Only web and mail links can be opened.");
  }
  if (auto opened = app.shell().open_url(*url); !opened) return fail(opened.error());
  return kNull;
}

// --- long commands (worker pool) ---

Result<std::string> update_check(App& app, const CommandArgs& args) {
  auto pending = args.shared("pending", app.pending);
  if (!pending) return fail(pending.error());
  auto found = update::check_for_update(update::default_updater_settings(app.context().version), **pending);
  if (!found) return fail(found.error());
  // An empty value becomes null, a success that the page can tell from a failure.
  return found->value_or(kNull);
}

Result<std::string> update_install(App& app, const CommandArgs& args) {
  auto pending = args.shared("pending", app.pending);
  if (!pending) return fail(pending.error());
  Shell& shell = app.shell();
  // Both callbacks hold the shell by reference, so it must outlive the installation. The pending
  // object is the one update_check was given.
  auto installed = update::install_update(
      update::default_updater_settings(app.context().version), **pending,
      // A progress event that cannot be delivered is dropped without a word.
      [&shell](const std::string& progress) { (void)shell.emit_all("update://progress", progress); },
      [&shell] { shell.request_restart(); });
  if (!installed) return fail(installed.error());
  return kNull;
}

// Runs::main bodies hold up the main thread while they work, so they have to be brief; being off
// the pool, sql_cancel can run while the workers are busy. A name absent here is unknown to
// App::dispatch as well. The order of entries does not matter as long as names are unique, since
// the first match wins.
constexpr std::array kCommands{
    CommandEntry{"sql_bootstrap", Runs::main, sql_bootstrap},
    CommandEntry{"sql_open", Runs::task, sql_open},
    CommandEntry{"sql_open_recent", Runs::task, sql_open_recent},
    CommandEntry{"sql_analysis", Runs::task, sql_analysis},
    CommandEntry{"sql_writable", Runs::task, sql_writable},
    CommandEntry{"sql_connect", Runs::task, sql_connect},
    CommandEntry{"sql_execute", Runs::task, sql_execute},
    CommandEntry{"sql_readonly", Runs::task, sql_readonly},
    CommandEntry{"sql_schema", Runs::task, sql_schema},
    CommandEntry{"sql_preview", Runs::task, sql_preview},
    CommandEntry{"sql_import_csv", Runs::task, sql_import_csv},
    CommandEntry{"sql_save_csv", Runs::task, sql_save_csv},
    CommandEntry{"sql_read_file", Runs::task, sql_read_file},
    CommandEntry{"sql_save_query", Runs::task, sql_save_query},
    CommandEntry{"sql_export", Runs::task, sql_export},
    CommandEntry{"sql_connection_file", Runs::task, sql_connection_file},
    CommandEntry{"sql_close", Runs::main, sql_close},
    CommandEntry{"sql_cancel", Runs::main, sql_cancel},
    CommandEntry{"sql_cancel_external", Runs::main, sql_cancel_external},
    CommandEntry{"sql_grant", Runs::main, sql_grant},
    CommandEntry{"sql_quit", Runs::main, sql_quit},
    CommandEntry{"mcp_set_enabled", Runs::main, mcp_set_enabled},
    CommandEntry{"mcp_status", Runs::main, mcp_status},
    CommandEntry{"mcp_respond", Runs::main, mcp_respond},
    CommandEntry{"open_external", Runs::main, open_external},
    CommandEntry{"update_check", Runs::task, update_check},
    CommandEntry{"update_install", Runs::task, update_install},
};

}  // namespace

// The pointer leads into a constant table that lasts as long as the program, so a task may keep
// it.
const CommandEntry* find_command(std::string_view name) {
  for (const auto& entry : kCommands) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// The returned pointers share ownership, so workspace and registry stay alive while the command
// runs.
Result<SourceTarget> source_target(App& app, const CommandArgs& args) {
  auto state = args.shared("state", app.workspace);
  if (!state) return fail(state.error());
  auto remote = args.shared("remote", app.remote);
  if (!remote) return fail(remote.error());
  auto id = args.string("id");
  if (!id) return fail(id.error());
  return SourceTarget{std::move(*state), std::move(*remote), std::move(*id)};
}

// "remote:7" is remote; "Remote:7" and "remote" are not, as case and colon count.
bool is_remote_id(std::string_view id) { return id.starts_with("remote:"); }

// True means the message has been taken over and is answered here or by the task; false leaves it
// untouched, so App::set_up can still reject it.
bool command_dispatcher(App& app, CommandMessage& message) {
  const CommandEntry* entry = find_command(message.name);
  if (!entry) return false;
  if (entry->runs == Runs::main) {
    CommandArgs args(message.name, message.args_json, message.bytes_payload);
    message.responder.answer(entry->body(app, args));
    return true;
  }
  // The task owns the whole message; decoding happens on the worker too.
  auto task = std::make_shared<CommandMessage>(std::move(message));
  // Work and completion both hold the message, so its responder is there for whichever has to
  // answer. app is captured by reference and must outlive the task.
  auto spawned = app.pool().spawn(
      [&app, entry, task] {
        CommandArgs args(task->name, task->args_json, task->bytes_payload);
        task->responder.answer(entry->body(app, args));
      },
      [task](util::WorkerPool::Completion done) {
        // A finished body has already answered, so the completion rejects only when the work broke
        // off.
        if (!done.finished) task->responder.reject("The file operation failed: " + done.cause);
      });
  // A task that could not be queued is rejected right here; the result is still true, because the
  // name was known.
  if (!spawned) task->responder.reject("The file operation failed: " + spawned.error());
  return true;
}

}  // namespace cvw::app
