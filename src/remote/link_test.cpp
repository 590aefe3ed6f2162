/*
 * Exercises the connection layer without a database: a connection string is built and read back
 * through libpq's own parser, sql_mode lists are rewritten as plain text, and a waiting statement
 * runs against a scripted fake server. The tunnel test does use the system, with a real child
 * process, pipe and folder, because releasing them is what it checks. The tests share no state and
 * can run in any order.
 */
#include "remote/link.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libpq-fe.h>

#include <fstream>
#include <map>

#include "remote/fake_link.hpp"
#include "remote/mysql_link.hpp"
#include "remote/pg_link.hpp"
#include "remote/registry.hpp"
#include "remote/test_support.hpp"

// POSIX leaves this declaration to the program; the spawned child below is given this environment.
extern char** environ;

namespace cvw::remote {
namespace {

// The connection string reads back as the options gave it, whatever quotes and backslashes the
// fields hold, and sets the keywords that libpq would otherwise take from PG* variables.
TEST(PostgresConninfo, QuotesEveryValueAndLeavesNothingToTheEnvironment) {
  ConnectOptions o;
  o.host = "db.internal";
  o.port = 5433;
  // Quotes, backslashes and keyword=value text sit inside the fields: if quoting failed, the rest
  // of a value would parse as a host or sslmode setting of its own.
  o.user = "o'neil\\x";
  o.password = Secret("p' host=evil \\");
  o.database = "my db' sslmode=disable";
  o.application_name = "Corvelle Works SQL";
  o.resolved_addresses = {"10.0.0.5", "::1"};
  const Secret conninfo = postgres_conninfo(o);
  char* error = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &error);
  ASSERT_TRUE(parsed) << (error ? error : "");
  std::map<std::string, std::optional<std::string>> values;
  // libpq ends the array with a null keyword and leaves val null for an option the string did not
  // set. The values are copied because PQconninfoFree releases the strings with the array.
  for (auto* opt = parsed; opt->keyword; ++opt) {
    values[opt->keyword] = opt->val ? std::optional<std::string>(opt->val) : std::nullopt;
  }
  PQconninfoFree(parsed);
  EXPECT_EQ(values["user"], "o'neil\\x");
  EXPECT_EQ(values["password"], "p' host=evil \\");
  EXPECT_EQ(values["dbname"], "my db' sslmode=disable");
  // libpq pairs host and hostaddr by position, so two addresses need the name twice; the single
  // port serves both.
  EXPECT_EQ(values["host"], "db.internal,db.internal");
  EXPECT_EQ(values["hostaddr"], "10.0.0.5,::1");
  EXPECT_EQ(values["port"], "5433");
  EXPECT_EQ(values["sslmode"], "verify-full");
  // Nothing can exist below /dev/null, which is not a directory, so no password file is found.
  EXPECT_EQ(values["passfile"], "/dev/null/none");
  EXPECT_EQ(values["gssencmode"], "disable");
  // Left to the environment: only these.
  for (const char* open : {"sslcert", "sslkey", "options", "service"}) EXPECT_EQ(values[open], std::nullopt) << open;

