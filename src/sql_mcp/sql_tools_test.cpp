/*
 * Exercises the SQL tools against real SQLite files opened through the engine, with a fake shell
 * that records what would reach the window. Most tests call the tools directly and compare the
 * tool result and the sequence of recorded events. Tests that need something to happen in the
 * middle of a query put the SQL function during() in it, which runs an action set by the test. The
 * batch test goes over HTTP and the restart test through the message handler, because skipping the
 * rest of a batch and discarding late results are done outside the tools.
 */
#include "sql_mcp/sql_tools.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <thread>

#include "engine/run_fixture.hpp"
#include "engine/source_ops.hpp"
#include "mcp/dispatcher.hpp"
#include "mcp/forwarding.hpp"
#include "mcp/socket.hpp"
#include "mcp/test_fakes.hpp"
#include "mcp/tool_result.hpp"

namespace cvw::sql_mcp {
namespace {

using engine::run_testing::Fixture;
using mcp::testing::Emitted;
using mcp::testing::FakeShell;

// Ending of the errors from refused or stopped runs; the row-access and already-running refusals
// come without it.
constexpr const char* kNone = " Transaction: none.";
constexpr const char* kEndless =
    "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n+1 FROM s) SELECT count(*) FROM s";
const std::string kNotExposed = "This source is not exposed. Ask the user to grant access in Connect AI Apps.";
const std::string kNoRows =
    "Row access is not granted. Ask the user to enable result sharing for this source in Connect AI Apps.";

// Expected values are built with the same wrappers the tools use, so comparisons cover the full
// result object, not just its text.
util::Json ok(const util::Json& value) { return mcp::mcp_tool_result(value); }
util::Json error(const std::string& sentence) { return mcp::mcp_tool_error(sentence); }

// A SQL function `during()` on AI run connections that calls the test's action.
engine::ExecuteConfig with_during(std::function<void()>* action) {
  engine::ExecuteConfig config;
  config.ai_time_limit = std::chrono::minutes(5);  // only cancels end the endless query
  // The address of the action is registered, not a copy, so a test can change it between calls and
  // the new one is used. The action must outlive the run connections.
  config.on_run_connection = [action](sqlite3* db) {
    sqlite3_create_function_v2(
        db, "during", 0, SQLITE_UTF8, action,
        [](sqlite3_context* ctx, int, sqlite3_value**) {
          auto* f = static_cast<std::function<void()>*>(sqlite3_user_data(ctx));
          // An empty action is allowed; tests assign nullptr to turn the hook off.
          if (*f) (*f)();
          // The value 1 lets during() serve as the first row of a recursive count.
          sqlite3_result_int(ctx, 1);
        },
        nullptr, nullptr, nullptr);
  };
  return config;
}

// Gives each test a fresh workspace with one database and one CSV file, neither exposed until the
// test calls grant.
class SqlToolsTest : public ::testing::Test {
 protected:
  SqlToolsTest()
      : tools(std::make_shared<SqlTools>(fixture_workspace(), with_during(&during))),
        server(std::make_shared<mcp::McpServer>(config())) {
    // The tools are called with this host, so their events land in the fake shell.
    host.shell = shell;
    host.tools = tools;
    // Two tables, an index and a foreign key give the schema test something to list; the two rows
    // are what the query test reads back and the draft test counts.
    db = f.open_db("shop.sqlite",
                   "CREATE TABLE item(id INTEGER PRIMARY KEY, name TEXT NOT NULL);"
                   "CREATE INDEX item_name ON item(name);"
                   "CREATE TABLE sale(item INTEGER REFERENCES item(id), qty INTEGER DEFAULT 1);"
                   "INSERT INTO item VALUES (1,'pen'),(2,'ink');",
                   false);
    // No test exposes this file, so its id is a real but unexposed one.
    csv = f.open_text("prices.csv", "a,b\n1,2\n");
  }
  std::shared_ptr<engine::Workspace> fixture_workspace() {
    // The fixture owns the workspace; the tools share it without owning it.
    return std::shared_ptr<engine::Workspace>(std::shared_ptr<engine::Workspace>{}, &f.ws());
  }
  static mcp::McpConfig config() {
    mcp::McpConfig c;
    // Port 0 asks the system for a free port, so test runs do not collide.
    c.port = 0;
    c.ui_call_wait = std::chrono::seconds(30);
    return c;
  }
  // A failed assertion here ends only this helper, not the calling test.
  void grant(const std::string& id, bool schema, bool rows) {
    ASSERT_TRUE(engine::grant_ai_access(f.ws(), id, schema, rows));
  }
  // Goes straight to the tools, past the server's dispatcher and its handling of stops and
  // restarts.
  util::Json call(const std::string& name, const util::Json& arguments) {
    return tools->call(name, arguments, mcp::McpCallContext{host, *server});
  }
  // The events as "event active" or "event query" lines, for comparing sequences.
  std::vector<std::string> event_lines() {
    std::vector<std::string> lines;
    for (const auto& e : shell->events()) {
      EXPECT_EQ(e.label, "main");
      if (e.event == kActivityEvent) {
        lines.push_back(std::string(e.event) + (e.payload["active"] ? " on " : " off ") +
                        e.payload["source"].get<std::string>());
      } else {
        // Expects a result event here; a forwarded draft keeps its query under arguments and would
        // not fit.
        lines.push_back(e.event + " " + e.payload["query"].get<std::string>());
      }
    }
    return lines;
  }

