/*
 * Checks the registry operations against connections that sit on a fake server and are put
 * straight into the map, without a connect step. Tests add connections, bring them into a shape
 * such as busy or closed, and then compare the returned record or the exact refusal sentence. The
 * fake server's count of open links shows when a link is really released. Busy connections have
 * their state lock held by a second thread, which is let go before the test reads that state
 * again.
 */
#include "remote/registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <latch>
#include <thread>

#include "remote/fake_link.hpp"
#include "remote/test_support.hpp"
#include "util/crypto.hpp"

namespace cvw::remote {
namespace {

using testing::sample_profile;

// Holds a connection's state lock on another thread, as a running remote query does.
class HeldElsewhere {
 public:
  // Returns only once the other thread owns the lock. Without that wait, an operation under test
  // could try the lock first and succeed.
  explicit HeldElsewhere(util::Guarded<ConnectionState>& state)
      : thread_([this, &state] {
          auto held = state.lock();
          taken_.count_down();
          release_.wait();
        }) {
    taken_.wait();
  }
  // The release has to come before the join, since the thread keeps waiting, with the lock held,
  // until it is counted down.
  ~HeldElsewhere() {
    release_.count_down();
    thread_.join();
  }

 private:
  // Declared before the thread so that both latches exist when it starts running.
  std::latch taken_{1}, release_{1};
  std::thread thread_;
};

// The operations cannot tell busy from poisoned, because trying the state lock fails for both.
enum class Shape { idle, busy, poisoned, in_transaction, closed };

class Registry : public ::testing::Test {
 protected:
  // The new state starts read-only, at revision 0 and outside a transaction. emplace does not
  // replace an entry with the same id, so connections that must coexist in a test need profiles
  // with different ids.
  std::shared_ptr<RemoteConnection> add(Profile profile) {
    ConnectionState state;
    state.link = std::make_unique<FakeLink>(RemoteKind::postgres, server);
    ConnectOptions options;
    options.host = profile.host;
    options.password = Secret("pw");
    state.canceller = ServerCanceller{ServerCanceller::Postgres{4242}, std::move(options)};
    auto connection = std::make_shared<RemoteConnection>(profile, util::random_uuid(), std::move(state));
    (*remote.connections.lock())->emplace(profile_id(profile), connection);
    return connection;
  }

  // Puts a connection into one of the shapes the operations refuse (or accept).
  std::unique_ptr<HeldElsewhere> shape(RemoteConnection& connection, Shape shape) {
    // Only busy gives back a holder, and the lock stays held just as long as the caller keeps it.
    // The other shapes change the state at once and return null.
    switch (shape) {
      case Shape::busy: return std::make_unique<HeldElsewhere>(connection.state);
      case Shape::poisoned: connection.state.lock()->poison(); break;
      case Shape::in_transaction: (*connection.state.lock())->transaction_open = true; break;
      // Drops the link and the canceller but leaves transaction_open as it was, which lets a test
      // build a closed connection with a stale transaction flag.
      case Shape::closed: {
        auto state = *connection.state.lock();
        state->link.reset();
        state->canceller.reset();
        break;
      }
      case Shape::idle: break;
    }
    return nullptr;
  }

  // Needs a healthy map: the result of the lock is used without a check.
  bool registered(const Profile& p) { return (*remote.connections.lock())->contains(profile_id(p)); }

  // The constructor only stores this path, so the file need not exist.
  RemoteConnections remote{"/nonexistent/connections.json"};
  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
};

TEST_F(Registry, RecordDescribesTheConnection) {
  Profile ipv6 = sample_profile("v6");
  ipv6.host = "::1";
  ipv6.database = "app";
  Profile tunnelled = sample_profile("t");
  tunnelled.kind = "mysql";
  tunnelled.port = 3306;
  tunnelled.ssh = SshOptions{"bastion", 22, "me", std::nullopt, std::nullopt};
  struct Case { Profile profile; const char* label; };
  // The host goes into the label as written, so the IPv6 address ::1 gets no brackets.
  for (const auto& [profile, label] : std::vector<Case>{{sample_profile(), "postgres://db.internal:5432/sales"},
                                                        {ipv6, "postgres://::1:5432/app"},
                                                        {tunnelled, "mysql://db.internal:3306/sales (SSH)"}}) {
    auto connection = add(profile);
    {
      auto state = *connection->state.lock();
      state->writable = true;
      state->revision = 7;
    }
    // The temporary lock lives until the end of the full expression, so the state stays locked
    // while the record is built.
    const auto record = remote_source_record(*connection, **connection->state.lock());
    // The true and the 7 come from the state set above; the two false values are the mcp flags,
    // which stay off even for a writable source.
    const engine::SourceRecord expected{profile_id(profile), profile.name, label, profile.kind, true, false,
                                        false, 7, connection->session};
    EXPECT_EQ(record, expected) << label;
  }
}

TEST_F(Registry, FindKeepsTheConnectionAliveAfterItsRemoval) {
  EXPECT_EQ(find_remote_connection(remote, "remote:nothing").error(), kReconnectSentence);
  auto added = add(sample_profile());
  const auto id = profile_id(sample_profile());
  auto found = find_remote_connection(remote, id);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, added);
  // From here on only the map and the looked-up result hold the connection.
  added.reset();

