/*
 * Tests of the connection and fencing code against real SQLite databases, on disk and in memory.
 * They check the linked library's build options, what a freshly opened connection permits, which
 * statements the authorizer lets through in each mode, and when the progress check ends a
 * statement. The authorizer cases go through run_under, which installs the authorizer, compiles
 * and steps one statement, and turns the result into a short text to compare. The policy function
 * and the interrupt checks are also called directly, without a connection.
 */
#include "engine/sqlite_policy.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "engine/test_support.hpp"

namespace cvw::engine {
namespace {

using testing::TempDir;

// The version number packs major, minor and patch as major * 1000000 + minor * 1000 + patch, so
// 3046000 means 3.46.0 or later.
TEST(SqliteBuild, HasTheFeaturesWeRelyOn) {
  EXPECT_GE(sqlite3_libversion_number(), 3046000);
  EXPECT_TRUE(sqlite3_threadsafe());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  std::set<std::string> options;
  sqlite3_exec(
      db, "PRAGMA compile_options",
      [](void* p, int, char** v, char**) {
        static_cast<std::set<std::string>*>(p)->insert(v[0]);
        return 0;
      },
      &options, nullptr);
  sqlite3_close(db);
  for (const char* want : {"ENABLE_FTS3", "ENABLE_FTS4", "ENABLE_FTS5", "ENABLE_RTREE", "ENABLE_DBSTAT_VTAB",
                           "ENABLE_COLUMN_METADATA", "ENABLE_STAT4", "THREADSAFE=1", "OMIT_LOAD_EXTENSION"}) {
    EXPECT_TRUE(options.count(want)) << want;
  }
  // With this option SQLite would read a name starting with "file:" as a URI even when the open
  // flags don't ask for it.
  EXPECT_FALSE(options.count("USE_URI=1"));
}

TEST(OpenConnection, NeverCreatesAFile) {
  TempDir dir;
  // Asks for write access, since that is the mode in which a missing file could be created.
  auto conn = open_sqlite_connection(dir / "missing.db", true);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error(), "unable to open database file");
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.db"));
}

TEST(OpenConnection, AppliesLimits) {
  TempDir dir;
  testing::make_db(dir / "a.db", "CREATE TABLE t(x)");
  auto conn = open_sqlite_connection(dir / "a.db", false);
  ASSERT_TRUE(conn);
  // A new value of -1 makes sqlite3_limit report the current limit without changing it.
  EXPECT_EQ(sqlite3_limit(conn->get(), SQLITE_LIMIT_ATTACHED, -1), 0);
  EXPECT_EQ(sqlite3_limit(conn->get(), SQLITE_LIMIT_LENGTH, -1), 16 * 1024 * 1024);
  EXPECT_TRUE(sqlite3_db_readonly(conn->get(), "main"));
}

// Compiles (and, when it compiles, runs) one statement under the authorizer.
std::string run_under(sqlite3* db, bool read_only, const std::string& sql) {
  // SQLite consults the authorizer while it compiles, so it must be in place before the prepare; a
  // refusal then shows up as a prepare error.
  install_authorizer(db, read_only);
  sqlite3_stmt* raw = nullptr;
  std::string outcome;
  if (sqlite3_prepare_v3(db, sql.c_str(), -1, 0, &raw, nullptr) != SQLITE_OK) {
    outcome = sqlite3_errmsg(db);
  } else if (read_only && !sqlite3_stmt_readonly(raw)) {
    // The authorizer let it compile, but SQLite reports that it would change the database, so it
    // is not stepped. The direct writes to shadow tables below end here in read-only mode.
    outcome = "writes";
  } else {
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    }
    // The message is copied into the string before finalize, as SQLite owns the text and later
    // calls may change it.
    outcome = rc == SQLITE_DONE ? "ok" : sqlite3_errmsg(db);
  }
  // After a failed prepare raw is still null, which sqlite3_finalize accepts as a no-op.
  sqlite3_finalize(raw);
  remove_authorizer(db);
  return outcome;
}

