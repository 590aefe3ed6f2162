#include "engine/sqlite_policy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>
#include <utility>
#include <string_view>

#include "util/files.hpp"
#include "util/utf8.hpp"

namespace cvw::engine {

// The mutex is held during the SQLite call, so a connection being closed on another thread cannot
// be freed in the middle of it.
void InterruptHandle::interrupt() {
  std::lock_guard lock(mutex_);
  if (db_) sqlite3_interrupt(db_);
}

// Waits for an interrupt in progress; later ones find no connection and do nothing.
void InterruptHandle::detach() {
  std::lock_guard lock(mutex_);
  db_ = nullptr;
}

SqliteConnection::SqliteConnection(sqlite3* db)
    : db_(db), interrupt_(std::make_shared<InterruptHandle>(db)) {}

// The source is left without a connection, so its destructor closes nothing. Handles given out
// earlier keep reaching the same connection through its new owner.
SqliteConnection::SqliteConnection(SqliteConnection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), interrupt_(std::move(other.interrupt_)) {}

SqliteConnection& SqliteConnection::operator=(SqliteConnection&& other) noexcept {
  // Without this test, assigning an object to itself would close its own connection.
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    interrupt_ = std::move(other.interrupt_);
  }
  return *this;
}

SqliteConnection::~SqliteConnection() { close(); }