  // Declared first and so destroyed last: the tools hold a workspace pointer that does not keep it
  // alive.
  Fixture f;
  // Must stay ahead of tools, whose configuration keeps its address from construction on.
  std::function<void()> during;
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::shared_ptr<SqlTools> tools;
  std::shared_ptr<mcp::McpServer> server;
  mcp::McpHost host;
  std::string db, csv;
};

TEST_F(SqlToolsTest, ListsSixToolsInTheirOrder) {
  const util::Json list = sql_mcp_tools();
  std::vector<std::string> names;
  for (const auto& tool : list) {
    names.push_back(tool["name"]);
    // Creating a draft is the one call not hinted as read-only.
    EXPECT_EQ(tool["annotations"]["readOnlyHint"], tool["name"] != "create_sql_query");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"get_sql_workspace", "inspect_sql_schema", "create_sql_query",
                                             "run_sql_readonly", "explain_sql_query", "cancel_sql_query"}));
  // Compared as text, so that a change in wording, key order or limits shows up.
  EXPECT_EQ(util::dump_compact(list[0]),
            R"({"annotations":{"destructiveHint":false,"openWorldHint":false,"readOnlyHint":true},)"
            R"("description":"List only databases explicitly exposed by the user. No row values or file paths.",)"
            R"("inputSchema":{"additionalProperties":false,"properties":{},"required":[],"type":"object"},)"
            R"("name":"get_sql_workspace"})");
  EXPECT_EQ(util::dump_compact(list[3]["inputSchema"]),
            R"({"additionalProperties":false,"properties":{"query":{"description":"SQLite SQL. Writes can only be )"
            R"(drafted, never executed by these tools.","maxLength":20000,"type":"string"},"source":{"description":)"
            R"("An explicit source id returned by get_sql_workspace.","type":"string"}},"required":["source","query"],)"
            R"("type":"object"})");
}

TEST_F(SqlToolsTest, WorkspaceListsOnlyExposedSourcesWithoutPaths) {
  // Both files are open, but with nothing granted the list is empty rather than an error.
  EXPECT_EQ(call("get_sql_workspace", {}), ok(util::Json{{"sources", util::Json::array()}}));
  grant(db, true, false);
  // An unexpected argument is ignored, and the unexposed CSV file stays out of the list.
  EXPECT_EQ(call("get_sql_workspace", {{"ignored", 1}}),
            ok(util::Json{{"sources",
                           {{{"id", db}, {"name", "shop.sqlite"}, {"revision", 0}, {"rowsGranted", false}}}}}));
  grant(db, true, true);
  EXPECT_EQ(call("get_sql_workspace", {})["content"][0]["text"],
            R"({"sources":[{"id":")" + db + R"(","name":"shop.sqlite","revision":0,"rowsGranted":true}]})");
}

