/*
 * Runs import_csv against real files and a real SQLite analysis database in a temporary directory.
 * The fixture opens a CSV as a source, computes the fingerprint the import expects, runs the
 * import and then reads the database through a separate read-only connection, so the checks see
 * committed state alone. Refused and failed imports are checked for their exact message, and the
 * final checks make sure that no table was left behind. A second fixture puts a named pipe in
 * place of the file, so that a cancel, a held-back remainder or a modification falls at a known
 * point of the reading.
 */
#include "engine/csv_import.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <thread>

#include "engine/source_ops.hpp"
#include "engine/test_support.hpp"
#include "util/files.hpp"

namespace cvw::engine {
namespace {

using testing::make_db;
using testing::write_text;

class ImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = create_workspace(dir / "data");
    ASSERT_TRUE(created) << created.error();
    ws = *created;
    auto analysis = open_analysis_database(*ws);
    ASSERT_TRUE(analysis) << analysis.error();
    db = analysis->id;
    db_path = analysis->path;
  }
  // A failed open is recorded but does not stop the test; the empty id is then passed on, so the
  // later lookup is where the test would break.
  std::string open_csv(const std::string& name, const std::string& text) {
    write_text(dir / name, text);
    auto r = open_source(*ws, dir / name, false);
    EXPECT_TRUE(r) << r.error();
    return r ? r->id : "";
  }
  // Without a fingerprint argument the file's current one is used, so the staleness check passes.
  // The id is looked up and dereferenced unchecked, so csv must name an open source.
  Result<std::uint64_t> import(const std::string& csv, const std::string& table,
                               const std::vector<ImportColumn>& columns, bool header = true,
                               std::optional<std::string> fingerprint = std::nullopt) {
    const auto source = *find_source(*ws, csv);
    const std::string fp = fingerprint ? *fingerprint : *file_fingerprint(source->path);
    return import_csv(*ws, csv, db, {"auto", header}, table, columns, fp);
  }
  // Rows as "a|b" lines, with typeof() where asked, read through a connection of its own.
  std::string query(const std::string& sql) {
    // A second connection cannot see what another one has not committed, so rows of an unfinished
    // import would not show up here.
    sqlite3* conn = nullptr;
    sqlite3_open_v2(db_path.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr);
    std::string out;
    char* err = nullptr;
    sqlite3_exec(
        conn, sql.c_str(),
        [](void* p, int n, char** values, char**) {
          auto& s = *static_cast<std::string*>(p);
          // A NULL prints as the word and an empty string as nothing, which keeps the two apart in
          // the expected text.
          for (int i = 0; i < n; ++i) s += std::string(i ? "|" : "") + (values[i] ? values[i] : "NULL");
          s += "\n";
          return 0;
        },
        &out, &err);
    // The comma operator puts both the assignment and the free under the if. The message belongs
    // to the caller of sqlite3_exec. An SQL error becomes the returned text, so it appears in the
    // failed comparison.
    if (err) out = std::string("error: ") + err, sqlite3_free(err);
    sqlite3_close(conn);
    return out;
  }
  bool table_exists(const std::string& name) {
    // The name goes into the SQL literal as it is, so it must not contain a single quote.
    return query("SELECT count(*) FROM sqlite_schema WHERE name = '" + name + "'") == "1\n";
  }
  std::uint64_t revision() { return (*find_source(*ws, db))->revision.load(); }

  testing::TempDir dir;
  std::shared_ptr<Workspace> ws;
  std::string db;
  std::filesystem::path db_path;
};

TEST_F(ImportTest, ConvertsEveryRowByItsColumnType) {
  // The rows hold the edge cases: "+2" is the integer 2 but stays "+2" as text, the spaces around
  // Bob survive, and an empty field becomes NULL in an INTEGER or REAL column but an empty string
  // in a TEXT column.
  const std::string csv = open_csv("people.csv",
                                   "id,name,score,extra\n"
                                   "1,Ada,1.5e3,x\n"
                                   "+2, Bob ,,y\n"
                                   ",,-0.25,z\n");
  const auto before = revision();
  // Columns are matched by field position, not by header name: field 0 feeds two columns and field
  // 3 feeds none.
  auto n = import(csv, "people",
                  {{0, "id", "INTEGER"}, {1, "name", "TEXT"}, {2, "score", "REAL"}, {0, "id_text", "TEXT"}});
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 3u);
  // The whole import counts as one change, whatever the number of rows.
  EXPECT_EQ(revision(), before + 1);
  EXPECT_EQ(query("SELECT sql FROM sqlite_schema WHERE name = 'people'"),
            "CREATE TABLE \"people\" (\"id\" INTEGER,\"name\" TEXT,\"score\" REAL,\"id_text\" TEXT)\n");
  EXPECT_EQ(query("SELECT id, typeof(id), quote(name), score, typeof(score), id_text FROM people ORDER BY rowid"),
            "1|integer|'Ada'|1500.0|real|1\n"
            "2|integer|' Bob '|NULL|null|+2\n"
            "NULL|null|''|-0.25|real|\n");
}

