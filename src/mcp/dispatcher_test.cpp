/*
 * Checks the dispatcher by feeding it JSON text and comparing the whole answer as compact text, so
 * member order and the absence of extra members are tested along with the values. A fixture joins
 * fake tools to a server whose on/off state the tests set directly, without a listener or socket.
 * The cases go from telling requests from other messages, through the simple methods, to the
 * checks around a tool call: server off, tool unknown, server switched during the call, batch
 * answer full, tool throwing.
 */
#include "mcp/dispatcher.hpp"

#include <gtest/gtest.h>

#include "mcp/test_fakes.hpp"

namespace cvw::mcp {
namespace {

using testing::FakeShell;
using testing::FakeTools;

// Each test gets a fresh fixture, so generations, hooks and recorded calls do not carry over. The
// host shares the fakes with the fixture, which lets a test set tools->hook before a call and read
// tools->calls after it.
class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    host.shell = shell;
    host.tools = tools;
    host.version = "1.2.3";
    switch_on();
  }
  // Writes the same number to both fields under the lock; a g not used before makes this a new
  // running period rather than the old one resumed.
  void switch_on(std::uint64_t g = 1) {
    std::lock_guard lock(server.running_mutex);
    server.generation = g;
    server.running_generation = g;
  }
  // Moves the generation on as well as clearing the running one: from 1 and 1 it leaves 2 and
  // none.
  void switch_off() {
    std::lock_guard lock(server.running_mutex);
    server.generation += 1;
    server.running_generation.reset();
  }
  // The answer as compact text, or "none".
  std::string answer(const std::string& message) {
    auto envelope = handle_mcp_message(util::Json::parse(message), host, server);
    return envelope ? util::dump_compact(*envelope) : "none";
  }

  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::shared_ptr<FakeTools> tools = std::make_shared<FakeTools>();
  McpHost host;
  McpServer server;
};

TEST_F(Dispatcher, AnswersOnlyRequests) {
  struct Case {
    const char* message;
    const char* answer;
  };
  // The jsonrpc member of a request is not looked at ("1.0" is served), the id comes back whatever
  // its type, and method names are case-sensitive. A method of 5 reads as an empty string, hence
  // the message that ends after the colon.
  for (auto [message, expected] : std::initializer_list<Case>{
           {R"({"method":"ping"})", "none"},
           {R"({"id":1})", "none"},
           {R"({"id":1,"result":{}})", "none"},
           {R"([1,2])", "none"},
           {R"("ping")", "none"},
           {R"({"id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
           {R"({"id":"a-1","method":"ping","params":[1]})", R"({"id":"a-1","jsonrpc":"2.0","result":{}})"},
           {R"({"id":7,"jsonrpc":"1.0","method":"ping"})", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
           {R"({"id":{"k":[1]},"method":"ping"})", R"({"id":{"k":[1]},"jsonrpc":"2.0","result":{}})"},
           {R"({"id":1,"method":5})", R"({"error":{"code":-32601,"message":"Method not found: "},"id":1,"jsonrpc":"2.0"})"},
           {R"({"id":1,"method":"resources/list"})",
            R"({"error":{"code":-32601,"message":"Method not found: resources/list"},"id":1,"jsonrpc":"2.0"})"},
           {R"({"id":1,"method":"Ping"})", R"({"error":{"code":-32601,"message":"Method not found: Ping"},"id":1,"jsonrpc":"2.0"})"},
       }) {
    EXPECT_EQ(answer(message), expected) << message;
  }
}

TEST_F(Dispatcher, InitializeNegotiatesTheProtocolVersion) {
  struct Case {
    const char* params;
    const char* version;
  };
  // A version outside the known three, a number in place of a string, and params that are an array
  // all fall back to the default instead of giving an error.
  for (auto [params, version] : std::initializer_list<Case>{
           {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
           {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
           {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
           {R"({"protocolVersion":"2026-01-01"})", "2025-06-18"},
           {R"({"protocolVersion":20241105})", "2025-06-18"},
           {R"({})", "2025-06-18"},
           {R"(["2024-11-05"])", "2025-06-18"},
       }) {
    const auto envelope = handle_mcp_message(
        util::Json::parse(std::string(R"({"id":1,"method":"initialize","params":)") + params + "}"), host, server);
    ASSERT_TRUE(envelope);
    EXPECT_EQ((*envelope)["result"]["protocolVersion"], version) << params;
  }
  const std::string expected =
      std::string(R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},"instructions":)") +
      util::dump_compact(util::Json(kInstructions)) +
      R"(,"protocolVersion":"2025-06-18","serverInfo":{"name":"corvelle-works-sql","title":"Corvelle Works SQL","version":"1.2.3"}}})";
  // With no params member at all the default version is still chosen; this also pins the rest of
  // the result, including the version taken from the host.
  EXPECT_EQ(answer(R"({"id":1,"method":"initialize"})"), expected);
}

TEST_F(Dispatcher, ListsToolsWhetherOrNotTheServerRuns) {
  // Built from the fake's own list, so adding a tool to the fake does not break this test.
  const std::string listed =
      R"({"id":1,"jsonrpc":"2.0","result":{"tools":)" + util::dump_compact(tools->list()) + "}}";
  EXPECT_EQ(answer(R"({"id":1,"method":"tools/list"})"), listed);
  switch_off();
  EXPECT_EQ(answer(R"({"id":1,"method":"tools/list"})"), listed);
}

TEST_F(Dispatcher, ToolsCallFrame) {
  struct Case {
    const char* message;
    const char* answer;
  };
  // Echo shows what the tool received: arguments that are missing or an array arrive as {}, and b
  // before a comes back sorted by key. The arguments are JSON inside a text, hence the escaped
  // quotes.
  for (auto [message, expected] : std::initializer_list<Case>{
           {R"({"id":1,"method":"tools/call","params":{"name":"echo","arguments":{"b":1,"a":"x"}}})",
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\"a\":\"x\",\"b\":1}","type":"text"}]}})"},
           {R"({"id":1,"method":"tools/call","params":{"name":"echo","arguments":[1,2]}})",
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{}","type":"text"}]}})"},
           {R"({"id":1,"method":"tools/call","params":{"name":"echo"}})",
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{}","type":"text"}]}})"},
           {R"({"id":1,"method":"tools/call"})",
            R"({"error":{"code":-32602,"message":"Unknown tool: "},"id":1,"jsonrpc":"2.0"})"},
           {R"({"id":1,"method":"tools/call","params":{"name":7}})",
            R"({"error":{"code":-32602,"message":"Unknown tool: "},"id":1,"jsonrpc":"2.0"})"},
           {R"({"id":1,"method":"tools/call","params":{"name":"list_windows"}})",
            R"({"error":{"code":-32602,"message":"Unknown tool: list_windows"},"id":1,"jsonrpc":"2.0"})"},
       }) {
    EXPECT_EQ(answer(message), expected) << message;
  }
}