TEST_F(SqlToolsTest, EveryToolButTheListingNeedsAnExposedSource) {
  grant(db, true, true);
  const std::string kChoose = "Choose an exposed source id.";
  struct Case {
    util::Json arguments;
    std::string sentence;
  };
  for (const char* tool :
       {"inspect_sql_schema", "create_sql_query", "run_sql_readonly", "explain_sql_query", "cancel_sql_query"}) {
    // Covers a missing id, two values that are not text, an open but unexposed source, an unknown
    // id, and the first ten characters of the exposed id, which must not match.
    for (const auto& c : std::initializer_list<Case>{
             {util::Json::object(), kChoose},
             {{{"source", 42}}, kChoose},
             {{{"source", nullptr}}, kChoose},
             {{{"source", csv}}, kNotExposed},
             {{{"source", "0123456789abcdef01234567"}}, kNotExposed},
             {{{"source", db.substr(0, 10)}}, kNotExposed},
         }) {
      EXPECT_EQ(call(tool, c.arguments), error(c.sentence)) << tool << " " << c.arguments;
    }
  }
  // Refusal must come before any side effect: no event was sent, and the cancel tool did not raise
  // the flag.
  EXPECT_TRUE(shell->events().empty());
  EXPECT_FALSE(f.ws().mcp_cancel->load());
}

TEST_F(SqlToolsTest, InspectsTheSchemaOfAnExposedSource) {
  grant(db, true, false);
  // The engine's own listing is the expected value, so the test checks the tool's wrapping and not
  // the schema reading.
  auto listing = engine::local_schema(f.ws(), db, true);
  ASSERT_TRUE(listing) << listing.error();
  const util::Json result = call("inspect_sql_schema", {{"source", db}});
  EXPECT_EQ(result, ok(engine::schema_listing_document(*listing)));
  const util::Json value = util::Json::parse(result["content"][0]["text"].get<std::string>());
  // The two tables are the entries; the index item_name does not count as one of its own.
  ASSERT_EQ(value.size(), 2u);
  EXPECT_EQ(value[0]["name"], "item");
  EXPECT_FALSE(value[0].contains("namespace"));
}

TEST_F(SqlToolsTest, RunsOneReadOnlyStatementAndShowsItToTheUser) {
  grant(db, true, true);
  const util::Json result = call("run_sql_readonly", {{"source", db}, {"query", "SELECT name FROM item ORDER BY id"}});
  ASSERT_FALSE(result.contains("isError")) << result;
  const util::Json value = util::Json::parse(result["content"][0]["text"].get<std::string>());
  EXPECT_EQ(value["sets"][0]["rows"], util::Json::parse(R"([[{"kind":"text","value":"pen"}],[{"kind":"text","value":"ink"}]])"));
  // The order matters: activity off comes before the result event.
  EXPECT_EQ(event_lines(), (std::vector<std::string>{std::string(kActivityEvent) + " on " + db,
                                                     std::string(kActivityEvent) + " off " + db,
                                                     std::string(kResultEvent) + " SELECT name FROM item ORDER BY id"}));
  const auto events = shell->events();
  // The window and the client get the same document.
  EXPECT_EQ(events[2].payload["result"], value);
  EXPECT_EQ(events[2].payload["source"], db);
  EXPECT_EQ(util::dump_compact(events[0].payload), R"({"active":true,"source":")" + db + R"("})");
}

TEST_F(SqlToolsTest, RefusedRunsAreFramedByActivityEventsButShowNoResult) {
  struct Case {
    const char* what;
    bool rows;
    util::Json arguments;
    std::string sentence;
  };
  // These refusals come after the activity-on event, which is why the matching off event must
  // still follow. The missing query reaches the engine as an empty string.
  for (const auto& c : std::initializer_list<Case>{
           {"rows not shared", false, {{"query", "SELECT 1"}}, kNoRows},
           {"no query", true, util::Json::object(), std::string("Write a query of at most 1 MB before running it.") + kNone},
           {"a write", true, {{"query", "DELETE FROM item"}}, std::string("not authorized") + kNone},
           {"two statements", true, {{"query", "SELECT 1; SELECT 2"}},
            std::string("Paging and AI execution require exactly one read-only statement.") + kNone},
           {"ATTACH", true, {{"query", "ATTACH 'x.db' AS x"}}, std::string("not authorized") + kNone},
       }) {
    grant(db, true, c.rows);
    // Drops the events of the previous case, so that the comparison below sees one run.
    shell->clear();
    util::Json arguments = c.arguments;
    arguments["source"] = db;
    EXPECT_EQ(call("run_sql_readonly", arguments), error(c.sentence)) << c.what;
    EXPECT_EQ(event_lines(), (std::vector<std::string>{std::string(kActivityEvent) + " on " + db,
                                                       std::string(kActivityEvent) + " off " + db}))
        << c.what;
  }
}

