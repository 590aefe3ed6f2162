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

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "remote/remote_limits.hpp"
#include "util/crypto.hpp"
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

// Whether 127.0.0.1:port can be bound right now.
bool bindable(std::uint16_t port) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// A free loopback port for the forward, taken below the kernel's ephemeral range: a port handed
// out by bind(0) is free again once probed, and the next program to bind(0) may well get it
// before ssh does. Falls back to the kernel's choice when no such port is found.
Result<std::uint16_t> free_loopback_port() {
  unsigned low = 32768;
  if (auto range = util::read_file("/proc/sys/net/ipv4/ip_local_port_range")) {
    low = static_cast<unsigned>(std::strtoul(range->c_str(), nullptr, 10));
  }
  if (low > 2048) {
    const unsigned first = low > 16384 + 1024 ? low - 16384 : 1024;
    for (int attempt = 0; attempt < 64; ++attempt) {
      const std::string r = util::random_bytes(2);
      const unsigned pick = (static_cast<unsigned char>(r[0]) << 8 | static_cast<unsigned char>(r[1]));
      const auto port = static_cast<std::uint16_t>(first + pick % (low - first));
      if (bindable(port)) return port;
    }
  }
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

// The inodes of the listening TCP sockets that take connections to 127.0.0.1:port: bound there or
// to any address, over IPv4 or (v4-mapped) IPv6.
std::vector<std::string> loopback_listeners(std::uint16_t port) {
  std::vector<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = util::read_file(table);
    if (!text) continue;
    std::istringstream lines(*text);
    std::string line;
    std::getline(lines, line);  // the header
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
        continue;
      }
      const auto colon = local.find(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
      if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
      // The address as the kernel prints it: 32-bit words of network-order bytes, in hex.
      std::vector<std::uint32_t> words;
      for (std::size_t i = 0; i + 8 <= colon; i += 8) {
        words.push_back(static_cast<std::uint32_t>(std::strtoul(local.substr(i, 8).c_str(), nullptr, 16)));
      }
      const std::uint32_t v4 = words.empty() ? 1 : words.back();
      const bool v4_reachable = v4 == htonl(INADDR_LOOPBACK) || v4 == htonl(INADDR_ANY);
      bool takes_loopback = false;
      if (words.size() == 1) {
        takes_loopback = v4_reachable;
      } else if (words.size() == 4 && words[0] == 0 && words[1] == 0) {
        takes_loopback = (words[2] == 0 && words[3] == 0) || (words[2] == htonl(0xffff) && v4_reachable);
      }
      if (takes_loopback) inodes.push_back(inode);
    }
  }
  return inodes;
}

// Whether one of the child's descriptors is the socket with this inode.
bool owns_socket(pid_t child, const std::string& inode) {
  std::error_code ec;
  const std::string wanted = "socket:[" + inode + "]";
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(child) + "/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(entry.path(), link_ec).string() == wanted) return true;
  }
  return false;
}

// A path inside an ssh option: quoted, so blanks stay in it, and with '%' doubled, so ssh does
// not read it as one of its tokens.
std::string ssh_config_path(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '%') out += '%';
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

bool usable_path(const std::optional<std::string>& path) { return !path || !path->empty(); }

