#pragma once
// The command table of the page: 27 commands by exact name. Short commands run at once on the
// main thread; the others run on the worker pool, where their arguments are decoded too.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "app/args.hpp"
#include "util/result.hpp"

namespace cvw::app {

enum class Runs { main, task };

// A command's work: decodes its arguments in declared order, then answers compact JSON or a
// sentence.
using CommandBody = Result<std::string> (*)(App& app, const CommandArgs& args);

struct CommandEntry {
  std::string_view name;
  Runs runs;
  CommandBody body;
};

// The entry with exactly this name (byte for byte), or nothing.
const CommandEntry* find_command(std::string_view name);

// What a command on one source works with: the workspace, the remote registry and the source's
// id, decoded in that order.
struct SourceTarget {
  std::shared_ptr<engine::Workspace> state;
  std::shared_ptr<remote::RemoteConnections> remote;
  std::string id;
};
Result<SourceTarget> source_target(App& app, const CommandArgs& args);

// The first seven bytes are exactly "remote:".
bool is_remote_id(std::string_view id);

// Runs one command message: main commands at once, task commands on the worker pool. False when
// the name is not in the table; the message is then dropped unanswered.
bool command_dispatcher(App& app, CommandMessage& message);

}  // namespace cvw::app
