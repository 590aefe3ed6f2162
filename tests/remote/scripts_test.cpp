// Scripts through execute_remote on the real test servers: every statement class, the preview
// limits and budgets, the types of each server, a backend killed from outside, a cancel the
// server sees, and exports that agree with the servers' own clients.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "remote/connect.hpp"
#include "remote/remote_export.hpp"
#include "remote/runner.hpp"
#include "remote/test_support.hpp"
#include "test_servers.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace cvw::remote {
namespace {

using engine::Cell;
using Kind = engine::Cell::Kind;
using ::testing::EndsWith;
using ::testing::StartsWith;
using testing::ConnectedServerTest;
using testing::kClosedTail;

// Sends SQL to live servers and checks what comes back: cells, row counts, flags, error sentences
// and exported files. Cases run once for PostgreSQL and once for the MySQL kind. The connection
// under test, named by id, is driven through run() and export_remote_query(), while side() and
// look() use a separate session to prepare data and to watch the server from outside. SetUp makes
// the connection writable and picks a table name, the cases that need the table create it
// themselves, and TearDown drops it.
class Scripts : public ConnectedServerTest {
 protected:
  void SetUp() override {
    ConnectedServerTest::SetUp();
    // A skip inside the base SetUp returns only from that function, so this one has to stop by
    // itself before it uses a connection that was not opened.
    if (IsSkipped()) return;
    // The switch also raises the revision by one, which the first case counts in its expected
    // total.
    ASSERT_TRUE(set_remote_writable(remote, id, true));
    // Tests of this suite run side by side on the same servers, so each has its own table.
    table = std::string("scripts_") + testing::kind_text(kind()) + "_" + util::random_uuid().substr(0, 8);
    side("DROP TABLE IF EXISTS " + table);
  }
  void TearDown() override {
    // TearDown runs even after a skipped or failed SetUp, when there may be no side link to use.
    // IF EXISTS covers the cases that never create the table or drop it themselves.
    if (side_link) side("DROP TABLE IF EXISTS " + table);
  }

  bool pg() const { return kind() == RemoteKind::postgres; }

  // Gives the server's own id of the session behind the tested connection, as decimal text to
  // paste into a kill statement. The connection must be open, because the lookup is dereferenced
  // unchecked.
  std::string server_session() {
    // What state.lock() returns lives only to the end of this statement, so the canceller is taken
    // out and read afterwards.
    auto c = (*(*find_remote_connection(remote, id))->state.lock())->canceller;
    if (const auto* p = std::get_if<ServerCanceller::Postgres>(&c->server)) return std::to_string(p->server_session_id);
    return std::to_string(std::get<ServerCanceller::Mysql>(c->server).server_session_id);
  }

  // Runs a server's own command-line client with the test login and returns its output.
  std::string client(const std::string& sql) {
    // The SQL ends up between double quotes in a shell command, so callers must pass text without
    // double quotes, dollar signs or backticks.
    const testing::TestServer& s = server();
    std::string command;
    if (pg()) {
      // The password goes through the environment and so stays out of the command line, which is
      // printed when the client fails.
      setenv("PGPASSWORD", s.password.c_str(), 1);
      // -X skips the user's start-up file and -q drops messages, so the output is just the CSV
      // that \copy writes.
      command = "psql -X -q \"host=" + s.host + " port=" + std::to_string(s.port) + " user=" + s.user +
                " dbname=" + s.database + " sslmode=verify-full sslrootcert=" + servers.ca_file + "\" -c \"\\copy (" +
                sql + ") TO STDOUT CSV HEADER\"";
    } else {
      setenv("MYSQL_PWD", s.password.c_str(), 1);
      // --no-defaults counts only as the first option. It keeps the machine's option files from
      // changing the output format.
      command = "mariadb --no-defaults --batch -h " + s.host + " -P " + std::to_string(s.port) + " -u " + s.user +
                " --ssl-ca=" + servers.ca_file + " --ssl-verify-server-cert " + s.database + " -e \"" + sql + "\"";
    }
    std::string out;
    // If the client cannot be started the result is an empty string, which then fails the caller's
    // comparison.
    if (std::FILE* p = ::popen(command.c_str(), "r")) {
      char buf[4096];
      // Reads up to end of file before pclose asks for the exit status, and appends by length so
      // that a short last block is kept whole.
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      EXPECT_EQ(::pclose(p), 0) << command;
    }
    return out;
  }

