/*
 * Checks SQL runs end to end against real SQLite files: what a run returns, where its limits cut,
 * and which sentence a refusal gives. A test opens a source through the fixture, calls
 * execute_local through a short wrapper, and compares the result, the source's revision counter
 * and often the file itself, read back by path. Failure texts are compared whole where possible,
 * so a changed wording or a changed order of checks shows up here. Tests of locks, cancellation
 * and the gate need a second thread, and they join it before they look at what it produced.
 */
#include "engine/execute.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "engine/run_fixture.hpp"
#include "engine/source_ops.hpp"
#include "util/crypto.hpp"

namespace cvw::engine {
namespace {

using run_testing::Fixture;

// Ending of a failed run that left no transaction open. Refusals that come before the run, such as
// a source that isn't open, a busy connection or a missing row grant, carry neither this ending
// nor the next one, and the tests compare those to the bare sentence.
constexpr const char* kNone = " Transaction: none.";
constexpr const char* kOpen = " Transaction: open; review and commit/rollback.";

// Prefix for a query that reads the numbers 1 to n from s. The seed row 1 is there whatever n is,
// so n must be at least 1. The trailing space lets the caller append SELECT or INSERT directly.
std::string series(int n) {
  return "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n+1 FROM s WHERE n < " + std::to_string(n) +
         ") ";
}
// SQL for a text of n letters x that stays short however large n is. hex turns n zero bytes into
// 2n digits and replace makes one x of each pair: for 3, '000000' becomes 'xxx'.
std::string xs(int n) { return "replace(hex(zeroblob(" + std::to_string(n) + ")),'00','x')"; }
// Without a WHERE the recursion never runs dry and count(*) never yields its row, so only an
// interrupt can end this statement.
constexpr const char* kEndless =
    "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n+1 FROM s) SELECT count(*) FROM s";

// Gives n columns for n of 1 or more, since the first is part of the starting text.
std::string select_columns(int n) {
  std::string sql = "SELECT 1";
  for (int i = 1; i < n; ++i) sql += ",1";
  return sql;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Runs fn on another thread: a test that holds a lock must not try it again from its own thread.
template <class F>
auto elsewhere(F fn) {
  // Needs an fn that returns a Result, because the starting value is made with fail. Joining
  // before the return keeps the references captured by the thread valid.
  decltype(fn()) out = fail("not run");
  std::thread([&] { out = fn(); }).join();
  return out;
}

// GoogleTest builds a new object for each test, so each one gets its own Fixture and can use names
// like a.db again.
class Execute : public ::testing::Test {
 protected:
  // The defaults describe a plain user run: first page, no AI fences. Tests switch on only the
  // arguments they are about.
  Result<ExecuteResult> run(const std::string& id, const std::string& sql, std::uint64_t offset = 0,
                            bool ai = false, bool mcp = false, const ExecuteConfig& config = {}) {
    return execute_local(f.ws(), id, sql, offset, ai, mcp, config);
  }
  std::uint64_t revision(const std::string& id) { return f.source(id)->revision.load(); }
  Fixture f;
};

// The trigger body holds a semicolon of its own, so the script gives six sets only if it is split
// by SQLite's grammar and not at each semicolon.
TEST_F(Execute, RunsAScriptAndReportsEachStatement) {
  const std::string id = f.open_db("a.db", "", true);
  auto r = run(id,
               "CREATE TABLE t(x); INSERT INTO t VALUES (1),(2); CREATE TABLE log(n);"
               "CREATE TRIGGER tr AFTER UPDATE ON t BEGIN INSERT INTO log VALUES (new.x); END;"
               "UPDATE t SET x = x + 1; SELECT x FROM t ORDER BY x");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->sets.size(), 6u);
  EXPECT_EQ(r->sets[1].affected, 2u);
  // Two updated rows plus the two log rows that the trigger inserts.
  EXPECT_EQ(r->sets[4].affected, 4u) << "trigger changes count too";
  EXPECT_TRUE(r->sets[4].columns.empty());
  EXPECT_FALSE(r->sets[4].readonly);
  EXPECT_EQ(r->sets[4].sql, "UPDATE t SET x = x + 1;");
  const auto& query = r->sets[5];
  EXPECT_TRUE(query.readonly);
  EXPECT_EQ(query.columns, std::vector<std::string>{"x"});
  ASSERT_EQ(query.rows.size(), 2u);
  // The update turned 1 and 2 into 2 and 3, so the second row in order is 3.
  EXPECT_EQ(query.rows[1][0], Cell::integer(3));
  EXPECT_EQ(query.affected, 0u);
  EXPECT_TRUE(r->autocommit);
  // Six statements, one step: the revision rises once per run, not once per statement.
  EXPECT_EQ(r->revision, 1u);
}

TEST_F(Execute, TurnsEveryStorageClassIntoACell) {
  const std::string id = f.open_db("a.db", "", false);
  auto r = run(id, "SELECT NULL AS a, -42 AS a, 1.5, 'h\xC3\xA9', x'0001FF', CAST(x'41FF42' AS TEXT), ?1 IS NULL");
  ASSERT_FALSE(r);  // a parameter marker is never bound
  EXPECT_EQ(r.error(), std::string("Wrong number of parameters passed to query. Got 0, needed 1") + kNone);

  r = run(id, "SELECT NULL AS a, -42 AS a, 1.5, 'h\xC3\xA9', x'0001FF', CAST(x'41FF42' AS TEXT)");
  ASSERT_TRUE(r) << r.error();
  const auto& set = r->sets.at(0);
  // Equal column names are both kept, and a column without an alias is named by the text of its
  // expression.
  EXPECT_EQ(set.columns,
            (std::vector<std::string>{"a", "a", "1.5", "'h\xC3\xA9'", "x'0001FF'", "CAST(x'41FF42' AS TEXT)"}));
  ASSERT_EQ(set.rows.size(), 1u);
  // The byte FF isn't valid UTF-8 and comes back as U+FFFD, the bytes EF BF BD. The blob needs its
  // explicit length because it starts with a NUL, and the last literal is split so that B isn't
  // read as another hex digit of the escape.
  EXPECT_EQ(set.rows[0], (std::vector<Cell>{Cell::null(), Cell::integer(-42), Cell::real(1.5),
                                            Cell::text("h\xC3\xA9"), Cell::blob(std::string_view("\x00\x01\xFF", 3)),
                                            Cell::text("A\xEF\xBF\xBD" "B")}));
  EXPECT_FALSE(set.truncated_cells);
  EXPECT_EQ(r->revision, 0u) << "a read-only run that changed nothing";
}

// Tries each limit at its exact size, one byte past it and well past it. A cut value sets
// truncated_cells, while truncated stays false because no row is missing.
TEST_F(Execute, KeepsTheSizeLimitsOfEachValue) {
  const std::string id = f.open_db("a.db", "", false);
  const std::string x32767(32767, 'x'), x32768(32768, 'x');
  const std::string zeros(kMaxBlobBytes, '\0');
  struct Case {
    std::string sql;
    Cell cell;
    bool cut;
  };
  // In the straddling case 32767 letters, a 3-byte character and 7230 letters make 40000 bytes.
  // Cutting at 32768 would keep one byte of the character, so the text ends at 32767 instead.
  const std::vector<Case> cases = {
      {"SELECT " + xs(32768), Cell::text(x32768), false},
      {"SELECT " + xs(32769), Cell::text(x32768), true},
      {"SELECT " + xs(40000), Cell::text(x32768), true},
      // The three-byte character that straddles the limit is dropped whole.
      {"SELECT " + xs(32767) + "||'\xE2\x82\xAC'||" + xs(7230), Cell::text(x32767), true},
      {"SELECT zeroblob(24576)", Cell::blob(zeros), false},
      {"SELECT zeroblob(24577)", Cell::blob(zeros), true},
      {"SELECT zeroblob(30000)", Cell::blob(zeros), true},
  };
  for (const auto& c : cases) {
    auto r = run(id, c.sql);
    ASSERT_TRUE(r) << r.error();
    const auto& set = r->sets.at(0);
    ASSERT_EQ(set.rows.size(), 1u);
    // Compares with == inside EXPECT_TRUE so that a failure prints the byte count and not two
    // values of up to 32 KB.
    EXPECT_TRUE(set.rows[0][0] == c.cell) << c.sql << " gave " << set.rows[0][0].value.size() << " bytes";
    EXPECT_EQ(set.truncated_cells, c.cut) << c.sql;
    EXPECT_FALSE(set.truncated);
  }
}

// The cases run in turn on one writable source, so the inserts add up and the row count at the end
// depends on all of them.
TEST_F(Execute, KeepsTheLimitsOfTextStatementsColumnsAndRows) {
  const std::string id = f.open_db("a.db", "CREATE TABLE t(x);", true);
  struct Case {
    std::string sql;
    std::string error;  // "" when the run succeeds
    std::size_t sets, rows;
    bool truncated;
  };
  // "SELECT 1" is 8 bytes, so the padding brings the text to exactly 1,000,000 bytes, the longest
  // one accepted.
  const std::string padded = "SELECT 1" + std::string(kMaxSqlBytes - 8, ' ');
  // Blank text, including the ideographic space U+3000, is refused like empty text. Empty
  // statements between semicolons and a trailing comment don't count towards the 50. The NUL case
  // passes its length, 18, because the string would otherwise end at the NUL.
  const std::vector<Case> cases = {
      {padded, "", 1, 1, false},
      {padded + " ", "Write a query of at most 1 MB before running it.", 0, 0, false},
      {"", "Write a query of at most 1 MB before running it.", 0, 0, false},
      {" \n\t\xE3\x80\x80", "Write a query of at most 1 MB before running it.", 0, 0, false},
      {repeat("INSERT INTO t VALUES (1);", 50), "", 50, 0, false},
      {repeat("INSERT INTO t VALUES (1);;", 50) + " -- done", "", 50, 0, false},
      {repeat("INSERT INTO t VALUES (1);", 51),
       "A script may contain at most 50 statements. Earlier statements may have run; review "
       "transaction state.",
       0, 0, false},
      {select_columns(200), "", 1, 1, false},
      {select_columns(201), "Select at most 200 columns for an interactive preview.", 0, 0, false},
      {series(200) + "SELECT n FROM s", "", 1, 200, false},
      {series(201) + "SELECT n FROM s", "", 1, 200, true},
      {std::string("SELECT 1;\0SELECT 2", 18), "Remove NUL characters from the query before running it.", 0, 0,
       false},
  };
  for (const auto& c : cases) {
    auto r = run(id, c.sql);
    // Some of the queries are a megabyte long, so failure messages show only the first 60 bytes.
    const std::string label = c.sql.substr(0, 60);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(r.error(), c.error + kNone) << label;
      continue;
    }
    ASSERT_TRUE(r) << label << ": " << r.error();
    ASSERT_EQ(r->sets.size(), c.sets) << label;
    EXPECT_EQ(r->sets.back().rows.size(), c.rows) << label;
    EXPECT_EQ(r->sets.back().truncated, c.truncated) << label;
  }
  // 50 + 50 inserts ran, and the first 50 of the failed script kept their effect.
  EXPECT_EQ(Fixture::scalar(f.path("a.db"), "SELECT count(*) FROM t"), 150);
}

// The row limit applies to the preview, not to the write: 200 of the returned rows are kept, yet
// all 250 are inserted and counted in affected.
TEST_F(Execute, StepsAWritingStatementToItsEndPastTheRowLimit) {
  const std::string id = f.open_db("a.db", "CREATE TABLE t(x);", true);
  auto r = run(id, series(250) + "INSERT INTO t SELECT n FROM s RETURNING x");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->sets[0].rows.size(), 200u);
  EXPECT_TRUE(r->sets[0].truncated);
  EXPECT_EQ(r->sets[0].affected, 250u);
  EXPECT_EQ(Fixture::scalar(f.path("a.db"), "SELECT count(*) FROM t"), 250);
}

