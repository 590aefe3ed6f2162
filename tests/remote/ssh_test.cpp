// Connecting to the real test servers through an SSH tunnel of our own sshd: queries and TLS
// checks through the forward, refusals that save nothing, and a server that goes away.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>

#include "remote/connect.hpp"
#include "remote/runner.hpp"
#include "remote/ssh_tunnel.hpp"
#include "remote/test_sshd.hpp"
#include "remote/test_support.hpp"
#include "test_servers.hpp"
#include "util/files.hpp"
#include "util/test_process.hpp"

namespace cvw::remote {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ServerTest;

// Opens database connections through an SSH forward and follows the ssh child process and its
// folder to their end. Profiles from tunnelled() go to connect_remote, queries to execute_remote,
// and tunnel_child() gives the process id whose end the cases check. One sshd serves the whole
// suite, so a case that stops it must start it again. Each case has its own registry in a
// temporary folder, where a missing connections.json shows that a refused connect saved nothing.
class SshConnect : public ServerTest {
 protected:
  static void SetUpTestSuite() { sshd = new testing::TestSshd(); }
  static void TearDownTestSuite() { delete sshd; }

  // The argument selects the known-hosts file that ssh checks the server's key against; the
  // default one matches the test sshd.
  Profile tunnelled(const std::string& known_hosts = "known_hosts") const {
    Profile p = profile("verify");
    p.name += " via SSH";
    p.ssh = sshd->options(known_hosts);
    return p;
  }
  // Returns -1 when the connection is unknown or holds no tunnel, which is how a case sees that a
  // tunnel was released. The id is a plain copy and stays usable for later checks.
  pid_t tunnel_child(const std::string& id) {
    auto connection = find_remote_connection(remote, id);
    if (!connection) return -1;
    auto state = (*connection)->state.lock();
    return state && (**state).tunnel ? (**state).tunnel->child() : -1;
  }

  static testing::TestSshd* sshd;
  testing::TempDir dir;
  // Must be declared after dir, because members are initialised in this order and the path comes
  // from dir.
  RemoteConnections remote{dir.path() / "connections.json"};
};
testing::TestSshd* SshConnect::sshd = nullptr;

TEST_P(SshConnect, RunsQueriesThroughTheTunnelWithTlsVerified) {
  const Profile p = tunnelled();
  auto record = connect_remote(remote, request(p, server().password));
  ASSERT_TRUE(record) << record.error();
  EXPECT_THAT(record->path, EndsWith(" (SSH)"));
  // Taken now, since after the disconnect the connection can no longer be asked for it.
  const pid_t child = tunnel_child(record->id);
  EXPECT_GT(child, 0);

  auto run = execute_remote(remote, record->id, "SELECT 6 * 7", 0, false);
  ASSERT_TRUE(run) << run.error();
  ASSERT_EQ(run->result.sets.size(), 1u);
  EXPECT_EQ(run->result.sets[0].rows.at(0).at(0).value, "42");

  auto saved = load_connection_profiles(dir.path());
  ASSERT_TRUE(saved) << saved.error();
  auto profiles = list_connection_profiles(**saved);
  ASSERT_TRUE(profiles);
  ASSERT_EQ(profiles->size(), 1u);
  // The SSH options have to survive being written to the file and read back.
  EXPECT_EQ(profiles->front().ssh, p.ssh);

  ASSERT_TRUE(disconnect_remote(remote, record->id));
  // Signal 0 sends nothing and only tests whether the process exists. A zombie would still count,
  // so the disconnect must also have reaped the child.
  EXPECT_NE(::kill(child, 0), 0) << "a disconnect releases the tunnel";
}

TEST_P(SshConnect, VerifyStillChecksTheDatabaseCertificate) {
  Profile p = tunnelled();
  // The file exists but holds an SSH public key and no certificate. The tunnel comes up, and the
  // failure is reported as the database's, not as the tunnel's.
  p.ca_file = (sshd->dir() / "user_key.pub").string();  // not a CA of the server
  auto record = connect_remote(remote, request(p, server().password));
  ASSERT_FALSE(record);
  EXPECT_THAT(record.error(), StartsWith(std::string(testing::kind_label(kind())) + " connection failed: "));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "connections.json"));
}