TEST_F(SqlToolsTest, QueriesAreLimitedTo20000Characters) {
  grant(db, true, true);
  auto literal = [](const std::string& letter, std::size_t characters) {
    std::string sql = "SELECT '";
    // The opening text has 8 characters and the closing quote 1. For 20,000, i runs from 8 to
    // 19,998 and adds 19,991 letters, so 8 + 19,991 + 1 is 20,000.
    for (std::size_t i = sql.size(); i + 1 < characters; ++i) sql += letter;
    return sql + "'";
  };
  struct Case {
    const char* what;
    std::string query;
    bool accepted;
  };
  // The last case is 15,000 characters but 29,991 bytes; it passes because characters are counted,
  // not bytes.
  for (const auto& c : std::initializer_list<Case>{
           {"exactly 20,000", literal("a", 20'000), true},
           {"20,001", literal("a", 20'001), false},
           {"15,000 letters of two bytes", literal("\xc3\xa9", 15'000), true},
       }) {
    shell->clear();
    const util::Json result = call("run_sql_readonly", {{"source", db}, {"query", c.query}});
    if (c.accepted) {
      EXPECT_FALSE(result.contains("isError")) << c.what << result["content"][0]["text"];
    } else {
      EXPECT_EQ(result, error("AI queries are limited to 20,000 characters.")) << c.what;
      EXPECT_TRUE(shell->events().empty()) << c.what;
    }
  }
}

TEST_F(SqlToolsTest, ExplainRunsTheQueryPlan) {
  grant(db, true, true);
  const util::Json result = call("explain_sql_query", {{"source", db}, {"query", "  SELECT * FROM item WHERE name = 'pen'"}});
  ASSERT_FALSE(result.contains("isError")) << result;
  const util::Json value = util::Json::parse(result["content"][0]["text"].get<std::string>());
  EXPECT_EQ(value["sets"][0]["columns"], util::Json::parse(R"(["id","parent","notused","detail"])"));
  // The query's two leading spaces are kept after the prefix, which ends in one of its own, hence
  // three.
  EXPECT_EQ(shell->events().back().payload["query"], "EXPLAIN QUERY PLAN   SELECT * FROM item WHERE name = 'pen'");
  // Schema access alone is not enough for a plan.
  grant(db, true, false);
  EXPECT_EQ(call("explain_sql_query", {{"source", db}, {"query", "SELECT 1"}}), error(kNoRows));
}

TEST_F(SqlToolsTest, EventsThatCannotBeDeliveredFailTheTool) {
  grant(db, true, true);
  struct Case {
    const char* what;
    std::function<bool(const Emitted&)> refused;
    std::string sentence;
    std::size_t delivered;
  };
  // Each case refuses one of the three events. The last number is how many got through before it:
  // 0 for the start, 1 for the end, 2 for the result.
  for (const auto& c : std::initializer_list<Case>{
           {"start", [](const Emitted& e) { return e.event == kActivityEvent && e.payload["active"]; },
            "Could not display external query activity: window closed", 0},
           {"end", [](const Emitted& e) { return e.event == kActivityEvent && !e.payload["active"]; },
            "Could not update external query activity: window closed", 1},
           {"result", [](const Emitted& e) { return e.event == kResultEvent; },
            "Query ran but its result could not be displayed: window closed", 2},
       }) {
    shell->clear();
    shell->refuse = [&](const Emitted& e) -> std::optional<std::string> {
      if (c.refused(e)) return "window closed";
      return std::nullopt;
    };
    std::atomic<int> ran{0};
    // Counts runs of the SQL itself: it stays 0 when the start is refused and reaches 1 in the
    // other cases, although the client gets an error there too.
    during = [&] { ++ran; };
    EXPECT_EQ(call("run_sql_readonly", {{"source", db}, {"query", "SELECT during()"}}), error(c.sentence)) << c.what;
    EXPECT_EQ(shell->events().size(), c.delivered) << c.what;
    EXPECT_EQ(ran.load(), c.delivered == 0 ? 0 : 1) << c.what << ": the SQL runs only once the start was shown";
  }
}

TEST_F(SqlToolsTest, OneAiQueryAtATimeAndCancelStopsIt) {
  grant(db, true, true);
  // While the first query runs, a second one is refused at once and a cancel stops the first.
  util::Json second, cancelled;
  // Called from inside the first query, which cannot go on until the join returns. Both calls
  // therefore take place while it is still running, without any sleeping.
  during = [&] {
    std::thread([&] {
      second = call("run_sql_readonly", {{"source", db}, {"query", "SELECT 2"}});
      cancelled = call("cancel_sql_query", {{"source", db}});
    }).join();
  };
  // during() stands only in the first term, so it runs once; the recursion then has no end, and
  // with a limit of five minutes the cancel is what stops it.
  const util::Json first =
      call("run_sql_readonly", {{"source", db}, {"query", "WITH RECURSIVE s(n) AS (SELECT during() UNION ALL "
                                                          "SELECT n+1 FROM s) SELECT count(*) FROM s"}});
  EXPECT_EQ(second, error("Another MCP query is running. Cancel it or wait for completion."));
  EXPECT_EQ(cancelled, ok(util::Json{{"cancelled", true}}));
  EXPECT_EQ(first, error(std::string("interrupted Query cancelled or time limit reached.") + kNone));
  std::size_t starts = 0, ends = 0;
  for (const auto& e : shell->events()) {
    if (e.event == kActivityEvent) (e.payload["active"] ? starts : ends) += 1;
  }
  // The refused second query is framed by its own pair of events, so there are two of each.
  EXPECT_EQ(starts, 2u);
  EXPECT_EQ(ends, 2u);

  // A cancel sent while nothing runs does not stop the next query.
  during = nullptr;
  EXPECT_EQ(call("cancel_sql_query", {{"source", db}}), ok(util::Json{{"cancelled", true}}));
  EXPECT_FALSE(call("run_sql_readonly", {{"source", db}, {"query", "SELECT 1"}}).contains("isError"));
}

TEST_F(SqlToolsTest, TheUsersStopEndsTheRestOfABatch) {
  grant(db, true, true);
  // A running server is needed because the batch is sent over HTTP, and the later calls are
  // skipped on the server's side, not in the tools.
  ASSERT_TRUE(mcp::set_mcp_enabled(host, server, true));
  const std::uint16_t port = server->listening_port.load();
  std::atomic<std::int64_t> stopped_at{0};
  std::thread stopper;
  during = [&] {
    // Should a later call of the batch run after all, it must not start a second thread: assigning
    // to a joinable std::thread ends the program.
    if (stopper.joinable()) return;
    // The user presses Stop while the first query of the batch runs.
    stopper = std::thread([&] {
      // The pause lets during() return and the recursion get going before the stop.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // Raw clock ticks fit in an atomic integer and are turned back into a duration below.
      stopped_at = std::chrono::steady_clock::now().time_since_epoch().count();
      engine::stop_mcp_queries(f.ws());
    });
  };
  // Three calls of the same endless query; one that missed the stop would run until the
  // five-minute limit.
  std::string batch = "[";
  for (int i = 1; i <= 3; ++i) {
    batch += util::dump_compact(util::Json{
                 {"id", i},
                 {"jsonrpc", "2.0"},
                 {"method", "tools/call"},
                 {"params",
                  {{"name", "run_sql_readonly"},
                   {"arguments", {{"source", db},
                                  {"query", "WITH RECURSIVE s(n) AS (SELECT during() UNION ALL SELECT n+1 FROM s) "
                                            "SELECT count(*) FROM s"}}}}}}) +
             (i < 3 ? "," : "]");
  }
  auto stream = mcp::connect_loopback(port, std::chrono::seconds(5));
  ASSERT_TRUE(stream);
  ASSERT_TRUE(mcp::send_all(stream->get(), "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                               "\r\nContent-Length: " + std::to_string(batch.size()) + "\r\n\r\n" +
                                               batch));
  auto answer = mcp::receive_all(stream->get());
  const auto answered = std::chrono::steady_clock::now().time_since_epoch().count();
  // The join comes before the assertions on the answer, since a failing one would return with the
  // thread still joinable and end the program.
  stopper.join();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_LT(std::chrono::steady_clock::duration(answered - stopped_at.load()), std::chrono::seconds(1));
  const util::Json envelopes = util::Json::parse(answer->substr(answer->find("\r\n\r\n") + 4));
  ASSERT_EQ(envelopes.size(), 3u);
  // The calls that never ran carry the same sentence as the interrupted one, the text the tools
  // supply through stopped_text.
  for (const auto& envelope : envelopes) {
    EXPECT_EQ(envelope["result"], error(std::string("interrupted Query cancelled or time limit reached.") + kNone))
        << envelope["id"];
  }
  std::size_t starts = 0;
  for (const auto& e : shell->events()) starts += e.event == kActivityEvent && e.payload["active"] == true;
  EXPECT_EQ(starts, 1u) << "the calls after the Stop never ran";

  // The next batch runs again.
  during = nullptr;
  // This request leaves out the jsonrpc member and is answered all the same.
  const std::string next = R"([{"id":1,"method":"tools/call","params":{"name":"run_sql_readonly","arguments":{"source":")" +
                           db + R"(","query":"SELECT 1"}}}])";
  stream = mcp::connect_loopback(port, std::chrono::seconds(5));
  ASSERT_TRUE(stream);
  ASSERT_TRUE(mcp::send_all(stream->get(), "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                               "\r\nContent-Length: " + std::to_string(next.size()) + "\r\n\r\n" +
                                               next));
  answer = mcp::receive_all(stream->get());
  ASSERT_TRUE(answer);
  EXPECT_FALSE(util::Json::parse(answer->substr(answer->find("\r\n\r\n") + 4))[0]["result"].contains("isError"));
  ASSERT_TRUE(mcp::set_mcp_enabled(host, server, false));
}

