#pragma once
// Starts an SSH tunnel with the system OpenSSH client: a loopback TCP port forwarded to the
// database server, so the client still connects by TCP and TLS is checked end to end.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "remote/link.hpp"
#include "remote/profile.hpp"
#include "remote/tunnel.hpp"
#include "util/result.hpp"

namespace cvw::remote {

struct TunnelConfig {
  std::string ssh_program = "ssh";
  // For tests: runs after the local port is chosen, before ssh starts.
  std::function<void(std::uint16_t)> port_chosen;
};

// Starts `ssh -N` forwarding 127.0.0.1:{free port} (the tunnel's local_port) to
// target_host:target_port through the SSH server in options, and waits until ssh itself listens
// on that port (a listener of another program there fails the start), ssh exits, or the watch
// ends (the connect time-out sentence). Keys and the user's agent only: never a password prompt.
Result<OwnedTunnel> start_ssh_tunnel(const SshOptions& options, const std::string& target_host,
                                       std::uint16_t target_port, const Watch& watch,
                                       const TunnelConfig& config = {});

// Whether the tunnel's ssh process still runs.
bool tunnel_alive(const OwnedTunnel& tunnel);

}  // namespace cvw::remote
