/*
 * Drives the connect path against a scripted server, from the field checks to the registered
 * connection and its cancel flag. The fixture's opener stands in for the database client: it
 * counts its calls, keeps the options it was given and hands out FakeLinks that share one
 * FakeServer. After a connect, the tests compare the answer to the caller with the registry map,
 * the profiles file and the number of links still alive. A failed connect must leave the map empty
 * and no link open, whichever step failed.
 */
#include "remote/connect.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "remote/fake_link.hpp"
#include "remote/test_support.hpp"
#include "util/files.hpp"

namespace cvw::remote {
namespace {

using testing::sample_profile;

// The sentences are spelled out here instead of being taken from the code under test, so a change
// of wording makes the table fail.
constexpr const char* kKindTls = "Choose PostgreSQL/MySQL and verified TLS or explicitly disabled TLS.";
constexpr const char* kNames = "Enter a connection name, database, and username (up to 256 characters).";
constexpr const char* kHost = "Enter a hostname or IP address, not a URL or connection string.";
constexpr const char* kPort = "Database port must be between 1 and 65535.";
constexpr const char* kSsh = "Enter a valid SSH username and port.";
constexpr const char* kPassword = "Database password is too long.";

// Takes the profile by value, so a test keeps its own copy to compare the id and the saved file
// with afterwards.
ConnectRequest request_for(Profile profile, std::string password = "pw") {
  ConnectRequest r;
  r.profile = std::move(profile);
  r.password = Secret(password);
  return r;
}

// The defaults form a valid setting, so a case passes arguments only up to the one it breaks.
SshOptions ssh(std::string host = "bastion", std::uint16_t port = 22, std::string user = "deploy") {
  return SshOptions{std::move(host), port, std::move(user), std::nullopt, std::nullopt};
}

// Every case starts from a fresh valid request, so the sentence shows which check refused the
// change. "kind before names" breaks two fields at once; getting the kind sentence proves that
// this check comes first.
TEST(ValidateConnectRequest, ChecksEachFieldInOrder) {
  struct Case {
    const char* what;
    // A plain function pointer works because the lambdas in the table capture nothing; one with a
    // capture would not convert.
    void (*change)(ConnectRequest&);
    const char* sentence;  // nullptr: accepted
  };
  const std::vector<Case> cases = {
      {"sample", [](ConnectRequest&) {}, nullptr},
      {"mysql", [](ConnectRequest& r) { r.profile.kind = "mysql"; }, nullptr},
      {"kind in capitals", [](ConnectRequest& r) { r.profile.kind = "Postgres"; }, kKindTls},
      {"tls require", [](ConnectRequest& r) { r.profile.tls = "require"; }, kKindTls},
      {"tls disabled", [](ConnectRequest& r) { r.profile.tls = "disabled"; }, nullptr},
      {"kind before names", [](ConnectRequest& r) { r.profile.kind = "oracle"; r.profile.name = ""; }, kKindTls},
      {"name of spaces", [](ConnectRequest& r) { r.profile.name = "   "; }, kNames},
      {"name of ideographic spaces", [](ConnectRequest& r) { r.profile.name = "\u3000\u3000"; }, kNames},
      {"name with spaces around", [](ConnectRequest& r) { r.profile.name = " a "; }, nullptr},
      {"name of 256 bytes", [](ConnectRequest& r) { r.profile.name = std::string(256, 'n'); }, nullptr},
      {"name of 257 bytes", [](ConnectRequest& r) { r.profile.name = std::string(257, 'n'); }, kNames},
      {"name of 200 two-byte characters",
       [](ConnectRequest& r) {
         // The limit counts bytes: 200 characters of two bytes each make 400, which is over 256
         // although the character count is not.
         r.profile.name.clear();
         for (int i = 0; i < 200; ++i) r.profile.name += "\u00e9";
       },
       kNames},
      {"name with NUL", [](ConnectRequest& r) { r.profile.name = std::string("a\0b", 3); }, kNames},
      {"empty username", [](ConnectRequest& r) { r.profile.username = ""; }, kNames},
      {"database of tabs", [](ConnectRequest& r) { r.profile.database = "\t\n"; }, kNames},
      {"host name", [](ConnectRequest& r) { r.profile.host = "db.internal"; }, nullptr},
      {"IPv4 host", [](ConnectRequest& r) { r.profile.host = "10.0.0.5"; }, nullptr},
      {"IPv6 host", [](ConnectRequest& r) { r.profile.host = "::1"; }, nullptr},
      {"URL host", [](ConnectRequest& r) { r.profile.host = "postgres://db"; }, kHost},
      {"host with path", [](ConnectRequest& r) { r.profile.host = "db:5432/app"; }, kHost},
      {"host with leading dash", [](ConnectRequest& r) { r.profile.host = "-db"; }, kHost},
      {"host with underscore", [](ConnectRequest& r) { r.profile.host = "db_1"; }, kHost},
      {"host with blank", [](ConnectRequest& r) { r.profile.host = "db sslmode=disable"; }, kHost},
      {"empty host", [](ConnectRequest& r) { r.profile.host = ""; }, kHost},
      {"host of 253 bytes", [](ConnectRequest& r) { r.profile.host = std::string(253, 'h'); }, nullptr},
      {"host of 254 bytes", [](ConnectRequest& r) { r.profile.host = std::string(254, 'h'); }, kHost},
      {"port 0", [](ConnectRequest& r) { r.profile.port = 0; }, kPort},
      {"port 65535", [](ConnectRequest& r) { r.profile.port = 65535; }, nullptr},
      {"valid ssh", [](ConnectRequest& r) { r.profile.ssh = ssh(); }, nullptr},
      {"ssh host URL", [](ConnectRequest& r) { r.profile.ssh = ssh("ssh://bastion"); }, kHost},
      {"ssh port 0", [](ConnectRequest& r) { r.profile.ssh = ssh("bastion", 0); }, kSsh},
      {"ssh user with leading dash", [](ConnectRequest& r) { r.profile.ssh = ssh("bastion", 22, "-oProxy"); }, kSsh},
      {"ssh user with blank", [](ConnectRequest& r) { r.profile.ssh = ssh("bastion", 22, "a b"); }, kSsh},
      {"empty ssh user", [](ConnectRequest& r) { r.profile.ssh = ssh("bastion", 22, ""); }, kSsh},
      {"empty password", [](ConnectRequest& r) { r.password = Secret(""); }, nullptr},
      {"password of 4096 bytes", [](ConnectRequest& r) { r.password = Secret(std::string(4096, 'p')); }, nullptr},
      {"password of 4097 bytes", [](ConnectRequest& r) { r.password = Secret(std::string(4097, 'p')); }, kPassword},
  };
  for (const auto& c : cases) {
    ConnectRequest r = request_for(sample_profile());
    c.change(r);
    const Status s = validate_connect_request(r);
    if (c.sentence) {
      // error() is read only for a refused request. A request that passes by mistake yields
      // "accepted", so the mismatch still prints something readable.
      EXPECT_EQ(s ? std::string("accepted") : s.error(), c.sentence) << c.what;
    } else {
      // The streamed text is evaluated only when the expectation fails, so error() is not read on
      // an accepted request.
      EXPECT_TRUE(s) << c.what << ": " << s.error();
    }
  }
}

// The registry side of a connect, with a scripted server behind the opener.
class ConnectRemote : public ::testing::Test {
 protected:
  // Both session-id queries are answered up front, so a test of either kind can connect without a
  // script of its own. A later reply for the same SQL text replaces these.
  ConnectRemote() {
    server->reply("SELECT pg_backend_pid()", FakeReply{{}, {std::vector<engine::Cell>{engine::Cell::integer(4242)}}});
    server->reply("SELECT CONNECTION_ID()",
                  FakeReply{{}, {std::vector<engine::Cell>{engine::Cell::unsigned_integer(18446744073709551615u)}}});
    // Captures the fixture, not copies of its members, so a test can set open_error after
    // construction and still affect the next open. The call is counted and its options kept before
    // that error is looked at, so a refused open is recorded too.
    config.opener = [this](const ConnectOptions& options, const Watch&) -> LinkResult<std::unique_ptr<RemoteLink>> {
      ++opened;
      seen = options;
      if (open_error) return std::unexpected(*open_error);
      return std::make_unique<FakeLink>(options.kind, server);
    };
  }

