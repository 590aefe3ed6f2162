#pragma once
// What the MCP server needs from the rest of the application, declared here so that this module
// depends on nothing but util: the shell (windows and events) and the tools (the workspace).
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace cvw::mcp {

struct McpServer;
struct McpHost;

// The desktop shell as the server sees it. Called from connection threads: must be thread-safe.
class ShellPort {
 public:
  virtual ~ShellPort() = default;
  // Whether a web-view window with this label is open.
  virtual bool has_window(std::string_view label) = 0;
  // The window's title; std::nullopt when there is no such window or it cannot be read.
  virtual std::optional<std::string> window_title(std::string_view label) = 0;
  // Sends an event with its payload to the page of one window; the error describes the failure.
  virtual Status emit(std::string_view label, std::string_view event, const util::Json& payload) = 0;
};

// What a running tool may reach: the application handle and the server's shared state.
struct McpCallContext {
  const McpHost& host;
  McpServer& server;
};

// The tools offered to AI applications.
class McpTools {
 public:
  virtual ~McpTools() = default;
  // The tool records, in their fixed order.
  virtual util::Json list() = 0;
  // Runs the tool of that name (one of list()); always answers a tool result object.
  virtual util::Json call(const std::string& name, util::Json arguments,
                          const McpCallContext& context) = 0;
  // Moves on at each Stop of the user's; the calls left in a batch that saw it move are not run
  // but answered with stopped_text().
  virtual std::uint64_t stops() { return 0; }
  virtual std::string stopped_text() { return {}; }
};

// The application's version, major.minor.patch.
std::string app_version();

// The application handle: cheap to copy, handed by value to every accept and connection thread.
struct McpHost {
  std::shared_ptr<ShellPort> shell;
  std::shared_ptr<McpTools> tools;
  std::string version = app_version();
};

}  // namespace cvw::mcp
