/*
 * Runs import_csv on real files in a temporary directory and checks what reaches SQLite. A test
 * writes CSV text, opens it as a source of a fresh workspace, imports it into the workspace's
 * analysis database and reads the outcome back through a second connection. Failures are matched
 * by their exact sentence, with a check that no table stays behind. The midway tests add an update
 * hook on the destination connection, so that a cancel or a file change lands between two inserts.
 * An import refuses a destination whose connection lock is held, so tests that take that lock
 * release it before importing, except where the refusal is the point.
 */
#include "engine/csv_import.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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
  // The analysis database is the import's destination: its id goes to import_csv, its path to
  // query(). A fatal failure here keeps the test body from running with an unset workspace.
  void SetUp() override {
    auto created = create_workspace(dir / "data");
    ASSERT_TRUE(created) << created.error();
    ws = *created;
    auto analysis = open_analysis_database(*ws);
    ASSERT_TRUE(analysis) << analysis.error();
    db = analysis->id;
    db_path = analysis->path;
  }
  // Gives an empty id when the open fails. EXPECT is used because the ASSERT macros return without
  // a value and so do not compile here.
  std::string open_csv(const std::string& name, const std::string& text) {
    write_text(dir / name, text);
    auto r = open_source(*ws, dir / name, false);
    EXPECT_TRUE(r) << r.error();
    return r ? r->id : "";
  }
  // Without a fingerprint argument the file's current one is used, which stands for a preview
  // taken just before the import. The CSV id must belong to an open source, since the lookup is
  // dereferenced directly.
  Result<std::uint64_t> import(const std::string& csv, const std::string& table,
                               const std::vector<ImportColumn>& columns, bool header = true,
                               std::optional<std::string> fingerprint = std::nullopt) {
    const auto source = *find_source(*ws, csv);
    const std::string fp = fingerprint ? *fingerprint : *file_fingerprint(source->path);
    return import_csv(*ws, csv, db, {"auto", header}, table, columns, fp);
  }
  // Rows as "a|b" lines, with typeof() where asked, read through a connection of its own.
  std::string query(const std::string& sql) {
    // A separate read-only connection sees committed data only, so rows of an unfinished
    // transaction would not show up, and the source's own connection lock is not needed.
    sqlite3* conn = nullptr;
    sqlite3_open_v2(db_path.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr);
    std::string out;
    char* err = nullptr;
    sqlite3_exec(
        conn, sql.c_str(),
        [](void* p, int n, char** values, char**) {
          auto& s = *static_cast<std::string*>(p);
          // SQLite passes SQL NULL as a null pointer, which must not be appended to a string. It
          // prints as NULL, just as the text "NULL" would, so typeof() or quote() is needed to
          // tell them apart.
          for (int i = 0; i < n; ++i) s += std::string(i ? "|" : "") + (values[i] ? values[i] : "NULL");
          s += "\n";
          return 0;
        },
        &out, &err);
    // An error replaces rows already collected. The message was allocated by sqlite3_exec and is
    // released with sqlite3_free.
    if (err) out = std::string("error: ") + err, sqlite3_free(err);
    sqlite3_close(conn);
    return out;
  }
  bool table_exists(const std::string& name) {
    // The name is pasted into an SQL literal, so it must not contain a single quote.
    return query("SELECT count(*) FROM sqlite_schema WHERE name = '" + name + "'") == "1\n";
  }
  std::uint64_t revision() { return (*find_source(*ws, db))->revision.load(); }

  testing::TempDir dir;
  std::shared_ptr<Workspace> ws;
  std::string db;
  std::filesystem::path db_path;
};

