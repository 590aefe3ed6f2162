// Connecting profiles to the real test servers: logins, TLS modes, session settings, what is
// saved and registered, and the connect limit against a server that never answers.
#include "remote/connect.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "remote/test_support.hpp"
#include "test_servers.hpp"
#include "util/files.hpp"

namespace cvw::remote {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::column_values;
using testing::kind_label;
using testing::ServerTest;

// Each test gets its own directory and registry, so it starts without saved profiles or open
// connections. The tests run once per server kind, which they read through kind().
class Connect : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    // libpq would otherwise take its roots from here; the test decides.
    ::unsetenv("PGSSLROOTCERT");
  }
  std::filesystem::path profiles_file() const { return dir.path() / "connections.json"; }

  // The directory must be declared before remote: remote's path is built from it, and members are
  // destroyed in reverse order, so the folder outlasts the registry.
  testing::TempDir dir;
  RemoteConnections remote{dir.path() / "connections.json"};
};

// Whether the session runs over TLS, as the server sees it.
bool session_uses_tls(RemoteKind kind, RemoteLink& link) {
  // The row is picked by the backend's own process id, so the answer is about this session and not
  // another one on the same server.
  if (kind == RemoteKind::postgres) {
    return column_values(link, "SELECT ssl::text FROM pg_stat_ssl WHERE pid = pg_backend_pid()") ==
           std::vector<std::string>{"true"};
  }
  auto cipher = column_values(link, "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
                                    "WHERE VARIABLE_NAME = 'Ssl_cipher'");
  // The server reports an empty cipher for a plain session, so finding the row is not enough.
  return cipher.size() == 1 && !cipher.front().empty();
}

TEST_P(Connect, GoodPasswordOpensVerifiedSessionSavesAndRegisters) {
  const Profile p = profile("verify");
  auto record = connect_remote(remote, request(p, server().password));
  ASSERT_TRUE(record) << record.error();

  EXPECT_EQ(record->id, profile_id(p));
  EXPECT_EQ(record->name, p.name);
  EXPECT_EQ(record->path, connection_label(p));
  EXPECT_EQ(record->kind, p.kind);
  // A new connection starts read-only, with both mcp settings off and its revision at zero.
  EXPECT_FALSE(record->writable);
  EXPECT_FALSE(record->mcp_schema);
  EXPECT_FALSE(record->mcp_rows);
  EXPECT_EQ(record->revision, 0u);
  EXPECT_EQ(record->session.size(), 36u);

  auto saved = util::read_file(profiles_file());
  ASSERT_TRUE(saved);
  // The file must equal the JSON of this one profile byte for byte, so anything more that the
  // connect wrote would fail here.
  EXPECT_EQ(*saved, profiles_json({p}));

  auto connection = find_remote_connection(remote, record->id);
  ASSERT_TRUE(connection);
  // The lock is held to the end of the test, because the link and the canceller inside are used
  // directly below.
  auto state = (*connection)->state.lock();
  ASSERT_TRUE(state && (*state)->link && (*state)->canceller);
  EXPECT_TRUE(session_uses_tls(kind(), *(*state)->link));
  EXPECT_EQ((*state)->canceller->connect_options.password.view(), server().password);
  // The session id kept for cancelling must be the one the server itself gives for this link; with
  // another id a cancel would be aimed at the wrong session.
  if (kind() == RemoteKind::postgres) {
    EXPECT_EQ(column_values(*(*state)->link, "SELECT pg_backend_pid()").front(),
              std::to_string(std::get<ServerCanceller::Postgres>((*state)->canceller->server).server_session_id));
  } else {
    EXPECT_EQ(column_values(*(*state)->link, "SELECT CONNECTION_ID()").front(),
              std::to_string(std::get<ServerCanceller::Mysql>((*state)->canceller->server).server_session_id));
  }
}

TEST_P(Connect, SessionStartsWithTheSettingsRowsRelyOn) {
  auto opened = open();
  ASSERT_TRUE(opened);
  RemoteLink& link = *opened->link;
  if (kind() == RemoteKind::postgres) {
    // The settings are joined into one value, so a single comparison covers them all and a failure
    // shows the whole set.
    EXPECT_EQ(column_values(link, "SELECT current_setting('DateStyle') || '|' || current_setting('TimeZone') || '|' || "
                                  "current_setting('client_encoding') || '|' || "
                                  "current_setting('extra_float_digits') || '|' || "
                                  "current_setting('application_name')"),
              std::vector<std::string>{"ISO, MDY|UTC|UTF8|2|Corvelle Works SQL"});
  } else {
    EXPECT_EQ(column_values(link, "SELECT CONCAT(@@session.time_zone, '|', @@character_set_client, '|', "
                                  "@@character_set_results, '|', @@character_set_connection)"),
              std::vector<std::string>{"+00:00|utf8mb4|utf8mb4|utf8mb4"});
    auto mode = column_values(link, "SELECT @@session.sql_mode");
    ASSERT_EQ(mode.size(), 1u);
    // The mode is a list that may hold further entries, so the needed ones are looked for singly.
    EXPECT_THAT(mode.front(), HasSubstr("PIPES_AS_CONCAT"));
    EXPECT_THAT(mode.front(), HasSubstr("NO_ENGINE_SUBSTITUTION"));
    // This shows the effect of PIPES_AS_CONCAT: without it MySQL takes || as a logical OR, and the
    // result would be a number instead of "ab".
    EXPECT_EQ(column_values(link, "SELECT 'a' || 'b'"), std::vector<std::string>{"ab"});
  }
}

