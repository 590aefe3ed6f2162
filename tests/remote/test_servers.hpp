#pragma once
// The servers that servers/start.sh started for this run, as it described them in the file named
// by CVW_TEST_SERVERS, and small helpers for talking to them.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "remote/connect.hpp"
#include "remote/link.hpp"
#include "remote/profile.hpp"
#include "remote/remote_limits.hpp"
#include "remote/runner.hpp"
#include "remote/test_support.hpp"

namespace cvw::remote {
// Names the kind in test names and failure messages.
inline void PrintTo(RemoteKind kind, std::ostream* os) { *os << (kind == RemoteKind::mysql ? "mysql" : "postgres"); }
}  // namespace cvw::remote

namespace cvw::remote::testing {

struct TestServer {
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::string password;
  std::string database;
  // A superuser of the same server, for tests that change its settings.
  std::string admin_user;
  std::string admin_password;
};

struct TestServers {
  std::string ca_file;
  TestServer postgres;
  TestServer mysql;

  const TestServer& of(RemoteKind kind) const { return kind == RemoteKind::mysql ? mysql : postgres; }

  // std::nullopt when the variable is not set (the binary was started outside ctest).
  static std::optional<TestServers> load(std::string& problem) {
    const char* path = std::getenv("CVW_TEST_SERVERS");
    if (!path || !*path) {
      problem = "CVW_TEST_SERVERS is not set; run these tests through ctest";
      return std::nullopt;
    }
    std::ifstream in(path);
    if (!in) {
      problem = std::string("cannot read ") + path + "; did remote_servers_start run?";
      return std::nullopt;
    }
    std::map<std::string, std::string> values;
    for (std::string line; std::getline(in, line);) {
      if (auto eq = line.find('='); eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    auto server = [&](const std::string& prefix) {
      TestServer s;
      s.host = values[prefix + "_HOST"];
      s.port = static_cast<std::uint16_t>(std::stoi(values[prefix + "_PORT"]));
      s.user = values[prefix + "_USER"];
      s.password = values[prefix + "_PASSWORD"];
      s.database = values[prefix + "_DATABASE"];
      s.admin_user = values[prefix + "_ADMIN_USER"];
      s.admin_password = values[prefix + "_ADMIN_PASSWORD"];
      return s;
    };
    return TestServers{values["CVW_TEST_CA"], server("CVW_PG"), server("CVW_MY")};
  }
};

inline const char* kind_text(RemoteKind kind) { return kind == RemoteKind::mysql ? "mysql" : "postgres"; }
inline const char* kind_label(RemoteKind kind) { return kind == RemoteKind::mysql ? "MySQL" : "PostgreSQL"; }

// Every row of a run, as the link handed them over.
struct CollectedRows final : RowSink {
  Status row(std::vector<engine::Cell> cells) override {
    rows.push_back(std::move(cells));
    return {};
  }
  Status affected(std::uint64_t count) override {
    counts.push_back(count);
    return {};
  }
  std::vector<std::vector<engine::Cell>> rows;
  std::vector<std::uint64_t> counts;
};

// The first column of every row of sql; an error text when the run fails.
inline std::vector<std::string> column_values(RemoteLink& link, const std::string& sql, std::string* error = nullptr) {
  CollectedRows rows;
  auto s = link.stream(sql, Watch::within(std::chrono::seconds(20)), rows);
  if (!s) {
    if (error) *error = s.error().text;
    return {};
  }
  std::vector<std::string> values;
  for (auto& r : rows.rows) values.push_back(r.empty() ? "" : r.front().value);
  return values;
}

// A test of this run's servers, skipped where none were started.
template <class Base = ::testing::Test>
class WithServers : public Base {
 protected:
  void SetUp() override {
    std::string problem;
    auto loaded = TestServers::load(problem);
    if (!loaded) GTEST_SKIP() << problem;
    servers = std::move(*loaded);
  }

  TestServers servers;
};

// One test per server kind, with the server's profile and password at hand.
class ServerTest : public WithServers<::testing::TestWithParam<RemoteKind>> {
 protected:

  RemoteKind kind() const { return GetParam(); }
  const TestServer& server() const { return servers.of(kind()); }
  Secret password() const { return Secret(server().password); }

  Profile profile(std::string tls = "verify") const {
    Profile p;
    p.name = std::string("Test ") + kind_text(kind());
    p.kind = kind_text(kind());
    p.host = server().host;
    p.port = server().port;
    p.username = server().user;
    p.database = server().database;
    if (tls == "verify") p.ca_file = servers.ca_file;
    p.tls = std::move(tls);
    return p;
  }

  ConnectRequest request(Profile p, std::string pw) const {
    ConnectRequest r;
    r.profile = std::move(p);
    r.password = Secret(pw);
    return r;
  }

  // A session with its canceller, opened the way a connect opens one.
  std::optional<OpenedConnection> open(const Profile& p) const {
    auto opened = open_remote_connection(p, password(), nullptr, Watch::within(std::chrono::seconds(20)),
                                         open_client_link);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().text);
    if (!opened) return std::nullopt;
    return std::move(*opened);
  }
  std::optional<OpenedConnection> open() const { return open(profile()); }
};

// The tail of a sentence for a session the server ended.
constexpr const char* kClosedTail =
    " Connection closed. Reconnect to continue. Earlier writes may have committed; verify their outcome before "
    "retrying. Transaction: none.";

// A ServerTest whose server is connected through the registry, as the page connects it, with a
// second session of its own (outside the application's rules) for fixtures and for looking at
// the server.
class ConnectedServerTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (IsSkipped()) return;
    auto record = connect_remote(remote, request(profile(), server().password));
    ASSERT_TRUE(record) << record.error();
    id = record->id;
  }

  Result<RemoteRun> run(std::string_view sql, std::uint64_t offset = 0, bool read_only = false) {
    return execute_remote(remote, id, sql, offset, read_only);
  }

  // Runs sql on the second session, opened on first use.
  void side(const std::string& sql) {
    if (!side_link) {
      auto opened = open();
      ASSERT_TRUE(opened);
      side_link = std::move(opened->link);
    }
    auto s = side_link->execute(sql, Watch::within(std::chrono::seconds(20)));
    ASSERT_TRUE(s) << sql << ": " << s.error().text;
  }
  std::vector<std::string> look(const std::string& sql) { return column_values(*side_link, sql); }

  TempDir dir;
  RemoteConnections remote{dir.path() / "connections.json"};
  std::string id;
  std::unique_ptr<RemoteLink> side_link;
};

inline std::string kind_param_name(const ::testing::TestParamInfo<RemoteKind>& info) {
  return kind_text(info.param);
}

}  // namespace cvw::remote::testing
