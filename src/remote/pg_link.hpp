#pragma once
// PostgreSQL sessions through libpq's asynchronous API. The options go to libpq as one connection
// string of quoted values, so no field of a profile can smuggle in connection settings.
#include <memory>
#include <string>

#include "remote/link.hpp"

namespace cvw::remote {

// The trusted roots when TLS is verified and neither the profile nor PGSSLROOTCERT names any:
// libpq 15 has no system store of its own.
inline constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

// Connects and starts the session with DateStyle "ISO, MDY", IntervalStyle postgres,
// client_encoding UTF8, TimeZone UTC, extra_float_digits 2, bytea_output hex and
// standard_conforming_strings on, which every script is checked against afterwards. The error is
// libpq's own text, on one line.
LinkResult<std::unique_ptr<RemoteLink>> open_postgres_link(const ConnectOptions& options, const Watch& watch);

// Every connection keyword libpq would take from the environment, set, each value quoted.
Secret postgres_conninfo(const ConnectOptions& options);

// The upper-case name of a built-in type ("INT4", "TIMESTAMPTZ", ...), else the oid in decimal.
std::string postgres_type_name(unsigned int oid);

}  // namespace cvw::remote
