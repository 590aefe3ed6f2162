#pragma once
// IPv4 loopback sockets for the endpoint and the bridge. Failures read as the system's message
// with " (os error N)".
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "mcp/http_exchange.hpp"
#include "util/files.hpp"
#include "util/result.hpp"

namespace cvw::mcp {

// A listener on 127.0.0.1:port (0 for any free port), SO_REUSEADDR set, close-on-exec.
Result<util::UniqueFd> listen_loopback(std::uint16_t port);
// The local port a socket is bound to; 0 when it cannot be read.
std::uint16_t local_port(int fd);

Status set_nonblocking(int fd, bool on);
Status set_receive_timeout(int fd, std::chrono::milliseconds timeout);
Status set_send_timeout(int fd, std::chrono::milliseconds timeout);

// Connects to 127.0.0.1:port, giving up after timeout.
Result<util::UniqueFd> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout);

// The user owning the other end of an accepted loopback TCP connection: the kernel's socket
// table (sock_diag, else /proc/net/tcp) looked up by the connection's address pair.
// std::nullopt when that socket cannot be found or no process holds it any more.
std::optional<uid_t> loopback_peer_owner(int stream);

// Writes all of data; never raises SIGPIPE.
Status send_all(int fd, std::string_view data);
// Reads until the peer closes the connection.
Result<std::string> receive_all(int fd);

// A connected socket as the exchange's byte source; a receive time-out, or reading past the
// deadline, is a read error.
class SocketSource final : public ByteSource {
 public:
  SocketSource(int fd, std::chrono::steady_clock::time_point deadline) : fd_(fd), deadline_(deadline) {}
  Result<std::size_t> read(char* buffer, std::size_t n) override;

 private:
  int fd_;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace cvw::mcp