TEST_F(Execute, SharesOneByteBudgetAcrossTheRun) {
  const std::string id = f.open_db("a.db", "", false);
  // 200 rows of 32768 bytes would take about 6.5 MB, and the cell limit is 2,097,152 bytes. Fewer
  // than 64 such rows fit, which is why the bounds below are 50 and 200.
  const std::string big = series(200) + "SELECT " + xs(32768) + " FROM s";
  auto r = run(id, big);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->sets[0].truncated);
  EXPECT_LT(r->sets[0].rows.size(), 200u);
  EXPECT_GT(r->sets[0].rows.size(), 50u);

  // The first statement has used up the budget, so the second can't even pay for its column names
  // and SQL text. The whole run then fails, and the first statement's rows aren't returned.
  r = run(id, big + "; SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::string("Result metadata exceeds the preview limit. Select fewer columns or run "
                                   "statements separately.") +
                           kNone);
}

// Rebuilds the budget sum by hand, so a change to how a run charges for metadata or cells has to
// be made here as well.
TEST_F(Execute, KeepsACellThatReachesTheBudgetExactlyAndDropsOnePast) {
  const std::string sql = "SELECT v FROM t ORDER BY id";
  // What is charged before the first cell: the starting amount, the column names as JSON, the
  // statement's SQL as JSON and a fixed 512. Each cell then costs its JSON length plus 8.
  const std::uint64_t metadata = kBudgetStart + columns_json_length({"v"}) + util::json_string_length(sql) + 512;
  const std::uint64_t full_row = cell_json_length(Cell::text(std::string(32768, 'x'))) + 8;
  // The last value needs escapes and holds a two-byte character, so its JSON is longer than it.
  const std::string tail = "\"\\\t\x01\xC3\xA9";
  // char(9, 1, 233) yields a tab, the byte 01 and é, which together with the quote and the
  // backslash gives the same bytes as tail.
  const std::string tail_sql = "'\"\\' || char(9, 1, 233)";
  const std::uint64_t tail_charge = cell_json_length(Cell::text(tail)) + 8;
  // Number of letters x that fills the budget to the byte. An x takes one byte in JSON, and the
  // tail's charge already includes the fixed cost of the cell. 63 full texts leave at most 32768
  // bytes, so the last value stays under the text limit and only the budget can affect it.
  const std::uint64_t last = kBudgetCellLimit - metadata - 63 * full_row - tail_charge;
  // With 0 extra letters the sum lands on the limit and all 64 rows are kept. With 1 it is a byte
  // over, so the last row is dropped and the set is marked truncated.
  for (const std::uint64_t extra : {0, 1}) {
    const std::string name = "b" + std::to_string(extra) + ".db";
    const std::string id = f.open_db(
        name,
        "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);" + series(63) + "INSERT INTO t(v) SELECT " + xs(32768) +
            " FROM s; INSERT INTO t(v) VALUES (" + xs(static_cast<int>(last + extra)) + " || " + tail_sql + ");",
        false);
    auto r = run(id, sql);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->sets[0].rows.size(), extra ? 63u : 64u) << extra;
    EXPECT_EQ(r->sets[0].truncated, extra == 1) << extra;
    if (!extra) {
      EXPECT_EQ(r->sets[0].rows.back()[0], Cell::text(std::string(last, 'x') + tail));
    }
  }
}

