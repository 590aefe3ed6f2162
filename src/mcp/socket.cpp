#include "mcp/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>

namespace cvw::mcp {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

Status set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return fail(util::os_error_text(errno));
  return {};
}

}  // namespace

Result<util::UniqueFd> listen_loopback(std::uint16_t port) {
  util::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(util::os_error_text(errno));
  // Connections left in TIME_WAIT would otherwise keep a new listener out for a minute.
  const int on = 1;
  if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return fail(util::os_error_text(errno));
  }
  const sockaddr_in address = loopback(port);
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail(util::os_error_text(errno));
  }
  if (listen(fd.get(), SOMAXCONN) != 0) return fail(util::os_error_text(errno));
  return fd;
}

std::uint16_t local_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

Status set_nonblocking(int fd, bool on) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return fail(util::os_error_text(errno));
  const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (wanted != flags && fcntl(fd, F_SETFL, wanted) != 0) return fail(util::os_error_text(errno));
  return {};
}

Status set_receive_timeout(int fd, std::chrono::milliseconds timeout) {
  return set_timeout(fd, SO_RCVTIMEO, timeout);
}

Status set_send_timeout(int fd, std::chrono::milliseconds timeout) {
  return set_timeout(fd, SO_SNDTIMEO, timeout);
}

Result<util::UniqueFd> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
  util::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(util::os_error_text(errno));
  const sockaddr_in address = loopback(port);
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return fail(util::os_error_text(errno));
    pollfd p{fd.get(), POLLOUT, 0};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      const int ready = poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
      if (ready > 0) break;
      if (ready == 0) return fail(util::os_error_text(ETIMEDOUT));
      if (errno != EINTR) return fail(util::os_error_text(errno));
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      return fail(util::os_error_text(errno));
    }
    if (error != 0) return fail(util::os_error_text(error));
  }
  if (auto blocking = set_nonblocking(fd.get(), false); !blocking) return fail(blocking.error());
  return fd;
}

Status send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(util::os_error_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> receive_all(int fd) {
  std::string out;
  char buffer[8192];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(util::os_error_text(errno));
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

Result<std::size_t> SocketSource::read(char* buffer, std::size_t n) {
  for (;;) {
    const ssize_t got = recv(fd_, buffer, n, 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    return fail(util::os_error_text(errno));
  }
}

}  // namespace cvw::mcp
