/*
 * Drives execute_remote against a scripted FakeServer and checks the commands that reach it, the
 * exact error sentences and the state left on the connection. Both fixtures store a
 * RemoteConnection under its profile id, and each run finds it through that id. Replies are
 * scripted by SQL text before the run and stay in force for later runs, while the server's log
 * keeps growing, so a test either slices the log or checks it as a whole. RunnerRuns adds a second
 * server behind the config's connect function, where a server-side cancel arrives.
 */
#include "remote/runner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "remote/fake_link.hpp"
#include "remote/test_support.hpp"
#include "util/crypto.hpp"

namespace cvw::remote {
namespace {

using engine::Cell;
using testing::sample_profile;
using ::testing::ElementsAre;

// What reaches the server for each situation, with a scripted server behind the link.
class RunnerSends : public ::testing::Test {
 protected:
  // Stores a fresh connection over any earlier one with the same id, so a loop can call this once
  // per case. The server is shared, so its log and scripted replies carry over.
  std::shared_ptr<RemoteConnection> add(bool writable, bool in_transaction = false) {
    ConnectionState state;
    state.link = std::make_unique<FakeLink>(RemoteKind::postgres, server);
    ConnectOptions options;
    state.canceller = ServerCanceller{ServerCanceller::Postgres{9}, options};
    state.writable = writable;
    // Only the flag is set and no BEGIN is sent, so the log of such a case starts with the
    // statement itself.
    state.transaction_open = in_transaction;
    auto connection = std::make_shared<RemoteConnection>(sample_profile(), util::random_uuid(), std::move(state));
    id = profile_id(sample_profile());
    (*remote.connections.lock())->insert_or_assign(id, connection);
    return connection;
  }

  // Declared before remote, which takes a path inside it: members are destroyed in reverse order,
  // so the directory outlives its user.
  testing::TempDir dir;
  RemoteConnections remote{dir.path() / "connections.json"};
  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
  std::string id;
};

// On a read-only connection each statement gets its own START TRANSACTION READ ONLY and ROLLBACK,
// unless a transaction is already open. A writable connection sends a first page bare but wraps a
// later one.
TEST_F(RunnerSends, WrapsReadOnlyRunsAndTranslatesTransactionStatements) {
  struct Case {
    const char* what;
    bool writable;
    bool in_transaction;
    const char* sql;
    std::uint64_t offset;
    std::vector<std::string> log;
    // Statements on a writable connection add one each, even a plain SELECT, so BEGIN; UPDATE;
    // COMMIT adds 3. Read-only connections and later pages add 0.
    std::uint64_t revision_rise;
    bool autocommit;
  };
  const std::vector<Case> cases = {
      {"read-only connection", false, false, "SELECT 1; SELECT 2", 0,
       {"execute START TRANSACTION READ ONLY", "describe SELECT 1", "stream SELECT 1", "execute ROLLBACK",
        "execute START TRANSACTION READ ONLY", "describe SELECT 2", "stream SELECT 2", "execute ROLLBACK"},
       0, true},
      {"writable first page", true, false, "SELECT 1", 0, {"describe SELECT 1", "stream SELECT 1"}, 1, true},
      {"writable later page", true, false, "SELECT 1", 200,
       {"execute START TRANSACTION READ ONLY", "describe SELECT 1", "stream SELECT 1", "execute ROLLBACK"}, 0, true},
      {"read-only inside a transaction", false, true, "SELECT 1", 0, {"describe SELECT 1", "stream SELECT 1"}, 0,
       false},
      {"application transaction", true, false, "BEGIN; UPDATE t SET a = 1; COMMIT", 0,
       {"execute START TRANSACTION READ WRITE", "describe UPDATE t SET a = 1", "stream UPDATE t SET a = 1",
        "execute COMMIT"},
       3, true},
      {"begin alone", true, false, "BEGIN", 0, {"execute START TRANSACTION READ WRITE"}, 1, false},
  };
  for (const auto& c : cases) {
    auto connection = add(c.writable, c.in_transaction);
    // The lock lives only for this expression. Holding it across the run would get the run refused
    // as busy.
    const auto before = (*connection->state.lock())->revision;
    // The log is not cleared between cases, so this marks where the entries of this case begin.
    const auto first = server->log().size();
    auto run = execute_remote(remote, id, c.sql, c.offset, false);
    ASSERT_TRUE(run) << c.what << ": " << run.error();
    const auto log = server->log();
    EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<long>(first), log.end()), c.log) << c.what;
    EXPECT_EQ(run->result.revision, before + c.revision_rise) << c.what;
    EXPECT_EQ(run->result.autocommit, c.autocommit) << c.what;
  }
}