TEST_F(Execute, PagesThroughOneReadOnlyStatement) {
  const std::string id =
      f.open_db("a.db", "CREATE TABLE t(n);" + series(450) + "INSERT INTO t SELECT n FROM s;", true);
  const std::string query = "SELECT n FROM t ORDER BY n";
  struct Page {
    std::uint64_t offset;
    std::size_t rows;
    std::int64_t first;
    bool truncated;
  };
  // From 450 rows, offset 200 gives 201 to 400 with more to come, and offset 400 gives the last
  // 50. An offset at or past the end is an empty page and not an error. The value of first isn't
  // used when no rows are expected.
  for (const auto& p : std::vector<Page>{{200, 200, 201, true}, {400, 50, 401, false}, {450, 0, 0, false},
                                         {10'000, 0, 0, false}}) {
    auto r = run(id, query, p.offset);
    ASSERT_TRUE(r) << r.error();
    const auto& set = r->sets.at(0);
    EXPECT_EQ(set.columns, std::vector<std::string>{"n"});
    ASSERT_EQ(set.rows.size(), p.rows) << p.offset;
    if (p.rows) {
      EXPECT_EQ(set.rows[0][0], Cell::integer(p.first));
    }
    EXPECT_EQ(set.truncated, p.truncated) << p.offset;
  }
  EXPECT_EQ(revision(id), 0u) << "paging runs read-only even on a writable source";

  struct Refusal {
    std::string sql, error;
  };
  for (const auto& c : std::vector<Refusal>{
           {"SELECT 1; SELECT 2", "Paging and AI execution require exactly one read-only statement."},
           {"UPDATE t SET n = n", "not authorized"},
           {"-- nothing", "Write a read-only query."},
           {"SELECT * FROM nowhere", "no such table: nowhere"},
       }) {
    // Offset 1 is enough to make a run a paging request. The source itself is writable, so the
    // refusals come from paging.
    auto r = run(id, c.sql, 1);
    ASSERT_FALSE(r) << c.sql;
    // Only the start is compared, because a compile error may add the place where it was found
    // before the transaction state.
    EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << r.error();
    EXPECT_TRUE(r.error().ends_with(kNone)) << r.error();
  }
  EXPECT_EQ(Fixture::scalar(f.path("a.db"), "SELECT sum(n) FROM t"), 450 * 451 / 2);
}

TEST_F(Execute, ReadOnlySourcesRunQueriesOnly) {
  const std::string id = f.open_db("a.db",
                                   "CREATE TABLE plain(x); CREATE TABLE log_data(x); CREATE VIRTUAL TABLE ft USING fts5(body);"
                                   "INSERT INTO ft VALUES ('hello world'), ('bye');",
                                   false);
  struct Case {
    std::string sql, error;
  };
  for (const auto& c : std::vector<Case>{
           {"UPDATE plain SET x = 1", "not authorized"},
           {"BEGIN", "not authorized"},
           {"PRAGMA user_version", "not authorized"},
           // The authorizer lets writes to shadow-table names through for FTS5 and R-Tree.
           {"INSERT INTO log_data VALUES (1)", "Only read-only statements are allowed here."},
       }) {
    auto r = run(id, c.sql);
    ASSERT_FALSE(r) << c.sql;
    EXPECT_EQ(r.error(), c.error + kNone);
  }
  // Full-text search has to keep working on a read-only source.
  auto r = run(id, "SELECT body FROM ft WHERE ft MATCH 'hello'");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->sets[0].rows.size(), 1u);
  EXPECT_EQ(r->sets[0].rows[0][0], Cell::text("hello world"));
  EXPECT_EQ(revision(id), 0u);
  // The refused insert must also have left the table empty, which the error text alone wouldn't
  // show.
  EXPECT_EQ(Fixture::scalar(f.path("a.db"), "SELECT count(*) FROM log_data"), 0);
}

// VACUUM makes an attachment of its own; a user's ATTACH and VACUUM INTO stay refused.
TEST_F(Execute, PlainVacuumRunsWithWritesOnOnly) {
  // 200 blobs of 1000 bytes are written and deleted, which leaves free pages in the file. A vacuum
  // that really ran is then visible as a smaller page count.
  const std::string script =
      "CREATE TABLE t(x);" + series(200) + "INSERT INTO t SELECT randomblob(1000) FROM s; DELETE FROM t;";
  const std::string on = f.open_db("on.db", script, true);
  const std::string off = f.open_db("off.db", script, false);
  const auto pages = [&](const char* name) { return Fixture::scalar(f.path(name), "PRAGMA page_count"); };
  const long long before = pages("on.db");
  struct Case {
    std::string sql, error;  // no error: it runs
  };
  // The script with VACUUM followed by ATTACH checks that what is allowed for the vacuum's own
  // attachment doesn't carry over to the next statement.
  for (const auto& c : std::vector<Case>{
           {"VACUUM", ""},
           {"  /* tidy */ vacuum main", ""},
           {"VACUUM; ATTACH '' AS x", "not authorized"},
           // Refused when its attachment is made, at step time.
           {"VACUUM INTO '" + f.path("copy.db").string() + "'", "authorization denied"},
           {"VACUUM main INTO '" + f.path("copy.db").string() + "'", "authorization denied"},
           {"ATTACH '' AS x", "not authorized"},
           {"ATTACH '" + f.path("off.db").string() + "' AS x", "not authorized"},
       }) {
    auto r = run(on, c.sql);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.sql << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.sql;
      EXPECT_EQ(r.error(), c.error + kNone) << c.sql;
    }
  }
  EXPECT_LT(pages("on.db"), before) << "the free pages are gone";
  EXPECT_FALSE(std::filesystem::exists(f.path("copy.db")));
  EXPECT_EQ(run(off, "VACUUM").error(), std::string("Only read-only statements are allowed here.") + kNone);
  // The page count of on.db serves for off.db too, since both files were built by the same script
  // with blobs of equal size.
  EXPECT_EQ(pages("off.db"), before);
}

