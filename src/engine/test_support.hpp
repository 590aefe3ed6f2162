#pragma once
// Temporary folders and small SQLite fixtures for the engine's tests.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "util/crypto.hpp"
#include "util/files.hpp"

namespace cvw::engine::testing {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    path = std::filesystem::temp_directory_path() / ("cvw-engine-" + util::random_uuid());
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path operator/(const std::string& name) const { return path / name; }
};

// The names of the files in dir whose names end with suffix, e.g. the temporary files of a save.
inline std::vector<std::string> files_ending(const std::filesystem::path& dir, const std::string& suffix) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(suffix)) names.push_back(name);
  }
  return names;
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Creates a database file and runs the script on it.
inline void make_db(const std::filesystem::path& p, const std::string& script) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  char* err = nullptr;
  if (sqlite3_exec(db, script.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string message = err ? err : "?";
    sqlite3_free(err);
    sqlite3_close(db);
    throw std::runtime_error("fixture: " + message);
  }
  sqlite3_close(db);
}

// Puts a named pipe where a file was. Sources open only on regular files, so a test opens the
// source first and then swaps the pipe in (every later open of the path refuses it).
inline void replace_with_pipe(const std::filesystem::path& p) {
  std::filesystem::remove(p);
  if (::mkfifo(p.c_str(), 0600) != 0) throw std::runtime_error("fixture: mkfifo failed");
}

// Holds every other open of a regular file until released, through a write lease: the kernel
// makes such an open wait for the lease to be given up (at most lease-break-time, 45 s by
// default). An operation on a source held so stands still at its open, at a point the test
// knows, while the test changes the file or does something else. Where leases are not to be had
// (a file system without them, leases switched off) held() is false and why_not() tells why.
class HeldOpen {
 public:
  explicit HeldOpen(const std::filesystem::path& path) {
    // The kernel tells the holder of a waiting open with SIGIO, whose default ends the process;
    // the lease is polled instead.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGIO, &ignore, &old_action_);
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0 || ::fcntl(fd_, F_SETLEASE, F_WRLCK) != 0) {
      why_not_ = std::string("no write lease on ") + path.string() + ": " + std::strerror(errno);
      release();
    }
  }
  HeldOpen(const HeldOpen&) = delete;
  HeldOpen& operator=(const HeldOpen&) = delete;
  ~HeldOpen() {
    release();
    ::sigaction(SIGIO, &old_action_, nullptr);
  }
  bool held() const { return fd_ >= 0; }
  const std::string& why_not() const { return why_not_; }
  // True once another open waits on the lease, within the bound.
  bool wait_for_open(std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (held() && std::chrono::steady_clock::now() < end) {
      if (::fcntl(fd_, F_GETLEASE) != F_WRLCK) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // Lets the waiting open go on.
  void release() {
    if (fd_ < 0) return;
    (void)::fcntl(fd_, F_SETLEASE, F_UNLCK);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string why_not_;
  struct sigaction old_action_ {};
};

// Bytes this process has read from files so far (its rchar), or none where the kernel does not
// count them.
inline std::optional<std::uint64_t> bytes_read_so_far() {
  auto io = util::read_file("/proc/self/io");
  if (!io) return std::nullopt;
  const auto at = io->find("rchar: ");
  if (at == std::string::npos) return std::nullopt;
  return std::stoull(io->substr(at + 7));
}

// Runs step in a forked child and returns the text it gives back. Root writes anywhere, so the
// child runs as an unprivileged user then; a child that cannot drop its rights gives back nothing.
inline std::string said_by_unprivileged_child(const std::function<std::string()>& step) {
  int report[2];
  if (::pipe(report) != 0) throw std::runtime_error("fixture: pipe failed");
  const pid_t child = ::fork();
  if (child == 0) {
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                             ::setresuid(65534, 65534, 65534) != 0)) {
      ::_exit(2);
    }
    (void)util::write_all(report[1], step());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  ::waitpid(child, nullptr, 0);
  return said;
}

}  // namespace cvw::engine::testing
