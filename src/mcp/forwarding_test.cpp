/*
 * Runs forward_ui_call against a fake shell whose on_emit hook plays the page and answers through
 * respond_to_ui_call. The tests check which window gets the event, what the payload holds, how the
 * window note is added, and that pending_calls is empty again after success, failed delivery and
 * time-out. The last test has eight callers wait at once on one server and matches each answer to
 * its caller by id.
 */
#include "mcp/forwarding.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "mcp/test_fakes.hpp"

namespace cvw::mcp {
namespace {

using testing::Emitted;
using testing::FakeShell;

const char* kNote = "Window: main (Corvelle Works SQL). Pass \"window\": \"main\" to keep working in this window.";

util::Json text_result(const std::string& text) {
  return util::Json{{"content", util::Json::array({util::Json{{"text", text}, {"type", "text"}}})}};
}

// Builds the expected result by appending the note as a last content item, so the page's own items
// must come through first and unchanged.
util::Json with_note(util::Json result, const std::string& note = kNote) {
  result["content"].push_back(util::Json{{"text", note}, {"type", "text"}});
  return result;
}

class Forwarding : public ::testing::Test {
 protected:
  // A fresh server for each test starts its call counter anew, which is why the tests can name ids
  // such as "call-0" outright.
  Forwarding() : server(config()) { host.shell = shell; }
  static McpConfig config() {
    McpConfig c;
    // Short, because a test in which the page stays silent sits through the whole wait.
    c.ui_call_wait = std::chrono::milliseconds(300);
    return c;
  }
  // The page answers every "mcp://call" with this result, from the command thread.
  void page_answers(std::function<util::Json(const Emitted&)> answer) {
    shell->on_emit = [this, answer](const Emitted& e) {
      // Joining inside the hook delivers the answer before emit returns. This would deadlock if
      // call_ui_tool held the pending mutex while emitting, since respond_to_ui_call takes it on
      // the other thread.
      std::thread([this, answer, e] { respond_to_ui_call(server, e.payload["id"], answer(e)); }).join();
    };
  }
  util::Json forward(const char* arguments) {
    return forward_ui_call(host, server, "create_sql_query", util::Json::parse(arguments));
  }
  std::size_t pending() {
    std::lock_guard lock(server.pending_calls.mutex);
    return server.pending_calls.calls.size();
  }

  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  McpHost host;
  McpServer server;
};

TEST_F(Forwarding, ThePagesAnswerBecomesTheResultWithTheWindowNote) {
  page_answers([](const Emitted&) { return text_result("Draft opened."); });
  EXPECT_EQ(forward(R"({"source":"s","query":"SELECT 1","extra":[1]})"), with_note(text_result("Draft opened.")));
  // The number 7 is no label: the call still goes to "main", and the member is gone from what the
  // page receives.
  EXPECT_EQ(forward(R"({"source":"s","query":"SELECT 2","window":7})"), with_note(text_result("Draft opened.")));
  const auto events = shell->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].label, "main");
  EXPECT_EQ(events[0].event, "mcp://call");
  EXPECT_EQ(util::dump_compact(events[0].payload),
            R"({"arguments":{"extra":[1],"query":"SELECT 1","source":"s"},"id":"call-0","name":"create_sql_query"})");
  EXPECT_EQ(events[1].payload["id"], "call-1");
  EXPECT_FALSE(events[1].payload["arguments"].contains("window"));
  EXPECT_EQ(pending(), 0u);
}

TEST_F(Forwarding, AnswersThatAreNotContentListsComeBackUnchanged) {
  struct Case {
    const char* what;
    util::Json answer;
    util::Json result;
  };
  // An error from the page has a content list like any other result, so it gets the note and keeps
  // isError.
  const util::Json page_error{{"content", util::Json::array({util::Json{{"text", "No."}, {"type", "text"}}})},
                              {"isError", true}};
  for (const auto& c : std::initializer_list<Case>{
           {"empty object", util::Json::object(), util::Json::object()},
           {"content not a list", util::Json{{"content", "x"}}, util::Json{{"content", "x"}}},
           {"a string", "done", "done"},
           {"the page's own error", page_error, with_note(page_error)},
       }) {
    // Capturing c by reference is fine here, since forward returns only after the hook's thread
    // has been joined.
    page_answers([&](const Emitted&) { return c.answer; });
    EXPECT_EQ(forward(R"({"source":"s"})"), c.result) << c.what;
  }
}

