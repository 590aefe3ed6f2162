#pragma once
// An SSH tunnel owned by one connection: the ssh child with its pipes, its temporary folder, and
// the local endpoint handed to the client in place of host and port (a loopback port, or a
// socket). Releasing it stops and reaps the child and removes the folder.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "util/files.hpp"

namespace cvw::remote {

class OwnedTunnel {
 public:
  OwnedTunnel(pid_t child, std::vector<util::UniqueFd> pipes, std::filesystem::path socket_dir,
              std::filesystem::path socket_path, std::uint16_t local_port = 0);
  OwnedTunnel(OwnedTunnel&& other) noexcept;
  OwnedTunnel& operator=(OwnedTunnel&& other) noexcept;
  OwnedTunnel(const OwnedTunnel&) = delete;
  // Stops and reaps the child; failures are written to standard error, never returned.
  ~OwnedTunnel();

  pid_t child() const { return child_; }
  const std::filesystem::path& socket_dir() const { return socket_dir_; }
  const std::filesystem::path& socket_path() const { return socket_path_; }
  // The port on 127.0.0.1 that a TCP forward listens on; 0 for a socket forward.
  std::uint16_t local_port() const { return local_port_; }

 private:
  pid_t child_ = -1;
  void release() noexcept;

  std::vector<util::UniqueFd> pipes_;
  std::filesystem::path socket_dir_;
  std::filesystem::path socket_path_;
  std::uint16_t local_port_ = 0;
};

}  // namespace cvw::remote
