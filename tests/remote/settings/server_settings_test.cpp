// Servers whose owners changed the settings new sessions start with: the server's global
// sql_mode, autocommit, init_connect and sql_select_limit on MariaDB, a role's settings on
// PostgreSQL. Each case changes one from the superuser's session, connects as the page does, runs
// the statement that used to go wrong, and puts the setting back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <unistd.h>

#include "remote/connect.hpp"
#include "remote/registry.hpp"
#include "remote/remote_export.hpp"
#include "remote/runner.hpp"
#include "remote/test_support.hpp"
#include "test_servers.hpp"
#include "util/files.hpp"

namespace cvw::remote {
namespace {

using engine::Cell;
using Kind = engine::Cell::Kind;
using testing::TestServer;
using testing::TempDir;

class ServerSettings : public testing::WithServers<> {
 protected:

  Profile profile(RemoteKind kind, bool admin = false) const {
    const TestServer& s = servers.of(kind);
    Profile p;
    p.name = admin ? "Admin" : "Settings";
    p.kind = testing::kind_text(kind);
    p.host = s.host;
    p.port = s.port;
    p.username = admin ? s.admin_user : s.user;
    p.database = s.database;
    p.tls = "verify";
    p.ca_file = servers.ca_file;
    return p;
  }

  // Runs sql in a superuser session of the server, opened on first use.
  std::vector<std::string> admin(RemoteKind kind, const std::string& sql) {
    auto& link = kind == RemoteKind::mysql ? my_admin : pg_admin;
    if (!link) {
      auto opened = open_remote_connection(profile(kind, true), Secret(servers.of(kind).admin_password), nullptr,
                                           Watch::within(std::chrono::seconds(20)), open_client_link);
      EXPECT_TRUE(opened) << (opened ? "" : opened.error().text);
      if (!opened) return {};
      link = std::move(opened->link);
    }
    std::string error;
    auto values = testing::column_values(*link, sql, &error);
    EXPECT_EQ(error, "") << sql;
    return values;
  }

  // A new connection of the test user, as sql_connect opens it.
  std::string connect(RemoteKind kind) {
    ConnectRequest r;
    r.profile = profile(kind);
    r.password = Secret(servers.of(kind).password);
    auto record = connect_remote(remote, r);
    EXPECT_TRUE(record) << (record ? "" : record.error());
    return record ? record->id : std::string();
  }

  // One change of a server setting, undone when the case ends.
  void with_setting(RemoteKind kind, const std::string& change, const std::string& restore,
                    const std::function<void(const std::string& id)>& body) {
    SCOPED_TRACE(change);
    admin(kind, change);
    const std::string id = connect(kind);
    if (!id.empty()) {
      body(id);
      EXPECT_TRUE(disconnect_remote(remote, id));
    }
    admin(kind, restore);
  }

