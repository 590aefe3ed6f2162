// Time limits, cancellation, the ping and the shutdown against the real test servers.
#include "remote/remote_limits.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <variant>

#include "remote/remote_export.hpp"

#include "test_servers.hpp"

namespace cvw::remote {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::column_values;
using testing::CollectedRows;
using testing::ServerTest;

// Waits (a bounded while) until the condition holds; the servers need a moment to notice.
template <class F>
bool eventually(F condition) {
  // At most 500 rounds of 20 ms, so it gives up after about 10 seconds plus the time the condition
  // itself takes. The condition is tested before each sleep, so one that already holds costs no
  // wait.
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Each case runs once per server kind. The connection under test is opened in the case itself,
// while a second session, the monitor, asks the server what became of it. What the client believes
// and what the server still does are thus checked separately.
class Limits : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // A skip raised in the base SetUp only returns from that function, so without this check the
    // code would go on to open a session although the case is already skipped.
    if (IsSkipped()) return;
    auto m = open();
    ASSERT_TRUE(m);
    // Only the link is kept; the monitor's own statements are never cancelled from here, so its
    // canceller is dropped.
    monitor = std::move(m->link);
  }

  // Thirty seconds is far longer than the limits and waits used here, so an early end comes from
  // the cancel or the limit and not from the sleep running out. The MySQL spelling must stay in
  // step with the pattern in sleeping().
  std::string sleep_sql() const { return kind() == RemoteKind::postgres ? "SELECT pg_sleep(30)" : "SELECT SLEEP(30)"; }

  // The canceller holds one of two server variants. The id is returned as text because it is
  // pasted into the monitor's SQL.
  static std::string session_id(const ServerCanceller& c) {
    if (auto* pg = std::get_if<ServerCanceller::Postgres>(&c.server)) return std::to_string(pg->server_session_id);
    return std::to_string(std::get<ServerCanceller::Mysql>(c.server).server_session_id);
  }

  // Whether the session still runs the long sleep, as a second session sees it.
  bool sleeping(const ServerCanceller& c) {
    const std::string id = session_id(c);
    // The monitor's own MySQL query also contains the text SLEEP(30), but the ID condition limits
    // the count to the watched session, so the query does not count itself.
    const std::string sql =
        kind() == RemoteKind::postgres
            ? "SELECT count(*) FROM pg_stat_activity WHERE pid = " + id + " AND state = 'active'"
            : "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + id + " AND INFO LIKE '%SLEEP(30)%'";
    return column_values(*monitor, sql) == std::vector<std::string>{"1"};
  }

  // Unlike sleeping(), this ignores what the session is doing, so an idle session still counts as
  // existing.
  bool session_exists(const ServerCanceller& c) {
    const std::string id = session_id(c);
    const std::string sql = kind() == RemoteKind::postgres
                                ? "SELECT count(*) FROM pg_stat_activity WHERE pid = " + id
                                : "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + id;
    return column_values(*monitor, sql) == std::vector<std::string>{"1"};
  }

  void kill_from_outside(const ServerCanceller& c) {
    const std::string id = session_id(c);
    auto s = monitor->execute(kind() == RemoteKind::postgres ? "SELECT pg_terminate_backend(" + id + ")"
                                                             : "KILL CONNECTION " + id,
                              Watch::within(std::chrono::seconds(10)));
    ASSERT_TRUE(s) << s.error().text;
    // The kill statement can return before the session is gone. Waiting here keeps the cases from
    // pinging or cancelling a session that is still on its way out.
    ASSERT_TRUE(eventually([&] { return !session_exists(c); }));
  }

  // Builds the state of a connection in the middle of a write transaction. Every flag is set and
  // the revision is 7, so expect_shut_down can tell fields the shutdown cleared from fields that
  // were empty to begin with.
  static ConnectionState state_of(OpenedConnection opened) {
    ConnectionState state;
    state.link = std::move(opened.link);
    state.canceller = std::move(opened.canceller);
    state.writable = true;
    state.transaction_open = true;
    state.needs_rollback = true;
    state.revision = 7;
    return state;
  }

