/*
 * Opens, connects and drives IPv4 TCP sockets on the loopback address, and finds the user behind
 * the other end of such a connection. That lookup turns the stream into an address pair, asks the
 * kernel over netlink, and reads /proc/net/tcp only when netlink gave no verdict. The functions
 * taking a plain descriptor borrow it, while new sockets are handed out as UniqueFd. Interrupted
 * waits and transfers are retried; other system call failures are returned as errno's text, except
 * in the owner lookup and local_port, which have no error channel.
 */
#include "mcp/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace cvw::mcp {
namespace {

// Port and address are stored in network byte order. INADDR_LOOPBACK is a host-order constant, so
// it needs htonl just as the port needs htons.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Splits the time because tv_usec must stay below one million: 1500 ms becomes 1 second and 500000
// microseconds. A zero timeout yields an all-zero timeval, which the socket API takes as no time
// limit.
Status set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return fail(util::os_error_text(errno));
  return {};
}

// The two ends of a connection, as the peer's socket sees them: its own address is our peer's.
struct AddressPair {
  sockaddr_in peer{};   // the other end's own address
  sockaddr_in local{};  // ours
};

// Needs a connected stream, since getpeername fails on any other. Checking one family is enough
// because both ends of a socket share it.
std::optional<AddressPair> address_pair(int stream) {
  AddressPair pair;
  socklen_t length = sizeof pair.peer;
  if (getpeername(stream, reinterpret_cast<sockaddr*>(&pair.peer), &length) != 0 || pair.peer.sin_family != AF_INET) {
    return std::nullopt;
  }
  // getpeername wrote its result size into length, so it is set again for the second call.
  length = sizeof pair.local;
  if (getsockname(stream, reinterpret_cast<sockaddr*>(&pair.local), &length) != 0) return std::nullopt;
  return pair;
}

