#pragma once
// The profile of a test server as the remote benchmarks' tools take it on their command line:
// KIND HOST PORT USER DATABASE CA_FILE, from argv[1] on, always with a verified TLS session.
#include <cstdint>
#include <cstdlib>

#include "remote/profile.hpp"

inline cvw::remote::Profile bench_profile(char** argv) {
  cvw::remote::Profile profile;
  profile.name = "bench";
  profile.kind = argv[1];
  profile.host = argv[2];
  profile.port = static_cast<std::uint16_t>(std::atoi(argv[3]));
  profile.username = argv[4];
  profile.database = argv[5];
  profile.tls = "verify";
  profile.ca_file = argv[6];
  return profile;
}
