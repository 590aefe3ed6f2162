#pragma once
// An SSH tunnel owned by one connection: the ssh child with its pipes and the temporary folder
// of the local socket handed to the client in place of host and port. Nothing on Linux starts
// one yet (such connects are refused), but a connection's state has room for it and releasing
// it stops and reaps the child and removes the folder.
#include <sys/types.h>

#include <filesystem>
#include <vector>

#include "util/files.hpp"

namespace cvw::remote {

class OwnedTunnel {
 public:
  OwnedTunnel(pid_t child, std::vector<util::UniqueFd> pipes, std::filesystem::path socket_dir,
              std::filesystem::path socket_path);
  OwnedTunnel(OwnedTunnel&& other) noexcept;
  OwnedTunnel& operator=(OwnedTunnel&& other) noexcept;
  OwnedTunnel(const OwnedTunnel&) = delete;
  // Stops and reaps the child; failures are written to standard error, never returned.
  ~OwnedTunnel();

  pid_t child() const { return child_; }
  const std::filesystem::path& socket_dir() const { return socket_dir_; }
  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  pid_t child_ = -1;
  void release() noexcept;

  std::vector<util::UniqueFd> pipes_;
  std::filesystem::path socket_dir_;
  std::filesystem::path socket_path_;
};

}  // namespace cvw::remote
