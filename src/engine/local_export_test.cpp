/*
 * Runs exports against a real SQLite file in a temporary directory and compares the written files
 * byte for byte. The fixture opens one database as a source, and the tests go through
 * export_local_query, so destination checks, locking, hooks and writing are covered together.
 * Failure tests first put known content in the destination, then check that it survived and that
 * no temporary file stayed behind. Some tests finish with a write on the same connection to show
 * that the hooks are gone.
 */
#include "engine/local_export.hpp"

#include <gtest/gtest.h>

#include "engine/test_support.hpp"
#include "util/files.hpp"

namespace cvw::engine {
namespace {

using testing::make_db;
using testing::write_text;

class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = create_workspace(dir / "data");
    ASSERT_TRUE(created) << created.error();
    ws = *created;
    // Each row aims at an edge: the lowest 64-bit integer with quotes, a tab and a control byte;
    // empty text beside NULL; a line break with a zero-length blob; text with the invalid byte ff;
    // and literals that overflow to plus and minus infinity.
    make_db(dir / "src.db",
            "CREATE TABLE t(i, r, s, b);"
            "INSERT INTO t VALUES (-9223372036854775808, 1.0, 'say \"hi\", \\ \t\x01 caf\xC3\xA9', x'00ff10');"
            "INSERT INTO t VALUES (7, 0.1, '', NULL);"
            "INSERT INTO t VALUES (NULL, 1e20, 'two\nlines', x'');"
            "INSERT INTO t VALUES (0, 1.5e-7, CAST(x'41ff' AS TEXT), NULL);"
            "INSERT INTO t VALUES (1, 9e999, 'a', NULL);"
            "INSERT INTO t VALUES (2, -9e999, 'b', NULL);");
    auto r = open_source(*ws, dir / "src.db", true);
    ASSERT_TRUE(r) << r.error();
    id = r->id;
    source = *find_source(*ws, id);
  }
  Result<std::uint64_t> run(const std::string& sql, const std::string& dest, const std::string& format) {
    return export_local_query(*ws, id, sql, dir / dest, format);
  }
  // A failed read returns the error in angle brackets, so a comparison fails with the reason in
  // its message.
  std::string read(const std::string& name) {
    auto r = util::read_file(dir / name);
    return r ? *r : "<" + r.error() + ">";
  }
  // The lock is a temporary that is released on return. Holding it longer would make the next
  // export report a busy database.
  sqlite3* db() { return (**source->sqlite->connection.try_lock()).get(); }
  // Declared first and therefore destroyed last, after the workspace and the source that use files
  // in it.
  testing::TempDir dir;
  std::shared_ptr<Workspace> ws;
  std::string id;
  std::shared_ptr<LocalSource> source;
};

TEST_F(ExportTest, WritesEveryRowAsJson) {
  // The alias gives two columns the name r, and both must appear in each object.
  auto n = run("SELECT i, r, s, b, i AS r FROM t ORDER BY rowid", "out.json", "json");
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 6u);
  // Reals are written positionally: 1.0 as 1, 1e20 with all its zeros and 1.5e-7 as 0.00000015.
  // The blob bytes 00 ff 10 become AP8Q, and the byte ff in text becomes the replacement
  // character.
  EXPECT_EQ(read("out.json"),
            "[{\"i\":-9223372036854775808,\"r\":1,\"s\":\"say \\\"hi\\\", \\\\ \\t\\u0001 caf\xC3\xA9\",\"b\":\"AP8Q\",\"r\":-9223372036854775808},"
            "{\"i\":7,\"r\":0.1,\"s\":\"\",\"b\":null,\"r\":7},"
            "{\"i\":null,\"r\":100000000000000000000,\"s\":\"two\\nlines\",\"b\":\"\",\"r\":null},"
            "{\"i\":0,\"r\":0.00000015,\"s\":\"A\xEF\xBF\xBD\",\"b\":null,\"r\":0},"
            "{\"i\":1,\"r\":\"inf\",\"s\":\"a\",\"b\":null,\"r\":1},"
            "{\"i\":2,\"r\":\"-inf\",\"s\":\"b\",\"b\":null,\"r\":2}]");
  EXPECT_EQ(testing::files_ending(dir.path, ".cvw-sql-export"), std::vector<std::string>{});
}