// A path that names another file now than the one the source was opened on: the source makes
// way for a new one (new session) instead of reading the new file under the old identity.
TEST_F(Execute, AnAiRunOnAReplacedFileReopensTheSourceAndReadsNothing) {
  const std::string id = f.open_db("a.db", "CREATE TABLE t(x);", false);
  ASSERT_TRUE(grant_ai_access(f.ws(), id, true, true));
  const std::string session = f.source(id)->session;
  Fixture::make_db(f.path("b.db"), "CREATE TABLE u(y); INSERT INTO u VALUES (1);");
  // The rename puts a different file at the same path while the source is still open on the old
  // one.
  std::filesystem::rename(f.path("b.db"), f.path("a.db"));
  EXPECT_EQ(run(id, "SELECT y FROM u", 0, true, true).error(),
            "The database file was replaced on disk and has been opened again as a new source. Run the "
            "query again.");
  // The id goes on working after the reopening; the changed session is what tells the new source
  // from the old.
  EXPECT_NE(f.source(id)->session, session);
  EXPECT_EQ(run(id, "SELECT y FROM u", 0, true, true).error(),
            "Row access is not granted. Ask the user to enable result sharing for this source in Connect AI "
            "Apps.")
      << "the new source starts without grants";
  // Without the mcp flag no row grant is asked for, so this run reaches the new file's data.
  auto r = run(id, "SELECT y FROM u", 0, true, false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->sets[0].rows.at(0)[0], Cell::integer(1));
}

