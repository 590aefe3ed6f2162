#pragma once
// What the PostgreSQL and MySQL links share: waiting on a client's socket under a Watch, and the
// forms in which client failures reach the user.
#include <string>
#include <string_view>
#include <vector>

#include "remote/link.hpp"

namespace cvw::remote {

// A call given up because its watch stopped it.
LinkError stopped(Stop why);

// "error returned from database: " and the server's message.
LinkError database_error(std::string_view message);
// "error communicating with database: " and the client's description of the broken exchange.
LinkError communication_error(std::string_view detail);

// Client messages come with line breaks and tabs; the user reads one line.
std::string one_line(std::string_view text);

// Waits until fd is ready for events, or at most one wake interval (and never past max_ms when it
// is not negative). The watch is looked at first, so callers ask their operation before waiting.
// Gives the poll(2) revents, 0 when nothing happened, or the stop / the system's error.
LinkResult<short> wait_socket(int fd, short events, const Watch& watch, int max_ms = -1);

// The addresses of a host name, looked up on a thread of its own that the watch can leave behind
// (the system resolver may wait far longer than the connect limit). A failure reads
// "could not translate host name ...", as libpq words it.
LinkResult<std::vector<std::string>> resolve_host(const std::string& host, const Watch& watch);

// Whether host is an IPv4 or IPv6 address, which needs no lookup.
bool is_address(const std::string& host);

}  // namespace cvw::remote
