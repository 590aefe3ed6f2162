#pragma once
// MySQL and MariaDB sessions through MariaDB Connector/C's non-blocking API. Always over TCP (a
// host named localhost would otherwise mean the local socket), LOCAL INFILE off, no reconnect.
#include <cstdint>
#include <memory>
#include <string>

#include "remote/link.hpp"

namespace cvw::remote {

// Connects and sets the session's time zone to +00:00, its character set to utf8mb4 and adds
// PIPES_AS_CONCAT and NO_ENGINE_SUBSTITUTION to its sql_mode. The error is the client's own text.
LinkResult<std::unique_ptr<RemoteLink>> open_mysql_link(const ConnectOptions& options, const Watch& watch);

}  // namespace cvw::remote
