/*
 * Drives the app's window, exit, menu and drop hooks against a fake shell and compares the events
 * it recorded, each as target, name and JSON payload. The checks rely on taken_events emptying the
 * record, so an expectation sees just what was sent since the previous one. Drops that go through
 * window_event are answered from another thread, so that test polls with wait_for, while direct
 * calls of deliver_dropped_files are checked at once. The menu test needs no app and walks the
 * menu structure itself.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "app/app.hpp"
#include "app/test_shell.hpp"
#include "engine/test_support.hpp"

namespace cvw::app {
namespace {

using engine::testing::write_text;
using testing::FakeShell;
using Event = FakeShell::Event;

class HooksTest : public testing::AppTest {
 protected:
  // The first event named `name`, waiting for it when a worker sends it.
  std::optional<Event> wait_for(const std::string& name) {
    // Gives up after 20000 passes of at least 1 ms each, so a missing event costs 20 seconds or
    // more before nullopt comes back.
    for (int i = 0; i < 20000; ++i) {
      {
        // Held just for the scan and released before the sleep, so the worker can record its event
        // between passes. The match is returned as a copy, which stays valid while the worker adds
        // more.
        std::lock_guard lock(shell.mutex);
        for (auto& e : shell.events) {
          if (e.name == name) return e;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
  }
};

const WindowEvent kClose{WindowEvent::Kind::close_requested, {}};

TEST_F(HooksTest, CloseRequestsAreAlwaysHeldBackAndAskThePage) {
  // The second round shows that the first request leaves nothing behind that would let a repeated
  // close through.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(app.window_event("main", kClose));
    EXPECT_EQ(shell.taken_events(), (std::vector<Event>{{"*", "sql://quit-request", "null"}}));
  }
  // Even after the page approved quitting, closing the window only asks again.
  app.approved->store(true);
  // True means the close is held back. The approval counts for exit_requested, not here.
  EXPECT_TRUE(app.window_event("main", kClose));
  EXPECT_EQ(shell.taken_events().size(), 1u);
  EXPECT_FALSE(app.window_event("main", WindowEvent{}));  // other events are ignored
  EXPECT_TRUE(shell.taken_events().empty());
}

TEST_F(HooksTest, ExitRequestsWaitForTheApproval) {
  // True holds the exit back, whatever the exit code: 0 and 3 are treated alike.
  EXPECT_TRUE(app.exit_requested(0));
  EXPECT_TRUE(app.exit_requested(3));
  EXPECT_EQ(shell.taken_events(),
            (std::vector<Event>{{"main", "sql://quit-request", "null"}, {"main", "sql://quit-request", "null"}}));
  app.approved->store(true);
  // With the approval set the exit goes ahead, and the page is not asked again.
  EXPECT_FALSE(app.exit_requested(0));
  EXPECT_TRUE(shell.taken_events().empty());
}

TEST_F(HooksTest, UndeliverableEventsAreReportedAndTheHookGoesOn) {
  shell.emit_failure = "the page is gone";
  // `line` is the whole expected stderr text of `act`, newline included, so extra output fails the
  // case too.
  struct Case { std::function<void()> act; const char* line; };
  for (auto& c : std::vector<Case>{
           {[&] { EXPECT_TRUE(app.window_event("main", kClose)); },
            "Could not request a safe SQL app exit: the page is gone\n"},
           {[&] { EXPECT_TRUE(app.exit_requested(0)); }, "Could not request a safe SQL app exit: the page is gone\n"},
           {[&] { app.menu_event("sql-open"); }, "Could not deliver SQL menu action: the page is gone\n"},
           {[&] { deliver_dropped_files(shell, *app.workspace, {}); }, "Could not deliver dropped files: the page is gone\n"},
       }) {
    ::testing::internal::CaptureStderr();
    c.act();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
  }
}

TEST_F(HooksTest, MenuChoicesReachThePageByTheirIds) {
  app.menu_event("sql-open");
  app.menu_event("sql-new-query");
  // The payload is JSON text, so the id arrives with its own quotes.
  EXPECT_EQ(shell.taken_events(),
            (std::vector<Event>{{"main", "sql://menu", "\"sql-open\""}, {"main", "sql://menu", "\"sql-new-query\""}}));
}

TEST(ApplicationMenu, HasTheFiveMenusWithTheirItems) {
  const Menu menu = application_menu();
  std::vector<std::string> titles, ids, accelerated;
  int standard = 0;
  for (const auto& submenu : menu) {
    titles.push_back(submenu.title);
    for (const auto& item : submenu.items) {
      // Items of the app itself are compared by id; the rest, apart from separators, are just
      // counted.
      if (item.kind == MenuItem::Kind::own) ids.push_back(item.id);
      else if (item.kind != MenuItem::Kind::separator) ++standard;
      // Looks at items of all kinds, so an accelerator on a standard item would also show up in
      // the list below.
      if (item.accelerator) accelerated.push_back(item.id + "=" + *item.accelerator);
      if (item.kind == MenuItem::Kind::own) {
        // These bytes are the UTF-8 form of the one-character ellipsis; labels spell it as three
        // dots, as in "Open...".
        EXPECT_EQ(item.label.find("\xE2\x80\xA6"), std::string::npos);
      }
    }
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"File", "Edit", "View", "Window", "Help"}));
  EXPECT_EQ(ids, (std::vector<std::string>{"sql-new-query", "sql-open", "sql-open-sqlite", "sql-open-csv", "sql-open-sql",
                                           "sql-connect-database", "sql-new", "sql-save", "sql-help", "sql-connect",
                                           "sql-updates", "sql-feedback"}));
  EXPECT_EQ(accelerated, (std::vector<std::string>{"sql-new-query=CmdOrCtrl+T", "sql-open=CmdOrCtrl+O",
                                                   "sql-save=CmdOrCtrl+S"}));
  EXPECT_EQ(standard, 11);
  // Positions count separators as well, so these lines also pin the layout of the first menu.
  EXPECT_EQ(menu[0].items[1].label, "Open...");
  EXPECT_EQ(menu[0].items[5].label, "Connect PostgreSQL / MySQL...");
  EXPECT_EQ(menu[0].items.back().kind, MenuItem::Kind::quit);
}

TEST_F(HooksTest, DroppedFilesOpenOffTheMainThreadAndAreReported) {
  write_text(dir / "a.csv", "x\n1\n");
  std::filesystem::create_directories(dir / "folder");
  // False although the drop is taken up: the result comes later, as an event.
  EXPECT_FALSE(app.window_event("main", WindowEvent{WindowEvent::Kind::files_dropped,
                                                    {(dir / "a.csv").string(), (dir / "folder").string()}}));
  auto dropped = wait_for("sql://dropped");
  // Must stop the test here, since the lines below dereference the event.
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->target, "main");
  auto doc = util::OrderedJson::parse(dropped->payload);
  // OrderedJson keeps members in the order they were written, so this checks which one comes
  // first.
  EXPECT_EQ(doc.begin().key(), "sources");
  ASSERT_EQ(doc["sources"].size(), 1u);
  EXPECT_EQ(doc["sources"][0]["kind"], "csv");
  EXPECT_EQ(doc["errors"].size(), 1u);
  // The sentence of the open, which names the path and what it is.
  EXPECT_EQ(doc["errors"][0], "Could not open " + (dir / "folder").string() + ": it is a folder, not a regular file.");
}

TEST_F(HooksTest, OnlyTheFirstTwentyPathsOfADropAreHandled) {
  std::vector<std::string> paths;
  for (int i = 0; i < 25; ++i) {
    const auto path = dir / ("f" + std::to_string(i) + ".csv");
    write_text(path, "x\n1\n");
    paths.push_back(path.string());
  }
  // The twenty handled paths are now f0, f0 and f2 to f19: twenty entries in the answer, but
  // nineteen different files in the workspace.
  paths[1] = paths[0];  // a file that is already open is listed with its existing record
  deliver_dropped_files(shell, *app.workspace, paths);
  // The direct call has sent its event by the time it returns, so no waiting is needed.
  auto doc = util::OrderedJson::parse(shell.taken_events().at(0).payload);
  EXPECT_EQ(doc["sources"].size(), 20u);
  EXPECT_EQ(doc["errors"].size(), 0u);
  EXPECT_EQ(doc["sources"][0]["id"], doc["sources"][1]["id"]);
  EXPECT_EQ(engine::list_local_sources(*app.workspace, false)->size(), 19u);
  // An empty drop still tells the page.
  deliver_dropped_files(shell, *app.workspace, {});
  EXPECT_EQ(shell.taken_events().at(0).payload, R"({"sources":[],"errors":[]})");
}

}  // namespace
}  // namespace cvw::app