TEST_F(SqlToolsTest, DraftsGoToThePageOnlyForExposedSources) {
  // Row access is left off: a draft needs only an exposed source.
  grant(db, true, false);
  shell->on_emit = [&](const Emitted& e) {
    if (e.event == mcp::kUiCallEvent) {
      mcp::respond_to_ui_call(*server, e.payload["id"], mcp::mcp_tool_result(util::Json{{"tab", "MCP draft"}}));
    }
  };
  const util::Json result =
      call("create_sql_query", {{"source", db}, {"query", "DELETE FROM item"}, {"window", "main"}, {"note", "x"}});
  ASSERT_EQ(result["content"].size(), 2u);
  EXPECT_EQ(result["content"][0]["text"], R"({"tab":"MCP draft"})");
  const auto events = shell->events();
  ASSERT_EQ(events.size(), 1u);
  // The window argument is dropped on the way to the page, while the unknown note is passed on.
  EXPECT_EQ(events[0].payload["arguments"], (util::Json{{"note", "x"}, {"query", "DELETE FROM item"}, {"source", db}}));
  // The draft was a DELETE, so both rows still being there shows it was not executed.
  EXPECT_EQ(engine::run_testing::Fixture::scalar(f.path("shop.sqlite"), "SELECT count(*) FROM item"), 2);
}

