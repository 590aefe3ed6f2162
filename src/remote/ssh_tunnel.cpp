#include "remote/ssh_tunnel.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include "util/child_process.hpp"
#include "util/files.hpp"

namespace cvw::remote {
namespace {

// A value handed to ssh must not be read as one of its options.
bool usable_argument(const std::string& s) {
  if (s.empty() || s.front() == '-') return false;
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == ' ') return false;
  return true;
}

Result<std::uint16_t> free_loopback_port() {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(util::os_error_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(util::os_error_text(errno));
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

bool accepts(std::uint16_t port) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return fd && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

std::string last_line(const std::filesystem::path& log) {
  auto text = util::read_file(log);
  if (!text) return {};
  std::string_view t(*text);
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
  auto nl = t.find_last_of('\n');
  auto line = nl == std::string_view::npos ? t : t.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

}  // namespace

namespace {
// Whether the child has ended, leaving it to be reaped by its owner.
bool ended(pid_t child, int& exit_status) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  exit_status = info.si_status;
  return info.si_pid != 0;
}
}  // namespace

void remove_leftover_tunnel_folders(const std::filesystem::path& root, std::chrono::seconds min_age) {
  std::error_code ec;
  const auto now = std::chrono::system_clock::now();
  for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
    if (!entry.path().filename().string().starts_with(kTunnelFolderPrefix)) continue;
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
    // A folder just made by another instance may not be locked yet.
    if (now - std::chrono::system_clock::from_time_t(st.st_mtime) < min_age) continue;
    // Only folders with a lock file: whoever made one without it is not known to have ended.
    util::UniqueFd fd(::open((entry.path() / kTunnelLockFile).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its owner still runs
    std::error_code ignored;
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

bool tunnel_alive(const OwnedTunnel& tunnel) {
  int status = 0;
  return tunnel.child() > 0 && !ended(tunnel.child(), status);
}

Result<OwnedTunnel> start_ssh_tunnel(const SshOptions& options, const std::string& target_host,
                                       std::uint16_t target_port, const Watch& watch, const TunnelConfig& config) {
  if (!usable_argument(options.host) || !usable_argument(options.username) || !usable_argument(target_host) ||
      (options.identity_file && options.identity_file->empty()) ||
      (options.known_hosts_file && options.known_hosts_file->empty())) {
    return fail("SSH tunnel could not start: the SSH host, user or database host is not usable.");
  }
  auto port = free_loopback_port();
  if (!port) return fail("SSH tunnel could not start: " + port.error());

  std::string dir_template = std::string("/tmp/") + kTunnelFolderPrefix + "XXXXXX";
  if (!::mkdtemp(dir_template.data())) return fail("SSH tunnel could not start: " + util::os_error_text(errno));
  const std::filesystem::path dir(dir_template);
  const auto log = dir / "ssh.log";

  const std::string bracketed = target_host.find(':') != std::string::npos ? "[" + target_host + "]" : target_host;
  std::vector<std::string> args = {config.ssh_program,
                                   "-N",
                                   "-o", "BatchMode=yes",
                                   "-o", "StrictHostKeyChecking=yes",
                                   "-o", "ExitOnForwardFailure=yes",
                                   "-o", "ServerAliveInterval=15",
                                   "-o", "ServerAliveCountMax=3",
                                   "-o", "ConnectTimeout=15",
                                   "-o", "LogLevel=ERROR",
                                   "-p", std::to_string(options.port),
                                   "-l", options.username,
                                   "-L", "127.0.0.1:" + std::to_string(*port) + ":" + bracketed + ":" +
                                             std::to_string(target_port)};
  if (options.known_hosts_file) {
    args.insert(args.end(), {"-o", "UserKnownHostsFile=" + *options.known_hosts_file});
  }
  if (options.identity_file) {
    args.insert(args.end(), {"-o", "IdentitiesOnly=yes", "-i", *options.identity_file});
  }
  args.insert(args.end(), {"--", options.host});

  // The folder stays locked while this process owns it; a later start removes it when unlocked.
  std::vector<util::UniqueFd> held;
  held.emplace_back(::open((dir / kTunnelLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (held.back()) (void)::flock(held.back().get(), LOCK_EX);
  util::UniqueFd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  util::UniqueFd out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  util::UniqueFd err(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  Result<pid_t> spawned = fail(util::os_error_text(errno));
  if (in && out && err) {
    // Its own process group, so a terminal's Ctrl+C does not cut the tunnel under a connection;
    // tied to this process, so it never outlives it.
    spawned = util::spawn_tied_child(util::ChildSpec{config.ssh_program, args, in.get(), out.get(), err.get(), true});
  }
  if (!spawned) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return fail("SSH tunnel could not start: " + spawned.error());
  }
  const pid_t child = *spawned;
  OwnedTunnel tunnel(child, std::move(held), dir, {}, *port);

  for (;;) {
    int status = 0;
    if (ended(child, status)) {
      std::string why = last_line(log);
      if (why.empty()) why = "ssh exited with status " + std::to_string(status);
      return fail("SSH tunnel failed: " + why);
    }
    if (accepts(*port)) break;
    switch (watch.stop()) {
      case Stop::cancelled: return fail("SSH tunnel was cancelled before it was ready.");
      case Stop::timed_out: return fail("SSH tunnel was not ready within the connection time limit.");
      case Stop::none: break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(50, std::max(1, watch.poll_timeout_ms()))));
  }
  return tunnel;
}

}  // namespace cvw::remote