TEST_F(Forwarding, ChoosesTheWindow) {
  page_answers([](const Emitted& e) { return text_result(e.label); });
  shell->windows["second"] = "Second";
  EXPECT_EQ(forward(R"({"window":"second"})"),
            with_note(text_result("second"),
                      "Window: second (Second). Pass \"window\": \"second\" to keep working in this window."));
  // A refused label ends the call before anything is emitted, and the error carries no note
  // because no window was chosen.
  EXPECT_EQ(forward(R"({"window":"gone"})"),
            mcp_tool_error("Window gone is not open. Call list_windows to see the open windows."));
  shell->windows.erase("main");
  EXPECT_EQ(forward(R"({"window":"main"})"),
            mcp_tool_error("Window main is not open. Call list_windows to see the open windows."));
  EXPECT_EQ(forward(R"({})"), mcp_tool_error("Corvelle Works SQL has no open window."));
  // Just the call to "second" reached emit; the three refused ones left no event.
  EXPECT_EQ(shell->events().size(), 1u);
}

TEST_F(Forwarding, AWindowWithoutATitleGivesEmptyParentheses) {
  // The window is open but has no title, so window_title falls back to an empty string.
  shell->windows["main"] = std::nullopt;
  page_answers([](const Emitted&) { return text_result("ok"); });
  EXPECT_EQ(forward("{}"), with_note(text_result("ok"),
                                     "Window: main (). Pass \"window\": \"main\" to keep working in this window."));
}

TEST_F(Forwarding, FailedDeliveryAndSilenceAreToolErrorsWithTheNote) {
  shell->emit_failure = "the page is gone";
  // The shell's own failure text is replaced by the fixed message. The note is still added,
  // because the window had been picked before delivery failed.
  EXPECT_EQ(forward("{}"), with_note(mcp_tool_error("Corvelle Works SQL has no open window.")));
  EXPECT_EQ(pending(), 0u);

  shell->emit_failure.reset();
  // The failed delivery used up "call-0", so the call that times out here is "call-1".
  EXPECT_EQ(forward("{}"),
            with_note(mcp_tool_error("Corvelle Works SQL did not answer in time. The app may be busy; try again.")));
  EXPECT_EQ(pending(), 0u);
  // The late answer finds nothing and is dropped.
  respond_to_ui_call(server, "call-1", text_result("late"));
  EXPECT_EQ(pending(), 0u);
}

TEST_F(Forwarding, OnlyTheFirstAnswerCounts) {
  page_answers([this](const Emitted& e) {
    // This answer erases the entry, so the "second" that the hook then sends under the same id
    // finds no waiting call.
    respond_to_ui_call(server, e.payload["id"], text_result("first"));
    return text_result("second");
  });
  EXPECT_EQ(forward("{}"), with_note(text_result("first")));
  respond_to_ui_call(server, "call-never-issued", text_result("x"));
}

TEST(ForwardingConcurrency, ManyCallsWaitAtOnce) {
  McpConfig config;
  // Far longer than the polling below, which gives up after 30,000 sleeps of 1 ms, so that a slow
  // start of the threads does not turn into time-outs.
  config.ui_call_wait = std::chrono::seconds(60);
  McpServer server(config);
  auto shell = std::make_shared<FakeShell>();
  McpHost host;
  host.shell = shell;
  std::vector<std::thread> callers;
  // Sized before the threads start: each one writes its own element and the vector never
  // reallocates under them.
  std::vector<util::Json> results(8);
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] {
      results[i] = forward_ui_call(host, server, "create_sql_query", util::Json{{"n", i}});
    });
  }
  // Answer each call with its own id once all of them wait.
  for (int i = 0; i < 30'000; ++i) {
    {
      std::lock_guard lock(server.pending_calls.mutex);
      if (server.pending_calls.calls.size() == 8) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (const auto& e : shell->events()) respond_to_ui_call(server, e.payload["id"], e.payload["arguments"]);
  for (auto& t : callers) t.join();
  // The page's answer is the call's own arguments, so a reply handed to the wrong caller would
  // show another n. Without "content" no note is added, and the object compares equal as it is.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(results[i], (util::Json{{"n", i}})) << i;
}

}  // namespace
}  // namespace cvw::mcp
