#include "app/instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <optional>

namespace cvw::app {
namespace {

constexpr std::string_view kRaise = "raise\n";
// An instance that has the lock but does not listen yet is still building its window.
constexpr std::chrono::seconds kReachLimit{5};

// Gives nullopt when the path does not fit sun_path with its closing zero. A path exactly as long
// as the array is refused too: with Linux's 108 bytes, 107 is the longest.
std::optional<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// Connects without blocking: a hung instance whose backlog is full must not hold a later start.
bool try_raise(const sockaddr_un& addr, std::chrono::steady_clock::time_point deadline) {
  util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return false;
    pollfd p{fd.get(), POLLOUT, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int error = 0;
    socklen_t len = sizeof error;
    if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) != 1 ||
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
      return false;
    }
  }
  // The request fits the socket's buffer, so a write that would block means no one reads.
  return ::send(fd.get(), kRaise.data(), kRaise.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kRaise.size());
}

// Tells the running instance to raise its window; it may still be starting, so a missing socket
// is tried again for a short while. False when it could not be reached.
bool ask_to_raise(const std::filesystem::path& dir) {
  const auto addr = socket_address(dir / kInstanceSocketFile);
  if (!addr) return false;
  const auto deadline = std::chrono::steady_clock::now() + kReachLimit;
  for (;;) {
    if (try_raise(*addr, deadline)) return true;
    if (std::chrono::steady_clock::now() >= deadline) {
      std::cerr << "The running instance could not be reached at " << (dir / kInstanceSocketFile).string() << "\n";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Only a process of the same user may ask.
bool same_user(int fd) {
  ucred peer{};
  socklen_t len = sizeof peer;
  // The kernel supplies these credentials, not the peer. A failed lookup counts as another user.
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::getuid();
}

// A stream may deliver the message in pieces, so this reads until six bytes are there. Each wait
// ends after one second, which keeps a silent peer from blocking serve. Extra bytes in the last
// read make the comparison fail.
bool read_request(int fd) {
  std::string got;
  char buf[16];
  while (got.size() < kRaise.size()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) return false;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got == kRaise;
}

}  // namespace

std::string unreachable_instance_sentence(const std::filesystem::path& dir) {
  return "Another instance of Corvelle Works SQL holds the data folder " + dir.string() +
         ", and it cannot be reached.";
}

DataFolderInstance::DataFolderInstance(std::filesystem::path dir, util::UniqueFd lock)
    : dir_(std::move(dir)), lock_(std::move(lock)) {}

DataFolderInstance::~DataFolderInstance() {
  // The thread exists just when listen succeeded. It uses the members, so it must end before they
  // are destroyed.
  if (thread_.joinable()) {
    (void)util::write_all(wake_write_.get(), "x");
    thread_.join();
  }
  // Runs while lock_ is still held, so it cannot remove the socket of a successor.
  if (listener_) ::unlink((dir_ / kInstanceSocketFile).c_str());
  // Closing the descriptor releases the lock.
}

// Call it at most once per instance: assigning to a std::thread that is still joinable ends the
// process.
Status DataFolderInstance::listen(std::function<void()> raise) {
  const auto path = dir_ / kInstanceSocketFile;
  const auto addr = socket_address(path);
  if (!addr) return fail("The data folder's path is too long for its socket: " + path.string());
  // A socket left by an instance that ended without removing it; the lock says none runs.
  ::unlink(path.c_str());
  util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(util::os_error_text(errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 || ::listen(fd.get(), 4) != 0) {
    return fail(util::os_error_text(errno) + " at path " + util::quoted_path(path));
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return fail(util::os_error_text(errno));
  wake_read_ = util::UniqueFd(wake[0]);
  wake_write_ = util::UniqueFd(wake[1]);
  listener_ = std::move(fd);
  raise_ = std::move(raise);
  // Started last, because serve reads the members set above without a lock.
  thread_ = std::thread([this] { serve(); });
  return {};
}

void DataFolderInstance::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake pipe is looked at first, so shutdown wins over a waiting request.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    util::UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // Requests are served one at a time, and the destructor waits for a raise_ in progress.
    if (peer && same_user(peer.get()) && read_request(peer.get())) raise_();
  }
}

Result<std::unique_ptr<DataFolderInstance>> claim_data_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail("The data folder " + dir.string() + " could not be created: " + util::os_error_text(ec.value()));
  ::chmod(dir.c_str(), 0700);
  const auto lock_path = dir / kInstanceLockFile;
  util::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock) {
    return fail("The data folder " + dir.string() + " cannot be written: " + util::os_error_text(errno) +
                " at path " + util::quoted_path(lock_path));
  }
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return fail(util::os_error_text(errno) + " at path " + util::quoted_path(lock_path));
    if (!ask_to_raise(dir)) return fail(unreachable_instance_sentence(dir));
    return std::unique_ptr<DataFolderInstance>();
  }
  return std::unique_ptr<DataFolderInstance>(new DataFolderInstance(dir, std::move(lock)));
}

}  // namespace cvw::app