  // The caller passes the expected revision because each shutdown raises it by one: from 7 in
  // state_of to 8, then to 9 after a second shutdown.
  static void expect_shut_down(const ConnectionState& state, std::uint64_t revision) {
    EXPECT_FALSE(state.link);
    EXPECT_FALSE(state.canceller);
    EXPECT_FALSE(state.tunnel);
    EXPECT_FALSE(state.writable);
    EXPECT_FALSE(state.transaction_open);
    EXPECT_FALSE(state.needs_rollback);
    EXPECT_EQ(state.revision, revision);
  }

  std::unique_ptr<RemoteLink> monitor;
};

// Gives the number of rows read, or the link's error unchanged, so callers can compare the exact
// error text.
LinkResult<int> stream_all(RemoteLink& link, const std::string& sql, const Watch& watch) {
  CollectedRows rows;
  if (auto s = link.stream(sql, watch, rows); !s) return std::unexpected(s.error());
  return static_cast<int>(rows.rows.size());
}

TEST_P(Limits, CancelFlagStopsTheRunAndTheShutdownEndsTheStatementOnTheServer) {
  auto opened = open();
  ASSERT_TRUE(opened);
  ConnectionState state = state_of(std::move(*opened));
  // A copy, because the shutdown empties state.canceller and the session id is still needed
  // afterwards to ask the server about it.
  const ServerCanceller canceller = *state.canceller;

  std::atomic<bool> cancel{false};
  std::thread user([&] {
    // Cancelling only once the server reports the sleep makes sure a running statement is hit. If
    // that never shows, the flag is still set after the bounded wait, so the run is stopped either
    // way.
    eventually([&] { return sleeping(canceller); });
    cancel.exchange(true);
  });
  auto outcome = remote_query_with_deadline<int>(
      [&](const Watch& watch) { return stream_all(*state.link, sleep_sql(), watch); }, cancel);
  // Joined before the first ASSERT: a failed ASSERT returns from the case, and destroying a thread
  // that is still joinable would terminate the whole test program.
  user.join();

  ASSERT_FALSE(outcome.result);
  EXPECT_TRUE(outcome.interrupted);
  const std::string notes = shutdown_remote_connection(state, true);
  EXPECT_EQ(closed_connection_sentence(outcome.result.error(), notes),
            "Query cancelled. Connection closed. Reconnect to continue. Earlier writes may have committed; verify "
            "their outcome before retrying. Transaction: none.");
  expect_shut_down(state, 8);
  // Asked of the server, because the client giving up does not prove that the statement stopped
  // there.
  EXPECT_TRUE(eventually([&] { return !sleeping(canceller); }));
}

TEST_P(Limits, ServerSideCancelInterruptsTheStatementOfTheFirstSession) {
  auto opened = open();
  ASSERT_TRUE(opened);
  // Starts as a success, so if the sleep ends without an error the ASSERT_FALSE below fails.
  LinkResult<int> first = 0;
  std::thread run([&] {
    std::string error;
    column_values(*opened->link, sleep_sql(), &error);
    if (!error.empty()) first = std::unexpected(LinkError{error});
  });
  ASSERT_TRUE(eventually([&] { return sleeping(opened->canceller); }));
  // No value means the cancel succeeded; otherwise the result carries the sentence that says why
  // not.
  EXPECT_EQ(remote_cancel_with_timeout(opened->canceller), std::nullopt);
  // The other thread writes first without a lock, so it may be read only after this join.
  run.join();

  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text, kind() == RemoteKind::postgres
                                    ? "error returned from database: canceling statement due to user request"
                                    : "error returned from database: 1317 (70100): Query execution was interrupted");
  // Only the statement ended; the first session is still usable.
  EXPECT_TRUE(remote_ping_with_timeout(opened->link.get()));
}

TEST_P(Limits, QueryLimitStopsALongStatement) {
  auto opened = open();
  ASSERT_TRUE(opened);
  // Never set, which leaves the query limit as the only thing that can stop the run.
  std::atomic<bool> cancel{false};
  RemoteLimits limits;
  limits.query = std::chrono::milliseconds(300);
  auto outcome = remote_query_with_deadline<int>(
      [&](const Watch& watch) { return stream_all(*opened->link, sleep_sql(), watch); }, cancel, limits);
  ASSERT_FALSE(outcome.result);
  EXPECT_TRUE(outcome.interrupted);
  // The sentence is fixed text: it speaks of 120 seconds although this run was stopped after 300
  // ms.
  EXPECT_EQ(outcome.result.error(), "Remote query exceeded the 120-second limit.");
}