// A host name is looked up within the connect limit; the certificate is still checked against it.
TEST_P(Connect, HostNamesAreLookedUpAndVerified) {
  Profile named = profile();
  named.host = "localhost";
  auto record = connect_remote(remote, request(named, server().password));
  ASSERT_TRUE(record) << record.error();
  // A query with a known answer shows that the registered connection can be used, not just that
  // the connect returned.
  auto run = execute_remote(remote, record->id, "SELECT 6 * 7", 0, true);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->result.sets.at(0).rows.at(0).at(0).value, "42");

  Profile unknown = profile();
  // Names under .invalid are reserved and do not resolve, so the lookup fails whatever the
  // network. The resolver's own reason differs between systems, which is why the sentence is
  // matched by its beginning.
  unknown.host = "no-such-host.invalid";
  auto refused = connect_remote(remote, request(unknown, server().password));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), StartsWith(std::string(testing::kind_label(kind())) +
                                          " connection failed: could not translate host name "
                                          "\"no-such-host.invalid\" to address: "));
}

// A setting changed behind the checks (here by a SET on the bare link) is found around the next
// script, set back, and answered with a sentence; the session then reads as at the connect.
TEST_P(Connect, ChangedSessionSettingsAreFoundAndSetBack) {
  auto opened = open();
  ASSERT_TRUE(opened);
  RemoteLink& link = *opened->link;
  // One time limit covers all the statements and checks in this test together.
  const auto watch = Watch::within(std::chrono::seconds(20));
  const bool pg = kind() == RemoteKind::postgres;
  // Reads the session settings as one text. In the MySQL form the two FIND_IN_SET results stand
  // side by side, so "00" means neither mode is set. IFNULL is needed because CONCAT gives NULL as
  // soon as one part is NULL.
  const std::string pinned_sql =
      pg ? "SELECT current_setting('DateStyle') || '|' || current_setting('IntervalStyle') || '|' || "
           "current_setting('bytea_output') || '|' || current_setting('standard_conforming_strings') || '|' || "
           "current_setting('TimeZone') || '|' || current_setting('extra_float_digits')"
         : "SELECT CONCAT(@@session.autocommit + 0, '|', @@session.time_zone, '|', "
           "FIND_IN_SET('ANSI_QUOTES', @@session.sql_mode), FIND_IN_SET('NO_BACKSLASH_ESCAPES', @@session.sql_mode), "
           "'|', @@character_set_client, '|', @@character_set_connection, '|', "
           "IFNULL(@@character_set_results, 'none'), '|', @@sql_select_limit)";
  // The last MySQL number is the largest unsigned 64-bit value, which stands for no row limit.
  const std::string pinned =
      pg ? "ISO, MDY|postgres|hex|on|UTC|2" : "1|+00:00|00|utf8mb4|utf8mb4|utf8mb4|18446744073709551615";
  EXPECT_EQ(column_values(link, pinned_sql), std::vector<std::string>{pinned});
  // An untouched session must pass both checks, otherwise the failures expected below would prove
  // nothing.
  EXPECT_TRUE(link.before_script(watch));
  EXPECT_TRUE(link.after_script(watch));

  // The setting is the name expected in the sentence, which can differ from the one in the
  // statement: SET NAMES changes three character sets at once and is reported as
  // character_set_client.
  struct Change {
    const char* sql;
    const char* setting;
  };
  const std::vector<Change> changes =
      pg ? std::vector<Change>{{"SET DateStyle = 'SQL, DMY'", "DateStyle"},
                               {"SET standard_conforming_strings = off", "standard_conforming_strings"},
                               {"SET TimeZone = 'Asia/Tokyo'", "TimeZone"},
                               {"SET IntervalStyle = 'iso_8601'", "IntervalStyle"},
                               {"SET client_encoding = 'LATIN1'", "client_encoding"},
                               {"SET extra_float_digits = 0", "extra_float_digits"},
                               {"SET bytea_output = 'escape'", "bytea_output"}}
         : std::vector<Change>{{"SET sql_mode = 'ANSI'", "sql_mode"},
                               {"SET sql_mode = CONCAT(@@sql_mode, ',NO_BACKSLASH_ESCAPES')", "sql_mode"},
                               {"SET autocommit = 0", "autocommit"},
                               {"SET NAMES gbk", "character_set_client"},
                               {"SET character_set_connection = latin1", "character_set_connection"},
                               {"SET character_set_results = NULL", "character_set_results"},
                               {"SET sql_select_limit = 10", "sql_select_limit"}};
  // All changes run on the same link, so each one relies on the one before having been set back.
  for (const auto& change : changes) {
    ASSERT_TRUE(link.execute(change.sql, watch)) << change.sql;
    // The change is looked for after the script on PostgreSQL and before the next one on MySQL.
    auto checked = pg ? link.after_script(watch) : link.before_script(watch);
    ASSERT_FALSE(checked) << change.sql;
    EXPECT_EQ(checked.error().text, changed_setting_sentence(change.setting));
    // By the time the error is returned the settings are back in place, and the next check passes,
    // so a change is reported once and does not block later scripts.
    EXPECT_EQ(column_values(link, pinned_sql), std::vector<std::string>{pinned}) << change.sql;
    EXPECT_TRUE(link.before_script(watch)) << change.sql;
  }
}

