#pragma once
// Starts an SSH tunnel with the system OpenSSH client: a loopback TCP port forwarded to the
// database server, so the client still connects by TCP and TLS is checked end to end.
#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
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
// The user's ssh configuration ($HOME/.ssh/config, then the system's) still names hosts, keys and
// jump hosts, but the tunnel always runs a connection of its own, which ends with the tunnel.
Result<OwnedTunnel> start_ssh_tunnel(const SshOptions& options, const std::string& target_host,
                                       std::uint16_t target_port, const Watch& watch,
                                       const TunnelConfig& config = {});

// The folders of the tunnels, in /tmp.
inline constexpr const char* kTunnelFolderPrefix = "cvw-ssh-";
// Locked by the process that owns the folder, for as long as it runs.
inline constexpr const char* kTunnelLockFile = "owner.lock";

// Removes the tunnel folders in root that no running process holds: left by a program that was
// killed (its ssh child ended with it). Folders younger than min_age are left alone.
void remove_leftover_tunnel_folders(const std::filesystem::path& root = "/tmp",
                                    std::chrono::seconds min_age = std::chrono::seconds(10));

// Whether the tunnel's ssh process still runs.
bool tunnel_alive(const OwnedTunnel& tunnel);

}  // namespace cvw::remote
