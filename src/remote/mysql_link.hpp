#pragma once
// MySQL and MariaDB sessions through MariaDB Connector/C's non-blocking API. Always over TCP (a
// host named localhost would otherwise mean the local socket), LOCAL INFILE off, no reconnect.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "remote/link.hpp"

namespace cvw::remote {

// Connects and sets the session's time zone to +00:00, its character set to utf8mb4 (after the
// server's init_connect), autocommit on, sql_select_limit to no limit and its sql_mode to
// mysql_session_mode of the server's; every script checks that the session still reads
// statements and returns rows that way. The error is the client's own text.
LinkResult<std::unique_ptr<RemoteLink>> open_mysql_link(const ConnectOptions& options, const Watch& watch);

// The server's sql_mode without ANSI_QUOTES, NO_BACKSLASH_ESCAPES and the combination modes that
// include them, with PIPES_AS_CONCAT and NO_ENGINE_SUBSTITUTION added.
std::string mysql_session_mode(std::string_view server_mode);

}  // namespace cvw::remote
