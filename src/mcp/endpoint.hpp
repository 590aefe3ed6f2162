#pragma once
// The threads around the HTTP exchange: one accept thread per listening period and one detached
// thread per connection, each serving exactly one request.
#include <cstdint>
#include <memory>

#include "mcp/ports.hpp"
#include "mcp/server.hpp"
#include "util/files.hpp"

namespace cvw::mcp {

struct AcceptContext {
  util::UniqueFd listener;  // non-blocking
  std::shared_ptr<McpServer> server;
  std::uint64_t generation = 0;  // of this listening period
  std::uint16_t port = 0;        // the listener's own port, which Host must name
  McpHost host;
};

struct ConnectionContext {
  util::UniqueFd stream;
  std::shared_ptr<McpServer> server;
  std::uint16_t port = 0;
  McpHost host;
};

// Body of the accept thread: takes connections until the generation moves on, then closes the
// listener.
void accept_mcp_connections(AcceptContext context);

// Body of a connection thread.
void mcp_connection_thread(ConnectionContext context);

// One exchange on an accepted stream: read one request, write one answer, close.
void serve_mcp_connection(int stream, const McpHost& host, McpServer& server, std::uint16_t port);

}  // namespace cvw::mcp