  std::filesystem::path profiles_file() const { return dir.path() / "connections.json"; }

  // Must stay declared before remote, whose initializer calls dir.path(); members are initialized
  // in declaration order. Destruction runs the other way, so the directory outlives the registry
  // that points into it.
  testing::TempDir dir;
  RemoteConnections remote{dir.path() / "connections.json"};
  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
  RemoteConfig config;
  int opened = 0;
  // Empty until the opener runs, which tells "never opened" from "opened with default options".
  std::optional<ConnectOptions> seen;
  std::optional<LinkError> open_error;
};

// Follows one profile to the places a connect leaves it: the returned record, the client options,
// the saved file and the registered connection with its canceller.
TEST_F(ConnectRemote, OpensSavesAndRegistersAReadOnlyConnection) {
  Profile p = sample_profile();
  p.ca_file = "/etc/ca.pem";
  auto record = connect_remote(remote, request_for(p, "secret"), config);
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->id, profile_id(p));
  // The path is made of kind, host, port and database; neither the user "app" nor the password
  // appears in it.
  EXPECT_EQ(record->path, "postgres://db.internal:5432/sales");
  EXPECT_FALSE(record->writable);
  EXPECT_EQ(record->revision, 0u);
  EXPECT_EQ(record->session.size(), 36u);

  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->host, "db.internal");
  EXPECT_EQ(seen->port, 5432);
  EXPECT_EQ(seen->user, "app");
  EXPECT_EQ(seen->database, "sales");
  EXPECT_EQ(seen->password.view(), "secret");
  EXPECT_EQ(seen->application_name, std::optional<std::string>("Corvelle Works SQL"));
  EXPECT_EQ(seen->tls, TlsMode::verify);
  EXPECT_EQ(seen->ca_file, std::optional<std::string>("/etc/ca.pem"));

