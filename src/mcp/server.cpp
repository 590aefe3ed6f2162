/*
 * Switches the server on and off under one mutex and reports its status. Switching on retries the
 * bind until a deadline, takes a new generation, then hands the listener, that number and the host
 * to a detached accept thread; a failure either returns before the server counts as running or
 * undoes that. The status is worked out on demand from the config, the running generation and the
 * executable's path.
 */
#include "mcp/server.hpp"

#include <unistd.h>

#include <exception>
#include <thread>

#include "mcp/endpoint.hpp"
#include "mcp/socket.hpp"
#include "util/utf8.hpp"
#include "util/version.hpp"

namespace cvw::mcp {

std::string app_version() { return std::string(util::program_version()); }

std::string executable_path() {
  std::string buffer(4096, '\0');
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return {};
    // readlink cuts a long path without an error and adds no terminator, so a full buffer may hold
    // only a part: 4096 bytes returned means another try with 8192.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  constexpr std::string_view kDeleted = " (deleted)";
  // The suffix goes only when nothing can be found under the full name, so a file really named
  // that way keeps it.
  if (buffer.ends_with(kDeleted) && access(buffer.c_str(), F_OK) != 0) {
    buffer.resize(buffer.size() - kDeleted.size());
  }
  return buffer;
}

std::string executable_path_text() { return util::lossy_utf8(executable_path()); }

util::OrderedJson mcp_status_value(const McpStatus& status) {
  util::OrderedJson value = util::OrderedJson::object();
  value["running"] = status.running;
  value["url"] = status.url;
  value["command"] = status.command;
  return value;
}

McpStatus mcp_server_status(const McpConfig& config, bool running) {
  return McpStatus{running, "http://127.0.0.1:" + std::to_string(config.port) + kMcpPath,
                   executable_path_text()};
}

std::optional<std::uint64_t> running_snapshot(McpServer& server) {
  std::lock_guard lock(server.running_mutex);
  return server.running_generation;
}

McpStatus current_mcp_status(McpServer& server) {
  return mcp_server_status(server.config, running_snapshot(server).has_value());
}

Result<McpStatus> set_mcp_enabled(McpHost host, const std::shared_ptr<McpServer>& server, bool enabled) {
  McpServer& s = *server;
  // Held through the whole bind loop, so a switch and a dispatcher snapshot never interleave.
  std::lock_guard lock(s.running_mutex);
  if (!enabled) {
    // A repeated switch-off leaves the number alone, because there is no listening period to end.
    if (s.running_generation) s.generation.fetch_add(1);
    s.running_generation.reset();
    return mcp_server_status(s.config, false);
  }
  if (s.running_generation) return mcp_server_status(s.config, true);

  // The previous listening period may still hold the port for one pause of its accept loop.
  const auto deadline = std::chrono::steady_clock::now() + s.config.bind_give_up;
  Result<util::UniqueFd> listener = listen_loopback(s.config.port);
  while (!listener) {
    // Checked after a failed bind, so at least one attempt is made even with a zero wait.
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail("Port " + std::to_string(s.config.port) + " is in use (" + listener.error() +
                  "). Quit other copies of Corvelle Works SQL and try again.");
    }
    std::this_thread::sleep_for(s.config.bind_retry_pause);
    listener = listen_loopback(s.config.port);
  }
  if (auto nonblocking = set_nonblocking(listener->get(), true); !nonblocking) {
    return fail(nonblocking.error());
  }
  // Read back from the socket, since a configured 0 lets the system choose.
  const std::uint16_t port = local_port(listener->get());
  // fetch_add returns the old number; adding 1 gives the one just stored, 3 after 2.
  const std::uint64_t g = s.generation.fetch_add(1) + 1;
  s.running_generation = g;
  s.listening_port.store(port);
  try {
    std::thread(accept_mcp_connections,
                AcceptContext{std::move(*listener), server, g, port, std::move(host)})
        .detach();
  } catch (const std::exception& e) {
    // The listener went down with the thread's arguments; end this period as a switch-off would.
    s.generation.fetch_add(1);
    s.running_generation.reset();
    return fail(std::string("Could not start the SQL MCP server: ") + e.what());
  }
  return mcp_server_status(s.config, true);
}

}  // namespace cvw::mcp