TEST_P(SshConnect, RefusedTunnelsSaveNothing) {
  Profile wrong_key = tunnelled("wrong_known_hosts");
  Profile missing_key = tunnelled();
  missing_key.ssh->identity_file = (sshd->dir() / "no_such_key").string();
  // For the missing key only the prefix is compared, as the rest is left to ssh's own wording.
  for (const auto& [p, sentence] : std::vector<std::pair<Profile, std::string>>{
           {wrong_key, "SSH tunnel failed: Host key verification failed."},
           {missing_key, "SSH tunnel failed: "}}) {
    auto record = connect_remote(remote, request(p, server().password));
    ASSERT_FALSE(record);
    EXPECT_THAT(record.error(), StartsWith(sentence));
    EXPECT_TRUE((*remote.connections.lock())->empty());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "connections.json"));
  }
}

TEST_P(SshConnect, AServerThatStopsClosesTheConnectionAndItsTunnel) {
  auto record = connect_remote(remote, request(tunnelled(), server().password));
  ASSERT_TRUE(record) << record.error();
  const pid_t child = tunnel_child(record->id);
  // Stops the sshd between connect and query, so the run meets a forward that was working and is
  // now gone.
  sshd->stop();
  auto run = execute_remote(remote, record->id, "SELECT 1", 0, false);
  // Comes before the assertions, because a failed ASSERT leaves the case at once and later cases
  // need the sshd.
  sshd->start();
  ASSERT_FALSE(run);
  EXPECT_THAT(run.error(), HasSubstr("Connection closed. Reconnect to continue."));
  EXPECT_EQ(tunnel_child(record->id), -1) << "the shutdown released the tunnel";
  EXPECT_NE(::kill(child, 0), 0);
}

// An SSH server that accepts and never speaks: the connect answers its own time-out sentence.
TEST_P(SshConnect, ATunnelThatIsNeverReadyEndsWithTheConnectTimeOut) {
  testing::SilentListener silent;
  Profile p = tunnelled();
  p.ssh->port = silent.port();
  RemoteConfig config;
  // One second keeps the case short, since it has to wait out the whole limit.
  config.limits.connect = std::chrono::seconds(1);
  auto record = connect_remote(remote, request(p, server().password), config);
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error(), kConnectTimeoutSentence);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "connections.json"));
}

// Gone, or a zombie that its new parent has not reaped yet.
bool process_ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  auto stat = util::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  // The command name stands in parentheses and may itself contain spaces or a closing one, so the
  // last one is searched. In "123 (ssh) Z" it is at index 8 and the state letter two further, at
  // 10.
  const auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

// Tells whether anything on this machine accepts a TCP connection at the port, here the local end
// of a forward. The descriptor closes itself on return.
bool loopback_accepts(std::uint16_t port) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return fd && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

TEST_P(SshConnect, ATunnelEndsWithAKilledProgramAndItsFolderGoesAtTheNextStart) {
  // The tunnel does not depend on the server's kind, and the clean-up below would also take the
  // folder of this case's other kind while it runs alongside: one kind runs it.
  if (GetParam() != RemoteKind::postgres) GTEST_SKIP() << "run for PostgreSQL only";
  // Run whole, the binary's earlier cases have started the program's one forking thread, which a
  // fork of this process would lack: the case runs in a fresh process of its own, with its own
  // sshd, stopped again when the case ends.
  util::testing::in_own_process([&] {
    struct StopSshd {
      ~StopSshd() {
        delete sshd;
        sshd = nullptr;
      }
    } stop_sshd;
    // The "program" is a child of this test that opens a tunnelled connection and is then killed:
    // it can run no clean-up of its own.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
      ::close(report[0]);
      auto record = connect_remote(remote, request(tunnelled(), server().password));
      std::string line = "failed\n";
      if (record) {
        auto state = (*find_remote_connection(remote, record->id))->state.lock();
        const auto& tunnel = *(**state).tunnel;
        line = std::to_string(tunnel.child()) + " " + std::to_string(tunnel.local_port()) + " " +
               tunnel.socket_dir().string() + "\n";
      }
      (void)util::write_all(report[1], line);
      for (;;) ::pause();
    }
    ::close(report[1]);
    std::string line;
    char c;
    while (::read(report[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(report[0]);
    pid_t ssh = -1;
    unsigned port = 0;
    char folder[4096] = {};
    const bool parsed = std::sscanf(line.c_str(), "%d %u %4095s", &ssh, &port, folder) == 3;
    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
    ASSERT_TRUE(parsed) << line;

    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
      ended = process_ended(ssh);
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(ended) << "the ssh child outlived the program";
    EXPECT_FALSE(loopback_accepts(static_cast<std::uint16_t>(port)));
    ASSERT_TRUE(std::filesystem::exists(folder));

    // The next start removes the folder nobody holds, and keeps one whose owner still runs.
    auto live = connect_remote(remote, request(tunnelled(), server().password));
    ASSERT_TRUE(live) << live.error();
    std::filesystem::path live_folder;
    {
      auto state = (*find_remote_connection(remote, live->id))->state.lock();
      live_folder = (**state).tunnel->socket_dir();
    }
    // Both are made old, and only folders that old are cleared: the young folders of other tests
    // running meanwhile (a killed program's among them) stay theirs to check.
    const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(2);
    std::filesystem::last_write_time(folder, old);
    std::filesystem::last_write_time(live_folder, old);
    remove_leftover_tunnel_folders("/tmp", std::chrono::hours(1));
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_TRUE(std::filesystem::exists(live_folder));
    ASSERT_TRUE(disconnect_remote(remote, live->id));
    EXPECT_FALSE(std::filesystem::exists(live_folder));
  }, dir.path());
}

// Processes whose command line holds text: the test's own ssh processes, by the host aliases only
// its configuration knows.
std::vector<pid_t> processes_naming(const std::string& text) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    auto cmdline = util::read_file(entry.path() / "cmdline");
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (cmdline && cmdline->find(text) != std::string::npos && !process_ended(pid)) found.push_back(pid);
  }
  return found;
}

