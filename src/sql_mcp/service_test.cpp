/*
 * Drives the service over a real loopback connection, with a fake shell in place of the page. A
 * posted tool call is emitted to the shell, whose callback answers it through the service, and the
 * HTTP reply must then carry that answer.
 */
#include "sql_mcp/service.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "engine/run_fixture.hpp"
#include "engine/source_ops.hpp"
#include "mcp/forwarding.hpp"
#include "mcp/socket.hpp"
#include "mcp/test_fakes.hpp"

namespace cvw::sql_mcp {
namespace {

// Sends one HTTP request and returns the body after the blank line. A connection or read failure
// comes back as its error text, so the JSON parse in the test then fails on it.
std::string post(std::uint16_t port, const std::string& body) {
  auto stream = mcp::connect_loopback(port, std::chrono::seconds(5));
  if (!stream) return stream.error();
  (void)mcp::send_all(stream->get(), "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  auto answer = mcp::receive_all(stream->get());
  return answer ? answer->substr(answer->find("\r\n\r\n") + 4) : answer.error();
}

// The three commands end to end: switch on, a drafted query forwarded to the page and answered
// through respond, switch off.
TEST(McpService, AnswersTheThreeCommands) {
  engine::run_testing::Fixture f;
  const std::string db = f.open_db("a.sqlite", "CREATE TABLE t(x);", false);
  ASSERT_TRUE(engine::grant_ai_access(f.ws(), db, true, false));
  auto shell = std::make_shared<mcp::testing::FakeShell>();
  mcp::McpConfig config;
  // Port 0 lets the system pick a free port, which is read later from listening_port because the
  // URL keeps showing 0.
  config.port = 0;
  // The empty owner makes this pointer non-owning: the fixture keeps the workspace and must
  // outlive the service.
  McpService service(shell, std::shared_ptr<engine::Workspace>(std::shared_ptr<engine::Workspace>{}, &f.ws()),
                     config);
  shell->on_emit = [&](const mcp::testing::Emitted& e) {
    if (e.event == mcp::kUiCallEvent) {
      // Answers from a thread of its own, so the emit is not held up by the answer.
      std::thread([&service, id = e.payload["id"].get<std::string>()] {
        service.respond(id, util::Json{{"content", util::Json::array({{{"text", "Draft opened."}, {"type", "text"}}})}});
      }).detach();
    }
  };
  const std::string command = util::Json(mcp::executable_path_text()).dump();
  EXPECT_EQ(service.status(), R"({"running":false,"url":"http://127.0.0.1:0/mcp","command":)" + command + "}");
  auto on = service.set_enabled(true);
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(*on, R"({"running":true,"url":"http://127.0.0.1:0/mcp","command":)" + command + "}");
  const std::uint16_t port = service.server()->listening_port.load();
  const util::Json answer = util::Json::parse(post(
      port, R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"create_sql_query","arguments":{"source":")" +
                db + R"(","query":"SELECT 1"}}})"));
  EXPECT_EQ(answer["result"]["content"][0]["text"], "Draft opened.");
  // The page sent one content item; the reply holds a second one besides it.
  EXPECT_EQ(answer["result"]["content"].size(), 2u);
  service.respond("call-99", nullptr);  // not pending: ignored
  auto off = service.set_enabled(false);
  ASSERT_TRUE(off);
  EXPECT_EQ(util::Json::parse(*off)["running"], false);
}

}  // namespace
}  // namespace cvw::sql_mcp
