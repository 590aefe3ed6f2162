// Scripts run through execute_remote on the real test servers: the read-only wrapper, the
// application's transactions, failures with and without a kept connection, paging and cancel.
#include "remote/runner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "remote/connect.hpp"
#include "remote/test_support.hpp"
#include "test_servers.hpp"

namespace cvw::remote {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;
using testing::ConnectedServerTest;
using testing::kClosedTail;

// Sends whole scripts through execute_remote on the fixture's one connection and checks both the
// returned sets and the state that carries over between runs. Connections start read-only, and the
// cases that write or open transactions call set_writable() first. Because a transaction, a
// failure or a cancel stays with the connection, the order of the run() calls within a case
// matters.
class Runner : public ConnectedServerTest {
 protected:
  void set_writable(bool on) { ASSERT_TRUE(set_remote_writable(remote, id, on)); }

  // Reads the live counter from the connection's locked state, so it can be compared with the
  // revision that a result reports.
  std::uint64_t revision() { return (*(*find_remote_connection(remote, id))->state.lock())->revision; }

  static std::vector<std::string> first_column(const engine::ResultSet& set) {
    std::vector<std::string> values;
    for (const auto& row : set.rows) values.push_back(row.at(0).value);
    return values;
  }

  // Yields the numbers 1 to n, one per row, so a value also tells its position. The recursive form
  // stops once n < limit fails: with 3 it gives 1, 2 and 3.
  std::string series(int n) const {
    return kind() == RemoteKind::postgres
               ? "SELECT g FROM generate_series(1, " + std::to_string(n) + ") AS g"
               : "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < " + std::to_string(n) +
                     ") SELECT n FROM s";
  }
};

TEST_P(Runner, ReadOnlyConnectionWrapsEachQueryAndKeepsItsRevision) {
  const auto before = revision();
  auto result = run("SELECT 1 AS a; SELECT 'x' AS b");
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->result.sets.size(), 2u);
  EXPECT_EQ(result->result.sets[0].columns, std::vector<std::string>{"a"});
  EXPECT_EQ(first_column(result->result.sets[0]), std::vector<std::string>{"1"});
  EXPECT_EQ(result->result.sets[0].rows[0][0].kind, engine::Cell::Kind::integer);
  EXPECT_EQ(first_column(result->result.sets[1]), std::vector<std::string>{"x"});
  EXPECT_TRUE(result->result.sets[0].readonly);
  EXPECT_EQ(result->result.sets[0].affected, 0u);
  // The wrapper's transaction has ended by the time the run returns, so the connection reports
  // autocommit again.
  EXPECT_TRUE(result->result.autocommit);
  EXPECT_EQ(result->result.revision, before);
  // Reading leaves the revision alone, both in the result and in the connection.
  EXPECT_EQ(revision(), before);

  // The wrapper is a read-only transaction on the server too.
  if (kind() == RemoteKind::postgres) {
    auto inside = run("SELECT current_setting('transaction_read_only')");
    ASSERT_TRUE(inside) << inside.error();
    EXPECT_EQ(first_column(inside->result.sets[0]), std::vector<std::string>{"on"});
  }
}

TEST_P(Runner, ApplicationTransactionCommitsWritesAndCounts) {
  set_writable(true);
  // The server kind is part of the name, so the PostgreSQL and MySQL cases do not share a table.
  const std::string table = std::string("runner_t_") + testing::kind_text(kind());
  ASSERT_TRUE(run("DROP TABLE IF EXISTS " + table));
  ASSERT_TRUE(run("CREATE TABLE " + table + " (a int)"));
  // Taken after the table is created, so that only the script below counts.
  const auto before = revision();
  auto result = run("BEGIN; INSERT INTO " + table + " VALUES (1), (2), (3); UPDATE " + table +
                    " SET a = a + 10; COMMIT");
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->result.sets.size(), 4u);
  EXPECT_EQ(result->result.sets[1].affected, 3u);
  EXPECT_EQ(result->result.sets[2].affected, 3u);
  EXPECT_FALSE(result->result.sets[2].readonly);
  EXPECT_TRUE(result->result.autocommit);
  // Four statements raise the revision by 4; BEGIN and COMMIT count along with the two writes.
  EXPECT_EQ(result->result.revision, before + 4);

  auto rows = run("SELECT a FROM " + table + " ORDER BY a");
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(first_column(rows->result.sets[0]), (std::vector<std::string>{"11", "12", "13"}));
  ASSERT_TRUE(run("DROP TABLE " + table));
}

TEST_P(Runner, FailureInsideATransactionKeepsTheConnectionAndAsksForRollback) {
  set_writable(true);
  auto begun = run("BEGIN");
  ASSERT_TRUE(begun) << begun.error();
  // The transaction stays open between run() calls, which the later steps of this case depend on.
  EXPECT_FALSE(begun->result.autocommit);

  auto failed = run("INSERT INTO no_such_table_anywhere VALUES (1)");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), StartsWith("error returned from database: "));
  EXPECT_THAT(failed.error(), EndsWith(" Transaction: open; Rollback required after this error. No SQL was replayed."));

  // MySQL itself would still accept this SELECT after a failed INSERT, so the refusal on both
  // servers comes from the application's own rule that a rollback must come first.
  auto refused = run("SELECT 1");
  ASSERT_FALSE(refused);
  auto rolled = run("ROLLBACK");
  ASSERT_TRUE(rolled) << rolled.error();
  EXPECT_TRUE(rolled->result.autocommit);
  EXPECT_TRUE(run("SELECT 1"));
}