  TempDir dir;
  RemoteConnections remote{dir.path() / "connections.json"};
  std::unique_ptr<RemoteLink> pg_admin, my_admin;
};

// Statements that the server reads as INTO OUTFILE under the mode, while a reader with
// backslash escapes and standard quotes sees a read-only SELECT.
TEST_F(ServerSettings, MysqlModesThatChangeHowStatementsReadAreOff) {
  // The server itself would write the file; a path of plain words keeps the misread form a
  // valid SELECT for the statement checks (a division and an alias), so it reaches the server.
  const std::filesystem::path out = "/tmp/cvwsettings" + std::to_string(::getpid());
  std::filesystem::remove(out);
  const std::string target = out.string();
  const std::string backslash = "SELECT 'a\\' INTO OUTFILE '" + target + "' -- '";
  const std::string quotes = "SELECT 1 \"\\\" INTO OUTFILE '" + target + "' -- \"";
  struct Case {
    const char* mode;
    std::string sql;
  } cases[] = {
      {"NO_BACKSLASH_ESCAPES", backslash},
      {"ANSI_QUOTES", quotes},
      {"ANSI", quotes},
      {"ORACLE", quotes},
      {"STRICT_TRANS_TABLES,NO_BACKSLASH_ESCAPES,ANSI_QUOTES", backslash},
  };
  // The server can write there: the file it would write is real.
  admin(RemoteKind::mysql, "SELECT 1 INTO OUTFILE '" + target + "'");
  ASSERT_TRUE(std::filesystem::exists(out));
  std::filesystem::remove(out);
  admin(RemoteKind::mysql, "GRANT FILE ON *.* TO '" + servers.mysql.user + "'@'%'");
  for (const Case& c : cases) {
    with_setting(RemoteKind::mysql, std::string("SET GLOBAL sql_mode = '") + c.mode + "'",
                 "SET GLOBAL sql_mode = DEFAULT", [&](const std::string& id) {
                   auto run = execute_remote(remote, id, c.sql, 0, /*read_only=*/true);
                   // Read the server's way, too, the statement is harmless: it fails or selects.
                   if (!run) {
                     EXPECT_THAT(run.error(), ::testing::HasSubstr("error returned from database")) << c.sql;
                   }
                   EXPECT_FALSE(std::filesystem::exists(out)) << c.sql;
                   std::filesystem::remove(out);
                   // The session keeps the server's other modes and adds its own.
                   auto mode = execute_remote(remote, id, "SELECT @@SESSION.sql_mode", 0, true);
                   ASSERT_TRUE(mode) << mode.error();
                   const std::string& modes = mode->result.sets.at(0).rows.at(0).at(0).value;
                   EXPECT_THAT(modes, ::testing::Not(::testing::HasSubstr("ANSI_QUOTES")));
                   EXPECT_THAT(modes, ::testing::Not(::testing::HasSubstr("NO_BACKSLASH_ESCAPES")));
                   EXPECT_THAT(modes, ::testing::HasSubstr("PIPES_AS_CONCAT"));
                   if (std::string(c.mode).starts_with("STRICT")) {
                     EXPECT_THAT(modes, ::testing::HasSubstr("STRICT_TRANS_TABLES"));
                   }
                 });
  }
  // What the reader sees as an OUTFILE stays refused.
  with_setting(RemoteKind::mysql, "SET GLOBAL sql_mode = 'ANSI'", "SET GLOBAL sql_mode = DEFAULT",
               [&](const std::string& id) {
                 auto run = execute_remote(remote, id, "SELECT 1 INTO OUTFILE '" + target + "'", 0, true);
                 ASSERT_FALSE(run);
                 EXPECT_EQ(run.error(), "Paging, query plans, and exports require exactly one read-only statement.");
               });
  admin(RemoteKind::mysql, "REVOKE FILE ON *.* FROM '" + servers.mysql.user + "'@'%'");
  EXPECT_FALSE(std::filesystem::exists(out));
}

// A server's init_connect runs after the handshake's character set. Under gbk the last byte of
// '中' and the backslash after it are one character, so the server would end the string where the
// statement checks do not; under latin1 or utf8 (three bytes) text would not survive the trip.
TEST_F(ServerSettings, MysqlSessionsReadUtf8mb4WhateverTheServersInitConnect) {
  const std::filesystem::path out = "/tmp/cvwcharset" + std::to_string(::getpid());
  std::filesystem::remove(out);
  const std::string sneaky = "SELECT '中\\' INTO OUTFILE '" + out.string() + "' -- '";
  const std::string text = "café € 😀 中";
  admin(RemoteKind::mysql, "CREATE TABLE IF NOT EXISTS cvw_test.charset_rows (t VARCHAR(40)) CHARACTER SET utf8mb4");
  admin(RemoteKind::mysql, "GRANT FILE ON *.* TO '" + servers.mysql.user + "'@'%'");
  for (const char* names : {"gbk", "big5", "latin1", "utf8"}) {
    admin(RemoteKind::mysql, "DELETE FROM cvw_test.charset_rows");
    with_setting(RemoteKind::mysql, std::string("SET GLOBAL init_connect = 'SET NAMES ") + names + "'",
                 "SET GLOBAL init_connect = ''", [&](const std::string& id) {
                   auto run = execute_remote(remote, id, sneaky, 0, /*read_only=*/true);
                   // Read as the checks read it, it divides a string by unknown columns.
                   EXPECT_FALSE(run) << names;
                   if (!run) {
                     EXPECT_THAT(run.error(), ::testing::HasSubstr("error returned from database")) << names;
                   }
                   EXPECT_FALSE(std::filesystem::exists(out)) << names;
                   std::filesystem::remove(out);

                   ASSERT_TRUE(set_remote_writable(remote, id, true));
                   auto insert =
                       execute_remote(remote, id, "INSERT INTO charset_rows VALUES ('" + text + "')", 0, false);
                   ASSERT_TRUE(insert) << insert.error();
                   EXPECT_EQ(admin(RemoteKind::mysql, "SELECT HEX(t) FROM cvw_test.charset_rows"),
                             std::vector<std::string>{"636166C3A920E282AC20F09F988020E4B8AD"})
                       << names;
                   auto preview = execute_remote(remote, id, "SELECT t, '" + text + "' FROM charset_rows", 0, true);
                   ASSERT_TRUE(preview) << preview.error();
                   EXPECT_EQ(preview->result.sets.at(0).rows.at(0).at(0).value, text) << names;
                   EXPECT_EQ(preview->result.sets.at(0).rows.at(0).at(1).value, text) << names;
                   auto exported = export_remote_query(remote, id, "SELECT t FROM charset_rows",
                                                       dir.path() / "charset.csv", "csv");
                   ASSERT_TRUE(exported) << exported.error();
                   EXPECT_EQ(util::read_file(dir.path() / "charset.csv").value_or(""), "t\n" + text + "\n") << names;
                 });
  }
  admin(RemoteKind::mysql, "REVOKE FILE ON *.* FROM '" + servers.mysql.user + "'@'%'");
  admin(RemoteKind::mysql, "DROP TABLE cvw_test.charset_rows");
  EXPECT_FALSE(std::filesystem::exists(out));
}

// A server's global sql_select_limit would cut every SELECT of a new session without a word.
TEST_F(ServerSettings, MysqlSelectsReturnAllRowsWhateverTheServersSelectLimit) {
  with_setting(RemoteKind::mysql, "SET GLOBAL sql_select_limit = 10", "SET GLOBAL sql_select_limit = DEFAULT",
               [&](const std::string& id) {
                 auto preview = execute_remote(remote, id, "SELECT seq FROM seq_1_to_1000", 0, true);
                 ASSERT_TRUE(preview) << preview.error();
                 EXPECT_EQ(preview->result.sets.at(0).rows.size(), kPreviewRows);
                 EXPECT_TRUE(preview->result.sets.at(0).truncated);
                 auto exported =
                     export_remote_query(remote, id, "SELECT seq FROM seq_1_to_1000", dir.path() / "all.csv", "csv");
                 ASSERT_TRUE(exported) << exported.error();
                 EXPECT_EQ(*exported, 1000u);
               });
}

TEST_F(ServerSettings, MysqlWritesCommitWhateverTheServersAutocommit) {
  admin(RemoteKind::mysql, "CREATE TABLE IF NOT EXISTS cvw_test.settings_rows (n INT)");
  admin(RemoteKind::mysql, "DELETE FROM cvw_test.settings_rows");
  with_setting(RemoteKind::mysql, "SET GLOBAL autocommit = 0", "SET GLOBAL autocommit = 1", [&](const std::string& id) {
    ASSERT_TRUE(set_remote_writable(remote, id, true));
    auto run = execute_remote(remote, id, "INSERT INTO settings_rows VALUES (1)", 0, false);
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->result.autocommit);
    // Another session sees the row at once.
    EXPECT_EQ(admin(RemoteKind::mysql, "SELECT COUNT(*) FROM cvw_test.settings_rows"), std::vector<std::string>{"1"});
  });
  admin(RemoteKind::mysql, "DROP TABLE cvw_test.settings_rows");
}

TEST_F(ServerSettings, PostgresCellsWhateverTheRolesSettings) {
  const std::string role = servers.postgres.user;
  struct Case {
    const char* setting;
    const char* value;
    const char* sql;
    Cell expected;
  } cases[] = {
      {"bytea_output", "'escape'", "SELECT '\\x48690a'::bytea", {Kind::blob, "SGkK"}},
      {"DateStyle", "'SQL, DMY'", "SELECT '2024-01-31'::date", {Kind::text, "2024-01-31"}},
      {"DateStyle", "'German'", "SELECT '2024-01-31 12:34:56'::timestamp", {Kind::text, "2024-01-31 12:34:56"}},
      {"TimeZone", "'America/New_York'", "SELECT '2024-01-31 12:34:56+00'::timestamptz",
       {Kind::text, "2024-01-31 12:34:56 UTC"}},
      {"extra_float_digits", "0", "SELECT 0.1::float8 + 0.2::float8", {Kind::real, "0.30000000000000004"}},
      {"IntervalStyle", "'sql_standard'", "SELECT interval '1 day 2 hours'", {Kind::text, "1 day 02:00:00"}},
      // Off, the server would read the backslash as an escape where the statement checks do not.
      {"standard_conforming_strings", "off", "SELECT 'a\\nb'", {Kind::text, "a\\nb"}},
  };
  for (const Case& c : cases) {
    with_setting(RemoteKind::postgres, "ALTER ROLE " + role + " SET " + c.setting + " = " + c.value,
                 "ALTER ROLE " + role + " RESET ALL", [&](const std::string& id) {
                   auto run = execute_remote(remote, id, c.sql, 0, true);
                   ASSERT_TRUE(run) << run.error();
                   EXPECT_EQ(run->result.sets.at(0).rows.at(0).at(0), c.expected) << c.sql;
                 });
  }
}

// A function the database offers can still change a setting; the run then ends with a sentence
// and the next one reads as before.
TEST_F(ServerSettings, PostgresSettingChangedByAScriptIsPutBack) {
  admin(RemoteKind::postgres,
        "CREATE OR REPLACE FUNCTION public.settings_shift(name text, value text) RETURNS text LANGUAGE sql AS "
        "$$ SELECT set_config(name, value, false) $$");
  const std::string id = connect(RemoteKind::postgres);
  ASSERT_FALSE(id.empty());
  // Outside the read-only wrapper, whose rollback would undo the change.
  ASSERT_TRUE(set_remote_writable(remote, id, true));
  struct Case {
    const char* setting;
    const char* value;
  } cases[] = {{"DateStyle", "SQL, DMY"},   {"TimeZone", "Asia/Tokyo"},   {"standard_conforming_strings", "off"},
               {"IntervalStyle", "iso_8601"}, {"extra_float_digits", "0"}, {"bytea_output", "escape"}};
  for (const Case& c : cases) {
    auto run = execute_remote(remote, id,
                              std::string("SELECT public.settings_shift('") + c.setting + "', '" + c.value + "')", 0,
                              false);
    ASSERT_FALSE(run) << c.setting;
    EXPECT_EQ(run.error(), changed_setting_sentence(c.setting) + " Transaction: none. No SQL was replayed.");
    auto after = execute_remote(remote, id,
                                "SELECT '2024-01-31 12:34:56+00'::timestamptz, 'a\\nb', 0.1::float8 + 0.2::float8, "
                                "'\\x48690a'::bytea",
                                0, true);
    ASSERT_TRUE(after) << after.error();
    const auto& row = after->result.sets.at(0).rows.at(0);
    EXPECT_EQ(row.at(0).value, "2024-01-31 12:34:56 UTC");
    EXPECT_EQ(row.at(1).value, "a\\nb");
    EXPECT_EQ(row.at(2), (Cell{Kind::real, "0.30000000000000004"}));
    EXPECT_EQ(row.at(3), (Cell{Kind::blob, "SGkK"}));
  }
  admin(RemoteKind::postgres, "DROP FUNCTION public.settings_shift(text, text)");
}

// Only the variables the profile leaves to the environment steer a connect: no PGHOSTADDR, and
// no password from a password file when the profile's is empty.
TEST_F(ServerSettings, PostgresConnectIgnoresTheEnvironment) {
  TempDir home;
  const auto pgpass = home.path() / ".pgpass";
  {
    std::ofstream f(pgpass);
    f << "*:*:*:*:" << servers.postgres.password << "\n";
  }
  std::filesystem::permissions(pgpass, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const char* old_home = std::getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("PGPASSFILE", pgpass.c_str(), 1);
  ::setenv("PGHOSTADDR", "127.0.0.2", 1);
  ::setenv("PGPASSWORD", servers.postgres.password.c_str(), 1);

  ConnectRequest r;
  r.profile = profile(RemoteKind::postgres);
  auto empty = connect_remote(remote, r);
  ASSERT_FALSE(empty);
  EXPECT_THAT(empty.error(), ::testing::StartsWith("PostgreSQL connection failed: "));
  EXPECT_THAT(empty.error(), ::testing::HasSubstr("no password supplied"));

  const std::string id = connect(RemoteKind::postgres);
  EXPECT_FALSE(id.empty());
  auto addr = execute_remote(remote, id, "SELECT host(inet_server_addr())", 0, true);
  ASSERT_TRUE(addr) << addr.error();
  EXPECT_EQ(addr->result.sets.at(0).rows.at(0).at(0).value, "127.0.0.1");

  ::unsetenv("PGPASSFILE");
  ::unsetenv("PGHOSTADDR");
  ::unsetenv("PGPASSWORD");
  ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace cvw::remote