TEST_F(ImportTest, HeaderFlagQuotedNamesAndEmptyFiles) {
  const std::string headless = open_csv("a.csv", "1,x\n2,y\n");
  // With the header flag off, the first line is data, so two rows arrive. The table name contains
  // a double quote, which has to be doubled inside a quoted SQL identifier, as the query below
  // does.
  auto n = import(headless, "we\"ird", {{0, "n", "INTEGER"}, {1, "t", "TEXT"}}, false);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(query("SELECT n, t FROM \"we\"\"ird\""), "1|x\n2|y\n");

  // A file with a header and no records is a success with zero rows, and the table is still
  // created.
  const std::string header_only = open_csv("b.csv", "a,b\n");
  auto none = import(header_only, "empty", {{0, "a", "TEXT"}});
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, 0u);
  EXPECT_TRUE(table_exists("empty"));
}

TEST_F(ImportTest, AFailureLeavesNoTable) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<ImportColumn> columns;
    std::string error;
  };
  // Row numbers in the messages count data records from 1 without the header, so " 2" on the third
  // line is row 2, while the reader's own line numbers include the header. 9223372036854775808 is
  // one more than the largest 64-bit signed integer. In the ragged case three lines of four bytes
  // come first, hence byte 12.
  const std::vector<Case> cases = {
      {"integer with a space", "n\n1\n 2\n", {{0, "n", "INTEGER"}},
       "Row 2, n is not an integer. Import rolled back."},
      {"integer out of range", "n\n9223372036854775808\n", {{0, "n", "INTEGER"}},
       "Row 1, n is not an integer. Import rolled back."},
      {"real that overflows", "r\n1\n1e999\n", {{0, "r", "REAL"}},
       "Row 2, r is not a finite number. Import rolled back."},
      {"real as a word", "r\ninf\n", {{0, "r", "REAL"}}, "Row 1, r is not a finite number. Import rolled back."},
      {"missing field", "a,b\n1,2\n", {{0, "a", "TEXT"}, {2, "c", "TEXT"}}, "Row 1 has no column 3."},
      {"ragged record", "a,b\n1,2\n3,4\n5\n", {{0, "a", "TEXT"}},
       "CSV row 3: CSV error: record 3 (line: 4, byte: 12): found record with 1 fields, but the previous "
       "record has 2 fields. Import rolled back."},
      {"invalid text", "a\nok\n\xC3\n", {{0, "a", "TEXT"}},
       "CSV row 2: CSV parse error: record 2 (line 3, field: 0, byte: 5): invalid utf-8: invalid UTF-8 in "
       "field 0 near byte index 0. Import rolled back."},
      {"two columns of one name", "a\n1\n", {{0, "a", "TEXT"}, {0, "a", "TEXT"}},
       "Could not create table. Existing tables are never replaced: duplicate column name: a"},
  };
  // The cases share one database and the table name t. A table left by one case would make the
  // next fail with the message about existing tables instead of its own.
  for (const auto& c : cases) {
    const auto before = revision();
    auto n = import(open_csv("t.csv", c.text), "t", c.columns);
    ASSERT_FALSE(n) << c.name;
    EXPECT_EQ(n.error(), c.error) << c.name;
    EXPECT_FALSE(table_exists("t")) << c.name;
    EXPECT_EQ(revision(), before) << c.name;
    // The lock must be free again after a failed import. It is released at the end of each pass,
    // so the next import can take it.
    auto conn = (*find_source(*ws, db))->sqlite->connection.try_lock();
    ASSERT_TRUE(conn);
    // Nonzero means that no transaction is open, so the rollback really ended the one the import
    // began.
    EXPECT_NE(sqlite3_get_autocommit((*conn)->get()), 0) << c.name;
  }
}

