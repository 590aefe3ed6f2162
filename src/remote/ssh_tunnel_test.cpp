#include "remote/ssh_tunnel.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "util/crypto.hpp"
#include "util/files.hpp"

namespace cvw::remote {
namespace {

namespace fs = std::filesystem;

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

std::uint16_t free_port() {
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

// A TCP server on loopback that answers every connection with one greeting line.
struct Greeter {
  int fd = -1;
  std::uint16_t port = 0;
  std::thread thread;
  Greeter() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::listen(fd, 8);
    thread = std::thread([this] {
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        ::send(c, "hello\n", 6, MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~Greeter() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    thread.join();
  }
};

std::string greeting_through(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    char buf[64];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool listening(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// An sshd of our own on a loopback port, with a throwaway host key and one authorized user key.
class SshTunnelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new fs::path(fs::temp_directory_path() / ("cvw-sshd-" + util::random_uuid()));
    fs::create_directories(*dir);
    const auto d = dir->string();
    sh("ssh-keygen -q -t ed25519 -N '' -f " + d + "/host_key");
    sh("ssh-keygen -q -t ed25519 -N '' -f " + d + "/other_host_key");
    sh("ssh-keygen -q -t ed25519 -N '' -f " + d + "/user_key");
    fs::copy_file(*dir / "user_key.pub", *dir / "authorized_keys");
    port = free_port();
    user = std::getenv("USER") ? std::getenv("USER") : "root";
    std::ofstream(*dir / "sshd_config") << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << d
                                        << "/host_key\nAuthorizedKeysFile " << d
                                        << "/authorized_keys\nPidFile " << d
                                        << "/sshd.pid\nUsePAM no\nStrictModes no\nPasswordAuthentication no\n"
                                           "KbdInteractiveAuthentication no\nAllowTcpForwarding yes\n"
                                           "PermitRootLogin prohibit-password\n";
    std::ifstream pub(*dir / "host_key.pub");
    std::string type, key;
    pub >> type >> key;
    std::ofstream(*dir / "known_hosts") << "[127.0.0.1]:" << port << " " << type << " " << key << "\n";
    std::ifstream other(*dir / "other_host_key.pub");
    other >> type >> key;
    std::ofstream(*dir / "wrong_known_hosts") << "[127.0.0.1]:" << port << " " << type << " " << key << "\n";
    fs::create_directories("/run/sshd");
    start_sshd();
  }
  static void start_sshd() {
    sshd = ::fork();
    if (sshd == 0) {
      ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", (*dir / "sshd_config").c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 100 && !listening(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Stops the listener and every session it forked, as a server going down would.
  static void stop_sshd() {
    if (sshd > 0) {
      // Sessions run in sessions of their own, under the listener: kill the whole tree.
      const auto pid = std::to_string(sshd);
      sh("for p in $(pgrep -P " + pid + "); do pkill -KILL -P $p; kill -KILL $p; done; kill -KILL " + pid);
      ::waitpid(sshd, nullptr, 0);
      sshd = -1;
    }
  }
  static void TearDownTestSuite() {
    stop_sshd();
    fs::remove_all(*dir);
    delete dir;
  }

  SshOptions options(const std::string& known_hosts = "known_hosts") {
    return SshOptions{"127.0.0.1", port, user, (*dir / "user_key").string(), (*dir / known_hosts).string()};
  }

  static fs::path* dir;
  static std::uint16_t port;
  static std::string user;
  static pid_t sshd;
};
fs::path* SshTunnelTest::dir = nullptr;
std::uint16_t SshTunnelTest::port = 0;
std::string SshTunnelTest::user;
pid_t SshTunnelTest::sshd = -1;

TEST_F(SshTunnelTest, ForwardsALoopbackPortAndReleasesEverything) {
  Greeter target;
  auto started = start_ssh_tunnel(options(), "127.0.0.1", target.port, Watch::within(std::chrono::seconds(15)));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(greeting_through(started->local_port), "hello\n");
  const pid_t child = started->tunnel.child();
  const fs::path folder = started->tunnel.socket_dir();
  EXPECT_TRUE(tunnel_alive(started->tunnel));
  { OwnedTunnel released = std::move(started->tunnel); }
  EXPECT_NE(::kill(child, 0), 0) << "the ssh child is stopped and reaped";
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(SshTunnelTest, RefusalsNameSshsOwnReason) {
  Greeter target;
  struct Case { SshOptions opts; const char* error; };
  auto missing_key = options();
  missing_key.identity_file = (*dir / "no_such_key").string();
  auto odd_host = options();
  odd_host.host = "-oProxyCommand=touch /tmp/pwned";
  for (const auto& c : std::vector<Case>{
           {options("wrong_known_hosts"), "SSH tunnel failed: Host key verification failed."},
           {missing_key, "SSH tunnel failed: "},
           {odd_host, "SSH tunnel could not start: the SSH host, user or database host is not usable."}}) {
    auto started = start_ssh_tunnel(c.opts, "127.0.0.1", target.port, Watch::within(std::chrono::seconds(15)));
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().starts_with(c.error)) << started.error();
  }
}

TEST_F(SshTunnelTest, ATunnelWhoseServerStopsEnds) {
  Greeter target;
  auto started = start_ssh_tunnel(options(), "127.0.0.1", target.port, Watch::within(std::chrono::seconds(15)));
  ASSERT_TRUE(started) << started.error();
  stop_sshd();
  bool alive = true;
  for (int i = 0; i < 200 && alive; ++i) {
    alive = tunnel_alive(started->tunnel);
    if (alive) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(alive);
  start_sshd();
}

}  // namespace
}  // namespace cvw::remote
