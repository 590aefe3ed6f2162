#pragma once
// Small helpers shared by this folder's unit tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "remote/profile.hpp"
#include "util/crypto.hpp"

namespace cvw::remote::testing {

// A fresh folder under the build's test-tmp (or the system's), removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    const char* root = std::getenv("CVW_TEST_TMP");
    path_ = std::filesystem::path(root ? root : std::filesystem::temp_directory_path().c_str()) /
            ("cvw-remote-" + util::random_uuid());
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline Profile sample_profile(std::string name = "Local") {
  Profile p;
  p.name = std::move(name);
  p.kind = "postgres";
  p.host = "db.internal";
  p.port = 5432;
  p.username = "app";
  p.database = "sales";
  p.tls = "verify";
  return p;
}

// A TCP socket listening on a free loopback port; the port it got is stored in port.
inline int listen_on_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 16);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// A loopback port that accepts TCP connections (the kernel completes the handshake) but never
// says a word, as a hung server or a black-holing middlebox does.
class SilentListener {
 public:
  SilentListener() : fd_(listen_on_loopback(port_)) {}
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  int fd_ = -1;
};

}  // namespace cvw::remote::testing