TEST_P(Limits, FailedStatementInsideATransactionKeepsTheSessionAlive) {
  auto opened = open();
  ASSERT_TRUE(opened);
  RemoteLink& link = *opened->link;
  const Watch watch = Watch::within(std::chrono::seconds(10));
  ASSERT_TRUE(link.execute("START TRANSACTION READ WRITE", watch));
  auto failed = link.execute("SELECT * FROM no_such_table_anywhere", watch);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().text, StartsWith("error returned from database: "));
  // An error the server reports for a statement must not look like a cancel or a time limit.
  EXPECT_FALSE(failed.error().interrupted());

  // The ping comes before the ROLLBACK on purpose. PostgreSQL refuses ordinary statements in a
  // failed transaction until it is rolled back, and the ping must still report the session as
  // alive.
  EXPECT_TRUE(remote_ping_with_timeout(&link));
  EXPECT_TRUE(link.execute("ROLLBACK", watch));
  EXPECT_EQ(column_values(link, "SELECT 1"), std::vector<std::string>{"1"});
}

TEST_P(Limits, BackendKilledFromOutsideIsDeadAndItsCancelCannotBeConfirmed) {
  auto opened = open();
  ASSERT_TRUE(opened);
  ConnectionState state = state_of(std::move(*opened));
  kill_from_outside(*state.canceller);

  EXPECT_FALSE(remote_ping_with_timeout(state.link.get()));
  const std::string notes = shutdown_remote_connection(state, true);
  if (kind() == RemoteKind::postgres) {
    // The note begins with a space because it is appended to another sentence.
    EXPECT_EQ(notes, " Server cancellation could not be confirmed: The original PostgreSQL backend no longer exists.");
  } else {
    // 1094 is the server's error for an unknown thread id: the session to cancel is already gone.
    EXPECT_THAT(notes, StartsWith(" Server cancellation could not be confirmed: error returned from database: 1094"));
    EXPECT_THAT(notes, ::testing::Not(HasSubstr("Connection shutdown failed")));
  }
  // A cancel that fails does not hold up the rest: the link, the flags and the transaction state
  // are cleared all the same.
  expect_shut_down(state, 8);

  // A second shutdown finds nothing left to cancel or close.
  EXPECT_EQ(shutdown_remote_connection(state, true), "");
  // The revision rises even when there was nothing to close, here from 8 to 9.
  expect_shut_down(state, 9);
  // The link is null by now, and the ping answers false for that too.
  EXPECT_FALSE(remote_ping_with_timeout(state.link.get()));
}

TEST_P(Limits, ServerCancelRunsIntoItsLimitAgainstASilentServer) {
  auto opened = open();
  ASSERT_TRUE(opened);
  testing::SilentListener silent;
  // Only this copy is pointed at the silent port; the opened connection keeps its real link.
  ServerCanceller canceller = opened->canceller;
  canceller.connect_options.port = silent.port();
  RemoteConfig config;
  config.limits.server_cancel = std::chrono::milliseconds(300);
  EXPECT_EQ(remote_cancel_with_timeout(canceller, config), "Server cancellation timed out.");

  ConnectionState state = state_of(std::move(*opened));
  // Pairs the live link with the redirected canceller, so the shutdown meets the time-out in its
  // cancel step and must still finish closing.
  state.canceller = canceller;
  EXPECT_EQ(shutdown_remote_connection(state, true, config),
            " Server cancellation could not be confirmed: Server cancellation timed out.");
  expect_shut_down(state, 8);
}

// The connect's own time-outs end with it: a statement longer than the connect limit runs.
TEST_P(Limits, StatementsOutlastTheConnectLimit) {
  testing::TempDir dir;
  RemoteConnections remote{dir.path() / "connections.json"};
  RemoteConfig config;
  // The statement below sleeps 2.5 seconds against this 1-second limit, so a connect time-out left
  // on the socket would cut it off.
  config.limits.connect = std::chrono::seconds(1);
  auto record = connect_remote(remote, request(profile(), server().password), config);
  ASSERT_TRUE(record) << record.error();
  auto run = execute_remote(remote, record->id,
                            kind() == RemoteKind::postgres ? "SELECT pg_sleep(2.5)::text" : "SELECT SLEEP(2.5)", 0, true);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->result.sets.at(0).rows.size(), 1u);
}

