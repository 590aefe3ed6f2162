#include "remote/runner.hpp"

#include <gtest/gtest.h>

#include "remote/fake_link.hpp"
#include "remote/test_support.hpp"
#include "util/crypto.hpp"

namespace cvw::remote {
namespace {

using testing::sample_profile;

// What reaches the server for each situation, with a scripted server behind the link.
class RunnerSends : public ::testing::Test {
 protected:
  std::shared_ptr<RemoteConnection> add(bool writable, bool in_transaction = false) {
    ConnectionState state;
    state.link = std::make_unique<FakeLink>(RemoteKind::postgres, server);
    ConnectOptions options;
    state.canceller = ServerCanceller{ServerCanceller::Postgres{9}, options};
    state.writable = writable;
    state.transaction_open = in_transaction;
    auto connection = std::make_shared<RemoteConnection>(sample_profile(), util::random_uuid(), std::move(state));
    id = profile_id(sample_profile());
    (*remote.connections.lock())->insert_or_assign(id, connection);
    return connection;
  }

  testing::TempDir dir;
  RemoteConnections remote{dir.path() / "connections.json"};
  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
  std::string id;
};

TEST_F(RunnerSends, WrapsReadOnlyRunsAndTranslatesTransactionStatements) {
  struct Case {
    const char* what;
    bool writable;
    bool in_transaction;
    const char* sql;
    std::uint64_t offset;
    std::vector<std::string> log;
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
    const auto before = (*connection->state.lock())->revision;
    const auto first = server->log().size();
    auto run = execute_remote(remote, id, c.sql, c.offset, false);
    ASSERT_TRUE(run) << c.what << ": " << run.error();
    const auto log = server->log();
    EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<long>(first), log.end()), c.log) << c.what;
    EXPECT_EQ(run->result.revision, before + c.revision_rise) << c.what;
    EXPECT_EQ(run->result.autocommit, c.autocommit) << c.what;
  }
}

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
  many.columns.assign(201, ColumnInfo{"c", "INT4"});
  server->reply("SELECT * FROM t", many);
  auto columns = execute_remote(remote, id, "SELECT * FROM t", 0, false);
  ASSERT_FALSE(columns);
  EXPECT_EQ(columns.error().rfind("Select at most 200 columns for a preview. Transaction: none.", 0), 0u);
}

}  // namespace
}  // namespace cvw::remote