  // Tests the condition up to 200 times with 25 ms between tries, about 5 seconds plus the time of
  // the condition itself. The first test comes before any sleep, so a condition that already holds
  // costs no wait.
  static bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 200; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  testing::TempDir out;
  std::string table;
};

// Joins all steps into one script and expects one result set for each, in order, including the
// statements that return no rows.
TEST_P(Scripts, EveryStatementClassRunsWithItsCountsAndFlags) {
  const std::string t = table;
  // What one statement should report. The rows value of EXPLAIN and the affected value of TRUNCATE
  // are placeholders that the loop below does not compare.
  struct Step {
    std::string sql;
    std::uint64_t affected;
    bool readonly;
    std::size_t rows;
  };
  // The order matters, since each step builds on the earlier ones. Of a = 1, 2, 3 the UPDATE
  // touches two rows and leaves c as NULL, 20, 30; the DELETE then removes one. The view goes
  // before its table because PostgreSQL refuses to drop a table that a view depends on.
  std::vector<Step> steps = {
      {"CREATE TABLE " + t + " (a int, b varchar(20))", 0, false, 0},
      {"ALTER TABLE " + t + " ADD COLUMN c int", 0, false, 0},
      {"CREATE INDEX " + t + "_i ON " + t + " (a)", 0, false, 0},
      {"INSERT INTO " + t + " (a, b) VALUES (1, 'x'), (2, 'y'), (3, 'z')", 3, false, 0},
      {"UPDATE " + t + " SET c = a * 10 WHERE a > 1", 2, false, 0},
      {"CREATE VIEW " + t + "_v AS SELECT a, c FROM " + t, 0, false, 0},
      {"SELECT a, c FROM " + t + "_v ORDER BY a", 0, true, 3},
      {"WITH w AS (SELECT a FROM " + t + ") SELECT count(*) FROM w", 0, true, 1},
      {"EXPLAIN SELECT * FROM " + t, 0, true, 0},
      {"DELETE FROM " + t + " WHERE a = 1", 1, false, 0},
      {"DROP VIEW " + t + "_v", 0, false, 0},
      {"TRUNCATE TABLE " + t, 0, false, 0},
      {"DROP TABLE " + t, 0, false, 0},
  };
  std::string script;
  for (const auto& s : steps) script += s.sql + ";\n";
  auto result = run(script);
  ASSERT_TRUE(result) << result.error();
  // Has to stop the case on a mismatch, because the loop indexes sets by step.
  ASSERT_EQ(result->result.sets.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& set = result->result.sets[i];
    // The number of plan lines depends on the server and its planner, so only an empty plan is
    // wrong.
    if (steps[i].sql.starts_with("EXPLAIN")) {
      EXPECT_FALSE(set.rows.empty()) << steps[i].sql;  // the plan's lines
    } else {
      EXPECT_EQ(set.rows.size(), steps[i].rows) << steps[i].sql;
    }
    if (!steps[i].sql.starts_with("TRUNCATE")) {
      EXPECT_EQ(set.affected, steps[i].affected) << steps[i].sql;
    }
    EXPECT_EQ(set.readonly, steps[i].readonly) << steps[i].sql;
  }
  // Set 6 is the SELECT from the view; its third row is a = 3, and c was set to 3 * 10.
  EXPECT_EQ(result->result.sets[6].rows[2][1], (Cell{Kind::integer, "30"}));
  EXPECT_EQ(result->result.revision, 1 + steps.size());  // the switch, then every statement of a writable run
}

// Goes through the limits from small to large: one cell, the column count, one row, one set, the
// whole script. The cell and set limits shorten the result and set a flag, the others fail the
// run.
TEST_P(Scripts, PreviewLimitsAndBudgetsHoldOnTheRealServers) {
  const std::string repeat = pg() ? "repeat('x', 40000)" : "REPEAT('x', 40000)";
  auto cut = run("SELECT " + repeat + " AS v, 'caf\xc3\xa9' AS w");
  ASSERT_TRUE(cut) << cut.error();
  // 40,000 bytes are cut to 32 KiB. The short cell beside it stays complete, and the flag on the
  // set tells that some cell was cut.
  EXPECT_EQ(cut->result.sets[0].rows[0][0].value.size(), 32'768u);
  EXPECT_EQ(cut->result.sets[0].rows[0][1].value, "caf\xc3\xa9");
  EXPECT_TRUE(cut->result.sets[0].truncated_cells);

  std::string columns;
  // Columns 0 to 200 make 201, one above the limit. Each value equals its index, so the exported
  // line must end in 199,200.
  for (int i = 0; i < 201; ++i) columns += (i ? ", " : "") + std::to_string(i) + " AS c" + std::to_string(i);
  EXPECT_EQ(run("SELECT " + columns).error(),
            "Select at most 200 columns for a preview. Transaction: none. No SQL was replayed.");
  // The column limit belongs to the preview, so the same query exports. The count is of data rows
  // without the header, and value_or(0) makes a failed export miss it.
  ASSERT_EQ(export_remote_query(remote, id, "SELECT " + columns, out.path() / "wide.csv", "csv").value_or(0), 1u);
  EXPECT_THAT(util::read_file(out.path() / "wide.csv").value_or(""), EndsWith(",199,200\n"));

  // 100 values of 30,000 bytes: about 3 MB in the first row.
  std::string wide;
  // Each value stays below the 32,768-byte cell limit, so none is shortened and the row keeps its
  // full width.
  for (int i = 0; i < 100; ++i) {
    wide += std::string(i ? ", " : "") + (pg() ? "repeat('w', 30000)" : "REPEAT('w', 30000)") + " AS w" + std::to_string(i);
  }
  // With not even the first row fitting, there is nothing to show as a truncated set, hence an
  // error.
  EXPECT_EQ(run("SELECT " + wide).error(),
            "A row is too wide for preview. Select fewer columns or export. Transaction: none. No SQL was replayed.");
  // Rows of 60 values of 30,000 bytes (about 1.8 MB): the first fits the set's budget, the
  // second does not; two such sets exceed the script's.
  side("CREATE TABLE " + table + " (n int, v text)");
  side("INSERT INTO " + table + " VALUES (1, " + (pg() ? "repeat('w', 30000)" : "REPEAT('w', 30000)") + "), (2, " +
       (pg() ? "repeat('w', 30000)" : "REPEAT('w', 30000)") + ")");
  std::string heavy = "SELECT n";
  // Selecting the one stored value under 60 names gives 1,800,000 bytes a row, under the 2,097,152
  // of 2 MiB, while two rows make 3,600,000.
  for (int i = 0; i < 60; ++i) heavy += ", v AS v" + std::to_string(i);
  heavy += " FROM " + table + " ORDER BY n";
  auto truncated = run(heavy);
  ASSERT_TRUE(truncated) << truncated.error();
  EXPECT_EQ(truncated->result.sets[0].rows.size(), 1u);
  EXPECT_TRUE(truncated->result.sets[0].truncated);
  // The second row had to be read to find that it does not fit, so it counts as read although it
  // is not kept.
  EXPECT_EQ(truncated->rows_read, 2u);
  // Each set alone would be cut to one row as above, but the two kept rows together pass 2 MiB and
  // the whole script fails.
  EXPECT_EQ(run(heavy + "; " + heavy).error(),
            "Script results exceed 2 MiB. Run statements separately or export a narrower query. Transaction: none. No "
            "SQL was replayed.");
}

// Selects one row with a column for each type and compares it cell by cell, so sql and expected
// must list the types in the same order.
TEST_P(Scripts, TypesOfEachServerBecomeCells) {
  std::string sql;
  std::vector<Cell> expected;
  if (pg()) {
    // The type has a fixed name and TearDown does not know it. This drop clears one left by a run
    // that stopped before the last line of the case.
    side("DROP TYPE IF EXISTS scripts_mood");
    side("CREATE TYPE scripts_mood AS ENUM ('sad', 'happy')");  // only this test uses it
    sql = "SELECT 1::int2, 2::int4, 3::int8, 1.0::float8, 'NaN'::float8, '-Infinity'::float8, 0.1::float4, "
          "12.50::numeric, 0.00::numeric, 0.0000001::numeric, 0.000001::numeric, true, 'caf\xc3\xa9'::text, "
          "'ab'::char(4), 'Hello'::bytea, ''::bytea, '2024-01-31'::date, '12:00:00.5'::time, "
          "'2024-01-31 12:34:56'::timestamp, '2024-01-31 12:34:56.5+02'::timestamptz, ' {\"a\": 1} '::json, "
          "'{\"b\": [1, 2]}'::jsonb, 'A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11'::uuid, ARRAY[1, 2], "
          "'happy'::scripts_mood, interval '1 day 2 hours', NULL::int4";
    // Numerics are text and keep their scale, as 12.50 does, but 0.00 becomes 0 and 0.0000001
    // turns to exponent form. Times gain three decimals only when there is a fraction, and the +02
    // timestamp moves from 12:34 to 10:34 UTC. Bytes become base64, and the outer spaces of the
    // json value are gone.
    expected = {{Kind::integer, "1"}, {Kind::integer, "2"}, {Kind::integer, "3"}, {Kind::real, "1"},
                {Kind::real, "NaN"}, {Kind::real, "-inf"}, {Kind::real, "0.1"}, {Kind::text, "12.50"},
                {Kind::text, "0"}, {Kind::text, "1E-7"}, {Kind::text, "0.000001"}, {Kind::text, "true"},
                {Kind::text, "caf\xc3\xa9"}, {Kind::text, "ab  "}, {Kind::blob, "SGVsbG8="}, {Kind::blob, ""},
                {Kind::text, "2024-01-31"}, {Kind::text, "12:00:00.500"}, {Kind::text, "2024-01-31 12:34:56"},
                {Kind::text, "2024-01-31 10:34:56.500 UTC"}, {Kind::text, "{\"a\": 1}"},
                {Kind::text, "{\"b\": [1, 2]}"}, {Kind::text, "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
                {Kind::text, "{1,2}"}, {Kind::text, "happy"}, {Kind::text, "1 day 02:00:00"}, Cell::null()};
  } else {
    // SELECT * ties the expected cells to this column order, so a new column needs its place here,
    // in the INSERT and in expected.
    side("CREATE TABLE " + table +
         " (tu TINYINT UNSIGNED, b TINYINT(1), bu BIGINT UNSIGNED, f FLOAT, d DOUBLE, n DECIMAL(6,2), "
         "da DATE, ti TIME(3), dt DATETIME(3), y YEAR, y0 YEAR, j JSON, vb VARCHAR(10) COLLATE utf8mb4_bin, "
         "c CHAR(4), e ENUM('sad','happy'), s SET('a','b'), bin VARBINARY(8), bl BLOB, bits BIT(8), nul INT)");
    side("INSERT INTO " + table +
         " VALUES (200, -1, 18446744073709551615, 0.1, 1e21, 12.50, '2024-01-31', '23:59:59.250', "
         "'2024-01-31 12:34:56.500', 2024, 0, '{\"a\": true}', 'caf\xc3\xa9', 'ab', 'happy', 'a,b', 'Hello', '', "
         "b'00000101', NULL)");
    sql = "SELECT * FROM " + table;
    // TINYINT(1) stays an integer, as -1 shows, and the largest BIGINT UNSIGNED survives although
    // it exceeds a signed 64-bit value. 1e21 is written out in full, year 0 as four digits, and
    // CHAR(4) comes without the padding PostgreSQL keeps.
    expected = {{Kind::integer, "200"}, {Kind::integer, "-1"}, {Kind::integer, "18446744073709551615"},
                {Kind::real, "0.1"}, {Kind::real, "1000000000000000000000"}, {Kind::text, "12.50"},
                {Kind::text, "2024-01-31"}, {Kind::text, "23:59:59.250"}, {Kind::text, "2024-01-31 12:34:56.500"},
                {Kind::text, "2024"}, {Kind::text, "0000"}, {Kind::text, "{\"a\": true}"},
                // utf8mb4_bin text carries the BINARY flag and stays text
                {Kind::text, "caf\xc3\xa9"}, {Kind::text, "ab"}, {Kind::text, "happy"}, {Kind::text, "a,b"},
                {Kind::blob, "SGVsbG8="}, {Kind::blob, ""}, {Kind::blob, "BQ=="}, Cell::null()};
  }
  auto result = run(sql);
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->result.sets.at(0).rows.size(), 1u);
  const auto& row = result->result.sets[0].rows[0];
  // Guards the loop, which indexes expected by the row's size.
  ASSERT_EQ(row.size(), expected.size());
  for (std::size_t i = 0; i < row.size(); ++i) {
    EXPECT_EQ(row[i], expected[i]) << result->result.sets[0].columns[i];
  }
  if (pg()) side("DROP TYPE scripts_mood");
}

// Well-formed documents that a value-building JSON reader refuses: the cell is the server's text.
TEST_P(Scripts, JsonDocumentsKeepTheServersText) {
  // 1e400 written out: jsonb stores numbers as exact decimals and prints every digit.
  const std::string big = "1" + std::string(400, '0');
  // MariaDB's JSON is text with a check; its cells are text already.
  if (!pg()) GTEST_SKIP() << "PostgreSQL types only";
  // A json value comes back as it was typed, a jsonb value as the server prints it. 1e309 is
  // beyond a double, and the escapes are halves of surrogate pairs without their partner.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT '{\"n\": 1e309}'::json", "{\"n\": 1e309}"},
      {"SELECT '[1e400]'::jsonb", "[" + big + "]"},
      {"SELECT '\"\\ud800\"'::json", "\"\\ud800\""},
      {"SELECT '[\"\\udc00\", -0.0e-999]'::json", "[\"\\udc00\", -0.0e-999]"}};
  for (const auto& [sql, text] : cases) {
    auto result = run(sql);
    ASSERT_TRUE(result) << sql << ": " << result.error();
    EXPECT_EQ(result->result.sets.at(0).rows.at(0).at(0), (Cell{Kind::text, text})) << sql;
  }
}

// A value without a proper cell form must give an error that names its column, not a changed value
// or NULL.
TEST_P(Scripts, ValuesTheFormsCannotHoldFailTheirRow) {
  std::vector<std::string> bad;
  if (pg()) {
    // The numeric NaN fails here although the float8 one in the types case is a valid real cell.
    bad = {"SELECT 'infinity'::date AS v", "SELECT '24:00:00'::time AS v", "SELECT 'NaN'::numeric AS v",
           "SELECT '0044-03-15 BC'::date AS v", "SELECT 'infinity'::timestamptz AS v"};
  } else {
    // Zero dates and long times need a session outside the app's own settings to be stored.
    side("SET SESSION sql_mode = ''");
    side("CREATE TABLE " + table + " (t TIME, dt DATETIME, da DATE)");
    // TIME can hold more than one day, so 25:00:00 is stored as given. One row is enough, since
    // each query reads a different column.
    side("INSERT INTO " + table + " VALUES ('25:00:00', '0000-00-00 00:00:00', '0000-00-00')");
    // The alias v in every query lets one expected prefix fit all of them.
    bad = {"SELECT t AS v FROM " + table, "SELECT dt AS v FROM " + table, "SELECT da AS v FROM " + table};
  }
  for (const auto& sql : bad) {
    auto r = run(sql);
    ASSERT_FALSE(r) << sql;
    EXPECT_THAT(r.error(), StartsWith("Column v: error occurred while decoding column 0: ")) << sql;
    // The ending also shows that a decoding failure leaves the connection open, so the next query
    // of the loop can use it.
    EXPECT_THAT(r.error(), EndsWith(" Transaction: none. No SQL was replayed.")) << sql;
  }
}

TEST_P(Scripts, BackendKilledFromOutsideClosesTheConnectionAtTheNextRun) {
  ASSERT_TRUE(run("SELECT 1"));
  // Read before the kill, while the connection still has its canceller.
  const std::string session = server_session();
  side(pg() ? "SELECT pg_terminate_backend(" + session + ")" : "KILL CONNECTION " + session);
  // Other sessions of this process, TLS ones included, live on.
  EXPECT_EQ(look("SELECT 1"), std::vector<std::string>{"1"});
  // The loss shows only when the link is used again. The start of this error depends on the
  // server, so just its ending is compared.
  auto next = run("SELECT 1");
  ASSERT_FALSE(next);
  EXPECT_THAT(next.error(), EndsWith(kClosedTail));
  // From now on the connection is known to be closed, and both calls answer with fixed sentences.
  EXPECT_EQ(set_remote_writable(remote, id, true).error(), "Connection closed. Reconnect before changing write access.");
  EXPECT_EQ(run("SELECT 1").error(), std::string("Connection closed.") + kClosedTail);
  EXPECT_EQ(look("SELECT 2"), std::vector<std::string>{"2"});
}

TEST_P(Scripts, CancelledSleepIsGoneFromTheServer) {
  Result<RemoteRun> result = fail("not run");
  std::atomic<bool> done{false};
  const std::string sleep = pg() ? "SELECT pg_sleep(60)" : "SELECT SLEEP(60)";
  // The run blocks, so it needs its own thread. That thread writes result, which may be read only
  // after the join.
  std::thread query([&] {
    result = run(sleep);
    done = true;
  });
  // The text is compared for equality, so the watching query, which merely contains the sleep
  // statement, does not count itself.
  const std::string watching = pg() ? "SELECT count(*) FROM pg_stat_activity WHERE query = '" + sleep + "' AND state = 'active'"
                                    : "SELECT count(*) FROM information_schema.processlist WHERE info = '" + sleep + "'";
  // Waits until the server is executing the sleep; otherwise the cancel could come before there is
  // anything to stop.
  ASSERT_TRUE(eventually([&] { return look(watching) == std::vector<std::string>{"1"}; }));
  auto connection = *find_remote_connection(remote, id);
  // Setting the flag is all the test does: the blocked run has to notice it and return.
  connection->cancel_requested = true;
  query.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(result.error(), std::string("Query cancelled.") + kClosedTail);
  // The client's return does not prove that the server stopped working, so another session watches
  // until the statement is gone.
  EXPECT_TRUE(eventually([&] { return look(watching) == std::vector<std::string>{"0"}; }));
}

TEST_P(Scripts, ExportedTextAndIntegersMatchTheServersOwnClient) {
  side("CREATE TABLE " + table + " (id int, name varchar(40), note text)");
  // The values cover what the formats must quote or escape: a comma, double quotes, a tab and
  // non-ASCII text. PostgreSQL gets a real tab and MariaDB a backslash escape, but both store the
  // tab.
  side(std::string("INSERT INTO ") + table + " VALUES (1, 'plain', 'caf\xc3\xa9'), (-2, 'comma, here', " +
       (pg() ? "'tab\there'" : "'tab\\there'") + "), (3, 'say \"hi\"', 'x'), (2147483647, 'z', 'end')");
  const std::string query = "SELECT id, name, note FROM " + table + " ORDER BY id";
  const auto csv = out.path() / "rows.csv";
  ASSERT_EQ(export_remote_query(remote, id, query, csv, "csv").value_or(0), 4u);
  const std::string ours = util::read_file(csv).value_or("");
  if (pg()) {
    // psql writes CSV too, so the files must agree byte for byte.
    EXPECT_EQ(ours, client(query));
    return;
  }
  // The batch output: a header line, tab-separated fields, tabs and backslashes escaped.
  const auto json = out.path() / "rows.json";
  // MariaDB's client has no CSV output, so the JSON export is read back and rebuilt in the
  // client's own format.
  ASSERT_EQ(export_remote_query(remote, id, query, json, "json").value_or(0), 4u);
  const auto parsed = util::Json::parse(util::read_file(json).value_or("[]"));
  std::string batch = "id\tname\tnote\n";
  for (const auto& row : parsed) {
    std::string line;
    // The fixed key list gives the column order of the query, whatever order the parsed object
    // has.
    for (const char* key : {"id", "name", "note"}) {
      std::string value = row[key].get<std::string>();
      std::string escaped;
      for (char ch : value) escaped += ch == '\t' ? "\\t" : ch == '\\' ? "\\\\" : std::string(1, ch);
      // The id comes first and is never empty, so an empty line marks exactly the field that needs
      // no tab before it.
      line += (line.empty() ? "" : "\t") + escaped;
    }
    batch += line + "\n";
  }
  EXPECT_EQ(batch, client(query));
}

INSTANTIATE_TEST_SUITE_P(Servers, Scripts, ::testing::Values(RemoteKind::postgres, RemoteKind::mysql),
                         testing::kind_param_name);

}  // namespace
}  // namespace cvw::remote