TEST_F(Execute, FailuresCarryThePositionAndTheTransactionState) {
  const std::string id = f.open_db("a.db", "CREATE TABLE t(x);", true);
  auto r = run(id, "SELECT 1; SELEC 2");
  ASSERT_FALSE(r);
  // The position counts from the text left after the first statement. That text starts with the
  // space behind the semicolon, hence the two spaces after "in" and offset 1 for SELEC.
  EXPECT_EQ(r.error(), std::string("near \"SELEC\": syntax error in  SELEC 2 at offset 1") + kNone);
  EXPECT_EQ(revision(id), 1u) << "a writable run raises the revision even when it fails";

  // The failing third statement doesn't undo the first two: the transaction they opened stays with
  // the source's connection and is still there for the next run.
  r = run(id, "BEGIN; INSERT INTO t VALUES (1); SELECT * FROM missing");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("no such table: missing")) << r.error();
  EXPECT_TRUE(r.error().ends_with(kOpen)) << r.error();

  r = run(id, "SELECT count(*) FROM t");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->autocommit) << "the script's transaction stays open";
  r = run(id, "ROLLBACK");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->autocommit);
  EXPECT_EQ(Fixture::scalar(f.path("a.db"), "SELECT count(*) FROM t"), 0);
}

TEST_F(Execute, RefusesWhatItCannotRun) {
  const std::string db = f.open_db("a.db", "", true);
  const std::string csv = f.open_text("a.csv", "a,b\n1,2\n");
  EXPECT_EQ(run("nope", "SELECT 1").error(), "This source is not open. Open it again from Explorer.");
  EXPECT_EQ(run(csv, "SELECT 1").error(), "Import this file into SQLite before running SQL.");
  // Holds the connection's lock so that the run below finds it taken. The run must answer at once
  // and not wait, because the lock is released only at the end of this test.
  auto held = f.source(db)->sqlite->connection.try_lock();
  ASSERT_TRUE(held);
  EXPECT_EQ(elsewhere([&] { return run(db, "SELECT 1"); }).error(),
            "This database is busy. Cancel or wait for the current operation.");
}