// One exact lookup in the kernel's TCP table. `answered` tells a socket that is not there from a
// query that failed (no sock_diag), after which /proc/net/tcp is read instead.
std::optional<uid_t> owner_by_sock_diag(const AddressPair& pair, bool& answered) {
  // Cleared first, so that every return before the kernel's verdict sends the caller on to the
  // /proc lookup.
  answered = false;
  util::UniqueFd link(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!link) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without a dump flag the kernel looks up one socket instead of listing the table.
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.request.sdiag_family = AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = ~0u;
  // The peer's address goes in as the source because the peer's socket is wanted. Swapped, the
  // query would find our own end and name our own user. Ports and addresses stay in network byte
  // order, as inet_diag expects them.
  query.request.id.idiag_sport = pair.peer.sin_port;
  query.request.id.idiag_src[0] = pair.peer.sin_addr.s_addr;
  query.request.id.idiag_dport = pair.local.sin_port;
  query.request.id.idiag_dst[0] = pair.local.sin_addr.s_addr;
  // Socket cookies are unknown here; this value makes the kernel match by address alone.
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(link.get(), &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::nullopt;
  }
  alignas(nlmsghdr) char reply[8192];
  ssize_t n = 0;
  do {
    n = recv(link.get(), reply, sizeof reply, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;
  // Converted only after the check for a negative result, because -1 as unsigned would let the
  // loop run far past the buffer.
  auto length = static_cast<unsigned>(n);
  for (auto* header = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(header, length);
       header = NLMSG_NEXT(header, length)) {
    if (header->nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
      // ENOENT is a real answer, no such socket, and rules out the fallback. Any other error
      // leaves answered false.
      answered = error->error == -ENOENT;
      return std::nullopt;
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    answered = true;
    // The kernel may reply with another socket, such as a listener on the same port. Only a match
    // of all four values identifies the peer, and answered is already true, so a mismatch ends the
    // lookup.
    if (found->id.idiag_sport != pair.peer.sin_port || found->id.idiag_dport != pair.local.sin_port ||
        found->id.idiag_src[0] != pair.peer.sin_addr.s_addr || found->id.idiag_dst[0] != pair.local.sin_addr.s_addr) {
      return std::nullopt;
    }
    // A socket no file refers to any more (its process closed it, or it lingers in TIME_WAIT)
    // has no owner to tell: the kernel reports it as root's, which says nothing about who sent
    // the request.
    if (found->idiag_inode == 0) return std::nullopt;
    return static_cast<uid_t>(found->idiag_uid);
  }
  return std::nullopt;
}

// The same lookup in /proc/net/tcp: addresses are the raw 32 bits and the port in hex.
std::optional<uid_t> owner_by_proc(const AddressPair& pair) {
  auto text = [](const sockaddr_in& a) {
    char out[16];
    std::snprintf(out, sizeof out, "%08X:%04X", static_cast<unsigned>(a.sin_addr.s_addr), ntohs(a.sin_port));
    return std::string(out);
  };
  const std::string own = text(pair.peer), other = text(pair.local);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column titles
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, timeout;
    unsigned long uid = 0, inode = 0;
    // Values joined by a colon, such as the two queue sizes, read as one token, which puts the uid
    // eighth and the inode tenth. A line that does not parse is skipped.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    // Both columns must match, since our own end is listed too with the addresses reversed. Inode
    // 0 gives no owner, as in the netlink lookup.
    if (local == own && remote == other) return inode == 0 ? std::nullopt : std::optional<uid_t>(uid);
  }
  return std::nullopt;
}

}  // namespace

std::optional<uid_t> loopback_peer_owner(int stream) {
  const auto pair = address_pair(stream);
  if (!pair) return std::nullopt;
  bool answered = false;
  // The call fills answered before the condition tests it. An answer without an owner is final;
  // only a failed query reaches /proc.
  if (auto owner = owner_by_sock_diag(*pair, answered); owner || answered) return owner;
  return owner_by_proc(*pair);
}

Result<util::UniqueFd> listen_loopback(std::uint16_t port) {
  util::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(util::os_error_text(errno));
  // Connections left in TIME_WAIT would otherwise keep a new listener out for a minute.
  const int on = 1;
  // Has to precede bind, which is where the address conflict is checked.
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

// After listening on port 0 this gives the port the kernel picked.
std::uint16_t local_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

// Starts from the current flags so that the other status flags survive, and skips the second call
// when nothing changes.
Status set_nonblocking(int fd, bool on) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return fail(util::os_error_text(errno));
  const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (wanted != flags && fcntl(fd, F_SETFL, wanted) != 0) return fail(util::os_error_text(errno));
  return {};
}

// Limits each single recv, not a whole exchange; an expired wait surfaces as a failed recv.
Status set_receive_timeout(int fd, std::chrono::milliseconds timeout) {
  return set_timeout(fd, SO_RCVTIMEO, timeout);
}

Status set_send_timeout(int fd, std::chrono::milliseconds timeout) {
  return set_timeout(fd, SO_SNDTIMEO, timeout);
}

// The socket starts non-blocking so that poll can bound the wait for the handshake, and is
// switched to blocking before the caller gets it.
Result<util::UniqueFd> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
  util::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(util::os_error_text(errno));
  const sockaddr_in address = loopback(port);
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return fail(util::os_error_text(errno));
    pollfd p{fd.get(), POLLOUT, 0};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Recomputed each round so that signals cannot stretch the total wait. The clamp to 0
      // matters because poll takes a negative time as wait forever.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      const int ready = poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
      if (ready > 0) break;
      if (ready == 0) return fail(util::os_error_text(ETIMEDOUT));
      if (errno != EINTR) return fail(util::os_error_text(errno));
    }
    // Being writable only means the attempt has ended, and a refused connection wakes poll too.
    // SO_ERROR holds the outcome, delivered in error and not in errno.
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

// send may accept only part of the data, so the sent prefix is dropped and the rest tried again.
// On failure some bytes may already have gone out.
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

// An error discards whatever was received before it; only the peer's orderly close returns the
// text.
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

// Returns after one successful recv, so the result may be shorter than n, and 0 means the peer
// closed. The deadline is a fixed point shared by all calls, so a slow trickle of bytes does not
// extend it.
Result<std::size_t> SocketSource::read(char* buffer, std::size_t n) {
  for (;;) {
    // Rounded up so that a remainder of 0.4 ms still waits 1 ms instead of counting as expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(util::os_error_text(ETIMEDOUT));
    pollfd p{fd_, POLLIN, 0};
    // The cap keeps the value within int. With 90 seconds left, poll waits 60, returns 0, and the
    // loop waits the remaining 30.
    const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (ready == 0) continue;
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(util::os_error_text(errno));
    }
    const ssize_t got = recv(fd_, buffer, n, 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    return fail(util::os_error_text(errno));
  }
}

}  // namespace cvw::mcp
