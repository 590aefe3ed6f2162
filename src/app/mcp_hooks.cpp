#include "app/mcp_hooks.hpp"

#include <unistd.h>

#include <climits>

namespace cvw::app {
namespace {

// Stands in for the MCP server until the bridge is part of the build: always switched off.
class StoppedMcpServer final : public McpServerPort {
 public:
  Result<std::string> set_enabled(bool enabled) override {
    if (enabled) return fail("Connecting AI apps is not part of this build of Corvelle Works SQL.");
    return mcp_status_json(false);
  }
  std::string status() override { return mcp_status_json(false); }
  void respond(const std::string&, util::Json) override {}
};

}  // namespace

std::string mcp_status_json(bool running) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  const std::string command = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  util::OrderedJson status;
  status["running"] = running;
  status["url"] = kMcpUrl;
  status["command"] = command;
  return util::dump_compact(status);
}

std::shared_ptr<McpServerPort> create_mcp_server(Shell&) { return std::make_shared<StoppedMcpServer>(); }

void run_mcp_bridge_entry() {}

}  // namespace cvw::app
