// Many AI clients at once on loopback against the real server, tools and workspace.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "engine/run_fixture.hpp"
#include "engine/source_ops.hpp"
#include "mcp/http_exchange.hpp"
#include "mcp/server.hpp"
#include "mcp/socket.hpp"
#include "mcp/test_fakes.hpp"
#include "sql_mcp/sql_tools.hpp"

namespace cvw::sql_mcp {
namespace {

std::string raw_exchange(std::uint16_t port, const std::string& request) {
  auto stream = mcp::connect_loopback(port, std::chrono::seconds(30));
  if (!stream) return "connect: " + stream.error();
  if (auto sent = mcp::send_all(stream->get(), request); !sent) return "send: " + sent.error();
  auto answer = mcp::receive_all(stream->get());
  return answer ? *answer : "receive: " + answer.error();
}

std::string post(std::uint16_t port, const std::string& body) {
  return raw_exchange(port, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body);
}

// The JSON-RPC result of a 200 answer, or null.
util::Json result_of(const std::string& answer) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  if (answer.compare(0, ok.size(), ok) != 0) return nullptr;
  const auto body = util::Json::parse(answer.substr(answer.find("\r\n\r\n") + 4), nullptr, false);
  return body.is_object() && body.contains("result") ? body["result"] : util::Json();
}

TEST(McpLoad, TwoHundredClientsAreAllAnsweredAndTheServerGoesOn) {
  engine::run_testing::Fixture f;
  const std::string db = f.open_db("load.sqlite",
                                   "CREATE TABLE t(n INTEGER);"
                                   "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n+1 FROM s WHERE n < 500) "
                                   "INSERT INTO t SELECT n FROM s;",
                                   false);
  ASSERT_TRUE(engine::grant_ai_access(f.ws(), db, true, true));
  mcp::McpHost host;
  host.shell = std::make_shared<mcp::testing::FakeShell>();
  host.tools = std::make_shared<SqlTools>(std::shared_ptr<engine::Workspace>(std::shared_ptr<engine::Workspace>{}, &f.ws()));
  mcp::McpConfig config;
  config.port = 0;
  auto server = std::make_shared<mcp::McpServer>(config);
  ASSERT_TRUE(mcp::set_mcp_enabled(host, server, true));
  const std::uint16_t port = server->listening_port.load();

  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  const std::string run =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"run_sql_readonly","arguments":{"source":")" +
      db + R"(","query":"SELECT sum(n) FROM t"}}})";
  const std::string bad_request = mcp::text_answer("400 Bad Request", "Bad request");
  const std::string gate = "Another MCP query is running. Cancel it or wait for completion.";

  constexpr int kClients = 200;
  std::latch start(kClients);
  std::atomic<int> correct{0}, ran{0}, refused{0};
  std::vector<std::string> wrong(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      start.arrive_and_wait();
      auto check = [&](bool good, const std::string& what) {
        if (good) {
          ++correct;
        } else if (wrong[c].empty()) {
          wrong[c] = what;
        }
      };
      for (int round = 0; round < 4; ++round) {
        const util::Json tools = result_of(post(port, list));
        check(tools.is_object() && tools["tools"].size() == 6, "tools/list");
        const util::Json result = result_of(post(port, run));
        const std::string text = result.is_object() ? result["content"][0]["text"].get<std::string>() : "";
        if (result.is_object() && !result.contains("isError") &&
            util::Json::parse(text)["sets"][0]["rows"][0][0]["value"] == "125250") {
          ++ran;
          check(true, "");
        } else if (result.is_object() && text == gate) {
          ++refused;
          check(true, "");
        } else {
          check(false, "run_sql_readonly: " + text);
        }
        if (c % 10 == round) {
          check(raw_exchange(port, "GARBAGE\r\n\r\n") == bad_request, "malformed");
          check(raw_exchange(port, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                   "\r\nContent-Length: 9437184\r\n\r\n") == bad_request,
                "oversized");
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(wrong[c], "") << "client " << c;
  EXPECT_EQ(correct.load(), kClients * 8 + 2 * (kClients * 4 / 10));
  EXPECT_GT(ran.load(), 0);
  EXPECT_EQ(ran.load() + refused.load(), kClients * 4);

  EXPECT_EQ(result_of(post(port, R"({"jsonrpc":"2.0","id":9,"method":"ping"})")), util::Json::object());
  ASSERT_TRUE(mcp::set_mcp_enabled(host, server, false));
}

}  // namespace
}  // namespace cvw::sql_mcp