TEST_P(Connect, DisabledTlsOpensAPlainSession) {
  auto record = connect_remote(remote, request(profile("disabled"), server().password));
  ASSERT_TRUE(record) << record.error();
  auto connection = find_remote_connection(remote, record->id);
  ASSERT_TRUE(connection);
  auto state = (*connection)->state.lock();
  // The server is asked, because the profile's mode shows only what was requested, not what was
  // negotiated.
  EXPECT_FALSE(session_uses_tls(kind(), *(*state)->link));
}

// Each failure names the client's reason after the kind's prefix, and leaves no trace.
TEST_P(Connect, FailuresAtTheServerChangeNothing) {
  struct Case {
    const char* what;
    Profile profile;
    std::string password;
    std::string detail;
  };
  Profile no_ca = profile("verify");
  no_ca.ca_file.reset();  // the system bundle does not know the test CA
  Profile hostile = profile("verify");
  // If this text were split into options, the client would try the host "evil". The expected
  // detail holds the whole text, so it must reach the server as a single name.
  hostile.database = "x host=evil sslmode=disable";  // stays one database name
  const std::vector<Case> cases = {
      {"wrong password", profile("verify"), server().password + "x",
       kind() == RemoteKind::postgres ? "password authentication failed" : "Access denied"},
      {"verify without the CA", no_ca, server().password, "certificate"},
      {"database name with options", hostile, server().password, "x host=evil sslmode=disable"},
  };
  for (const auto& c : cases) {
    auto record = connect_remote(remote, request(c.profile, c.password));
    ASSERT_FALSE(record) << c.what;
    EXPECT_THAT(record.error(), StartsWith(std::string(kind_label(kind())) + " connection failed: ")) << c.what;
    EXPECT_THAT(record.error(), HasSubstr(c.detail)) << c.what;
    // The wrong password is the right one with an x added, so this check also catches a message
    // that repeats the password as it was sent.
    EXPECT_THAT(record.error(), ::testing::Not(HasSubstr(server().password))) << c.what;
    // No file and no registered connection may remain. The cases share one registry, so a leftover
    // would also show in the cases after it.
    EXPECT_FALSE(std::filesystem::exists(profiles_file())) << c.what;
    EXPECT_TRUE((*remote.connections.lock())->empty()) << c.what;
  }
}

TEST_P(Connect, ServerThatNeverAnswersRunsIntoTheConnectLimit) {
  // The listener takes the place of the server by its port alone; the rest of the profile stays
  // valid, so the time limit is what ends the attempt.
  testing::SilentListener silent;
  Profile p = profile("verify");
  p.port = silent.port();
  RemoteConfig config;
  // A short limit keeps the test quick.
  config.limits.connect = std::chrono::milliseconds(300);
  auto record = connect_remote(remote, request(p, server().password), config);
  ASSERT_FALSE(record);
  // The timeout has a sentence of its own, without the "connection failed" prefix that failures
  // reported by the server carry.
  EXPECT_EQ(record.error(), "Database connection timed out. Check the host, network, TLS, and SSH destination.");
  EXPECT_FALSE(std::filesystem::exists(profiles_file()));
}

// The tests branch on postgres and treat any other kind as MySQL, so a kind added to this list
// needs its own branches above.
INSTANTIATE_TEST_SUITE_P(Servers, Connect, ::testing::Values(RemoteKind::postgres, RemoteKind::mysql),
                         testing::kind_param_name);

}  // namespace
}  // namespace cvw::remote