  o.resolved_addresses.clear();
  o.password = Secret("");
  const Secret plain = postgres_conninfo(o);
  parsed = PQconninfoParse(plain.c_str(), &error);
  ASSERT_TRUE(parsed);
  for (auto* opt = parsed; opt->keyword; ++opt) {
    // Empty, not missing: libpq falls back to PGHOSTADDR and PGPASSWORD only for a missing value.
    if (std::string_view(opt->keyword) == "hostaddr" || std::string_view(opt->keyword) == "password") {
      EXPECT_STREQ(opt->val, "") << opt->keyword;
    }
  }
  PQconninfoFree(parsed);
}

// Each pair holds the server's list and the expected session list. Kept modes stay in order and
// the two required ones come last, so a PIPES_AS_CONCAT already present is moved to the end, not
// doubled.
TEST(MysqlSessionMode, DropsTheModesThatChangeHowStatementsRead) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "PIPES_AS_CONCAT,NO_ENGINE_SUBSTITUTION"},
      {"STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_AUTO_CREATE_USER,NO_ENGINE_SUBSTITUTION",
       "STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_AUTO_CREATE_USER,PIPES_AS_CONCAT,NO_ENGINE_SUBSTITUTION"},
      {"REAL_AS_FLOAT,PIPES_AS_CONCAT,ANSI_QUOTES,IGNORE_SPACE,ANSI",
       "REAL_AS_FLOAT,IGNORE_SPACE,PIPES_AS_CONCAT,NO_ENGINE_SUBSTITUTION"},
      {"NO_BACKSLASH_ESCAPES", "PIPES_AS_CONCAT,NO_ENGINE_SUBSTITUTION"},
      {"PIPES_AS_CONCAT,ANSI_QUOTES,IGNORE_SPACE,ORACLE,NO_KEY_OPTIONS,SIMULTANEOUS_ASSIGNMENT",
       "IGNORE_SPACE,NO_KEY_OPTIONS,SIMULTANEOUS_ASSIGNMENT,PIPES_AS_CONCAT,NO_ENGINE_SUBSTITUTION"},
      {"DB2,MAXDB,MSSQL,POSTGRESQL", "PIPES_AS_CONCAT,NO_ENGINE_SUBSTITUTION"},
      // Only mode names go between the quotes of the SET.
      {"TRADITIONAL,X' OR 1,lower", "TRADITIONAL,PIPES_AS_CONCAT,NO_ENGINE_SUBSTITUTION"},
  };
  for (auto [server, session] : cases) EXPECT_EQ(mysql_session_mode(server), session) << server;
}

TEST(Watch, LooksAtTheCancelFlagFirst) {
  std::atomic<bool> cancel{false};
  const auto past = Watch::Clock::now() - std::chrono::seconds(1);
  EXPECT_EQ((Watch{}.stop()), Stop::none);
  EXPECT_EQ((Watch{past, &cancel}.stop()), Stop::timed_out);
  EXPECT_EQ((Watch{past, &cancel}.poll_timeout_ms()), 0);
  // With no deadline the wait is still cut into slices of 50 ms instead of being endless.
  EXPECT_EQ((Watch{}.poll_timeout_ms()), 50);
  cancel = true;
  // The deadline has passed as well, so this shows that cancelling wins over timing out.
  EXPECT_EQ((Watch{past, &cancel}.stop()), Stop::cancelled);

  // A call that is still waiting gives up with the reason, not with a client error.
  auto server = std::make_shared<FakeServer>();
  // This reply never completes and the watch below has no deadline, so only the cancel flag can
  // end the call.
  server->reply("SELECT pg_sleep(200)", FakeReply{.hang = true});
  FakeLink link(RemoteKind::postgres, server);
  auto run = link.execute("SELECT pg_sleep(200)", Watch{Watch::Clock::time_point::max(), &cancel});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().stop, Stop::cancelled);
  EXPECT_EQ(server->log(), (std::vector<std::string>{"execute SELECT pg_sleep(200)"}));
}

TEST(OwnedTunnel, ReleasingStopsAndReapsTheChildAndRemovesItsFolder) {
  testing::TempDir dir;
  const auto socket_dir = dir.path() / "tunnel";
  std::filesystem::create_directory(socket_dir);
  // A file inside means that removing the folder has to cope with contents.
  std::ofstream(socket_dir / "socket") << "x";

  pid_t pid = -1;
  // The child would outlive the test by far, so its end can only come from the release.
  const char* argv[] = {"sleep", "600", nullptr};
  ASSERT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::vector<util::UniqueFd> pipes;
  pipes.emplace_back(fds[0]);
  pipes.emplace_back(fds[1]);

  ConnectionState state;
  state.tunnel.emplace(pid, std::move(pipes), socket_dir, socket_dir / "socket");
  // Moving out of the optional leaves it engaged, so the reset that follows really destroys a
  // moved-from tunnel.
  OwnedTunnel moved = std::move(*state.tunnel);
  state.tunnel.reset();  // the moved-from shell owns nothing
  EXPECT_TRUE(std::filesystem::exists(socket_dir));
  EXPECT_EQ(moved.socket_path(), socket_dir / "socket");
  { OwnedTunnel released = std::move(moved); }

  // With WNOHANG, 0 would mean the child still runs and its pid that nobody had reaped it.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // already reaped
  EXPECT_EQ(errno, ECHILD);
  EXPECT_FALSE(std::filesystem::exists(socket_dir));
  // The raw number was kept after ownership moved; F_GETFD fails on it once the descriptor is
  // closed.
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
}

}  // namespace
}  // namespace cvw::remote
