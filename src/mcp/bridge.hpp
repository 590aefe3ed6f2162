#pragma once
// The stdio bridge (`--mcp`): every input line goes to the local endpoint as one HTTP POST and
// its answer comes back as one output line. When the endpoint cannot be reached the bridge
// starts the desktop application once and keeps trying until the line's deadline.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/server.hpp"
#include "util/result.hpp"

namespace cvw::mcp {

inline constexpr const char* kCannotReach =
    "Can't reach Corvelle Works SQL. Open the app and turn on Connect AI Apps.";
inline constexpr const char* kClosedBeforeAnswer =
    "Corvelle Works SQL closed before answering the request. Open the app and try again.";
inline constexpr int kBridgeErrorCode = -32000;

// Fixed in production; tests choose their own port and shorter waits.
struct BridgeConfig {
  std::uint16_t port = kMcpPort;
  std::chrono::milliseconds deadline{30'000};
  std::chrono::milliseconds connect_timeout{2'000};
  // Covers a forwarded call that waits 180 s for the page.
  std::chrono::milliseconds read_timeout{190'000};
  std::chrono::milliseconds retry_pause{500};
  // At the end of input, how long the bridge waits for the answers still under way: enough for
  // the last line's retries, one more connect and the read of its answer.
  std::chrono::milliseconds end_wait{222'000};
  // Starts the desktop application; empty means launch_desktop_app.
  std::function<Status()> launch;
};

// Set the first time a relay starts the desktop application; never reset.
struct LaunchFlag {
  std::mutex mutex;
  bool launched = false;
};

// Runs on standard input and output with the fixed values; returns when input ends or fails,
// once every line read so far has been answered (or the end wait has passed).
void run_mcp_bridge();
void run_mcp_bridge(int input_fd, int output_fd, BridgeConfig config);

// Sends one line and answers the line to write, or nothing.
std::optional<std::string> forward_mcp_line(const std::string& line, LaunchFlag& launch,
                                            const BridgeConfig& config);

// The request for one line, byte for byte.
std::string bridge_request(std::string_view line, std::uint16_t port);

// What an endpoint answer becomes: nothing for 202, the trimmed body of 200 and 400 when it is
// JSON, else the bridge's -32000 answer (which a line without an id does not get): "closed
// before answering" when there is no status at all.
std::optional<std::string> interpret_bridge_response(std::string_view response, std::string_view line);

// {error: {code: -32000, message}, id, jsonrpc} for a line that is a JSON object with an id.
std::optional<std::string> bridge_error_answer(std::string_view line, std::string_view message);

// Starts the installed executable (executable_path) with no arguments in a new session, its standard handles on /dev/null
// (the bridge's own standard output is the AI application's JSON-RPC pipe); not waited for.
Status launch_desktop_app();

}  // namespace cvw::mcp
