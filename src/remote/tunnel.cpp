/*
 * Owns the ssh child process, its pipes and its temporary folder, and gives them up exactly once.
 * Moving hands the child and folder to the target and leaves the source with nothing to release;
 * destruction and move assignment both go through release().
 */
#include "remote/tunnel.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

namespace cvw::remote {

OwnedTunnel::OwnedTunnel(pid_t child, std::vector<util::UniqueFd> pipes, std::filesystem::path socket_dir,
                         std::filesystem::path socket_path, std::uint16_t local_port)
    : child_(child),
      pipes_(std::move(pipes)),
      socket_dir_(std::move(socket_dir)),
      socket_path_(std::move(socket_path)),
      local_port_(local_port) {}

// The source's child and folder are reset explicitly, since its destructor still runs and would
// otherwise kill the child and delete the folder now owned here.
OwnedTunnel::OwnedTunnel(OwnedTunnel&& other) noexcept
    : child_(std::exchange(other.child_, -1)),
      pipes_(std::move(other.pipes_)),
      socket_dir_(std::exchange(other.socket_dir_, {})),
      socket_path_(std::move(other.socket_path_)),
      local_port_(std::exchange(other.local_port_, 0)) {}

OwnedTunnel& OwnedTunnel::operator=(OwnedTunnel&& other) noexcept {
  if (this != &other) {
    // What this object held goes first, or its child would run on with no owner.
    release();
    child_ = std::exchange(other.child_, -1);
    pipes_ = std::move(other.pipes_);
    socket_dir_ = std::exchange(other.socket_dir_, {});
    socket_path_ = std::move(other.socket_path_);
    local_port_ = std::exchange(other.local_port_, 0);
  }
  return *this;
}

OwnedTunnel::~OwnedTunnel() { release(); }

void OwnedTunnel::release() noexcept {
  // The guard matters: kill with 0 signals the caller's own process group, and with -1 every
  // process it may signal.
  if (child_ > 0) {
    // ESRCH: the child is gone already, which is what stopping it wants.
    if (::kill(child_, SIGKILL) != 0 && errno != ESRCH) {
      std::fprintf(stderr, "Could not stop owned SQL SSH tunnel: %s\n", util::os_error_text(errno).c_str());
    }
    int status = 0;
    pid_t reaped;
    // A signal can interrupt the wait; giving up then would leave a zombie.
    do {
      reaped = ::waitpid(child_, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    if (reaped < 0) {
      std::fprintf(stderr, "Could not reap owned SQL SSH tunnel: %s\n", util::os_error_text(errno).c_str());
    }
  }
  // Cleared fields make a second release() do nothing. The folder goes last, when the child can no
  // longer use it.
  child_ = -1;
  pipes_.clear();
  if (!socket_dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(socket_dir_, ignored);
    socket_dir_.clear();
  }
}

}  // namespace cvw::remote