TEST(Authorizer, QueriesTimesModes) {
  TempDir dir;
  testing::make_db(dir / "a.db",
                   "CREATE TABLE t(x); INSERT INTO t VALUES (1),(2);"
                   "CREATE VIRTUAL TABLE docs USING fts5(body); INSERT INTO docs VALUES ('hello world');"
                   "CREATE VIRTUAL TABLE old USING fts4(body); INSERT INTO old VALUES ('hello');"
                   "CREATE VIRTUAL TABLE boxes USING rtree(id, x0, x1); INSERT INTO boxes VALUES (1, 0, 5);");
  auto conn = open_sqlite_connection(dir / "a.db", true);
  ASSERT_TRUE(conn);
  sqlite3* db = conn->get();
  const std::string denied = "not authorized";
  struct Case {
    const char* sql;
    std::string read_only;
    std::string writable;
  };
  // The order matters, because all cases share one connection: COMMIT ends the BEGIN before it,
  // RELEASE needs the savepoint, and ALTER TABLE u needs the table made one case earlier.
  const std::initializer_list<Case> cases = {
      {"SELECT x FROM t", "ok", "ok"},
      {"SELECT upper('a')", "ok", "ok"},
      {"WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n+1 FROM c WHERE n<5) SELECT n FROM c", "ok", "ok"},
      {"SELECT fts3_tokenizer('simple')", "not authorized to use function: fts3_tokenizer",
       "not authorized to use function: fts3_tokenizer"},
      {"SELECT FTS3_TOKENIZER('simple')", "not authorized to use function: FTS3_TOKENIZER",
       "not authorized to use function: FTS3_TOKENIZER"},
      {"ATTACH 'x.db' AS x", denied, denied},
      {"DETACH main", denied, denied},
      {"PRAGMA user_version", denied, "ok"},
      {"PRAGMA user_version = 3", denied, "ok"},
      {"PRAGMA writable_schema = 1", denied, denied},
      {"PRAGMA Temp_Store_Directory = '/tmp'", denied, denied},
      {"PRAGMA data_version", denied, "ok"},
      {"SELECT * FROM pragma_database_list", denied, "ok"},
      {"BEGIN", denied, "ok"},
      {"COMMIT", denied, "ok"},
      {"SAVEPOINT s", denied, "ok"},
      {"RELEASE s", denied, "ok"},
      {"INSERT INTO t VALUES (3)", denied, "ok"},
      {"CREATE TABLE u(y)", denied, "ok"},
      {"ALTER TABLE u ADD COLUMN z", "no such table: u", "ok"},
      {"ALTER TABLE t ADD COLUMN z", denied, "ok"},
      {"SELECT rowid FROM docs WHERE docs MATCH 'hello'", "ok", "ok"},
      {"SELECT count(*) FROM old WHERE old MATCH 'hello'", "ok", "ok"},
      {"SELECT id FROM boxes WHERE x0 < 3", "ok", "ok"},
      {"SELECT key FROM json_each('[1,2]')", "ok", "ok"},
      {"SELECT count(*) FROM dbstat", "ok", "ok"},
      // The shadow tables stay closed to a user's own writes in read-only mode.
      {"INSERT INTO docs_data VALUES (99, x'00')", "writes", "ok"},
      {"DELETE FROM boxes_node WHERE nodeno = 99", "writes", "ok"},
      {"INSERT INTO docs(docs) VALUES ('optimize')", denied, "ok"},
  };
  // The read-only pass must come first. Table u does not exist yet, hence "no such table: u";
  // after the writable pass it would exist and that expectation would no longer hold.
  for (const auto& c : cases) {
    EXPECT_EQ(run_under(db, true, c.sql), c.read_only) << "read-only: " << c.sql;
  }
  for (const auto& c : cases) {
    EXPECT_EQ(run_under(db, false, c.sql), c.writable) << "writable: " << c.sql;
  }
}

TEST(Authorizer, NamesMatchWholeAndCaseInsensitively) {
  struct Case { int action; const char* a; const char* b; bool read_only; int want; };
  for (auto c : std::initializer_list<Case>{
           {SQLITE_FUNCTION, nullptr, "EVAL", false, SQLITE_DENY},
           {SQLITE_FUNCTION, nullptr, "eval2", false, SQLITE_OK},
           {SQLITE_FUNCTION, nullptr, "evaluate", true, SQLITE_OK},
           {SQLITE_FUNCTION, nullptr, "", true, SQLITE_OK},
           {SQLITE_PRAGMA, "Writable_Schema", nullptr, false, SQLITE_DENY},
           {SQLITE_PRAGMA, "writable_schema2", nullptr, false, SQLITE_OK},
           {SQLITE_REINDEX, nullptr, nullptr, true, SQLITE_DENY},
           {SQLITE_REINDEX, nullptr, nullptr, false, SQLITE_OK},
           {9999, nullptr, nullptr, true, SQLITE_DENY},
       }) {
    EXPECT_EQ(sql_authorizer_policy(c.read_only, c.action, c.a, c.b), c.want) << (c.a ? c.a : "") << (c.b ? c.b : "");
  }
}

TEST(ProgressCheck, CancelAndDeadline) {
  std::atomic<bool> cancel{false};
  const auto now = std::chrono::steady_clock::now();
  EXPECT_FALSE(interrupt_check(cancel, std::nullopt));
  EXPECT_FALSE(interrupt_check(cancel, now + std::chrono::hours(1)));
  EXPECT_TRUE(interrupt_check(cancel, now - std::chrono::milliseconds(1)));
  cancel = true;
  EXPECT_TRUE(interrupt_check(cancel, std::nullopt));
  EXPECT_TRUE(cancel_check(cancel));
  EXPECT_TRUE(cancel.load()) << "the check only reads the flag";
  // The starting time was taken earlier, so only a lower bound is checked: more than nine seconds
  // after it.
  const auto d = ai_deadline();
  EXPECT_GT(d, now + std::chrono::seconds(9));
}

TEST(ProgressCheck, StopsARunningStatement) {
  TempDir dir;
  testing::make_db(dir / "a.db", "CREATE TABLE t(x)");
  auto conn = open_sqlite_connection(dir / "a.db", false);
  ASSERT_TRUE(conn);
  // The flag stays false and the deadline is already a second past, so the deadline alone must end
  // the query, whose recursion has no end of its own.
  ProgressState state{std::make_shared<std::atomic<bool>>(false),
                      std::chrono::steady_clock::now() - std::chrono::seconds(1)};
  install_run_progress(conn->get(), &state);
  EXPECT_EQ(run_under(conn->get(), true,
                      "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n+1 FROM c) SELECT count(*) FROM c"),
            "interrupted");
  // The handler holds a pointer to state, which is destroyed before conn, so it is removed while
  // state still exists.
  remove_progress(conn->get());
}

TEST(InterruptHandle, OutlivesItsConnection) {
  auto conn = SqliteConnection();
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  conn = SqliteConnection(db);
  // auto copies the shared pointer, so the handle lives on whatever the connection does with its
  // own.
  auto handle = conn.interrupt_handle();
  conn.close();
  handle->interrupt();  // must not touch the closed connection
  SUCCEED();
}

}  // namespace
}  // namespace cvw::engine
