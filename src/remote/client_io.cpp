#include "remote/client_io.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>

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
  if (max_ms >= 0) timeout = std::min(timeout, max_ms);
  pollfd p{fd, events, 0};
  const int rc = ::poll(&p, 1, timeout);
  if (rc < 0) {
    if (errno == EINTR) return short{0};
    return std::unexpected(communication_error(util::os_error_text(errno)));
  }
  return rc == 0 ? short{0} : p.revents;
}

}  // namespace cvw::remote