TEST_F(ImportTest, ConvertsEveryRowByItsColumnType) {
  const std::string csv = open_csv("people.csv",
                                   "id,name,score,extra\n"
                                   "1,Ada,1.5e3,x\n"
                                   "+2, Bob ,,y\n"
                                   ",,-0.25,z\n");
  const auto before = revision();
  // Field 0 feeds two columns, so the same text is seen converted and as written: "+2" becomes 2
  // in id and stays "+2" in id_text. Field 3 feeds no column and is left out.
  auto n = import(csv, "people",
                  {{0, "id", "INTEGER"}, {1, "name", "TEXT"}, {2, "score", "REAL"}, {0, "id_text", "TEXT"}});
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 3u);
  // The revision rises once for the import, not once for each of its three rows.
  EXPECT_EQ(revision(), before + 1);
  EXPECT_EQ(query("SELECT sql FROM sqlite_schema WHERE name = 'people'"),
            "CREATE TABLE \"people\" (\"id\" INTEGER,\"name\" TEXT,\"score\" REAL,\"id_text\" TEXT)\n");
  // An empty field becomes NULL in a number column but empty text in a TEXT column. quote() makes
  // that visible, along with the spaces kept around Bob.
  EXPECT_EQ(query("SELECT id, typeof(id), quote(name), score, typeof(score), id_text FROM people ORDER BY rowid"),
            "1|integer|'Ada'|1500.0|real|1\n"
            "2|integer|' Bob '|NULL|null|+2\n"
            "NULL|null|''|-0.25|real|\n");
}

TEST_F(ImportTest, HeaderFlagQuotedNamesAndEmptyFiles) {
  const std::string headless = open_csv("a.csv", "1,x\n2,y\n");
  // The quote in the table name must be doubled inside the SQL identifier. With the header flag
  // off, the first line counts as data, hence two rows.
  auto n = import(headless, "we\"ird", {{0, "n", "INTEGER"}, {1, "t", "TEXT"}}, false);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(query("SELECT n, t FROM \"we\"\"ird\""), "1|x\n2|y\n");

  const std::string header_only = open_csv("b.csv", "a,b\n");
  // No data records is a success with a count of 0, and the table is still created.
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
  for (const auto& c : cases) {
    const auto before = revision();
    // File and table name are the same in each case, which works only because the case before left
    // no table.
    auto n = import(open_csv("t.csv", c.text), "t", c.columns);
    ASSERT_FALSE(n) << c.name;
    EXPECT_EQ(n.error(), c.error) << c.name;
    EXPECT_FALSE(table_exists("t")) << c.name;
    EXPECT_EQ(revision(), before) << c.name;
    auto conn = (*find_source(*ws, db))->sqlite->connection.try_lock();
    ASSERT_TRUE(conn);
    // A non-zero autocommit means no transaction is open. One left behind would make the next
    // import fail for a different reason. The lock taken above ends with this pass of the loop,
    // before that import needs it.
    EXPECT_NE(sqlite3_get_autocommit((*conn)->get()), 0) << c.name;
  }
}

