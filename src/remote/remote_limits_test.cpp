/*
 * Checks the race of a script against its deadline and cancel flag, then the shutdown of a
 * connection, using scripted servers instead of a network. The Shutdown fixture keeps two of them:
 * one behind the connection being closed and one behind the opener used for the server-side
 * cancel. Failures of the two steps can thus be scripted and observed separately.
 */
#include "remote/remote_limits.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "remote/fake_link.hpp"

namespace cvw::remote {
namespace {

TEST(QueryRace, TellsTheRunsOwnOutcomeFromAnInterruption) {
  struct Case {
    const char* what;
    FakeReply reply;
    bool cancel_first;
    Result<int> result;
    bool interrupted;
  };
  FakeReply hang;
  hang.hang = true;
  FakeReply error;
  error.error = "error returned from database: boom";
  // The first two rows differ only in the flag: a run that finishes keeps its result although
  // cancel was set beforehand. The last two use the same hanging reply, so the flag alone decides
  // which sentence comes back.
  const std::vector<Case> cases = {
      {"finished", FakeReply{}, false, 0, false},
      {"finished although a cancel came meanwhile", FakeReply{}, true, 0, false},
      {"failed", error, false, fail("error returned from database: boom"), false},
      {"cancelled", hang, true, fail("Query cancelled."), true},
      {"over the limit", hang, false, fail("Remote query exceeded the 120-second limit."), true},
  };
  RemoteLimits limits;
  // Short enough for the hanging case, while the prompt replies still have to arrive within it.
  limits.query = std::chrono::milliseconds(100);
  for (const auto& c : cases) {
    auto server = std::make_shared<FakeServer>();
    server->reply("SELECT 1", c.reply);
    FakeLink link(RemoteKind::postgres, server);
    std::atomic<bool> cancel{c.cancel_first};
    auto outcome = remote_query_with_deadline<int>(
        [&](const Watch& watch) -> LinkResult<int> {
          // Passes the link's error on whole: its stop reason is what separates an interruption
          // from an ordinary failure.
          if (auto s = link.execute("SELECT 1", watch); !s) return std::unexpected(s.error());
          return 0;
        },
        cancel, limits);
    EXPECT_EQ(outcome.result, c.result) << c.what;
    EXPECT_EQ(outcome.interrupted, c.interrupted) << c.what;
  }
}

class Shutdown : public ::testing::Test {
 protected:
  // Sets every flag to the opposite of what shutdown must leave, so a forgotten reset shows up.
  // Session 77 and revision 3 are looked for again in the checks.
  ConnectionState open_state() {
    ConnectionState state;
    state.link = std::make_unique<FakeLink>(RemoteKind::postgres, server);
    ConnectOptions options;
    options.password = Secret("pw");
    state.canceller = ServerCanceller{ServerCanceller::Postgres{77}, options};
    state.writable = true;
    state.transaction_open = true;
    state.needs_rollback = true;
    state.revision = 3;
    return state;
  }

  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
  std::shared_ptr<FakeServer> second = std::make_shared<FakeServer>();
  // Counts the opener's calls, which shows whether a second session was asked for.
  int opened = 0;
  RemoteConfig config{RemoteLimits{}, [this](const ConnectOptions&, const Watch&) -> LinkResult<std::unique_ptr<RemoteLink>> {
                        ++opened;
                        return std::make_unique<FakeLink>(RemoteKind::postgres, second);
                      }};
};

TEST_F(Shutdown, NotesEveryFailureAndAlwaysLeavesTheStateClosed) {
  struct Case {
    const char* what;
    bool with_server_cancel;
    bool backend_alive;
    std::optional<std::string> close_error;
    std::string notes;
  };
  // In the last row both steps fail: the notes follow the order of the steps, and the failed
  // cancel does not keep the close from being tried.
  const std::vector<Case> cases = {
      {"all well", true, true, std::nullopt, ""},
      {"no server cancel asked", false, false, std::nullopt, ""},
      {"backend gone", true, false, std::nullopt,
       " Server cancellation could not be confirmed: The original PostgreSQL backend no longer exists."},
      {"close failed", false, true, "error communicating with database: broken pipe",
       " Connection shutdown failed: error communicating with database: broken pipe"},
      {"both", true, false, "x",
       " Server cancellation could not be confirmed: The original PostgreSQL backend no longer exists. Connection "
       "shutdown failed: x"},
  };
  for (const auto& c : cases) {
    // All cases share one fixture, so the counter and both servers' scripts are set anew in each
    // round.
    opened = 0;
    second->reply("SELECT pg_cancel_backend($1)", FakeReply{.flag = c.backend_alive});
    server->set_close_error(c.close_error);
    ConnectionState state = open_state();
    EXPECT_EQ(shutdown_remote_connection(state, c.with_server_cancel, config), c.notes) << c.what;
    EXPECT_EQ(opened, c.with_server_cancel ? 1 : 0) << c.what;
    EXPECT_FALSE(state.link) << c.what;
    EXPECT_FALSE(state.canceller) << c.what;
    EXPECT_FALSE(state.writable || state.transaction_open || state.needs_rollback) << c.what;
    EXPECT_EQ(state.revision, 4u) << c.what;
    EXPECT_EQ(server->open_links(), 0) << c.what;
    // Holds for the "backend gone" rows as well, where the second session is dropped without a
    // goodbye.
    EXPECT_EQ(second->open_links(), 0) << c.what;
  }
  // The logged 77 shows that the cancel was aimed at the session stored in the canceller, not at
  // the second one.
  const auto log = second->log();
  EXPECT_NE(std::find(log.begin(), log.end(), "flag 77 SELECT pg_cancel_backend($1)"), log.end());
}

TEST_F(Shutdown, OfAClosedLinkClosesNothing) {
  ConnectionState state = open_state();
  state.link.reset();
  // This error would appear in the notes if a close were attempted, so the empty notes prove that
  // none was. The revision still rises from 3 to 4.
  server->set_close_error("would be noted");
  EXPECT_EQ(shutdown_remote_connection(state, false, config), "");
  EXPECT_EQ(state.revision, 4u);
  EXPECT_FALSE(remote_ping_with_timeout(state.link.get()));
}

}  // namespace
}  // namespace cvw::remote
