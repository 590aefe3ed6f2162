#pragma once
// Temporary folders and small SQLite fixtures for the engine's tests.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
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
// source first and then swaps the pipe in.
inline void replace_with_pipe(const std::filesystem::path& p) {
  std::filesystem::remove(p);
  if (::mkfifo(p.c_str(), 0600) != 0) throw std::runtime_error("fixture: mkfifo failed");
}

// Writes to a named pipe once its reader has opened it (or gives up when stop is set): first,
// then whatever between() does, then second, then closes. Writing changes the pipe's time, so a
// reader sees the file change while it reads.
inline std::thread feed_pipe(std::filesystem::path pipe, const std::atomic<bool>& stop, std::string first,
                             std::function<void()> between = {}, std::string second = {}) {
  return std::thread([=, &stop] {
    int fd = -1;
    while (fd < 0 && !stop) {
      fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) std::this_thread::yield();
    }
    if (fd < 0) return;
    ::fcntl(fd, F_SETFL, 0);
    (void)util::write_all(fd, first);
    if (between) between();
    (void)util::write_all(fd, second);
    ::close(fd);
  });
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