TEST_P(Runner, PagesKeepTwoHundredRowsAtATime) {
  struct Case {
    std::uint64_t offset;
    std::size_t rows;
    bool truncated;
    const char* first;
  };
  // With 250 rows, offset 0 shows rows 1 to 200 and reports more to come, offset 200 shows the
  // last 50 from "201" on, and offset 300 lies past the end and gives an empty page without an
  // error.
  for (const auto& c : std::initializer_list<Case>{{0, 200, true, "1"}, {200, 50, false, "201"}, {300, 0, false, ""}}) {
    auto result = run(series(250), c.offset);
    ASSERT_TRUE(result) << result.error();
    const auto& set = result->result.sets.at(0);
    EXPECT_EQ(set.rows.size(), c.rows) << c.offset;
    EXPECT_EQ(set.truncated, c.truncated) << c.offset;
    // An empty page has no first row to look at.
    if (c.rows) {
      EXPECT_EQ(set.rows[0][0].value, c.first) << c.offset;
    }
    // The count covers the whole result, including the rows before and after the page.
    EXPECT_EQ(result->rows_read, 250u) << c.offset;
  }
}

TEST_P(Runner, CancelDuringALongStatementClosesTheConnection) {
  set_writable(true);
  // Starts as a failure with a text of its own, so a run that never stored its outcome would not
  // match the expected sentence.
  Result<RemoteRun> result = fail("not run");
  std::atomic<bool> done{false};
  std::thread query([&] {
    result = run(kind() == RemoteKind::postgres ? "SELECT pg_sleep(30)" : "SELECT SLEEP(30)");
    // Set after the result is stored; it ends the loop of cancels below.
    done = true;
  });
  // A cancel raised before the run clears its flag has no effect, so the user presses again.
  while (!done) {
    ASSERT_TRUE(cancel_remote(remote, id));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  query.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::string("Query cancelled.") + kClosedTail);
  // The closed connection is still known by its id, so later calls get a sentence about
  // reconnecting, worded differently for write access and for a query.
  EXPECT_EQ(set_remote_writable(remote, id, true).error(), "Connection closed. Reconnect before changing write access.");
  auto again = run("SELECT 1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), std::string("Connection closed.") + kClosedTail);
}

TEST_P(Runner, RowsArriveAsCellsOfTheirServerTypes) {
  using Kind = engine::Cell::Kind;
  std::vector<engine::Cell> expected;
  std::string sql;
  if (kind() == RemoteKind::postgres) {
    sql = "SELECT 1::int2, 3::int8, true, 12.50::numeric, 'NaN'::float8, 0.1::float4, "
          "'2024-01-31 12:34:56.5+02'::timestamptz, interval '1 day 2 hours', 'Hello'::bytea, NULL::int4";
    // Booleans and exact numerics arrive as text, which keeps the trailing zero of 12.50. The time
    // at +02 is shifted to UTC, from 12:34 to 10:34, and its fraction is padded from .5 to .500.
    // Bytes become base64.
    expected = {{Kind::integer, "1"}, {Kind::integer, "3"}, {Kind::text, "true"},
                {Kind::text, "12.50"}, {Kind::real, "NaN"}, {Kind::real, "0.1"},
                {Kind::text, "2024-01-31 10:34:56.500 UTC"}, {Kind::text, "1 day 02:00:00"},
                {Kind::blob, "SGVsbG8="}, engine::Cell::null()};
  } else {
    // The table is made over a separate link, since this case leaves the fixture's connection
    // read-only.
    auto opened = open();
    ASSERT_TRUE(opened);
    const Watch watch = Watch::within(std::chrono::seconds(20));
    ASSERT_TRUE(opened->link->execute("DROP TABLE IF EXISTS runner_types", watch));
    ASSERT_TRUE(opened->link->execute("CREATE TABLE runner_types (u INT UNSIGNED, b TINYINT(1), big BIGINT UNSIGNED, "
                                      "y YEAR, bits BIT(8), d DECIMAL(5,2), t DATETIME(3), n INT)",
                                      watch));
    ASSERT_TRUE(opened->link->execute("INSERT INTO runner_types VALUES (200, -1, 18446744073709551615, 2024, "
                                      "b'00000101', 12.50, '2024-01-31 12:34:56.500', NULL)",
                                      watch));
    sql = "SELECT u, b, big, y, bits, d, t, n FROM runner_types";
    // The unsigned maximum, 2^64 - 1, does not fit a signed 64-bit integer, so its digits must
    // survive as text. TINYINT(1) stays a number, here -1, instead of turning into a boolean. The
    // bits 00000101 are one byte of value 5, in base64 BQ==.
    expected = {{Kind::integer, "200"}, {Kind::integer, "-1"}, {Kind::integer, "18446744073709551615"},
                {Kind::text, "2024"}, {Kind::blob, "BQ=="}, {Kind::text, "12.50"},
                {Kind::text, "2024-01-31 12:34:56.500"}, engine::Cell::null()};
  }
  auto result = run(sql);
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->result.sets.at(0).rows.size(), 1u);
  EXPECT_EQ(result->result.sets[0].rows[0], expected);
}

INSTANTIATE_TEST_SUITE_P(Servers, Runner, ::testing::Values(RemoteKind::postgres, RemoteKind::mysql),
                         testing::kind_param_name);

}  // namespace
}  // namespace cvw::remote
