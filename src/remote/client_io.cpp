/*
 * Gives database links their error wording and their interruptible waits, for socket readiness and
 * for host name lookup. Both waits ask the Watch first and then sleep for a bounded time, so a
 * cancellation or time limit is noticed even if nothing else happens. Message text passes through
 * one_line before it gets its prefix.
 */
#include "remote/client_io.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "util/files.hpp"

namespace cvw::remote {

LinkError stopped(Stop why) {
  return LinkError{why == Stop::cancelled ? "cancelled" : "timed out", why};
}

LinkError database_error(std::string_view message) {
  return LinkError{"error returned from database: " + one_line(message)};
}

LinkError communication_error(std::string_view detail) {
  return LinkError{"error communicating with database: " + one_line(detail)};
}

std::string one_line(std::string_view text) {
  std::string out;
  bool gap = false;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
      // White space is only remembered here and written before the next visible character. Leading
      // and trailing runs thus vanish and inner ones shrink to one space: " a\n\tb " becomes "a
      // b".
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

LinkResult<short> wait_socket(int fd, short events, const Watch& watch, int max_ms) {
  if (const Stop why = watch.stop(); why != Stop::none) return std::unexpected(stopped(why));
  if (fd < 0) return std::unexpected(communication_error("the connection has no socket"));
  int timeout = watch.poll_timeout_ms();
  // A max_ms of 0 makes this a mere check without waiting.
  if (max_ms >= 0) timeout = std::min(timeout, max_ms);
  pollfd p{fd, events, 0};
  const int rc = ::poll(&p, 1, timeout);
  if (rc < 0) {
    // A signal is reported as nothing happened, so a caller that loops asks the watch again on its
    // next call.
    if (errno == EINTR) return short{0};
    return std::unexpected(communication_error(util::os_error_text(errno)));
  }
  return rc == 0 ? short{0} : p.revents;
}

namespace {

// Shared by the resolver thread and the waiting caller, each holding a shared_ptr, so it survives
// whichever of them leaves first. The mutex guards the other fields.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done_signal;
  bool done = false;
  int status = 0;
  std::vector<std::string> addresses;
};

}  // namespace

LinkResult<std::vector<std::string>> resolve_host(const std::string& host, const Watch& watch) {
  auto lookup = std::make_shared<Lookup>();
  // The host is captured by copy, because the caller may have returned while getaddrinfo is still
  // running.
  std::thread([lookup, host] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    std::vector<std::string> addresses;
    for (const addrinfo* a = found; status == 0 && a; a = a->ai_next) {
      char text[INET6_ADDRSTRLEN] = {};
      const void* raw = a->ai_family == AF_INET6
                            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr)
                            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr);
      // Other address families are passed over and repeated addresses dropped, keeping the
      // resolver's order.
      if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) && ::inet_ntop(a->ai_family, raw, text, sizeof text) &&
          std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
        addresses.emplace_back(text);
      }
    }
    if (found) ::freeaddrinfo(found);
    // The lock is taken only once the lookup is over, so the caller is never held up by the
    // resolver.
    std::lock_guard lock(lookup->mutex);
    lookup->status = status;
    lookup->addresses = std::move(addresses);
    lookup->done = true;
    lookup->done_signal.notify_all();
  }).detach();
  std::unique_lock lock(lookup->mutex);
  while (!lookup->done) {
    if (const Stop stop = watch.stop(); stop != Stop::none) return std::unexpected(stopped(stop));
    // The done flag covers early and spurious wake-ups. At least 1 ms is waited, so the loop does
    // not spin when the watch gives 0.
    lookup->done_signal.wait_for(lock, std::chrono::milliseconds(std::max(1, watch.poll_timeout_ms())));
  }
  // A lookup can succeed and still leave no usable address, which is also a failure.
  if (lookup->status != 0 || lookup->addresses.empty()) {
    const char* why = lookup->status != 0 ? ::gai_strerror(lookup->status) : "no address";
    return std::unexpected(LinkError{"could not translate host name \"" + host + "\" to address: " + why});
  }
  return std::move(lookup->addresses);
}

bool is_address(const std::string& host) {
  // An in6_addr has room for either family; the parsed value itself is discarded.
  in6_addr raw{};
  return ::inet_pton(AF_INET, host.c_str(), &raw) == 1 || ::inet_pton(AF_INET6, host.c_str(), &raw) == 1;
}

}  // namespace cvw::remote