TEST_F(Execute, CancelStopsARunningStatement) {
  const std::string id = f.open_db("a.db", "", true);
  ASSERT_TRUE(cancel_source(f.ws(), id));
  auto r = run(id, "SELECT 1");
  ASSERT_TRUE(r) << "a cancel raised before the run is cleared by it: " << r.error();

  // cancel_source and the AI cancel flag each stop an endless recursive query; the deadline is
  // pushed out of reach so that only the cancel can end it.
  ExecuteConfig config;
  config.ai_time_limit = std::chrono::hours(1);
  // The first pass is a plain run stopped through its source, the second an AI run stopped through
  // the workspace's flag. The second needs the row grant to get as far as running.
  for (const bool mcp : {false, true}) {
    if (mcp) {
      ASSERT_TRUE(grant_ai_access(f.ws(), id, true, true));
    }
    std::atomic<bool> done{false};
    Result<ExecuteResult> out = fail("not run");
    std::thread runner([&] {
      out = run(id, kEndless, 0, mcp, mcp, config);
      done = true;
    });
    // One cancel isn't enough: a run clears a cancel raised before it starts, so a single early
    // one could be lost and the query would go on. Raising it every 2 ms until the thread reports
    // done makes sure that one arrives while the statement runs.
    while (!done) {
      if (mcp) {
        f.ws().mcp_cancel->exchange(true);
      } else {
        ASSERT_TRUE(cancel_source(f.ws(), id));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    runner.join();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), std::string("interrupted Query cancelled or time limit reached.") + kNone);
  }
}