TEST_F(SqlToolsTest, AResultShownBeforeARestartIsStillDiscarded) {
  grant(db, true, true);
  ASSERT_TRUE(mcp::set_mcp_enabled(host, server, true));
  shell->on_emit = [&](const Emitted& e) {
    // The restart falls after the SQL ran and while its result is being shown, before the tool
    // call has returned.
    if (e.event == kResultEvent) {
      (void)mcp::set_mcp_enabled(host, server, false);
      (void)mcp::set_mcp_enabled(host, server, true);
    }
  };
  // Goes through the message handler, which replaces the late result; a direct call to the tools
  // would return it.
  const auto envelope = mcp::handle_mcp_message(
      util::Json{{"id", 1},
                 {"method", "tools/call"},
                 {"params", {{"name", "run_sql_readonly"}, {"arguments", {{"source", db}, {"query", "SELECT 1"}}}}}},
      host, *server);
  ASSERT_TRUE(envelope);
  EXPECT_EQ((*envelope)["result"], error(mcp::kServerRestarted));
  // The window did get the result; only the client's answer is replaced.
  EXPECT_EQ(event_lines().back(), std::string(kResultEvent) + " SELECT 1");
  ASSERT_TRUE(mcp::set_mcp_enabled(host, server, false));
}

}  // namespace
}  // namespace cvw::sql_mcp