// The same failing INSERT is run twice. While the server still answers, the connection stays and
// the open transaction is marked as needing a rollback; once it is down, the link and the
// canceller are both dropped.
TEST_F(RunnerSends, FailedStatementKeepsOrClosesTheConnectionByThePing) {
  FakeReply broken;
  broken.error = "error returned from database: boom";
  server->reply("INSERT INTO t VALUES (1)", broken);

  auto connection = add(true, true);
  auto kept = execute_remote(remote, id, "INSERT INTO t VALUES (1)", 0, false);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error(),
            "error returned from database: boom Transaction: open; Rollback required after this error. No SQL was "
            "replayed.");
  EXPECT_TRUE((*connection->state.lock())->needs_rollback);

  connection = add(true, false);
  // The scripted error is still in place, yet the sentence below reports the closed connection
  // instead of "boom".
  server->set_alive(false);
  auto closed = execute_remote(remote, id, "INSERT INTO t VALUES (1)", 0, false);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(),
            "error communicating with database: connection closed Connection closed. Reconnect to continue. Earlier "
            "writes may have committed; verify their outcome before retrying. Transaction: none.");
  auto state = connection->state.lock();
  EXPECT_FALSE((*state)->link);
  EXPECT_FALSE((*state)->canceller);
}

TEST_F(RunnerSends, PreviewLimitsCutValuesAndRows) {
  FakeReply wide;
  wide.columns = {{"v", "TEXT"}};
  // The two-byte é starts at byte 32,767, so a cut at exactly 32,768 would split it. The cut moves
  // back to 32,767 bytes and the text stays valid UTF-8.
  std::string value(32'767, 'a');
  value += "\u00e9tail";
  wide.items.push_back(std::vector<engine::Cell>{engine::Cell::text(std::string(40'000, 'x'))});
  wide.items.push_back(std::vector<engine::Cell>{engine::Cell::text(value)});
  server->reply("SELECT v FROM t", wide);
  add(false);
  auto run = execute_remote(remote, id, "SELECT v FROM t", 0, false);
  ASSERT_TRUE(run) << run.error();
  const auto& set = run->result.sets.at(0);
  EXPECT_TRUE(set.truncated_cells);
  EXPECT_EQ(set.rows.at(0).at(0).value.size(), 32'768u);
  EXPECT_EQ(set.rows.at(1).at(0).value.size(), 32'767u);

  FakeReply many;
  // One column over kPreviewColumns. Too many columns refuse the statement, whereas long values
  // are only shortened.
  many.columns.assign(201, ColumnInfo{"c", "INT4"});
  server->reply("SELECT * FROM t", many);
  auto columns = execute_remote(remote, id, "SELECT * FROM t", 0, false);
  ASSERT_FALSE(columns);
  // rfind with position 0 is a prefix test, so whatever follows the transaction state is left open
  // here.
  EXPECT_EQ(columns.error().rfind("Select at most 200 columns for a preview. Transaction: none.", 0), 0u);
}

// Refusals, failure forms, cancellation, byte budgets and exports, on one connection per test.
constexpr const char* kClosedTail =
    " Connection closed. Reconnect to continue. Earlier writes may have committed; verify their outcome before "
    "retrying. Transaction: none.";

std::vector<Cell> text_row(std::initializer_list<std::string> values) {
  std::vector<Cell> row;
  for (const auto& v : values) row.push_back(Cell::text(v));
  return row;
}

// rows of one text column "v", each of the given text
FakeReply rows_of(std::size_t n, const std::string& text = "x") {
  FakeReply reply;
  reply.columns = {{"v", "TEXT"}};
  for (std::size_t i = 0; i < n; ++i) reply.items.emplace_back(text_row({text}));
  return reply;
}

// Each test starts with one connection from SetUp and adjusts it with set(). The small readers
// take the state lock and release it at once, because a run is refused while anyone else holds it.
class RunnerRuns : public ::testing::Test {
 protected:
  void SetUp() override { connect(); }

  // May be called again in the middle of a test: a closed link is not reopened, so a test that
  // goes on after a cancel needs a new connection. The flags set on the old one are not carried
  // over.
  void connect(std::string kind = "postgres") {
    Profile profile = testing::sample_profile();
    profile.kind = kind;
    ConnectionState state;
    state.link = std::make_unique<FakeLink>(kind == "mysql" ? RemoteKind::mysql : RemoteKind::postgres, server);
    ConnectOptions options;
    options.password = Secret("pw");
    // The cancel test looks for this 99 in the second server's log, which shows that the stored
    // backend id is the one being cancelled.
    state.canceller = ServerCanceller{ServerCanceller::Postgres{99}, options};
    connection = std::make_shared<RemoteConnection>(profile, util::random_uuid(), std::move(state));
    id = profile_id(profile);
    (*remote.connections.lock())->insert_or_assign(id, connection);
  }

  // Writes the flags straight into the state and sends nothing. All three are overwritten, so an
  // argument left out resets its flag to false.
  void set(bool writable, bool transaction_open = false, bool needs_rollback = false) {
    auto s = connection->state.lock();
    (*s)->writable = writable;
    (*s)->transaction_open = transaction_open;
    (*s)->needs_rollback = needs_rollback;
  }
  std::uint64_t revision() { return (*connection->state.lock())->revision; }
  bool transaction_open() { return (*connection->state.lock())->transaction_open; }
  bool needs_rollback() { return (*connection->state.lock())->needs_rollback; }

  // Passes the fixture's config, so changed limits take effect and a cancel connects to the second
  // server.
  Result<RemoteRun> run(std::string_view sql, std::uint64_t offset = 0, bool read_only = false) {
    return execute_remote(remote, id, sql, offset, read_only, nullptr, config);
  }

  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
  std::shared_ptr<FakeServer> second = std::make_shared<FakeServer>();
  // The connect function ignores its options and returns a link to second, so no network is used
  // and cancel traffic stays out of the first server's log.
  RemoteConfig config{RemoteLimits{}, [this](const ConnectOptions&, const Watch&) -> LinkResult<std::unique_ptr<RemoteLink>> {
                        return std::make_unique<FakeLink>(RemoteKind::postgres, second);
                      }};
  testing::TempDir dir;
  RemoteConnections remote{dir.path() / "connections.json"};
  std::shared_ptr<RemoteConnection> connection;
  std::string id;
};

TEST_F(RunnerRuns, RefusalsSendNothingAndChangeNothing) {
  struct Case {
    const char* what;
    std::string sql;
    std::uint64_t offset;
    bool read_only, writable, transaction_open, needs_rollback;
    std::string sentence;
  };
  // The read-only connection case puts a valid SELECT before the INSERT: the script is checked as
  // a whole, so not even the SELECT may be sent. The long script is 1,000,002 bytes.
  const std::vector<Case> cases = {
      {"blank", " \n ", 0, false, true, false, false, "Enter SQL up to 1 MB."},
      {"too long", std::string(1'000'001, ' ') + "x", 0, false, true, false, false, "Enter SQL up to 1 MB."},
      {"only a comment", "-- nothing", 0, false, true, false, false, "Run between 1 and 50 statements."},
      {"two statements for a plan", "SELECT 1; SELECT 2", 0, true, true, false, false,
       "Paging, query plans, and exports require exactly one read-only statement."},
      {"a later page of an update", "UPDATE t SET a = 1", 200, false, true, false, false,
       "Paging, query plans, and exports require exactly one read-only statement."},
      {"plan inside a transaction", "SELECT 1", 0, true, true, true, false,
       "Finish the open transaction before explaining or exporting a remote query."},
      {"write on a read-only connection", "SELECT 1; INSERT INTO t VALUES (1)", 0, false, false, false, false,
       "Enable writes before running this statement."},
      {"anything but rollback after an error", "SELECT 1", 0, false, true, true, true,
       "This transaction needs Rollback after the previous error. The server may already have rolled it back; do "
       "not continue or retry writes."},
  };
  for (const auto& c : cases) {
    set(c.writable, c.transaction_open, c.needs_rollback);
    const auto before = revision();
    EXPECT_EQ(execute_remote(remote, id, c.sql, c.offset, c.read_only, nullptr, config).error(), c.sentence) << c.what;
    EXPECT_EQ(revision(), before) << c.what;
    EXPECT_EQ(transaction_open(), c.transaction_open) << c.what;
    EXPECT_EQ(needs_rollback(), c.needs_rollback) << c.what;
  }
  // The log is never cleared, so this one check after the loop covers every case above.
  EXPECT_TRUE(server->log().empty());

  EXPECT_EQ(execute_remote(remote, "remote:" + std::string(64, '0'), "SELECT 1", 0, false).error(),
            "Reconnect this database using Connect database.");
  // A script of exactly 1,000,000 bytes passes the size check.
  set(true);
  // "SELECT 1" is 8 bytes, and 999,992 spaces bring it to the limit exactly.
  EXPECT_TRUE(run("SELECT 1" + std::string(1'000'000 - 8, ' ')));
}

TEST_F(RunnerRuns, BusyConnectionIsRefusedAtOnce) {
  // The first latch proves the lock is held before the run starts; the second keeps it held until
  // the answer is in. A run that waited for the lock would hang here instead of failing quietly.
  std::latch taken{1}, done{1};
  std::thread holder([&] {
    auto held = connection->state.lock();
    taken.count_down();
    done.wait();
  });
  taken.wait();
  // EXPECT and not ASSERT: returning early would destroy a thread that is still joinable, which
  // ends the whole process.
  EXPECT_EQ(run("SELECT 1").error(), "This database is busy. Finish or cancel its query.");
  done.count_down();
  holder.join();
  EXPECT_TRUE(server->log().empty());
}

TEST_F(RunnerRuns, FailuresReportTheTransactionStateAndDropEarlierSets) {
  set(true);
  server->reply("INSERT INTO t VALUES (1)", FakeReply{.error = "error returned from database: duplicate key"});
  // The SELECT succeeds first, but the result holds either an output or an error, so its set is
  // gone once the INSERT fails.
  auto outside = run("SELECT 1; INSERT INTO t VALUES (1)");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), "error returned from database: duplicate key Transaction: none. No SQL was replayed.");
  EXPECT_EQ(revision(), 2u);  // the SELECT, then the failure
  EXPECT_FALSE(needs_rollback());
  // After a failed statement the session is probed, and the answer decides whether the connection
  // is kept.
  EXPECT_EQ(server->log().back(), "ping");

  // The transaction stays open between runs, so the next failure happens inside it and sets
  // needs_rollback.
  ASSERT_TRUE(run("BEGIN"));
  auto inside = run("INSERT INTO t VALUES (1)");
  EXPECT_EQ(inside.error(),
            "error returned from database: duplicate key Transaction: open; Rollback required after this error. No SQL "
            "was replayed.");
  EXPECT_TRUE(needs_rollback());
  // ROLLBACK is let through in this state, while a SELECT is refused, and it clears both flags.
  auto rolled = run("ROLLBACK");
  ASSERT_TRUE(rolled) << rolled.error();
  EXPECT_FALSE(transaction_open());
  EXPECT_FALSE(needs_rollback());
}

TEST_F(RunnerRuns, WrapperRollbackFollowsAFailureAndItsOwnFailureWins) {
  server->reply("SELECT 1", FakeReply{.error = "error returned from database: boom"});
  EXPECT_EQ(run("SELECT 1").error(), "error returned from database: boom Transaction: none. No SQL was replayed.");
  // The error surfaces at the describe step, so there is no stream entry. The wrapper's
  // transaction is still closed before the ping.
  EXPECT_THAT(server->log(), ElementsAre("execute START TRANSACTION READ ONLY", "describe SELECT 1", "execute ROLLBACK",
                                         "ping"));
  server->reply("SELECT 2", rows_of(1));
  // SELECT 2 itself succeeds with one row. The failing ROLLBACK of the wrapper still turns the run
  // into an error.
  server->reply("ROLLBACK", FakeReply{.error = "error returned from database: rollback failed"});
  EXPECT_EQ(run("SELECT 2").error(),
            "error returned from database: rollback failed Transaction: none. No SQL was replayed.");
}

TEST_F(RunnerRuns, LostSessionClosesTheConnection) {
  set(true, true);
  server->reply("SELECT 1", FakeReply{.error = "error communicating with database: reset"});
  server->set_alive(false);
  auto lost = run("SELECT 1");
  EXPECT_EQ(lost.error(), std::string("error communicating with database: connection closed") + kClosedTail);
  EXPECT_FALSE(transaction_open());
  // Zero open links means the link object was really released, not just marked as closed.
  EXPECT_EQ(server->open_links(), 0);
  // The next run finds the link gone.
  EXPECT_EQ(run("SELECT 1").error(), std::string("Connection closed.") + kClosedTail);
}

TEST_F(RunnerRuns, CancelClosesTheConnectionAfterAServerSideCancel) {
  set(true);
  server->reply("SELECT pg_sleep(30)", FakeReply{.hang = true});
  // A false flag means the server found no such backend to cancel, which gives the "could not be
  // confirmed" sentence below.
  second->reply("SELECT pg_cancel_backend($1)", FakeReply{.flag = false});
  connection->cancel_requested = true;  // raised before the run: cleared, no effect
  server->reply("SELECT 1", rows_of(1));
  ASSERT_TRUE(run("SELECT 1"));

  std::thread cancel([&] {
    // The hanging reply holds the run at its describe step.
    while (server->log().back() != "describe SELECT pg_sleep(30)") {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Raised only once the describe is in the log, because a run clears this flag before it starts
    // its work and an earlier request would be lost.
    connection->cancel_requested = true;
  });
  auto cancelled = run("SELECT pg_sleep(30)");
  cancel.join();
  EXPECT_EQ(cancelled.error(),
            std::string("Query cancelled. Server cancellation could not be confirmed: The original PostgreSQL backend no "
                        "longer exists.") +
                kClosedTail);
  // The cancel travels over a separate link, since the first one is occupied by the hanging query.
  EXPECT_THAT(second->log(), ElementsAre("flag 99 SELECT pg_cancel_backend($1)"));
  EXPECT_FALSE(transaction_open());
  EXPECT_EQ(server->open_links(), 0);

  connect();
  // The hanging reply is still scripted, so now the time limit ends the run after 50 ms. The
  // sentence is fixed text and names 120 seconds whatever limit is set.
  config.limits.query = std::chrono::milliseconds(50);
  // With a true flag the cancel counts as confirmed, so the sentence carries no remark about it.
  second->reply("SELECT pg_cancel_backend($1)", FakeReply{.flag = true});
  EXPECT_EQ(run("SELECT pg_sleep(30)").error(), std::string("Remote query exceeded the 120-second limit.") + kClosedTail);
}

TEST_F(RunnerRuns, PreviewKeepsTwoHundredRowsFromTheOffsetAndConvertsOnlyThose) {
  // A row the preview never keeps cannot fail the statement.
  FakeReply reply = rows_of(250);
  // Row 220 takes the place of a good one, so the total stays 250. Offset 0 keeps rows 0 to 199
  // and never converts it; offset 200 keeps rows from 200 on, reaches it and fails.
  reply.items[220] = FakeBadRow{"Column v: error occurred while decoding column 0: bad"};
  reply.items.emplace_back(std::uint64_t{250});
  server->reply("SELECT v FROM t", reply);
  struct Case {
    std::uint64_t offset;
    std::size_t rows;
    bool truncated;
  };
  // Offset 300 lies past the end: no row is kept and nothing is cut off, yet all 250 rows are
  // still read and counted.
  for (const auto& c : {Case{0, 200, true}, Case{300, 0, false}}) {
    auto result = run("SELECT v FROM t", c.offset);
    ASSERT_TRUE(result) << c.offset << ": " << result.error();
    EXPECT_EQ(result->result.sets[0].rows.size(), c.rows) << c.offset;
    EXPECT_EQ(result->result.sets[0].truncated, c.truncated) << c.offset;
    EXPECT_EQ(result->result.sets[0].affected, 0u) << c.offset;  // a read-only query counts nothing
    EXPECT_EQ(result->rows_read, 250u) << c.offset;
  }
  auto kept = run("SELECT v FROM t", 200);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error(),
            "Column v: error occurred while decoding column 0: bad Transaction: none. No SQL was replayed.");
}

// Each value stays below the 32,768-byte cell limit, so no cell is shortened and only the set and
// script budgets can act.
TEST_F(RunnerRuns, ByteBudgetsBoundEachSetAndTheScript) {
  // 100 values of 30,000 bytes make a first row of about 3 MB.
  FakeReply heavy;
  std::vector<Cell> big;
  for (int i = 0; i < 100; ++i) {
    heavy.columns.push_back({"c" + std::to_string(i), "TEXT"});
    big.push_back(Cell::text(std::string(30'000, 'x')));
  }
  std::vector<Cell> small(100, Cell::text("s"));
  heavy.items = {big, big};
  server->reply("SELECT * FROM heavy", heavy);
  EXPECT_EQ(run("SELECT * FROM heavy").error(),
            "A row is too wide for preview. Select fewer columns or export. Transaction: none. No SQL was replayed.");
  // A wide row that is not the first ends the set instead of failing it. The small row before it
  // is kept and the small row after it is not, so one row remains.
  heavy.items = {small, big, small};
  server->reply("SELECT * FROM later", heavy);
  auto later = run("SELECT * FROM later");
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(later->result.sets[0].rows.size(), 1u);
  EXPECT_TRUE(later->result.sets[0].truncated);

  // Sets that each fit but not together exceed the script's budget: 200 rows of 8,000 bytes.
  server->reply("SELECT v FROM t", rows_of(200, std::string(8'000, 'v')));
  // 200 rows of 8,000 bytes are 1,600,000 bytes, under the 2,097,152 of one set and of the script.
  // Two such sets come to 3,200,000 and exceed the script's budget.
  EXPECT_TRUE(run("SELECT v FROM t"));
  EXPECT_EQ(run("SELECT v FROM t; SELECT v FROM t").error(),
            "Script results exceed 2 MiB. Run statements separately or export a narrower query. Transaction: none. No "
            "SQL was replayed.");
}

// Records what the runner hands an export.
struct RecordingWriter final : ExportWriter {
  // The log is held by reference because the runner takes over the writer and releases it; the
  // test reads the log afterwards, so it must outlive the writer.
  explicit RecordingWriter(std::vector<std::string>& log) : log(log) {}
  Status begin_export(const std::vector<std::string>& columns) override {
    log.push_back("begin " + std::to_string(columns.size()));
    return {};
  }
  Status write_export_row(const std::vector<std::string>&, const std::vector<Cell>& cells,
                          std::uint64_t rows_before) override {
    // Logged before the failure is decided, so the row that fails is the last entry.
    log.push_back("row " + std::to_string(rows_before) + " " + cells.at(0).value);
    return rows_before == fail_at ? fail("No space left on device (os error 28)") : Status{};
  }
  Status finish_export() override {
    log.push_back("finish");
    return {};
  }
  std::vector<std::string>& log;
  // The largest 64-bit value, which no test's row count reaches, so a writer fails only when a
  // test sets this.
  std::uint64_t fail_at = ~0ull;
};

TEST_F(RunnerRuns, ExportGetsEveryRowWholeWithoutPreviewLimits) {
  FakeReply reply;
  // 201 columns and values over 40,000 bytes would both break preview limits. The rows carry a
  // single cell, which is all the recording writer looks at.
  for (int i = 0; i < 201; ++i) reply.columns.push_back({"c" + std::to_string(i), "TEXT"});
  for (int i = 0; i < 250; ++i) reply.items.emplace_back(text_row({std::to_string(i) + std::string(40'000, 'x')}));
  server->reply("SELECT * FROM t", reply);
  std::vector<std::string> log;
  auto result = execute_remote(remote, id, "SELECT * FROM t", 0, true, std::make_unique<RecordingWriter>(log), config);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->rows_read, 250u);
  EXPECT_TRUE(result->result.sets[0].rows.empty());
  // One begin, 250 rows and one finish. As the begin is entry 0, entry 250 is the last row, number
  // 249.
  ASSERT_EQ(log.size(), 252u);
  EXPECT_EQ(log.front(), "begin 201");
  EXPECT_EQ(log[250].substr(0, 8), "row 249 ");
  // 8 bytes for "row 249 ", 3 for the row number at the start of the value, then all 40,000 filler
  // bytes uncut.
  EXPECT_EQ(log[250].size(), 8 + 3 + 40'000u);
  EXPECT_EQ(log.back(), "finish");

  log.clear();
  auto writer = std::make_unique<RecordingWriter>(log);
  writer->fail_at = 1;
  EXPECT_EQ(execute_remote(remote, id, "SELECT * FROM t", 0, true, std::move(writer), config).error(),
            "No space left on device (os error 28) Transaction: none. No SQL was replayed.");
  // The second row fails, so no third row is written and finish is not called.
  EXPECT_EQ(log, (std::vector<std::string>{"begin 201", "row 0 0" + std::string(40'000, 'x'),
                                           "row 1 1" + std::string(40'000, 'x')}));
}

TEST_F(RunnerRuns, MysqlRefusesDdlInsideATransactionButNotPostgres) {
  set(true, true);
  EXPECT_TRUE(run("CREATE TABLE t2 (a int)"));
  // The new connection starts with its own flags, so the open transaction has to be set again for
  // the MySQL half.
  connect("mysql");
  set(true, true);
  EXPECT_EQ(run("CREATE TABLE t2 (a int)").error(),
            "MySQL DDL can commit implicitly. Finish the transaction before running DDL.");
}

}  // namespace
}  // namespace cvw::remote