// No cancel is raised here, so the 1 ms deadline alone ends the query. The message is the same as
// for a cancel.
TEST_F(Execute, AiRunsStopAtTheirDeadline) {
  const std::string id = f.open_db("a.db", "", true);
  ExecuteConfig config;
  config.ai_time_limit = std::chrono::milliseconds(1);
  auto r = run(id, kEndless, 0, true, false, config);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::string("interrupted Query cancelled or time limit reached.") + kNone);
  EXPECT_EQ(revision(id), 0u);
}

// The source is writable and holds a row grant, yet the AI runs may neither write nor raise the
// revision, with or without the mcp flag.
TEST_F(Execute, AiRunsReadOnlyOnTheirOwnConnection) {
  const std::string id = f.open_db("a.db", "CREATE TABLE t(x); INSERT INTO t VALUES (7);", true);
  ASSERT_TRUE(grant_ai_access(f.ws(), id, true, true));
  for (const bool mcp : {false, true}) {
    auto r = run(id, "SELECT x FROM t", 0, true, mcp);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->sets[0].rows.at(0)[0], Cell::integer(7));
    EXPECT_TRUE(r->autocommit);
    EXPECT_EQ(run(id, "DELETE FROM t", 0, true, mcp).error(), std::string("not authorized") + kNone);
    EXPECT_EQ(run(id, "SELECT 1; SELECT 2", 0, true, mcp).error(),
              std::string("Paging and AI execution require exactly one read-only statement.") + kNone);
  }
  EXPECT_EQ(revision(id), 0u);
}

