/*
 * Starts tunnels through a real sshd on loopback and checks both that bytes get through and which
 * error sentence a failed start gives. The sshd is shared by the whole suite, while each test has
 * a Greeter of its own as the forwarding target. The usual path is options(), start_ssh_tunnel
 * with a time limit, then a connection to local_port() that has to bring back the greeting. A test
 * that stops the shared sshd must start it again, since the tests after it use the same server.
 */
#include "remote/ssh_tunnel.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "remote/test_sshd.hpp"
#include "remote/test_support.hpp"

namespace cvw::remote {
namespace {

namespace fs = std::filesystem;

// A TCP server on loopback that answers every connection with one greeting line.
struct Greeter {
  int fd = -1;
  std::uint16_t port = 0;
  std::thread thread;
  Greeter() {
    fd = testing::listen_on_loopback(port);
    // The socket already listens before this thread exists, so a client that connects at once
    // waits in the backlog and is not refused.
    thread = std::thread([this] {
      for (;;) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        ::send(c, "hello\n", 6, MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  // The shutdown comes first because it wakes the thread blocked in accept, which then returns -1
  // and ends the loop. A close alone need not wake it, and join would wait for ever.
  ~Greeter() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    thread.join();
  }
};

// Reads until the other side closes, so the greeting is whole even if it comes in pieces. A failed
// connect gives an empty string, which the comparison with "hello\n" then reports.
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

class SshTunnelTest : public ::testing::Test {
 protected:
  // Runs once for the suite and without a fixture object, which is why sshd is static. Making
  // three keys and starting a server for each test would be slow.
  static void SetUpTestSuite() { sshd = new testing::TestSshd(); }
  static void TearDownTestSuite() { delete sshd; }
  SshOptions options(const std::string& known_hosts = "known_hosts") { return sshd->options(known_hosts); }
  static testing::TestSshd* sshd;
};
testing::TestSshd* SshTunnelTest::sshd = nullptr;

TEST_F(SshTunnelTest, ForwardsALoopbackPortAndReleasesEverything) {
  Greeter target;
  auto started = start_ssh_tunnel(options(), "127.0.0.1", target.port, Watch::within(std::chrono::seconds(15)));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(greeting_through(started->local_port()), "hello\n");
  // Copied before the tunnel is moved away: the checks after its release still need the pid and
  // the folder.
  const pid_t child = started->child();
  const fs::path folder = started->socket_dir();
  EXPECT_TRUE(tunnel_alive(*started));
  { OwnedTunnel released = std::move(*started); }
  // Signal 0 only asks whether the pid exists. A stopped child that nobody had waited for would
  // still exist as a zombie, and kill would succeed, so this checks the reaping too.
  EXPECT_NE(::kill(child, 0), 0) << "the ssh child is stopped and reaped";
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(SshTunnelTest, RefusalsNameSshsOwnReason) {
  Greeter target;
  struct Case { SshOptions opts; const char* error; };
  auto missing_key = options();
  missing_key.identity_file = (sshd->dir() / "no_such_key").string();
  auto odd_host = options();
  // ssh would read a host that begins with a dash as an option, so the start has to end before ssh
  // gets it.
  odd_host.host = "-oProxyCommand=touch /tmp/pwned";
  auto empty_key = options();
  empty_key.identity_file = "";
  auto empty_known_hosts = options();
  empty_known_hosts.known_hosts_file = "";
  for (const auto& c : std::vector<Case>{
           {options("wrong_known_hosts"), "SSH tunnel failed: Host key verification failed."},
           {missing_key, "SSH tunnel failed: "},
           {odd_host, "SSH tunnel could not start: the SSH host, user or database host is not usable."},
           {empty_key, "SSH tunnel could not start: the SSH key file path is empty."},
           {empty_known_hosts, "SSH tunnel could not start: the known-hosts file path is empty."}}) {
    auto started = start_ssh_tunnel(c.opts, "127.0.0.1", target.port, Watch::within(std::chrono::seconds(15)));
    ASSERT_FALSE(started);
    // Compared as a prefix, since the row for the missing key fixes only the beginning and leaves
    // the rest to ssh's own words.
    EXPECT_TRUE(started.error().starts_with(c.error)) << started.error();
  }
}

// Another program that takes the chosen port before ssh binds it gets no connection from us.
TEST_F(SshTunnelTest, APortTakenBeforeSshBindsItFailsTheStart) {
  Greeter target;
  int taken = -1;
  TunnelConfig config;
  // The hook runs between the choice of the port and the start of ssh, so the port is taken at the
  // same point in each run.
  config.port_chosen = [&](std::uint16_t port) {
    taken = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(taken, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // A failed ASSERT in here leaves only the lambda; the test itself goes on to the checks below.
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(taken, 8), 0);
  };
  auto started =
      start_ssh_tunnel(options(), "127.0.0.1", target.port, Watch::within(std::chrono::seconds(15)), config);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "SSH tunnel failed: another program is listening on the tunnel's local port.");
  // A connection would wait in the backlog and make the listener readable. The time-out of 0 looks
  // once without waiting.
  pollfd waiting{taken, POLLIN, 0};
  EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "nobody connected to the other program's listener";
  ::close(taken);
}

// ssh reads the key and known-hosts paths as written: blanks and '%' are no tokens of its own.
TEST_F(SshTunnelTest, KeyAndKnownHostsPathsWithBlanksAndPercent) {
  Greeter target;
  // ssh expands percent tokens in these two options: %d would become the home folder, %r the
  // remote user, and %% a single percent sign.
  const fs::path odd = sshd->dir() / "a folder %d %%h";
  fs::create_directories(odd);
  fs::copy_file(sshd->dir() / "user_key", odd / "key %r");
  fs::copy_file(sshd->dir() / "known_hosts", odd / "known hosts%");
  auto opts = options();
  opts.identity_file = (odd / "key %r").string();
  opts.known_hosts_file = (odd / "known hosts%").string();
  auto started = start_ssh_tunnel(opts, "127.0.0.1", target.port, Watch::within(std::chrono::seconds(15)));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(greeting_through(started->local_port()), "hello\n");
}

// ssh would expand "${...}" in these paths, and a control character cannot go into its options:
// such paths are still read as written.
TEST_F(SshTunnelTest, KeyAndKnownHostsPathsThatSshWouldExpandOrCannotTake) {
  Greeter target;
  ::setenv("CVW_TUNNEL_TEST_EMPTY", "", 1);
  for (const std::string name : {"keys ${HOME}", "${CVW_TUNNEL_TEST_EMPTY}", "tab\there", "new\nline", "esc\x1b[0m"}) {
    SCOPED_TRACE(name);
    const fs::path odd = sshd->dir() / name;
    fs::create_directories(odd);
    fs::copy_file(sshd->dir() / "user_key", odd / ("key" + name), fs::copy_options::overwrite_existing);
    fs::copy_file(sshd->dir() / "known_hosts", odd / ("known" + name), fs::copy_options::overwrite_existing);
    auto opts = options();
    opts.identity_file = (odd / ("key" + name)).string();
    opts.known_hosts_file = (odd / ("known" + name)).string();
    auto started = start_ssh_tunnel(opts, "127.0.0.1", target.port, Watch::within(std::chrono::seconds(15)));
    // EXPECT and not ASSERT, so one name that fails does not hide the names after it.
    EXPECT_TRUE(started) << started.error();
    if (started) {
      EXPECT_EQ(greeting_through(started->local_port()), "hello\n");
    }
  }
  ::unsetenv("CVW_TUNNEL_TEST_EMPTY");
}

// A server that accepts and never speaks: the tunnel ends with the connect's own sentence.
TEST_F(SshTunnelTest, ATunnelNotReadyInTimeAnswersTheConnectTimeOut) {
  Greeter target;
  testing::SilentListener silent;
  auto opts = options();
  opts.port = silent.port();
  // The TCP connect succeeds, and ssh then waits for a server greeting that does not come. The
  // one-second watch is what ends the start.
  auto started = start_ssh_tunnel(opts, "127.0.0.1", target.port, Watch::within(std::chrono::seconds(1)));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Database connection timed out. Check the host, network, TLS, and SSH destination.");
}

TEST_F(SshTunnelTest, ATunnelWhoseServerStopsEnds) {
  Greeter target;
  auto started = start_ssh_tunnel(options(), "127.0.0.1", target.port, Watch::within(std::chrono::seconds(15)));
  ASSERT_TRUE(started) << started.error();
  sshd->stop();
  bool alive = true;
  // Looks up to 200 times, 50 ms apart, so ssh has about ten seconds to notice the lost connection
  // and exit.
  for (int i = 0; i < 200 && alive; ++i) {
    alive = tunnel_alive(*started);
    if (alive) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // An ASSERT would return here on failure and leave the shared server stopped for the tests that
  // follow.
  EXPECT_FALSE(alive);
  sshd->start();
}

}  // namespace
}  // namespace cvw::remote