  ASSERT_TRUE(disconnect_remote(remote, id));
  EXPECT_EQ(find_remote_connection(remote, id).error(), kReconnectSentence);
  // The map has let go, yet the link is still open because the looked-up pointer keeps it.
  EXPECT_EQ(server->open_links(), 1);
  EXPECT_EQ((*(*found)->state.lock())->canceller->connect_options.password.view(), "pw");
  found->reset();  // the last holder: link and canceller go with it
  EXPECT_EQ(server->open_links(), 0);
  EXPECT_TRUE(server->log().empty());  // released, never closed gracefully
}

TEST_F(Registry, WriteSwitchRaisesTheRevisionEveryTime) {
  auto connection = add(sample_profile());
  const auto id = profile_id(sample_profile());
  // The repeated true matters: a call that changes nothing must still raise the revision. These
  // three calls bring it to 3, and the one after the loop to 4.
  for (bool wanted : {true, true, false}) {
    auto record = set_remote_writable(remote, id, wanted);
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->writable, wanted);
  }
  auto record = set_remote_writable(remote, id, false);
  EXPECT_EQ(record->revision, 4u);
  EXPECT_EQ(*record, remote_source_record(*connection, **connection->state.lock()));
}

TEST_F(Registry, RefusalsChangeNothing) {
  // A null disconnect sentence marks a shape that disconnecting accepts, so that call is left out.
  struct Case { Shape shape; const char* writable; const char* disconnect; };
  for (const auto& [kind, writable, disconnect] : std::vector<Case>{
           {Shape::busy, "The connection is busy.", "Finish or cancel the remote query before disconnecting."},
           {Shape::poisoned, "The connection is busy.", "Finish or cancel the remote query before disconnecting."},
           {Shape::in_transaction, "Finish the transaction before changing write access.",
            "Commit or roll back before disconnecting."},
           {Shape::closed, "Connection closed. Reconnect before changing write access.", nullptr},
       }) {
    // The shape's number gives each case its own profile, for example "case1" for busy, so that no
    // earlier connection is found instead.
    const Profile profile = sample_profile("case" + std::to_string(static_cast<int>(kind)));
    const auto id = profile_id(profile);
    auto connection = add(profile);
    {
      auto held = shape(*connection, kind);
      EXPECT_EQ(set_remote_writable(remote, id, true).error(), writable);
      if (disconnect) {
        EXPECT_EQ(disconnect_remote(remote, id).error(), disconnect);
      }
      EXPECT_TRUE(registered(profile));
    }
    // A poisoned state can no longer be locked, so there is nothing to read back.
    if (kind == Shape::poisoned) continue;
    // Stands after the inner block on purpose: there the holder is gone, while a plain lock inside
    // it would wait forever in the busy case.
    const auto state = *connection->state.lock();
    EXPECT_FALSE(state->writable);
    EXPECT_EQ(state->revision, 0u);
  }
  EXPECT_EQ(set_remote_writable(remote, "remote:nothing", true).error(), kReconnectSentence);
  EXPECT_EQ(disconnect_remote(remote, "remote:nothing").error(), kReconnectSentence);
}

TEST_F(Registry, DisconnectRemovesOpenAndClosedConnections) {
  const Profile open = sample_profile("open"), closed = sample_profile("closed");
  add(open);
  shape(*add(closed), Shape::closed);
  // Two connections are registered, but the closed one has already given up its link.
  EXPECT_EQ(server->open_links(), 1);
  for (const auto& p : {open, closed}) {
    EXPECT_TRUE(disconnect_remote(remote, profile_id(p)));
    EXPECT_FALSE(registered(p));
  }
  EXPECT_EQ(server->open_links(), 0);
}

