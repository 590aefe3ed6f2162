#pragma once
// The one shared state of the local MCP server and its switch. Switching on binds the loopback
// listener and starts the accept thread of a new listening period; switching off only moves the
// generation on, and the accept thread of the old period notices and closes its listener.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "mcp/ports.hpp"
#include "mcp/reply_channel.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace cvw::mcp {

inline constexpr std::uint16_t kMcpPort = 47824;
inline constexpr const char* kMcpPath = "/mcp";

// Fixed in production; tests choose their own port (0 for any free one) and shorter waits.
struct McpConfig {
  std::uint16_t port = kMcpPort;
  std::chrono::milliseconds bind_retry_pause{100};
  std::chrono::milliseconds bind_give_up{600};
  std::chrono::milliseconds accept_pause{50};
  std::chrono::milliseconds read_timeout{30'000};
  // Connections served at once; the next one is accepted only when one of them ends.
  std::size_t max_connections = 128;
  // The whole request must have arrived this long after its accept.
  std::chrono::milliseconds request_deadline{30'000};
  // With every connection slot taken, a waiting newcomer ends the connection that has waited
  // longest for its request, once it has waited this long.
  std::chrono::milliseconds eviction_grace{1'000};
  // How long a forwarded call waits for the page.
  std::chrono::milliseconds ui_call_wait{180'000};
  // The request bodies all connections hold at once; a body that does not fit waits for room
  // within its request's deadline.
  std::size_t body_budget = 64 * 1024 * 1024;
};

// Tool calls forwarded to the page and waiting for its answer, by call id.
struct PendingCalls {
  std::mutex mutex;
  std::unordered_map<std::string, ReplySender> calls;
};

// The connections being served. Each holds a slot from its accept until it closes; while its
// request is still arriving it is also listed as receiving, oldest first, with its stream.
struct ConnectionSlots {
  std::mutex mutex;
  std::condition_variable freed;
  std::size_t taken = 0;
  std::uint64_t accepted = 0;
  struct Receiving {
    int stream;
    std::chrono::steady_clock::time_point since;
  };
  std::uint64_t listings = 0;
  std::map<std::uint64_t, Receiving> receiving;  // by listing number
};

// The bytes of request bodies held at once, against config.body_budget.
struct BodyBudget {
  std::mutex mutex;
  std::condition_variable freed;
  std::size_t held = 0;
};

// Created once, switched off, and kept for the application's whole life. Held by shared_ptr:
// accept and connection threads keep their share after a switch-off.
struct McpServer {
  explicit McpServer(McpConfig c = {}) : config(c) {}
  const McpConfig config;
  // Number of the current listening period; +1 on every switch-on and on every switch-off of a
  // running server, so an older accept thread can never match it again.
  std::atomic<std::uint64_t> generation{0};
  PendingCalls pending_calls;
  std::atomic<std::uint64_t> call_counter{0};
  // Never held together with pending_calls.mutex.
  std::mutex running_mutex;
  std::optional<std::uint64_t> running_generation;  // guarded by running_mutex
  // The port the current listening period is bound to (differs from config.port only for 0).
  std::atomic<std::uint16_t> listening_port{0};
  ConnectionSlots connections;
  BodyBudget bodies;
};

struct McpStatus {
  bool running = false;
  std::string url;
  std::string command;
  bool operator==(const McpStatus&) const = default;
};

// {running, url, command}, in this order.
util::OrderedJson mcp_status_value(const McpStatus& status);

// The status for a running flag: the fixed URL and the path of the running executable (empty
// when the system cannot tell it).
McpStatus mcp_server_status(const McpConfig& config, bool running);

// Body of the command mcp_set_enabled.
Result<McpStatus> set_mcp_enabled(McpHost host, const std::shared_ptr<McpServer>& server, bool enabled);

// Body of the command mcp_status; never fails.
McpStatus current_mcp_status(McpServer& server);

// A copy of running_generation, taken under its lock.
std::optional<std::uint64_t> running_snapshot(McpServer& server);

// The installed path of the running executable, "" when unknown. After an update replaced the
// file, the system names the running one "{path} (deleted)"; the path without that suffix is
// where the executable is installed.
std::string executable_path();

// executable_path as text (U+FFFD for what is not UTF-8); "" when unknown.
std::string executable_path_text();

}  // namespace cvw::mcp