  // An unreadable file becomes an empty text and so an ordinary mismatch instead of a bad access.
  EXPECT_EQ(util::read_file(profiles_file()).value_or(""), profiles_json({p}));
  auto connection = find_remote_connection(remote, record->id);
  ASSERT_TRUE(connection);
  auto state = (*connection)->state.lock();
  ASSERT_TRUE((*state)->canceller);
  // std::get throws when the variant holds the MySQL alternative, so this line checks the kind of
  // canceller as well as the id.
  EXPECT_EQ(std::get<ServerCanceller::Postgres>((*state)->canceller->server).server_session_id, 4242);
  EXPECT_EQ((*state)->canceller->connect_options.password.view(), "secret");
  EXPECT_EQ((*connection)->session, record->session);
}

TEST_F(ConnectRemote, MysqlSessionsHaveNoApplicationNameAndAnUnsignedId) {
  Profile p = sample_profile();
  p.kind = "mysql";
  p.tls = "disabled";
  auto record = connect_remote(remote, request_for(p), config);
  ASSERT_TRUE(record) << record.error();
  EXPECT_FALSE(seen->application_name);
  EXPECT_EQ(seen->tls, TlsMode::disabled);
  auto connection = find_remote_connection(remote, record->id);
  auto state = (*connection)->state.lock();
  // The scripted id is 2^64 - 1, the largest unsigned 64-bit value. It has no signed 64-bit
  // counterpart, so it arrives intact only if the id stays unsigned all the way.
  EXPECT_EQ(std::get<ServerCanceller::Mysql>((*state)->canceller->server).server_session_id, 18446744073709551615u);
}

// The same profile meets its earlier connection in three states: open, locked by a query, and
// without a link. Only the last one may be replaced.
TEST_F(ConnectRemote, AnOpenProfileIsRefusedWhileAClosedOneIsReplaced) {
  const Profile p = sample_profile();
  auto first = connect_remote(remote, request_for(p), config);
  ASSERT_TRUE(first);
  auto again = connect_remote(remote, request_for(p), config);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(),
            "This connection is already open. Select it in Explorer, or disconnect before connecting again.");

  // Keeps the first connection alive after its replacement, so the pointer comparison below cannot
  // be fooled by a reused address.
  auto old = *find_remote_connection(remote, first->id);
  {
    // taken makes sure the thread holds the state before the next connect starts; without it that
    // connect could find the state free and answer "already open". release then keeps it held
    // until the answer is in.
    std::latch taken{1}, release{1};
    std::thread query([&] {
      auto held = old->state.lock();
      taken.count_down();
      release.wait();
    });
    taken.wait();
    // Has to answer at once: the lock is released only after this call returns, so a connect that
    // waited for it would hang the test.
    auto busy = connect_remote(remote, request_for(p), config);
    // The thread is released and joined before the assertion, because a failed ASSERT returns from
    // the test and destroying a thread that is still joinable ends the process.
    release.count_down();
    query.join();
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "This connection is busy.");
  }

  (*old->state.lock())->link.reset();  // as a shutdown leaves it
  // The guard in the statement above was a temporary, gone at its semicolon, so this connect finds
  // the state unlocked and the link empty.
  auto replaced = connect_remote(remote, request_for(p), config);
  ASSERT_TRUE(replaced) << replaced.error();
  // The id stays the same for the same profile, while the session is new, so the two connections
  // can be told apart.
  EXPECT_EQ(replaced->id, first->id);
  EXPECT_NE(replaced->session, first->session);
  EXPECT_NE(find_remote_connection(remote, first->id)->get(), old.get());
  // Four connects but two opens: both refusals came before the opener was called.
  EXPECT_EQ(opened, 2);
}