void SqliteConnection::close() {
  // Detaching must come before closing, or an interrupt could reach a freed connection. The null
  // checks let this run twice and on a moved-from object.
  if (interrupt_) interrupt_->detach();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

namespace {

Result<SqliteConnection> open_connection(const std::filesystem::path& path, bool writable) {
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_NOMUTEX | (writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY);
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  SqliteConnection conn(raw);
  if (rc != SQLITE_OK) {
    std::string message = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return fail(std::move(message));
  }
  sqlite3_extended_result_codes(raw, 1);
  auto step_failed = [&]() { return fail(sqlite3_errmsg(raw)); };
  if (sqlite3_busy_timeout(raw, 2000) != SQLITE_OK) return step_failed();
  if (sqlite3_exec(raw, "PRAGMA trusted_schema = 0", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return step_failed();
  }
  sqlite3_limit(raw, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_limit(raw, SQLITE_LIMIT_LENGTH, kSqliteLengthLimit);
  return conn;
}

// Bytes 18 and 19 of the header, the versions to write and to read the file, are 2 in WAL mode.
bool in_wal_mode(const std::filesystem::path& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  unsigned char header[20];
  return fd && ::pread(fd.get(), header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
         header[18] == 2 && header[19] == 2;
}

// The first read takes the shared lock, which is where SQLite finds a hot journal.
int first_read(sqlite3* db) { return sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr); }

}  // namespace

std::string hot_journal_sentence(const std::filesystem::path& path) {
  return "An unfinished write to " + util::lossy_utf8(path.string()) +
         " must be rolled back before it can be opened, and that needs write access to its folder.";
}

std::string wal_folder_sentence(const std::filesystem::path& path) {
  return "Could not read " + util::lossy_utf8(path.string()) +
         ": a WAL database needs write access to its folder, or its -wal and -shm files beside it, to be read.";
}

Result<SqliteConnection> open_sqlite_connection(const std::filesystem::path& path, bool writable) {
  auto conn = open_connection(path, writable);
  if (!conn || writable) return conn;
  if (first_read(conn->get()) == SQLITE_OK) return conn;
  const int code = sqlite3_extended_errcode(conn->get());
  // A reader of a WAL database shares its -shm file, which it makes beside the file when none
  // is there: a folder it cannot write keeps it from reading at all.
  if (code != SQLITE_READONLY_ROLLBACK && ((code & 0xff) == SQLITE_READONLY || (code & 0xff) == SQLITE_CANTOPEN) &&
      in_wal_mode(path)) {
    return fail(wal_folder_sentence(path));
  }
  // A writer that was cut off left a hot journal, which only a connection that can write rolls
  // back; a read-only one refuses to read the file at all.
  if (code != SQLITE_READONLY_ROLLBACK) return conn;
  conn->close();
  {
    auto recovering = open_connection(path, true);
    if (!recovering || first_read(recovering->get()) != SQLITE_OK) return fail(hot_journal_sentence(path));
  }  // closed before the read-only open
  return open_connection(path, false);
}

namespace {

// The wanted name must be given in lower case, as only the other side is folded, and only for
// ASCII letters.
bool name_is(const char* name, std::string_view want) {
  if (!name) return false;
  const std::size_t n = std::strlen(name);
  if (n != want.size() || n == 0) return false;
  for (std::size_t i = 0; i < n; ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

bool name_in(const char* name, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (name_is(name, n)) return true;
  return false;
}

bool ends_with(const char* name, std::string_view suffix) {
  if (!name) return false;
  const std::string_view s(name);
  // Something must precede the suffix: "docs_data" matches "_data", but a table called just
  // "_data" does not.
  return s.size() > suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// FTS5 and R-Tree tables read their own shadow tables with internal statements, and FTS5 asks
// "PRAGMA data_version" to notice other writers. Those must compile in read-only mode for the
// tables to be queried at all; a user's statement that writes a shadow table is still refused,
// because read-only runs also require sqlite3_stmt_readonly.
bool internal_virtual_table_need(int action, const char* name1, const char* name2, const char* database) {
  // FTS5 names the schema ("PRAGMA 'main'.data_version"); a bare PRAGMA stays refused.
  if (action == SQLITE_PRAGMA) return name_is(name1, "data_version") && name2 == nullptr && database != nullptr;
  if (action == SQLITE_INSERT || action == SQLITE_UPDATE || action == SQLITE_DELETE) {
    // The first three endings belong to R-Tree shadow tables and the others to FTS5.
    for (auto suffix : {"_node", "_parent", "_rowid", "_data", "_idx", "_content", "_docsize", "_config"}) {
      if (ends_with(name1, suffix)) return true;
    }
  }
  return false;
}

int readonly_authorizer(void*, int action, const char* a, const char* b, const char* db, const char*) {
  return sql_authorizer_policy(true, action, a, b, db);
}
int writable_authorizer(void*, int action, const char* a, const char* b, const char* db, const char*) {
  return sql_authorizer_policy(false, action, a, b, db);
}
int run_authorizer(void* p, int action, const char* a, const char* b, const char* db, const char*) {
  const auto* state = static_cast<const AuthorizerState*>(p);
  // A plain VACUUM attaches a temporary database under an empty file name, which the general
  // policy would deny. VACUUM INTO attaches a named file and stays refused.
  if (state->vacuum_attach && !state->read_only && action == SQLITE_ATTACH && a && *a == '\0') {
    return SQLITE_OK;
  }
  return sql_authorizer_policy(state->read_only, action, a, b, db);
}

// Past white space and comments, the statement's text begins with the keyword VACUUM.
bool starts_with_vacuum(const char* sql) {
  const char* p = sql;
  for (;;) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
    if (p[0] == '-' && p[1] == '-') {
      while (*p && *p != '\n') ++p;
    } else if (p[0] == '/' && p[1] == '*') {
      const char* end = std::strstr(p + 2, "*/");
      // An unclosed comment runs to the end of the text, so no keyword can follow.
      if (!end) return false;
      p = end + 2;
    } else {
      break;
    }
  }
  static constexpr std::string_view kWord = "vacuum";
  // The terminating zero differs from every letter, so a shorter text ends the loop before
  // anything past it is read.
  for (std::size_t i = 0; i < kWord.size(); ++i) {
    char c = p[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kWord[i]) return false;
  }
  // The keyword must end here: "vacuum;" counts, while "vacuum_x" is a longer identifier. SQLite
  // also treats bytes from 0x80 up as identifier characters.
  const auto next = static_cast<unsigned char>(p[kWord.size()]);
  return !(std::isalnum(next) || next == '_' || next == '$' || next >= 0x80);
}

}  // namespace

int sql_authorizer_policy(bool read_only, int action, const char* name1, const char* name2,
                          const char* database) {
  switch (action) {
    case SQLITE_READ:
    case SQLITE_SELECT:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
      return SQLITE_DENY;
    case SQLITE_FUNCTION:
      return name_in(name2, {"eval", "readfile", "writefile", "load_extension", "fts3_tokenizer"})
                 ? SQLITE_DENY
                 : SQLITE_OK;
    case SQLITE_PRAGMA:
      if (name_in(name1, {"temp_store_directory", "data_store_directory", "writable_schema"})) {
        return SQLITE_DENY;
      }
      if (!read_only) return SQLITE_OK;
      return internal_virtual_table_need(action, name1, name2, database) ? SQLITE_OK : SQLITE_DENY;
    default:
      if (!read_only) return SQLITE_OK;
      return internal_virtual_table_need(action, name1, name2, database) ? SQLITE_OK : SQLITE_DENY;
  }
}

void install_authorizer(sqlite3* db, bool read_only) {
  sqlite3_set_authorizer(db, read_only ? readonly_authorizer : writable_authorizer, nullptr);
}

// SQLite keeps the pointer and the callback reads it afresh, so changing the state changes the
// rules without installing again.
void install_authorizer(sqlite3* db, AuthorizerState* state) {
  sqlite3_set_authorizer(db, run_authorizer, state);
}

bool is_plain_vacuum(sqlite3_stmt* stmt) {
  const char* sql = sqlite3_sql(stmt);
  // The text is tested first, so other statements are never switched to EXPLAIN.
  if (!sql || !starts_with_vacuum(sql)) return false;
  // The Vacuum opcode's second operand names the register of the INTO file name; 0 without one.
  if (sqlite3_stmt_explain(stmt, 1) != SQLITE_OK) return false;
  bool plain = false, seen = false;
  // In EXPLAIN mode stepping lists the program without running it. Column 1 is the opcode and
  // column 3 its second operand, so "VACUUM" shows 0 there and "VACUUM INTO 'x'" a register
  // number.
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* opcode = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
    if (opcode && std::string_view(opcode) == "Vacuum") {
      seen = true;
      plain = sqlite3_column_int(stmt, 3) == 0;
    }
  }
  // SQLite refuses to change the EXPLAIN mode of a statement that is still active, so the reset
  // comes first.
  sqlite3_reset(stmt);
  if (sqlite3_stmt_explain(stmt, 0) != SQLITE_OK) return false;
  return seen && plain;
}

void remove_authorizer(sqlite3* db) { sqlite3_set_authorizer(db, nullptr, nullptr); }

// Without a deadline only the flag counts. Relaxed order is enough because no other data is handed
// over with the flag.
bool interrupt_check(const std::atomic<bool>& cancel, const Deadline& deadline) {
  if (cancel.load(std::memory_order_relaxed)) return true;
  return deadline && std::chrono::steady_clock::now() > *deadline;
}

bool cancel_check(const std::atomic<bool>& cancel) { return cancel.load(std::memory_order_relaxed); }

// The ten seconds start at this call. The steady clock keeps them unaffected by changes to the
// system time.
std::chrono::steady_clock::time_point ai_deadline() {
  return std::chrono::steady_clock::now() + std::chrono::seconds(10);
}

namespace {
// A nonzero return makes SQLite abandon the statement as interrupted.
int run_progress(void* p) {
  const auto* state = static_cast<const ProgressState*>(p);
  return interrupt_check(*state->cancel, state->deadline) ? 1 : 0;
}
int cancel_progress(void* p) {
  const auto* state = static_cast<const ProgressState*>(p);
  return cancel_check(*state->cancel) ? 1 : 0;
}
}  // namespace

void install_run_progress(sqlite3* db, ProgressState* state) {
  // The callback runs about once per 1000 virtual machine instructions, so a stop is noticed
  // between those points, not at once.
  sqlite3_progress_handler(db, 1000, run_progress, state);
}
// This variant ignores any deadline in the state, so only the flag can end the statement.
void install_cancel_progress(sqlite3* db, ProgressState* state) {
  sqlite3_progress_handler(db, 1000, cancel_progress, state);
}
void remove_progress(sqlite3* db) { sqlite3_progress_handler(db, 0, nullptr, nullptr); }

}  // namespace cvw::engine