TEST_F(ExportTest, WritesEveryRowAsCsv) {
  // The comments and the extra semicolon compile to nothing, so this still counts as one query.
  auto n = run("  -- all rows\n SELECT i, r, s, b FROM t ORDER BY rowid; ;\n/* done */ ", "out.csv", "csv");
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 6u);
  // Fields holding a comma, a quote or a line break are quoted. NULL, empty text and an empty blob
  // all come out as an empty field, unlike in JSON.
  EXPECT_EQ(read("out.csv"),
            "i,r,s,b\n"
            "-9223372036854775808,1,\"say \"\"hi\"\", \\ \t\x01 caf\xC3\xA9\",AP8Q\n"
            "7,0.1,,\n"
            ",100000000000000000000,\"two\nlines\",\n"
            "0,0.00000015,A\xEF\xBF\xBD,\n"
            "1,inf,a,\n"
            "2,-inf,b,\n");
}

TEST_F(ExportTest, AnEmptyResult) {
  auto json = run("SELECT i FROM t WHERE 0", "e.json", "json");
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, 0u);
  EXPECT_EQ(read("e.json"), "[]");
  // A column name follows the same quoting rules as a value.
  auto csv = run("SELECT i, s AS \"x,y\" FROM t WHERE 0", "e.csv", "csv");
  ASSERT_TRUE(csv);
  EXPECT_EQ(read("e.csv"), "i,\"x,y\"\n");
  // Exactly 1,000,000 bytes of text are accepted.
  std::string longest = "SELECT 1";
  // Trailing spaces bring a valid query to the limit. The refusal table below uses one byte more.
  longest.resize(1000000, ' ');
  EXPECT_TRUE(run(longest, "e.csv", "csv"));
}

// The link stays and the file it names gets the export, its temporary file beside that file.
TEST_F(ExportTest, AnExportThroughALinkReplacesItsTarget) {
  std::filesystem::create_directories(dir / "exports");
  write_text(dir / "exports" / "real.csv", "previous");
  std::filesystem::create_symlink(dir / "exports" / "real.csv", dir / "link.csv");
  auto n = run("SELECT 1 AS one", "link.csv", "csv");
  ASSERT_TRUE(n) << n.error();
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.csv"));
  EXPECT_EQ(read("exports/real.csv"), "one\n1\n");
  // The .csv name satisfies the extension rule, but the link leads to the open database, so the
  // destination check refuses it before the export compares paths itself.
  std::filesystem::create_symlink(dir / "src.db", dir / "db.csv");
  EXPECT_EQ(run("SELECT 1", "db.csv", "csv").error(), "Choose another destination. This file is open as a data source.");
}