TEST_F(Registry, ListingSkipsClosedConnectionsAndRefusesWhenOneIsBusy) {
  auto a = add(sample_profile("a"));
  add(sample_profile("b"));
  shape(*add(sample_profile("c")), Shape::closed);
  auto records = list_remote_sources(remote);
  ASSERT_TRUE(records) << records.error();
  std::vector<std::string> names;
  for (const auto& r : *records) names.push_back(r.name);
  // Records come in map order, which is unspecified, so the names are sorted before they are
  // compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));

  for (Shape kind : {Shape::busy, Shape::poisoned}) {
    auto connection = add(sample_profile(kind == Shape::busy ? "busy" : "poisoned"));
    // Null for the poisoned shape, which makes the reset below do nothing in that round.
    auto held = shape(*connection, kind);
    EXPECT_EQ(list_remote_sources(remote).error(), "A connection is busy.");
    held.reset();
    (*remote.connections.lock())->erase(profile_id(connection->profile));
  }
  // With the blocking entries erased, the list works again and holds a and b; c is still
  // registered but closed.
  EXPECT_EQ(list_remote_sources(remote)->size(), 2u);
}

TEST_F(Registry, ListsTheConnectionsInsideATransaction) {
  EXPECT_EQ(list_remote_transactions(remote).value(), std::vector<std::string>{});
  add(sample_profile("idle"));
  auto open = add(sample_profile("open"));
  shape(*open, Shape::in_transaction);
  auto closed = add(sample_profile("closed"));
  (*closed->state.lock())->transaction_open = true;
  // Removes the link but not the flag set just before, so only the link check can keep this
  // connection out of the list.
  shape(*closed, Shape::closed);
  auto busy = add(sample_profile("busy"));
  (*busy->state.lock())->transaction_open = true;
  auto held = shape(*busy, Shape::busy);
  EXPECT_EQ(list_remote_transactions(remote).value(), std::vector<std::string>{profile_id(open->profile)});
  // Once the lock is free the same connection is listed, which shows that it was left out for
  // being busy and not for its state.
  held.reset();
  auto both = std::vector<std::string>{profile_id(open->profile), profile_id(busy->profile)};
  std::ranges::sort(both);
  EXPECT_EQ(list_remote_transactions(remote).value(), both);
}

TEST_F(Registry, QuitCheck) {
  EXPECT_TRUE(check_remote_quit(remote));
  add(sample_profile("idle"));
  shape(*add(sample_profile("closed")), Shape::closed);
  // Neither an idle nor a closed connection stands in the way of quitting.
  EXPECT_TRUE(check_remote_quit(remote));

  // With a busy and an open-transaction connection, the first one in map order decides.
  auto busy = add(sample_profile("busy"));
  auto open = add(sample_profile("open"));
  shape(*open, Shape::in_transaction);
  (*busy->state.lock())->transaction_open = true;  // cannot be seen while the lock is held
  auto held = shape(*busy, Shape::busy);
  std::string first;
  // Walks the same unchanged map as the check does, so it meets the two connections in the same
  // order and can predict the sentence.
  for (const auto& [id, connection] : **remote.connections.lock()) {
    if (connection == busy) first = "Finish or cancel remote database work before quitting.";
    if (connection == open) first = "Commit or roll back remote transactions before quitting.";
    if (!first.empty()) break;
  }
  EXPECT_EQ(check_remote_quit(remote).error(), first);
  (*remote.connections.lock())->erase(profile_id(open->profile));
  // With the open transaction gone, the held lock is the only reason left to refuse.
  EXPECT_EQ(check_remote_quit(remote).error(), "Finish or cancel remote database work before quitting.");
  held.reset();
  // The flag set before the lock was taken is now visible, so the reason changes from running work
  // to the open transaction.
  EXPECT_EQ(check_remote_quit(remote).error(), "Commit or roll back remote transactions before quitting.");
  shape(*busy, Shape::poisoned);
  EXPECT_EQ(check_remote_quit(remote).error(), "Finish or cancel remote database work before quitting.");
}

TEST_F(Registry, APoisonedMapRefusesEverything) {
  add(sample_profile());
  const auto id = profile_id(sample_profile());
  // Each test has its own fixture, so the poisoned map does not reach other tests.
  remote.connections.lock()->poison();
  EXPECT_EQ(find_remote_connection(remote, id).error(), kStateUnavailableSentence);
  // This call and the next fail in their lookup, before any connection state is touched.
  EXPECT_EQ(disconnect_remote(remote, id).error(), kStateUnavailableSentence);
  EXPECT_EQ(set_remote_writable(remote, id, true).error(), kStateUnavailableSentence);
  EXPECT_EQ(list_remote_sources(remote).error(), kStateUnavailableSentence);
  EXPECT_EQ(check_remote_quit(remote).error(), kStateUnavailableSentence);
}

}  // namespace
}  // namespace cvw::remote
