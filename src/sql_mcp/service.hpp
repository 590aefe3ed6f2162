#pragma once
// The MCP server of the desktop application as the command layer uses it: one object that owns
// the server state and the application handle (the shell's window port and the SQL tools over
// the workspace) and answers the three MCP commands with their JSON texts.
#include <memory>
#include <string>

#include "engine/workspace.hpp"
#include "mcp/ports.hpp"
#include "mcp/server.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace cvw::sql_mcp {

class McpService {
 public:
  McpService(std::shared_ptr<mcp::ShellPort> shell, std::shared_ptr<engine::Workspace> workspace,
             mcp::McpConfig config = {});
  // mcp_set_enabled: the McpStatus JSON, or the switch's failure sentence.
  Result<std::string> set_enabled(bool enabled);
  // mcp_status: the McpStatus JSON.
  std::string status();
  // mcp_respond: hands the page's answer to the waiting call; ids not pending are ignored.
  void respond(const std::string& id, util::Json result);
  const std::shared_ptr<mcp::McpServer>& server() const { return server_; }

 private:
  mcp::McpHost host_;
  std::shared_ptr<mcp::McpServer> server_;
};

}  // namespace cvw::sql_mcp
