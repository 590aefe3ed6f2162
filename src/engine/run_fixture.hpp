/*
 * Builds a workspace over a uniquely named folder and lets a test fill it with SQLite databases or
 * text files, which are written first and then opened through the engine's own open_source. Engine
 * failures surface as std::runtime_error, so a test stops at the step that broke. The static
 * helpers use SQLite connections of their own, so they reach a file from outside the workspace.
 */
#pragma once
// A workspace in a temporary folder with real SQLite files, for the tests of runs, listings and
// source operations.
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "engine/workspace.hpp"
#include "util/crypto.hpp"

namespace cvw::engine::run_testing {

class Fixture {
 public:
  Fixture() {
    // Without CVW_TEST_TMP the folder goes under the system's temporary directory.
    const char* base = std::getenv("CVW_TEST_TMP");
    dir_ = (base ? std::filesystem::path(base) : std::filesystem::temp_directory_path()) /
           ("exec-" + util::random_uuid());
    std::filesystem::create_directories(dir_);
    auto ws = create_workspace(dir_ / "data");
    if (!ws) throw std::runtime_error(ws.error());
    workspace_ = std::move(*ws);
  }
  ~Fixture() {
    // The workspace reference goes before the folder, so databases it owns can close while their
    // files still exist. The error_code overload keeps a failed deletion from throwing out of the
    // destructor.
    workspace_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  Workspace& ws() { return *workspace_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path path(const std::string& name) const { return dir_ / name; }

  // Creates `name` with the script and opens it; gives the source id.
  std::string open_db(const std::string& name, const std::string& script, bool writable) {
    make_db(path(name), script);
    return open(name, writable);
  }
  std::string open(const std::string& name, bool writable = false) {
    auto record = open_source(*workspace_, path(name), writable);
    if (!record) throw std::runtime_error(record.error());
    return record->id;
  }
  std::string open_text(const std::string& name, const std::string& text) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before open reads it.
    std::ofstream(path(name), std::ios::binary) << text;
    return open(name);
  }
  std::shared_ptr<LocalSource> source(const std::string& id) {
    auto found = find_source(*workspace_, id);
    if (!found) throw std::runtime_error(found.error());
    return *found;
  }

  static void make_db(const std::filesystem::path& p, const std::string& script) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    char* err = nullptr;
    const int rc = sqlite3_exec(db, script.c_str(), nullptr, nullptr, &err);
    std::string message = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    if (rc != SQLITE_OK) throw std::runtime_error("fixture: " + message);
  }

  // One integer from a query on a separate connection.
  static long long scalar(const std::filesystem::path& p, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    // Stays -1 when the query does not compile or gives no row; a NULL in the first column reads
    // as 0.
    long long v = -1;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      v = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return v;
  }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<Workspace> workspace_;
};

}  // namespace cvw::engine::run_testing
