#pragma once
// How every connection on a user's database is opened, and the two hooks that fence a run: the
// authorizer (what a statement may do) and the progress check (cancel flag and deadline).
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "util/result.hpp"

namespace cvw::engine {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Lets another thread stop the statement a connection is running. Stays valid after the
// connection is closed; interrupting then does nothing.
class InterruptHandle {
 public:
  explicit InterruptHandle(sqlite3* db) : db_(db) {}
  void interrupt();
  void detach();

 private:
  std::mutex mutex_;
  sqlite3* db_;
};

// Owns one sqlite3 connection; closes it on destruction.
class SqliteConnection {
 public:
  SqliteConnection() = default;
  explicit SqliteConnection(sqlite3* db);
  SqliteConnection(SqliteConnection&& other) noexcept;
  SqliteConnection& operator=(SqliteConnection&& other) noexcept;
  SqliteConnection(const SqliteConnection&) = delete;
  ~SqliteConnection();

  sqlite3* get() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }
  const std::shared_ptr<InterruptHandle>& interrupt_handle() const { return interrupt_; }
  void close();

 private:
  sqlite3* db_ = nullptr;
  std::shared_ptr<InterruptHandle> interrupt_;
};

// Statements prepared with sqlite3_prepare_v3 and finalized on destruction.
using Statement = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;
inline Statement make_statement(sqlite3_stmt* s) { return Statement(s, &sqlite3_finalize); }

// No string, blob or row of a connection may grow beyond this (SQLite's length limit).
inline constexpr int kSqliteLengthLimit = 16 * 1024 * 1024;

// Opens an existing file (never creates one, never reads the path as a URI), with the busy
// time-out, trusted_schema off, no attachments and the 16 MiB length limit. A read-only open of a
// file with a hot journal (a writer was cut off) first opens it read-write once, so SQLite rolls
// the unfinished write back; when that cannot be done, the failure is hot_journal_sentence.
std::string hot_journal_sentence(const std::filesystem::path& path);
// A read-only open of a WAL database that has no -shm file beside it, in a folder where SQLite
// cannot make one, fails with this sentence.
std::string wal_folder_sentence(const std::filesystem::path& path);
Result<SqliteConnection> open_sqlite_connection(const std::filesystem::path& path, bool writable);

// SQLITE_OK or SQLITE_DENY for one action; name1/name2 are SQLite's two name arguments and
// database the schema name SQLite passes third.
int sql_authorizer_policy(bool read_only, int action, const char* name1, const char* name2,
                          const char* database = nullptr);

void install_authorizer(sqlite3* db, bool read_only);

// The authorizer of a run, owned by the run and kept alive while installed. `vacuum_attach` is
// raised only while a plain VACUUM steps in writable mode: it lets through the one attachment
// that VACUUM makes for itself (an empty file name); every ATTACH a user writes stays refused.
struct AuthorizerState {
  bool read_only = true;
  bool vacuum_attach = false;
};
void install_authorizer(sqlite3* db, AuthorizerState* state);

// A VACUUM without INTO, told by its bytecode (the statement's text is only a first filter).
bool is_plain_vacuum(sqlite3_stmt* stmt);
void remove_authorizer(sqlite3* db);

bool interrupt_check(const std::atomic<bool>& cancel, const Deadline& deadline);
bool cancel_check(const std::atomic<bool>& cancel);
std::chrono::steady_clock::time_point ai_deadline();

// What the progress handler polls; owned by the run and kept alive while installed.
struct ProgressState {
  CancelFlag cancel;
  Deadline deadline;
};
// Installs the run's check (with the deadline) every 1000 instructions.
void install_run_progress(sqlite3* db, ProgressState* state);
// Installs the export's check (flag only).
void install_cancel_progress(sqlite3* db, ProgressState* state);
void remove_progress(sqlite3* db);

}  // namespace cvw::engine
