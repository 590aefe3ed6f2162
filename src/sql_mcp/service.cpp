/*
 * Joins the application's MCP commands to the server functions. The constructor builds the shared
 * server state and a host handle holding the window port and the SQL tools. Switching needs both,
 * while status and answers to waiting calls go through the server state alone.
 */
#include "sql_mcp/service.hpp"

#include "mcp/forwarding.hpp"
#include "sql_mcp/sql_tools.hpp"

namespace cvw::sql_mcp {

McpService::McpService(std::shared_ptr<mcp::ShellPort> shell, std::shared_ptr<engine::Workspace> workspace,
                       mcp::McpConfig config)
    : server_(std::make_shared<mcp::McpServer>(config)) {
  host_.shell = std::move(shell);
  host_.tools = std::make_shared<SqlTools>(std::move(workspace));
}

Result<std::string> McpService::set_enabled(bool enabled) {
  auto status = mcp::set_mcp_enabled(host_, server_, enabled);
  if (!status) return fail(status.error());
  return util::dump_compact(mcp::mcp_status_value(*status));
}

std::string McpService::status() {
  return util::dump_compact(mcp::mcp_status_value(mcp::current_mcp_status(*server_)));
}

void McpService::respond(const std::string& id, util::Json result) {
  mcp::respond_to_ui_call(*server_, id, std::move(result));
}

}  // namespace cvw::sql_mcp
