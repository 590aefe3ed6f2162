#pragma once
// What the PostgreSQL and MySQL links share: waiting on a client's socket under a Watch, and the
// forms in which client failures reach the user.
#include <string>
#include <string_view>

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

}  // namespace cvw::remote