TEST_F(ImportTest, AnExistingTableIsNeverTouched) {
  ASSERT_TRUE(import(open_csv("a.csv", "x\nold\n"), "t", {{0, "x", "TEXT"}}));
  auto again = import(open_csv("b.csv", "x\nnew\n"), "t", {{0, "x", "TEXT"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Could not create table. Existing tables are never replaced: table \"t\" already exists");
  EXPECT_EQ(query("SELECT x FROM t"), "old\n");
}

TEST_F(ImportTest, AValueBeyondTheLengthLimitFailsWithSqlitesMessage) {
  // The long value has 16777217 bytes, the longest field the reader lets through, so it is SQLite
  // that refuses it. The row "small" before it has to vanish too.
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
  const std::string fp = *file_fingerprint(dir / "a.csv");
  struct Case {
    const char* name;
    std::string csv, database, table;
    std::vector<ImportColumn> columns;
    std::string fingerprint, error;
  };
  // Each case changes one argument of an otherwise valid call, so the sentence can be tied to that
  // argument.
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
    // Called directly because the import() helper looks the CSV up first and could not pass an
    // unknown id.
    auto n = import_csv(*ws, c.csv, c.database, {"auto", true}, c.table, c.columns, c.fingerprint);
    ASSERT_FALSE(n) << c.name;
    EXPECT_EQ(n.error(), c.error) << c.name;
  }
  EXPECT_FALSE(table_exists("t"));

  const auto dest = *find_source(*ws, db);
  {
    // The lock stays held until the block ends. The import has to give up at once: waiting on this
    // same thread would never finish.
    auto held = dest->sqlite->connection.try_lock();
    auto busy = import(csv, "t", {{0, "x", "TEXT"}});
    EXPECT_EQ(busy.error(), "The destination database is busy.");
  }
  {
    // BEGIN runs on the very connection the import will use. The block then gives the lock back,
    // or the import would report a busy database instead of an open transaction.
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

// Something done while the import runs, at a known row: an update hook on the target
// connection calls `between` once `after` rows were inserted, so a cancel or a change of the
// CSV file lands between two rows without any timing.
class MidwayImportTest : public ImportTest {
 protected:
  void SetUp() override {
    ImportTest::SetUp();
    csv = open_csv("rows.csv", "x\n1\n2\n3\n");
    // Taken before any row is imported, so a later change of the file's time no longer matches it.
    fingerprint = *file_fingerprint(dir / "rows.csv");
  }
  // The hook holds a raw pointer to this object, so it is removed while the object is still whole.
  void TearDown() override { hook(nullptr); }
  // `after` counts from 1. The insert counter is not reset, so a test arms this once and runs one
  // import.
  void at_row(int after, std::function<void()> between) {
    after_ = after;
    between_ = std::move(between);
    hook(this);
  }
  Result<std::uint64_t> run() {
    return import_csv(*ws, csv, db, {"auto", true}, "t", {{0, "x", "INTEGER"}}, fingerprint);
  }
  std::string csv, fingerprint;

 private:
  void hook(MidwayImportTest* self) {
    // The lock is released on return, so run() finds the connection free.
    auto conn = (*find_source(*ws, db))->sqlite->connection.try_lock();
    ASSERT_TRUE(conn);
    sqlite3_update_hook((*conn)->get(), self ? &on_insert : nullptr, self);
  }
  // Runs inside the insert, on the importing thread, and must not use the connection itself.
  // SQLite does not report changes to its schema table, so CREATE TABLE does not shift the count.
  // The equality test makes the action fire once.
  static void on_insert(void* self, int, const char*, const char*, sqlite3_int64) {
    auto& test = *static_cast<MidwayImportTest*>(self);
    if (++test.inserted_ == test.after_) test.between_();
  }
  int after_ = 0, inserted_ = 0;
  std::function<void()> between_;
};

TEST_F(MidwayImportTest, CancelBetweenRowsRollsBack) {
  const auto source = *find_source(*ws, csv);
  source->cancel->store(true);  // cleared by the import's start
  // Two rows are already inserted when the flag is set, so the missing table shows a real
  // rollback.
  at_row(2, [&] { source->cancel->store(true); });
  auto n = run();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "CSV import cancelled. No rows were committed.");
  EXPECT_FALSE(table_exists("t"));
}

TEST_F(MidwayImportTest, AChangeDuringTheImportRollsBack) {
  at_row(1, [&] {
    // Only the times change, not the content or length, so the time part of the fingerprint alone
    // must reveal it.
    const struct timespec later[2] = {{1700000000, 0}, {1700000000, 0}};
    ::utimensat(AT_FDCWD, (dir / "rows.csv").c_str(), later, 0);
  });
  auto n = run();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "CSV changed during import. All imported changes were rolled back.");
  EXPECT_FALSE(table_exists("t"));
}

// An unclosed quote followed by 40 MiB: the record fails once its field passes SQLite's length
// limit, without reading on, so the reader never keeps more than that field's limit.
TEST_F(ImportTest, AStrayQuoteFailsAtTheLengthLimitWithoutReadingOn) {
  const std::string csv = open_csv("stray.csv", "x\n1\n\"" + std::string(40 * 1024 * 1024, 'y') + "\n2\n");
  // Counted from after the file was written and opened, so the difference covers the import alone.
  const auto before = testing::bytes_read_so_far();
  auto n = import(csv, "t", {{0, "x", "TEXT"}});
  const auto after = testing::bytes_read_so_far();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(),
            "CSV row 2: CSV error: record 2 (line: 3, byte: 4): field 0 is longer than 16777217 bytes. "
            "Import rolled back.");
  if (before && after) {
    // The bound lies between the 16 MiB a field may reach and the 40 MiB in the file, leaving room
    // for buffered reading. It is checked only where a byte count is available.
    EXPECT_LT(*after - *before, 24u * 1024 * 1024) << "the import read on past the bound";
  }
  EXPECT_FALSE(table_exists("t"));
}

}  // namespace
}  // namespace cvw::engine
