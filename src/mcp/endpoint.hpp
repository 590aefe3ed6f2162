#pragma once
// The threads around the HTTP exchange: one accept thread per listening period and one detached
// thread per connection, each serving exactly one request, at most max_connections at once.
#include <chrono>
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

// One of the server's connection slots, held from accept until the stream closes.
class ConnectionSlot {
 public:
  // Takes a slot already counted in slots.taken, listing the stream as receiving.
  ConnectionSlot(ConnectionSlots& slots, int stream);
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot();
  // The request has arrived: from now on the connection is not pushed out.
  void received();
  // While it waits for room for its body the delay is the server's, not the client's: it is not
  // pushed out, and its grace starts anew when it reads again.
  void wait_for_room();
  void room_given();
  std::chrono::steady_clock::time_point accepted() const { return accepted_; }

 private:
  ConnectionSlots& slots_;
  int stream_;
  std::uint64_t number_;
  std::chrono::steady_clock::time_point accepted_;
  bool unlisted_ = false;  // for good: received or pushed out; guarded by slots_.mutex
};

// Counts a slot for the connection that waits on the listener. With every slot taken, the
// connection that has waited longest for its request ends, once past the grace time; false when
// no slot came free within one pause.
bool take_connection_slot(McpServer& server);

struct ConnectionContext {
  util::UniqueFd stream;
  // Declared after the stream, so the slot is given back before the stream closes.
  std::unique_ptr<ConnectionSlot> slot;
  std::shared_ptr<McpServer> server;
  std::uint16_t port = 0;
  McpHost host;
};

// Body of the accept thread: takes connections until the generation moves on, then closes the
// listener.
void accept_mcp_connections(AcceptContext context);

// Body of a connection thread.
void mcp_connection_thread(ConnectionContext context);

// One exchange on an accepted stream: read one request within the request deadline (counted
// from the slot's accept), write one answer, close.
void serve_mcp_connection(int stream, const McpHost& host, McpServer& server, std::uint16_t port,
                          ConnectionSlot* slot = nullptr);

}  // namespace cvw::mcp