// Whether ssh would read the path otherwise than as written even in quotes: it expands "${...}"
// in key and known-hosts paths, and a control character cannot go into an option.
bool needs_link(const std::string& path) {
  if (path.find("${") != std::string::npos) return true;
  return std::any_of(path.begin(), path.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// The path ssh is given for a file the profile names: the path itself, or a link in the tunnel's
// folder to it, with links for the files ssh looks for beside it (suffixes).
Result<std::string> path_for_ssh(const std::string& path, const std::filesystem::path& dir, const std::string& link,
                                 std::initializer_list<const char*> suffixes) {
  if (!needs_link(path)) return path;
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::absolute(path, ec);
  if (ec) return fail(ec.message());
  std::vector<std::string> all = {""};
  all.insert(all.end(), suffixes.begin(), suffixes.end());
  for (const auto& suffix : all) {
    std::filesystem::create_symlink(target.string() + suffix, dir / (link + suffix), ec);
    if (ec) return fail(ec.message());
  }
  return (dir / link).string();
}

// Options that hold whatever the user's configuration says. The tunnel is a connection of its
// own: never shared through a control socket, never left running in the background, never
// prompting, and it runs no local command.
constexpr std::pair<const char*, const char*> kFixedOptions[] = {
    {"BatchMode", "yes"},
    {"StrictHostKeyChecking", "yes"},
    {"ExitOnForwardFailure", "yes"},
    {"ControlMaster", "no"},
    {"ControlPath", "none"},
    {"ControlPersist", "no"},
    {"ForkAfterAuthentication", "no"},
    {"PermitLocalCommand", "no"},
    {"ServerAliveInterval", "15"},
    {"ServerAliveCountMax", "3"},
    {"ConnectTimeout", "15"},
    {"LogLevel", "ERROR"},
};

// The user's own configuration file, as the rest of the desktop finds the home folder. A home
// that ssh would read otherwise than as written is left to ssh's own "~".
std::string user_config_path() {
  const char* home = std::getenv("HOME");
  const std::string h = home ? home : "";
  const bool plain = h.starts_with('/') && std::all_of(h.begin(), h.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
           c == '_' || c == '-';
  });
  return (plain ? h : std::string("~")) + "/.ssh/config";
}

// The configuration ssh runs with (-F): the fixed options first, since the first value ssh
// obtains for an option is the one it keeps, then the user's and the system's files as ssh would
// read them, for their host aliases, keys, agent and jump hosts. ssh hands -F on to the ssh it
// starts for a ProxyJump, so a jump host runs on its own connection too.
Status write_ssh_config(const std::filesystem::path& path) {
  std::string text = "# Written for one tunnel of Corvelle Works SQL.\n";
  for (auto [name, value] : kFixedOptions) text += std::string(name) + " " + value + "\n";
  text += "Include " + user_config_path() + "\nInclude /etc/ssh/ssh_config\n";
  util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return fail(util::os_error_text(errno));
  return util::write_all(fd.get(), text);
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
  if (!usable_argument(options.host) || !usable_argument(options.username) || !usable_argument(target_host)) {
    return fail("SSH tunnel could not start: the SSH host, user or database host is not usable.");
  }
  if (!usable_path(options.identity_file)) return fail("SSH tunnel could not start: the SSH key file path is empty.");
  if (!usable_path(options.known_hosts_file)) {
    return fail("SSH tunnel could not start: the known-hosts file path is empty.");
  }
  auto port = free_loopback_port();
  if (!port) return fail("SSH tunnel could not start: " + port.error());
  if (config.port_chosen) config.port_chosen(*port);

  std::string dir_template = std::string("/tmp/") + kTunnelFolderPrefix + "XXXXXX";
  if (!::mkdtemp(dir_template.data())) return fail("SSH tunnel could not start: " + util::os_error_text(errno));
  const std::filesystem::path dir(dir_template);
  const auto log = dir / "ssh.log";
  const auto ssh_config = dir / "ssh_config";
  if (auto s = write_ssh_config(ssh_config); !s) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return fail("SSH tunnel could not start: " + s.error());
  }

  const std::string bracketed = target_host.find(':') != std::string::npos ? "[" + target_host + "]" : target_host;
  std::vector<std::string> args = {config.ssh_program, "-N", "-F", ssh_config.string()};
  for (auto [name, value] : kFixedOptions) args.insert(args.end(), {"-o", std::string(name) + "=" + value});
  args.insert(args.end(), {"-p", std::to_string(options.port), "-l", options.username, "-L",
                           "127.0.0.1:" + std::to_string(*port) + ":" + bracketed + ":" + std::to_string(target_port)});
  auto cannot_start = [&](const std::string& why) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return fail("SSH tunnel could not start: " + why);
  };
  if (options.known_hosts_file) {
    auto known_hosts = path_for_ssh(*options.known_hosts_file, dir, "known_hosts", {});
    if (!known_hosts) return cannot_start("the known-hosts file cannot be linked: " + known_hosts.error());
    args.insert(args.end(), {"-o", "UserKnownHostsFile=" + ssh_config_path(*known_hosts)});
  }
  if (options.identity_file) {
    // ssh also reads the public key and a certificate beside the key.
    auto identity = path_for_ssh(*options.identity_file, dir, "identity", {".pub", "-cert.pub"});
    if (!identity) return cannot_start("the SSH key file cannot be linked: " + identity.error());
    // Not -i: ssh tests that path as written but reads it with its tokens expanded.
    args.insert(args.end(), {"-o", "IdentitiesOnly=yes", "-o", "IdentityFile=" + ssh_config_path(*identity)});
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

  // Ready once ssh listens on the port. Nothing is sent to it before: a listener of another
  // program on the port would receive the database session.
  for (;;) {
    int status = 0;
    if (ended(child, status)) {
      // ssh giving up on its own connect time-out is the connect's time limit all the same.
      if (watch.stop() == Stop::timed_out) return fail(kConnectTimeoutSentence);
      std::string why = last_line(log);
      if (why.empty()) why = "ssh exited with status " + std::to_string(status);
      return fail("SSH tunnel failed: " + why);
    }
    const auto listeners = loopback_listeners(*port);
    if (!listeners.empty()) {
      for (const auto& inode : listeners) {
        if (!owns_socket(child, inode)) {
          return fail("SSH tunnel failed: another program is listening on the tunnel's local port.");
        }
      }
      break;
    }
    switch (watch.stop()) {
      case Stop::cancelled: return fail("SSH tunnel was cancelled before it was ready.");
      case Stop::timed_out: return fail(kConnectTimeoutSentence);
      case Stop::none: break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(50, std::max(1, watch.poll_timeout_ms()))));
  }
  return tunnel;
}

}  // namespace cvw::remote