// The server's state is checked before the name, so "nope" gets the disabled text here and not the
// -32602 error it gets from a running server.
TEST_F(Dispatcher, ASwitchedOffServerAnswersATextEvenForUnknownTools) {
  switch_off();
  const char* disabled =
      R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"The SQL MCP server is disabled.","type":"text"}],"isError":true}})";
  EXPECT_EQ(answer(R"({"id":1,"method":"tools/call","params":{"name":"echo"}})"), disabled);
  EXPECT_EQ(answer(R"({"id":1,"method":"tools/call","params":{"name":"nope"}})"), disabled);
  EXPECT_TRUE(tools->calls.empty());
}

TEST_F(Dispatcher, DiscardsResultsOfCallsThatSpannedASwitch) {
  const char* call = R"({"id":1,"method":"tools/call","params":{"name":"hook"}})";
  const char* discarded =
      R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"MCP was stopped or restarted while this call was running. Results were discarded.","type":"text"}],"isError":true}})";
  struct Case {
    const char* what;
    std::function<void()> during;
    bool discarded;
  };
  // Starting from generation 1, the first case runs at 2. The second starts at 3 and ends at 4
  // with nothing running. The third starts at 5, goes off at 6 and is on again at 7: running
  // before and after, yet discarded because 5 is not 7.
  for (const auto& c : std::initializer_list<Case>{
           {"nothing changes", [] {}, false},
           {"switched off", [&] { switch_off(); }, true},
           {"switched off and on", [&] { switch_off(); switch_on(server.generation + 1); }, true},
       }) {
    switch_on(server.generation + 1);
    // The hook runs inside the dispatcher's call, so the switch falls between its two snapshots.
    // It takes running_mutex on the same thread, so the dispatcher must not hold that lock while a
    // tool runs.
    tools->hook = [&](const util::Json&, const McpCallContext&) {
      c.during();
      return mcp_tool_result(util::Json{{"ok", true}});
    };
    const std::string got = answer(call);
    if (c.discarded) {
      EXPECT_EQ(got, discarded) << c.what;
    } else {
      EXPECT_EQ(got, R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\"ok\":true}","type":"text"}]}})")
          << c.what;
    }
  }
}

TEST_F(Dispatcher, OnceABatchsAnswerIsTooLargeItsToolCallsAreNotRun) {
  // Passes no stops mark, which turns the stop check off and leaves the full batch as the only
  // reason to refuse.
  auto answer_in_full_batch = [&](const std::string& message) {
    auto envelope = handle_mcp_message(util::Json::parse(message), host, server, std::nullopt, true);
    return envelope ? util::dump_compact(*envelope) : "none";
  };
  EXPECT_EQ(answer_in_full_batch(R"({"id":4,"method":"tools/call","params":{"name":"echo","arguments":{"a":1}}})"),
            R"({"id":4,"jsonrpc":"2.0","result":{"content":[{"text":"The batch's answer grew too large, so this )"
            R"(call was not run. Send it in a further request.","type":"text"}],"isError":true}})");
  // The answer alone would not prove that the tool was left alone; the fake's record of calls
  // does.
  EXPECT_TRUE(tools->calls.empty());
  // The checks before a tool runs, and the other methods, answer as always.
  EXPECT_EQ(answer_in_full_batch(R"({"id":5,"method":"tools/call","params":{"name":"nope"}})"),
            R"({"error":{"code":-32602,"message":"Unknown tool: nope"},"id":5,"jsonrpc":"2.0"})");
  EXPECT_EQ(answer_in_full_batch(R"({"id":6,"method":"ping"})"), R"({"id":6,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(answer_in_full_batch(R"({"method":"notifications/initialized"})"), "none");
}

TEST_F(Dispatcher, AToolThatThrowsStillAnswersAText) {
  // The request below carries no arguments, so the tool gets an empty object and at() throws.
  tools->hook = [](const util::Json& arguments, const McpCallContext&) -> util::Json {
    return util::Json(arguments.at("missing"));
  };
  const auto envelope = handle_mcp_message(
      util::Json::parse(R"({"id":1,"method":"tools/call","params":{"name":"hook"}})"), host, server);
  ASSERT_TRUE(envelope);
  // Only the flag is compared, since the text includes the JSON library's own wording of the
  // exception.
  EXPECT_EQ((*envelope)["result"]["isError"], true);
}

}  // namespace
}  // namespace cvw::mcp