// A HOME of the test's own, with an ssh configuration as users write it: connections shared
// through a control socket and kept for ten minutes, the server known by an alias with its key
// and known hosts, and a second alias reached through the first as a jump host.
TEST_P(SshConnect, TheUsersSshConfigurationServesButNeverSharesOrKeepsTheTunnel) {
  if (GetParam() != RemoteKind::postgres) GTEST_SKIP() << "the tunnel does not depend on the server's kind";
  testing::TempDir home;
  std::filesystem::create_directories(home.path() / ".ssh");
  const SshOptions direct = sshd->options();
  {
    std::ofstream config(home.path() / ".ssh" / "config");
    for (const char* alias : {"cvw-alias-direct", "cvw-alias-jumped"}) {
      config << "Host " << alias << "\n  HostName 127.0.0.1\n  Port " << direct.port << "\n  User " << direct.username
             << "\n  IdentityFile " << *direct.identity_file << "\n  UserKnownHostsFile " << *direct.known_hosts_file
             << "\n";
      if (std::string(alias) == "cvw-alias-jumped") config << "  ProxyJump cvw-alias-direct\n";
    }
    config << "Host *\n  ControlMaster auto\n  ControlPersist 600\n  ControlPath " << home.path().string()
           << "/cm-%p\n";
  }
  // HOME is the process's; it is put back, and any ssh of this test ended, however the case ends.
  struct HomeFor {
    explicit HomeFor(const std::filesystem::path& home) {
      if (const char* old = std::getenv("HOME")) saved = old;
      ::setenv("HOME", home.c_str(), 1);
    }
    ~HomeFor() {
      if (saved) {
        ::setenv("HOME", saved->c_str(), 1);
      } else {
        ::unsetenv("HOME");
      }
      for (pid_t pid : processes_naming("cvw-alias-")) ::kill(pid, SIGKILL);
    }
    std::optional<std::string> saved;
  } home_for(home.path());

  for (const char* alias : {"cvw-alias-direct", "cvw-alias-jumped"}) {
    SCOPED_TRACE(alias);
    Profile p = profile("verify");
    p.name += std::string(" via ") + alias;
    p.ssh = SshOptions{alias, direct.port, direct.username, std::nullopt, std::nullopt};
    for (int round = 0; round < 2; ++round) {
      // The second round ends as the app does when it quits: the registry goes with its tunnels.
      RemoteConnections connections{dir.path() / "connections.json"};
      auto record = connect_remote(connections, request(p, server().password));
      ASSERT_TRUE(record) << record.error();
      auto run = execute_remote(connections, record->id, "SELECT 6 * 7", 0, false);
      ASSERT_TRUE(run) << run.error();
      EXPECT_EQ(run->result.sets.at(0).rows.at(0).at(0).value, "42");
      if (round == 0) {
        ASSERT_TRUE(disconnect_remote(connections, record->id));
      }
    }
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
      gone = processes_naming("cvw-alias-").empty();
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone) << "an ssh process outlived its tunnel";
    for (const auto& e : std::filesystem::directory_iterator(home.path())) {
      EXPECT_FALSE(e.path().filename().string().starts_with("cm-")) << "a control socket was left: " << e.path();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, SshConnect, ::testing::Values(RemoteKind::postgres, RemoteKind::mysql),
                         testing::kind_param_name);

}  // namespace
}  // namespace cvw::remote