// The cases fail at successive steps: the tunnel, the open, then the query for the session id. All
// share one fixture, so a leftover from one case would also show in the next.
TEST_F(ConnectRemote, FailuresLeaveTheMapAndTheFileAlone) {
  struct Case {
    const char* what;
    Profile profile;
    std::optional<LinkError> open_error;
    std::optional<std::string> id_error;
    std::string sentence;
  };
  Profile with_ssh = sample_profile();
  with_ssh.ssh = ssh("127.0.0.1", 1);
  Profile mysql = sample_profile();
  mysql.kind = "mysql";
  const std::vector<Case> cases = {
      {"ssh server down", with_ssh, std::nullopt, std::nullopt,
       "SSH tunnel failed: ssh: connect to host 127.0.0.1 port 1: Connection refused"},
      {"refused", sample_profile(), LinkError{"connection refused"}, std::nullopt,
       "PostgreSQL connection failed: connection refused"},
      {"mysql refused", mysql, LinkError{"Access denied"}, std::nullopt, "MySQL connection failed: Access denied"},
      {"limit", sample_profile(), LinkError{"timed out", Stop::timed_out}, std::nullopt,
       "Database connection timed out. Check the host, network, TLS, and SSH destination."},
      {"no backend pid", sample_profile(), std::nullopt, "error returned from database: nope",
       "Could not initialize PostgreSQL cancellation: error returned from database: nope"},
      {"no connection id", mysql, std::nullopt, "error returned from database: nope",
       "Could not initialize MySQL cancellation: error returned from database: nope"},
  };
  for (const auto& c : cases) {
    open_error = c.open_error;
    opened = 0;
    FakeReply id;
    id.error = c.id_error;
    // Without a scripted error the id query answers 1, so a case fails only at the step it is
    // about. Both queries are set, since the kind of the profile decides which one is asked.
    if (!c.id_error) id.items.push_back(std::vector<engine::Cell>{engine::Cell::integer(1)});
    server->reply("SELECT pg_backend_pid()", id);
    server->reply("SELECT CONNECTION_ID()", id);

    auto record = connect_remote(remote, request_for(c.profile), config);
    ASSERT_FALSE(record) << c.what;
    EXPECT_EQ(record.error(), c.sentence) << c.what;
    // The tunnel comes before the database, so its failure leaves the opener uncalled; the other
    // cases make one attempt and no second.
    EXPECT_EQ(opened, c.profile.ssh ? 0 : 1) << c.what;
    EXPECT_TRUE((*remote.connections.lock())->empty()) << c.what;
    EXPECT_FALSE(std::filesystem::exists(profiles_file())) << c.what;
    // In the two id cases a link was really created, so the count went to 1 and is back at 0 only
    // if the failed connect destroyed it.
    EXPECT_EQ(server->open_links(), 0) << c.what;
  }
}

// The folder "missing" is not created, so the save fails when the session is already open. The
// connection must then be dropped without having been registered.
TEST_F(ConnectRemote, AFailedSaveReleasesTheNewSession) {
  RemoteConnections elsewhere{dir.path() / "missing" / "connections.json"};
  auto record = connect_remote(elsewhere, request_for(sample_profile()), config);
  ASSERT_FALSE(record);
  EXPECT_TRUE((*elsewhere.connections.lock())->empty());
  EXPECT_EQ(server->open_links(), 0);
}

TEST_F(ConnectRemote, CancelRaisesTheFlagOfAnOpenConnectionOnly) {
  auto record = connect_remote(remote, request_for(sample_profile()), config);
  ASSERT_TRUE(record);
  // This id belongs to no registered connection, so there is no flag to raise and the user is told
  // to reconnect.
  EXPECT_EQ(cancel_remote(remote, "remote:").error(), "Reconnect this database using Connect database.");
  auto connection = *find_remote_connection(remote, record->id);
  auto held = connection->state.lock();  // a running query holds it; the cancel does not wait
  EXPECT_TRUE(cancel_remote(remote, record->id));
  // The flag sits on the connection itself, outside the locked state, so it can be raised and read
  // while held is still in scope.
  EXPECT_TRUE(connection->cancel_requested.load());
}

}  // namespace
}  // namespace cvw::remote