TEST_F(ImportTest, AnExistingTableIsNeverTouched) {
  // Both files have the same column, so only the table's existence can refuse the second import,
  // and the surviving "old" shows that nothing was replaced or appended.
  ASSERT_TRUE(import(open_csv("a.csv", "x\nold\n"), "t", {{0, "x", "TEXT"}}));
  auto again = import(open_csv("b.csv", "x\nnew\n"), "t", {{0, "x", "TEXT"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Could not create table. Existing tables are never replaced: table \"t\" already exists");
  EXPECT_EQ(query("SELECT x FROM t"), "old\n");
}

TEST_F(ImportTest, AValueBeyondTheLengthLimitFailsWithSqlitesMessage) {
  // The field is 16777217 bytes, exactly the reader's limit in the stray quote test below, so the
  // reader lets it through and SQLite refuses it. The row "small" before it must vanish with the
  // rollback.
  auto n = import(open_csv("big.csv", "x\nsmall\n" + std::string(16 * 1024 * 1024 + 1, 'b') + "\n"), "t",
                  {{0, "x", "TEXT"}});
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "string or blob too big");
  EXPECT_FALSE(table_exists("t"));
}

TEST_F(ImportTest, RefusesBeforeWriting) {
  const std::string csv = open_csv("a.csv", "x\n1\n");
  write_text(dir / "q.sql", "select 1");
  const std::string sql = open_source(*ws, dir / "q.sql", false)->id;
  make_db(dir / "ro.db", "CREATE TABLE keep(x)");
  const std::string read_only = open_source(*ws, dir / "ro.db", false)->id;
  const std::string choose = "Choose a CSV, table name, and at least one column.";
  const std::string types = "Choose TEXT, INTEGER, or REAL and a non-empty column name.";
  // Computed once and passed by hand, because some cases name a CSV source that does not exist and
  // so has no path to take it from.
  const std::string fp = *file_fingerprint(dir / "a.csv");
  struct Case {
    const char* name;
    std::string csv, database, table;
    std::vector<ImportColumn> columns;
    std::string fingerprint, error;
  };
  // Each case breaks one condition and keeps the other arguments valid, so the message shows which
  // check refused. The stale fingerprint "2:0" gives a length of 2, while the file has 4 bytes.
  const std::vector<Case> cases = {
      {"not a csv", sql, db, "t", {{0, "x", "TEXT"}}, fp, choose},
      {"no columns", csv, db, "t", {}, fp, choose},
      {"blank table", csv, db, " \t", {{0, "x", "TEXT"}}, fp, choose},
      {"unknown csv", "nope", db, "t", {{0, "x", "TEXT"}}, fp, kSourceNotOpenSentence},
      {"unknown database", csv, "nope", "t", {{0, "x", "TEXT"}}, fp, kSourceNotOpenSentence},
      {"stale fingerprint", csv, db, "t", {{0, "x", "TEXT"}}, "2:0",
       "CSV changed since preview. Refresh it before importing."},
      {"destination not sqlite", csv, sql, "t", {{0, "x", "TEXT"}}, fp, "Choose a SQLite import destination."},
      {"destination read-only", csv, read_only, "t", {{0, "x", "TEXT"}}, fp,
       "Enable writes for the destination database before importing."},
      {"lower-case type", csv, db, "t", {{0, "x", "text"}}, fp, types},
      {"blank column name", csv, db, "t", {{0, "x", "TEXT"}, {0, " ", "TEXT"}}, fp, types},
  };
  for (const auto& c : cases) {
    // Calls import_csv directly, since the fixture's helper needs an open source and would
    // dereference a failed lookup for "nope".
    auto n = import_csv(*ws, c.csv, c.database, {"auto", true}, c.table, c.columns, c.fingerprint);
    ASSERT_FALSE(n) << c.name;
    EXPECT_EQ(n.error(), c.error) << c.name;
  }
  EXPECT_FALSE(table_exists("t"));

  const auto dest = *find_source(*ws, db);
  {
    // The lock is held by this same thread, so an import that waited for it instead of refusing
    // would never return.
    auto held = dest->sqlite->connection.try_lock();
    auto busy = import(csv, "t", {{0, "x", "TEXT"}});
    EXPECT_EQ(busy.error(), "The destination database is busy.");
  }
  {
    // The lock is dropped at the end of this block while the transaction stays open, so the next
    // import gets past the busy check and meets the transaction.
    auto conn = dest->sqlite->connection.try_lock();
    sqlite3_exec((*conn)->get(), "BEGIN", nullptr, nullptr, nullptr);
  }
  auto open_txn = import(csv, "t", {{0, "x", "TEXT"}});
  EXPECT_EQ(open_txn.error(), "Finish the current transaction before importing CSV.");
  {
    auto conn = dest->sqlite->connection.try_lock();
    sqlite3_exec((*conn)->get(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  EXPECT_FALSE(table_exists("t"));
}

// A CSV "file" that is a named pipe fed by a thread: the import sees its rows one by one, so a
// cancel or a change can be placed between two rows without any timing.
class PipeImportTest : public ImportTest {
 protected:
  // The order matters: the source is opened as a regular file, then replaced by the pipe, and the
  // fingerprint is taken last, after the time is set, because either step would change it.
  void SetUp() override {
    ImportTest::SetUp();
    testing::write_text(dir / "pipe.csv", "");
    csv = open_source(*ws, dir / "pipe.csv", false)->id;
    testing::replace_with_pipe(dir / "pipe.csv");
    // A fixed time far in the past makes any later write to the pipe show up as a different
    // modification time.
    const struct timespec old[2] = {{946684800, 0}, {946684800, 0}};
    ::utimensat(AT_FDCWD, (dir / "pipe.csv").c_str(), old, 0);
    fingerprint = *file_fingerprint(dir / "pipe.csv");
  }
  // The thread uses the fixture's stop flag, so each test must join it before the fixture is
  // destroyed.
  std::thread feed(std::string first, std::function<void()> between, std::string second) {
    return testing::feed_pipe(dir / "pipe.csv", stop, std::move(first), std::move(between), std::move(second));
  }
  std::string csv, fingerprint;
  std::atomic<bool> stop{false};
};

TEST_F(PipeImportTest, CancelBetweenRowsRollsBack) {
  const auto source = *find_source(*ws, csv);
  source->cancel->store(true);  // cleared by the import's start
  // The callback sets the flag again after rows 1 and 2 have been written, and this second cancel
  // is the one the import has to notice.
  auto writer = feed("x\n1\n2\n", [&] { source->cancel->store(true); }, "3\n");
  auto n = import_csv(*ws, csv, db, {"auto", true}, "t", {{0, "x", "INTEGER"}}, fingerprint);
  // Stopping and joining come before the ASSERT lines: a failed ASSERT returns at once, and
  // destroying a thread that is still joinable ends the process.
  stop = true;
  writer.join();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "CSV import cancelled. No rows were committed.");
  EXPECT_FALSE(table_exists("t"));
}

// An unclosed quote followed by 20 MiB: the record fails once its field passes SQLite's length
// limit, while the writer still holds the rest of the file back, so the reader never keeps more
// than that field's limit.
TEST_F(PipeImportTest, AStrayQuoteFailsAtTheLengthLimitWithoutReadingOn) {
  // The writer is cut off when the import closes the pipe early.
  ::signal(SIGPIPE, SIG_IGN);
  std::atomic<bool> failed{false};
  // The first part alone has 17 MiB inside the open quote, more than the 16777217 bytes allowed,
  // so the import can fail without the second part.
  auto writer = feed("x\n1\n\"" + std::string(17 * 1024 * 1024, 'y'),
                     [&] {
                       // Holds the rest back for at most 2000 times 10 ms, about 20 seconds, and
                       // ends early once the import has returned.
                       for (int i = 0; i < 2000 && !failed && !stop; ++i)
                         std::this_thread::sleep_for(std::chrono::milliseconds(10));
                     },
                     std::string(3 * 1024 * 1024, 'y') + "\n");
  auto n = import_csv(*ws, csv, db, {"auto", true}, "t", {{0, "x", "TEXT"}}, fingerprint);
  // Has to be read before stop is set below, or it would be false every time.
  const bool before_the_rest = !stop;
  failed = true;
  stop = true;
  writer.join();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(),
            "CSV row 2: CSV error: record 2 (line: 3, byte: 4): field 0 is longer than 16777217 bytes. "
            "Import rolled back.");
  EXPECT_TRUE(before_the_rest);
  EXPECT_FALSE(table_exists("t"));
}

TEST_F(PipeImportTest, AChangeDuringTheImportRollsBack) {
  // Both rows are valid integers and nothing is cancelled, so only the changed modification time
  // can make this import fail.
  auto writer = feed("x\n1\n", [] {}, "2\n");  // writing to the file changes its time
  auto n = import_csv(*ws, csv, db, {"auto", true}, "t", {{0, "x", "INTEGER"}}, fingerprint);
  stop = true;
  writer.join();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "CSV changed during import. All imported changes were rolled back.");
  EXPECT_FALSE(table_exists("t"));
}

}  // namespace
}  // namespace cvw::engine
