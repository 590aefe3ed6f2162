/*
 * Supplies the command layer with one MCP server object, whose kind is fixed when it is created.
 * With a workspace, calls pass to a service that reaches the page through an adapter around the
 * shell; without one, the object answers as stopped for its whole life, so a new one has to be
 * created once a workspace exists. The adapter keeps a plain reference, so the shell must outlive
 * the server object.
 */
#include "app/mcp_hooks.hpp"

#include "mcp/bridge.hpp"
#include "mcp/server.hpp"
#include "sql_mcp/service.hpp"

namespace cvw::app {
namespace {

// Before the setup hook there is no workspace to serve, so the server can only be stopped.
class StoppedMcpServer final : public McpServerPort {
 public:
  Result<std::string> set_enabled(bool enabled) override {
    // Switching off succeeds because nothing runs, so the end of the application can call this
    // before setup without a failure to report.
    if (enabled) return fail("The workspace is not ready yet. Try again in a moment.");
    return mcp_status_json(false);
  }
  std::string status() override { return mcp_status_json(false); }
  void respond(const std::string&, util::Json) override {}
};

// The bridge reaches the page through the shell: one window, "main".
class ShellWindows final : public mcp::ShellPort {
 public:
  explicit ShellWindows(Shell& shell) : shell_(shell) {}
  bool has_window(std::string_view label) override { return label == "main"; }
  std::optional<std::string> window_title(std::string_view label) override {
    if (label != "main") return std::nullopt;
    return std::string("Corvelle Works SQL");
  }
  // Passes the label on unchecked and returns the shell's own status; the payload becomes text
  // here because the shell takes JSON as a string.
  Status emit(std::string_view label, std::string_view event, const util::Json& payload) override {
    return shell_.emit_to(label, event, util::dump_compact(payload));
  }

 private:
  Shell& shell_;
};

class LiveMcpServer final : public McpServerPort {
 public:
  LiveMcpServer(Shell& shell, std::shared_ptr<engine::Workspace> workspace)
      : service_(std::make_shared<ShellWindows>(shell), std::move(workspace)) {}
  Result<std::string> set_enabled(bool enabled) override { return service_.set_enabled(enabled); }
  std::string status() override { return service_.status(); }
  void respond(const std::string& id, util::Json result) override { service_.respond(id, std::move(result)); }

 private:
  sql_mcp::McpService service_;
};

}  // namespace

std::string mcp_status_json(bool running) {
  // Ordered, so the fields come out as inserted. A stopped server reports its url and command too.
  util::OrderedJson status;
  status["running"] = running;
  status["url"] = kMcpUrl;
  status["command"] = mcp::executable_path_text();
  return util::dump_compact(status);
}

std::shared_ptr<McpServerPort> create_mcp_server(Shell& shell, std::shared_ptr<engine::Workspace> workspace) {
  if (!workspace) return std::make_shared<StoppedMcpServer>();
  return std::make_shared<LiveMcpServer>(shell, std::move(workspace));
}

void run_mcp_bridge_entry() { mcp::run_mcp_bridge(); }

}  // namespace cvw::app
