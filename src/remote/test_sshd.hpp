#pragma once
// An sshd of our own on a loopback port, with a throwaway host key and one authorized user key,
// for tests of tunnels. Needs /usr/sbin/sshd and ssh-keygen (openssh-server, openssh-client).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "remote/profile.hpp"
#include "util/crypto.hpp"

namespace cvw::remote::testing {

inline int quiet(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

inline std::uint16_t free_loopback_port_for_test() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline bool loopback_listening(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class TestSshd {
 public:
  TestSshd() {
    dir_ = std::filesystem::temp_directory_path() / ("cvw-sshd-" + util::random_uuid());
    std::filesystem::create_directories(dir_);
    const auto d = dir_.string();
    quiet("ssh-keygen -q -t ed25519 -N '' -f " + d + "/host_key");
    quiet("ssh-keygen -q -t ed25519 -N '' -f " + d + "/other_host_key");
    quiet("ssh-keygen -q -t ed25519 -N '' -f " + d + "/user_key");
    std::filesystem::copy_file(dir_ / "user_key.pub", dir_ / "authorized_keys");
    port_ = free_loopback_port_for_test();
    const char* user = std::getenv("USER");
    user_ = user && *user ? user : "root";
    std::ofstream(dir_ / "sshd_config") << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << d
                                        << "/host_key\nAuthorizedKeysFile " << d << "/authorized_keys\nPidFile "
                                        << d << "/sshd.pid\nUsePAM no\nStrictModes no\nPasswordAuthentication no\n"
                                           "KbdInteractiveAuthentication no\nAllowTcpForwarding yes\n"
                                           "PermitRootLogin prohibit-password\n";
    known_hosts("host_key.pub", "known_hosts");
    known_hosts("other_host_key.pub", "wrong_known_hosts");
    std::filesystem::create_directories("/run/sshd");
    start();
  }
  ~TestSshd() {
    stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  TestSshd(const TestSshd&) = delete;

  void start() {
    pid_ = ::fork();
    if (pid_ == 0) {
      // sshd re-executes itself and so wants its absolute path.
      ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", (dir_ / "sshd_config").c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 100 && !loopback_listening(port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Stops the listener and every session it forked, as a server going down would. Sessions run
  // in sessions of their own under the listener, so the whole tree goes.
  void stop() {
    if (pid_ <= 0) return;
    const auto pid = std::to_string(pid_);
    quiet("for p in $(pgrep -P " + pid + "); do pkill -KILL -P $p; kill -KILL $p; done; kill -KILL " + pid);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Options of a tunnel through this server; known_hosts_file "wrong_known_hosts" trusts
  // another host key.
  SshOptions options(const std::string& known_hosts_file = "known_hosts") const {
    return SshOptions{"127.0.0.1", port_, user_, (dir_ / "user_key").string(), (dir_ / known_hosts_file).string()};
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  void known_hosts(const std::string& pub, const std::string& file) {
    std::ifstream in(dir_ / pub);
    std::string type, key;
    in >> type >> key;
    std::ofstream(dir_ / file) << "[127.0.0.1]:" << port_ << " " << type << " " << key << "\n";
  }

  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  std::string user_;
  pid_t pid_ = -1;
};

}  // namespace cvw::remote::testing