// A MariaDB server that greets, offering TLS, and then never answers the TLS handshake.
class TlsStallListener {
 public:
  TlsStallListener() {
    // Listening starts before the thread does, so the port is set and clients can connect as soon
    // as the constructor returns.
    fd_ = testing::listen_on_loopback(port_);
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      // Also the way out when no client ever came: the destructor shuts the listening socket down
      // and accept fails.
      if (c < 0) return;
      // The length is given piece by piece, 89 bytes in all, because the text contains zero bytes
      // and a plain string constructor would stop at the first. The literals are split so that an
      // escape such as \x0a does not swallow the digits that follow it.
      std::string greeting("\x0a" "5.5.5-10.11.6-MariaDB" "\0" "\x01\0\0\0" "abcdefgh" "\0"
                           "\x0f\xa8" "\x2d" "\x02\0" "\x0b\0" "\x15" "\0\0\0\0\0\0\0\0\0\0"
                           "ijklmnopqrst" "\0" "mysql_native_password" "\0",
                           1 + 21 + 1 + 4 + 8 + 1 + 2 + 1 + 2 + 2 + 1 + 10 + 12 + 1 + 21 + 1);
      // The packet header is the payload length in three bytes, lowest first, then the sequence
      // number 0. With 89 bytes of payload the first byte is enough.
      const std::string header{static_cast<char>(greeting.size()), 0, 0, 0};
      const std::string packet = header + greeting;
      ::send(c, packet.data(), packet.size(), MSG_NOSIGNAL);
      char buffer[4096];
      // Reads and drops what the client sends until it hangs up. Keeping the socket open matters:
      // closing it would give the client an immediate error in place of silence.
      while (::recv(c, buffer, sizeof buffer, 0) > 0) {
      }
      ::close(c);
    });
  }
  // The shutdown wakes a thread still waiting in accept. A thread already serving a client ends
  // only when that client closes its side, so the join relies on the connect attempt having been
  // given up.
  ~TlsStallListener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(ConnectLimit, AMariadbTlsHandshakeThatNeverAnswersEndsWithTheConnectLimit) {
  TlsStallListener stall;
  testing::TempDir dir;
  RemoteConnections remote{dir.path() / "connections.json"};
  ConnectRequest request;
  request.profile.name = "stall";
  request.profile.kind = "mysql";
  request.profile.host = "127.0.0.1";
  request.profile.port = stall.port();
  request.profile.username = "u";
  request.profile.database = "d";
  // Requiring TLS makes the client start the handshake that is never answered. The user name and
  // password above and below are placeholders, since the login would only follow the handshake.
  request.profile.tls = "verify";
  request.password = Secret("p");
  RemoteConfig config;
  config.limits.connect = std::chrono::seconds(2);
  const auto started = std::chrono::steady_clock::now();
  auto record = connect_remote(remote, request, config);
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error(), kConnectTimeoutSentence);
  // Generous room above the 2-second limit for a slow machine, yet short enough to show that the
  // connect did not hang.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// Runs the Limits cases for both kinds. ConnectLimit is a plain TEST and needs no real server, so
// it is not part of this.
INSTANTIATE_TEST_SUITE_P(Servers, Limits, ::testing::Values(RemoteKind::postgres, RemoteKind::mysql),
                         testing::kind_param_name);

// Results the server streams faster than they are read, so the socket always has data: the cancel
// and the limit still end the run between rows.
class LongResults : public testing::ConnectedServerTest {
 protected:
  // For 1000 wide rows MariaDB gets SELECT seq, REPEAT('y', 100) FROM seq_1_to_1000. On PostgreSQL
  // generate_series stands in the subquery's select list, where rows are produced one by one; as a
  // table in FROM it would first be collected in full.
  std::string rows_sql(const std::string& rows, bool wide) const {
    const std::string padding = wide ? ", REPEAT('y', 100)" : "";
    if (kind() == RemoteKind::mysql) return "SELECT seq" + padding + " FROM seq_1_to_" + rows;
    return "SELECT g" + padding + " FROM (SELECT generate_series(1, " + rows + ") AS g) s";
  }