TEST_F(ExportTest, RefusalsAndFailuresLeaveTheDestination) {
  write_text(dir / "a.csv", "x\n");
  // This source serves two cases: a destination that is already open, and an id that does not name
  // a SQLite database.
  const std::string csv_source = open_source(*ws, dir / "a.csv", false)->id;
  write_text(dir / "out.json", "previous");
  const std::string one = "Export requires exactly one read-only query. It never executes a script.";
  struct Case {
    const char* name;
    std::string id, sql, dest, format, error;
  };
  const std::vector<Case> cases = {
      {"format", id, "SELECT 1", "out.json", "JSON", "Choose CSV or JSON export."},
      {"extension of another format", id, "SELECT 1", "out.json", "csv", "Choose a filename ending in csv."},
      {"onto an open source", id, "SELECT 1", "a.csv", "csv",
       "Choose another destination. This file is open as a data source."},
      {"unknown source", "nope", "SELECT 1", "out.json", "json", kSourceNotOpenSentence},
      {"not a database", csv_source, "SELECT 1", "out.json", "json", "Choose a SQLite database."},
      {"too long", id, std::string(1000001, ' '), "out.json", "json", "Query is too long."},
      {"only comments", id, " -- nothing\n/* here */ ;", "out.json", "json", "Write a read-only query before exporting."},
      {"two queries", id, "SELECT 1; SELECT 2", "out.json", "json", one},
      {"a write", id, "INSERT INTO t VALUES (1, 2, 3, 4)", "out.json", "json", "not authorized"},
      {"a parameter", id, "SELECT ?1", "out.json", "json", "Wrong number of parameters passed to query. Got 0, needed 1"},
      {"syntax", id, "SELEC 1", "out.json", "json", "near \"SELEC\": syntax error"},
  };
  // Each case breaks one rule, so its message shows which check answered. The INSERT gets "not
  // authorized" because the authorizer stops it during the prepare, ahead of the read-only test.
  // The parameter case is the one here that fails after the temporary file was created, so it
  // proves the cleanup.
  for (const auto& c : cases) {
    auto n = export_local_query(*ws, c.id, c.sql, dir / c.dest, c.format);
    ASSERT_FALSE(n) << c.name;
    EXPECT_EQ(n.error(), c.error) << c.name;
    EXPECT_EQ(read("out.json"), "previous") << c.name;
    EXPECT_EQ(testing::files_ending(dir.path, ".cvw-sql-export"), std::vector<std::string>{}) << c.name;
  }
  {
    // The inner block matters: the lock must be released before the successful exports below.
    auto held = source->sqlite->connection.try_lock();
    EXPECT_EQ(run("SELECT 1", "out.json", "json").error(), "The database is busy.");
  }
  // Left-over temporary files (the old fixed name and a random one) block neither format.
  write_text(dir / "out.cvw-sql-export", "left over");
  // Both destinations share the stem "out", so either leftover could collide with a temporary name
  // built from it.
  write_text(dir / "out.Ab12Cd34.cvw-sql-export", "left over too");
  ASSERT_TRUE(run("SELECT 1 AS n", "out.json", "json"));
  ASSERT_TRUE(run("SELECT 2 AS n", "out.csv", "csv"));
  EXPECT_EQ(read("out.json"), "[{\"n\":1}]");
  EXPECT_EQ(read("out.csv"), "n\n2\n");
  EXPECT_EQ(read("out.cvw-sql-export"), "left over");
  EXPECT_EQ(read("out.Ab12Cd34.cvw-sql-export"), "left over too");
  // Still two: the exports neither removed the leftovers nor added files of their own.
  EXPECT_EQ(testing::files_ending(dir.path, ".cvw-sql-export").size(), 2u);
  // The hooks are gone again: the writable connection writes.
  EXPECT_EQ(sqlite3_exec(db(), "CREATE TABLE after_export(x)", nullptr, nullptr, nullptr), SQLITE_OK);
}

// The query raises the source's cancel flag itself, so the cancel lands at a known point.
void raise_cancel(sqlite3_context* ctx, int, sqlite3_value**) {
  // The user data is the source's own flag, passed in when the function is registered below.
  static_cast<std::atomic<bool>*>(sqlite3_user_data(ctx))->store(true);
  sqlite3_result_int(ctx, 1);
}

// The two halves reach different stops, which the error texts tell apart.
TEST_F(ExportTest, CancelBetweenRowsAndDuringAStep) {
  // SQLite keeps a bare pointer to the flag, which stays valid because the fixture holds the
  // source.
  sqlite3_create_function(db(), "raise_cancel", 0, SQLITE_UTF8, source->cancel.get(), raise_cancel, nullptr,
                          nullptr);
  write_text(dir / "out.json", "previous");
  source->cancel->store(true);  // an earlier cancel does not stop this export
  // The first row raises the flag, the step returns normally, and the check between rows ends the
  // export.
  auto between = run("SELECT raise_cancel(), i FROM t", "out.json", "json");
  ASSERT_FALSE(between);
  EXPECT_EQ(between.error(), "Export cancelled. Destination was not replaced.");
  // The count needs a single step over up to 100,000,000 rows, with the flag raised by the first
  // of them. No row comes back in time for the check between rows, so the progress handler has to
  // interrupt.
  auto during = run("WITH RECURSIVE c(n) AS (SELECT raise_cancel() UNION ALL SELECT n + 1 FROM c WHERE n < 100000000) "
                    "SELECT count(*) FROM c",
                    "out.json", "json");
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error(), "interrupted");
  EXPECT_EQ(read("out.json"), "previous");
  EXPECT_EQ(testing::files_ending(dir.path, ".cvw-sql-export"), std::vector<std::string>{});
  // Creating a table would be refused if a cancelled export had left its authorizer installed.
  EXPECT_EQ(sqlite3_exec(db(), "CREATE TABLE after_cancel(x)", nullptr, nullptr, nullptr), SQLITE_OK);
}

}  // namespace
}  // namespace cvw::engine
