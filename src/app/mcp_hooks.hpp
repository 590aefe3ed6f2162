#pragma once
// Where the AI-app bridge (src/mcp) plugs into the command layer: the shared MCP server object
// that the commands `mcp_set_enabled`, `mcp_status` and `mcp_respond` receive, and the stdio
// bridge that `--mcp` runs.
#include <memory>
#include <string>

#include "app/shell.hpp"
#include "engine/workspace.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace cvw::app {

inline constexpr const char* kMcpUrl = "http://127.0.0.1:47824/mcp";

class McpServerPort {
 public:
  virtual ~McpServerPort() = default;
  // The McpStatus JSON after the switch, or the switch's failure sentence.
  virtual Result<std::string> set_enabled(bool enabled) = 0;
  virtual std::string status() = 0;
  // The page's answer to a forwarded call; an id that is not pending is ignored.
  virtual void respond(const std::string& id, util::Json result) = 0;
};

// The server in its stopped state; shell is how it reaches the page's window. Without a
// workspace (before the setup hook has run) it can only answer that it is stopped.
std::shared_ptr<McpServerPort> create_mcp_server(Shell& shell, std::shared_ptr<engine::Workspace> workspace);

// The stdio bridge of `--mcp`; returns when standard input ends.
void run_mcp_bridge_entry();

// {"running":..,"url":..,"command":..} with the path of the running executable.
std::string mcp_status_json(bool running);

}  // namespace cvw::app