  // The size of the largest file in the export folder.
  std::uintmax_t largest_file() const {
    // Stays 0 for an empty folder, which the cases below read as nothing left behind.
    std::uintmax_t largest = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(out.path(), ec)) {
      largest = std::max(largest, e.file_size(ec));
    }
    return largest;
  }

  // The server's id of the registered connection's session.
  std::string server_session(const std::string& connection_id) {
    auto connection = find_remote_connection(remote, connection_id);
    if (!connection) return "0";
    // The canceller is read under the connection's lock, held until the function returns. The text
    // "0" stands for a connection that is not registered or has no canceller.
    auto state = (*connection)->state.lock();
    if (!state || !(**state).canceller) return "0";
    return std::visit([](const auto& s) { return std::to_string(s.server_session_id); }, (**state).canceller->server);
  }

  // Whether the second session still sees that session on the server.
  bool session_remains(const std::string& session) {
    const std::string sql = kind() == RemoteKind::mysql
                                ? "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + session
                                : "SELECT count(*) FROM pg_stat_activity WHERE pid = " + session;
    // Any answer other than a single 0 counts as still there, so only a clear reply from the
    // server passes for gone.
    return look(sql) != std::vector<std::string>{"0"};
  }

  testing::TempDir out;
};

using Clock = std::chrono::steady_clock;

long long ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

TEST_P(LongResults, ACancelEndsAnExportUnderWay) {
  side("SELECT 1");
  // Taken before the export, because the cancelled connection is shut down and its canceller goes
  // with it.
  const std::string session = server_session(id);
  Clock::time_point cancelled_at{};
  std::thread user([&] {
    // Under way once its temporary file has grown.
    for (int i = 0; i < 3000 && largest_file() < (1u << 20); ++i) {
      // Waits up to about 30 seconds for a file of 1 MiB, and then cancels in any case, so the
      // export cannot run on unattended.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Written in this thread and read by the case only after the join.
    cancelled_at = Clock::now();
    EXPECT_TRUE(cancel_remote(remote, id));
  });
  auto exported = export_remote_query(remote, id, rows_sql("50000000", true), out.path() / "rows.csv", "csv");
  const auto ended = Clock::now();
  user.join();
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error(), std::string(kQueryCancelledSentence) + testing::kClosedTail);
  RecordProperty("cancel_to_answer_ms", std::to_string(ms_between(cancelled_at, ended)));
  // Several times what it takes; the rest of the export would take far longer.
  EXPECT_LT(ended - cancelled_at, std::chrono::seconds(5));
  EXPECT_EQ(largest_file(), 0u) << "no export and no temporary file is left";
  EXPECT_TRUE(eventually([&] { return !session_remains(session); }));
}

TEST_P(LongResults, TheQueryLimitEndsAnExportAndAPreviewUnderWay) {
  side("SELECT 1");
  const std::string first = server_session(id);
  RemoteConfig config;
  // The limit goes in through this config alone; the reconnect further down is made without it.
  config.limits.query = std::chrono::seconds(1);
  const std::string over = std::string(kQueryTimeoutSentence) + testing::kClosedTail;

  auto started = Clock::now();
  auto exported =
      export_remote_query(remote, id, rows_sql("50000000", true), out.path() / "rows.csv", "csv", config);
  auto ended = Clock::now();
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error(), over);
  RecordProperty("export_limit_ms", std::to_string(ms_between(started, ended)));
  // One second of limit plus five for noticing it and closing, while 50 million rows of over 100
  // characters would take much longer.
  EXPECT_LT(ended - started, std::chrono::seconds(6));
  EXPECT_EQ(largest_file(), 0u);
  EXPECT_TRUE(eventually([&] { return !session_remains(first); }));

  // The shut-down connection connects again; a preview reads past its 200 rows to the end.
  auto record = connect_remote(remote, request(profile(), server().password));
  ASSERT_TRUE(record) << record.error();
  // The reconnect made a new session on the server, so its id has to be read again.
  const std::string second = server_session(record->id);
  started = Clock::now();
  // A billion narrow rows keep the server sending well past the 1-second limit.
  auto preview = execute_remote(remote, record->id, rows_sql("1000000000", false), 0, true, nullptr, config);
  ended = Clock::now();
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error(), over);
  RecordProperty("preview_limit_ms", std::to_string(ms_between(started, ended)));
  EXPECT_LT(ended - started, std::chrono::seconds(6));
  EXPECT_TRUE(eventually([&] { return !session_remains(second); }));
}

INSTANTIATE_TEST_SUITE_P(Servers, LongResults, ::testing::Values(RemoteKind::postgres, RemoteKind::mysql),
                         testing::kind_param_name);

}  // namespace
}  // namespace cvw::remote