// Each step sets up two reasons to refuse, where it can, and checks which one is reported. For mcp
// runs the order is gate, open source, row grant, busy connection, open transaction.
TEST_F(Execute, AiRefusalsComeInTheirOrder) {
  const std::string db = f.open_db("a.db", "CREATE TABLE t(x);", true);
  const std::string csv = f.open_text("a.csv", "a\n1\n");
  const std::string kGate = "Another MCP query is running. Cancel it or wait for completion.";
  {
    // An unknown id with the gate held gets the gate's sentence, so the gate is taken before the
    // source is looked up. The block ends the hold, and the later mcp runs depend on that.
    auto gate = f.ws().mcp_gate.try_lock();
    ASSERT_TRUE(gate);
    EXPECT_EQ(elsewhere([&] { return run("nope", "SELECT 1", 0, true, true); }).error(), kGate);
  }
  EXPECT_EQ(run("nope", "SELECT 1", 0, true, true).error(), kSourceNotOpenSentence);
  const std::string kNoRows =
      "Row access is not granted. Ask the user to enable result sharing for this source in Connect AI Apps.";
  // A text file without a grant is refused for the grant first. Without the mcp flag that check is
  // skipped and the kind of source decides.
  EXPECT_EQ(run(csv, "SELECT 1", 0, true, true).error(), kNoRows);
  EXPECT_EQ(run(csv, "SELECT 1", 0, true, false).error(), "Import this file into SQLite before running SQL.");
  ASSERT_TRUE(grant_ai_access(f.ws(), db, true, false));
  EXPECT_EQ(run(db, "SELECT 1", 0, true, true).error(), kNoRows);
  ASSERT_TRUE(grant_ai_access(f.ws(), db, true, true));

  ASSERT_TRUE(run(db, "BEGIN"));
  {
    // A transaction is open as well at this point, but its state is looked at only once the
    // connection's lock is held, so busy is the answer.
    auto held = f.source(db)->sqlite->connection.try_lock();
    ASSERT_TRUE(held);
    EXPECT_EQ(elsewhere([&] { return run(db, "SELECT 1", 0, true, true); }).error(),
              "This database is busy. Cancel or wait for the current operation.");
  }
  const std::string kTransaction =
      "Finish the open transaction before an AI query can run. AI never commits or rolls it back.";
  EXPECT_EQ(run(db, "SELECT 1", 0, true, true).error(), kTransaction);
  EXPECT_EQ(run(db, "SELECT 1", 0, true, false).error(), kTransaction);
  ASSERT_TRUE(run(db, "COMMIT"));
  EXPECT_TRUE(run(db, "SELECT 1", 0, true, true));
}

// Calls `action` from inside a running statement, through a SQL function on the run connection.
ExecuteConfig with_function(const char* name, std::function<void()>& action) {
  // The config keeps a reference to action and SQLite gets its address, so action must outlive the
  // run. An AI run opens its own connection, which the caller can reach only through this hook.
  ExecuteConfig config;
  config.on_run_connection = [name, &action](sqlite3* db) {
    // Registers a function without arguments that takes action as its user data. No destructor is
    // passed, since the caller owns action.
    sqlite3_create_function_v2(
        db, name, 0, SQLITE_UTF8, &action,
        [](sqlite3_context* ctx, int, sqlite3_value**) {
          (*static_cast<std::function<void()>*>(sqlite3_user_data(ctx)))();
          sqlite3_result_int(ctx, 1);
        },
        nullptr, nullptr, nullptr);
  };
  return config;
}

TEST_F(Execute, AiApplicationRunsAreAdmittedOneAtATimeAndRecheckTheirGrant) {
  const std::string id = f.open_db("a.db", "", false);
  ASSERT_TRUE(grant_ai_access(f.ws(), id, true, true));

  std::string second;
  // Starts the second run while the first is inside its statement and holds the gate. The second
  // must be refused without waiting: the join holds up the first run, so waiting for the gate
  // would block both for good.
  std::function<void()> start_second = [&] {
    std::thread([&] { second = run(id, "SELECT 1", 0, true, true).error(); }).join();
  };
  auto r = run(id, "SELECT during()", 0, true, true, with_function("during", start_second));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(second, "Another MCP query is running. Cancel it or wait for completion.");

  // The query itself succeeds, but the row grant is gone by the time it ends. The check after the
  // run then withholds the rows.
  std::function<void()> revoke = [&] { ASSERT_TRUE(grant_ai_access(f.ws(), id, true, false)); };
  r = run(id, "SELECT during()", 0, true, true, with_function("during", revoke));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Row access was revoked. Results were discarded.");
}

// The cancel note depends on the exact lowercase text "interrupted"; the capitalised form gets
// none. The transaction part is read from the connection, so it changes once BEGIN has run.
TEST(RunErrorMessage, NotesCancellationAndTransactionState) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  EXPECT_EQ(run_error_message(db, "interrupted"), "interrupted Query cancelled or time limit reached. Transaction: none.");
  EXPECT_EQ(run_error_message(db, "Interrupted"), "Interrupted Transaction: none.");
  ASSERT_EQ(sqlite3_exec(db, "BEGIN; CREATE TABLE t(x);", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(run_error_message(db, "x"), "x Transaction: open; review and commit/rollback.");
  sqlite3_close(db);
}

}  // namespace
}  // namespace cvw::engine
