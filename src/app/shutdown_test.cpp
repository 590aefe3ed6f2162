// The orderly end on a real data folder with real SQLite files: running work is counted by the
// quit check and cancelled by the end, and the last close leaves a database whole in one file.
// The end stops every later save of the process, so each case that ends the app runs in a
// process of its own.
#include "app/shutdown.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/app.hpp"
#include "app/test_shell.hpp"
#include "engine/csv_preview.hpp"
#include "engine/source_ops.hpp"
#include "engine/test_support.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/test_process.hpp"

namespace cvw::app {
namespace {

using engine::testing::files_ending;
using engine::testing::write_text;
using testing::Answer;
using Outcome = std::optional<std::pair<bool, std::string>>;

class ShutdownTest : public testing::AppTest {
 protected:
  // Sends a command; its answer arrives later for a task.
  Answer send(const std::string& name, const std::string& args = "{}") {
    // The responder shares its mutex and value with this object through shared pointers, so the
    // copy returned here sees an answer that a worker writes later.
    Answer answer;
    CommandMessage message{name, args, false, answer.responder()};
    EXPECT_TRUE(app.dispatch(message)) << name;
    return answer;
  }
  // Polls up to 10000 times with a pause of 1 ms, so a condition that stays false costs at least
  // ten seconds. The result has to be asserted by the caller, since a timeout raises no failure
  // here.
  static bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 10000; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
};

std::int64_t row_count(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  // Stays -1 when the file cannot be opened or has no table t, so neither case can pass for an
  // empty table.
  std::int64_t n = -1;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
    n = sqlite3_column_int64(stmt, 0);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return n;
}

TEST_F(ShutdownTest, TheLastCloseLeavesAWalDatabaseWholeInItsMainFile) {
  util::testing::in_own_process([&] {
    const auto path = dir / "wal.sqlite";
    engine::testing::make_db(path, "PRAGMA journal_mode = WAL; CREATE TABLE t(x);");
    auto record = engine::open_source(*app.workspace, path, true);
    ASSERT_TRUE(record) << record.error();
    // The recursion starts at 1 and adds a row while n is below 1000: 999 still yields 1000, and
    // 1000 yields nothing. That makes the 1000 rows counted in the copy below.
    const std::string insert = util::dump_compact(util::Json{
        {"id", record->id},
        {"sql", "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 1000) "
                "INSERT INTO t SELECT n FROM c"},
        {"offset", 0}});
    auto inserted = wait(send("sql_execute", insert));
    ASSERT_TRUE(inserted && inserted->first) << (inserted ? inserted->second : "no answer");
    // Without this check, the missing -wal file after the end would prove nothing.
    ASSERT_TRUE(std::filesystem::exists(dir / "wal.sqlite-wal"));

    EXPECT_TRUE(shut_down(app));
    EXPECT_FALSE(std::filesystem::exists(dir / "wal.sqlite-wal"));
    // A copy of the main file alone holds every row.
    std::filesystem::copy_file(path, dir / "copy.sqlite");
    EXPECT_EQ(row_count(dir / "copy.sqlite"), 1000);
    EXPECT_TRUE((*app.workspace->sources.lock())->empty());
    EXPECT_TRUE(shut_down(app)) << "a second end does nothing";
  }, dir.path);
}

TEST_F(ShutdownTest, QuittingIsRefusedWhileACsvSaveRuns) {
  // The save's open of its source is held until the test lets it go: the save waits in the
  // middle of its copy, holding no database lock.
  engine::testing::write_text(dir / "slow.csv", "a\n1\n");
  auto source = engine::open_source(*app.workspace, dir / "slow.csv", false);
  ASSERT_TRUE(source) << source.error();
  const std::string fingerprint = *engine::file_fingerprint(dir / "slow.csv");
  engine::testing::HeldOpen held(dir / "slow.csv");
  if (!held.held()) GTEST_SKIP() << held.why_not();
  // Queued before the command is sent, because FakeShell treats an empty queue as a dismissed
  // dialog and the save would never reach its copy.
  shell.choices.push_back(DialogChoice{(dir / "out.csv").string(), false});
  const std::string args = util::dump_compact(util::Json{{"id", source->id},
                                                         {"options", {{"delimiter", ","}, {"header", true}}},
                                                         {"fingerprint", fingerprint},
                                                         {"edits", util::Json::array()}});
  Answer save = send("sql_save_csv", args);
  ASSERT_TRUE(held.wait_for_open(std::chrono::seconds(10)));
  // Exactly one: the save is the sole work in progress, so the refusal below can be due to nothing
  // else.
  ASSERT_TRUE(eventually([&] { return app.work->count() == 1; }));

  Answer quit = send("sql_quit");
  // Read with get() and not wait(): the quit has to be answered by the time dispatch returns, even
  // while a worker is held.
  EXPECT_EQ(quit.get(), (Outcome{{false, "Cancel or finish the running database operation before quitting."}}));
  EXPECT_FALSE(app.approved->load());
  EXPECT_TRUE(shell.exit_requests.empty());

  held.release();
  ASSERT_TRUE(wait(save));
  // Checked without polling, so the save must have left the count before its answer became
  // visible. A worker that answered first and left its scope later would make this check, and the
  // quit after it, depend on timing.
  EXPECT_EQ(app.work->count(), 0u);
  EXPECT_EQ(send("sql_quit").get(), (Outcome{{true, "null"}}));
  // One entry, from the second quit; the refused one added none.
  EXPECT_EQ(shell.exit_requests, std::vector<int>{0});
}

TEST_F(ShutdownTest, TheEndCancelsARunningExportAndRemovesItsTemporaryFile) {
  util::testing::in_own_process([&] {
    const auto path = dir / "big.sqlite";
    engine::testing::make_db(path, "CREATE TABLE t(x);");
    auto record = engine::open_source(*app.workspace, path, false);
    ASSERT_TRUE(record) << record.error();
    shell.choices.push_back(DialogChoice{(dir / "results.csv").string(), false});
    // A billion rows are far more than can be exported within the default limit of 5000 ms, so the
    // export can end in time only by being cancelled.
    const std::string args = util::dump_compact(util::Json{
        {"id", record->id},
        {"sql", "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 1000000000) SELECT n FROM c"},
        {"format", "csv"}});
    Answer exported = send("sql_export", args);
    // Waits until the temporary file exists, so the end meets the export in the middle of its work
    // and there is something to remove.
    ASSERT_TRUE(eventually([&] { return !files_ending(dir.path, ".cvw-sql-export").empty(); }));

    EXPECT_TRUE(shut_down(app)) << "the export ended within the bound";
    auto answer = wait(exported);
    ASSERT_TRUE(answer);
    // A cancelled export has to answer with an error; a success here would tell the page that
    // results.csv was written.
    EXPECT_FALSE(answer->first) << answer->second;
    EXPECT_TRUE(files_ending(dir.path, ".cvw-sql-export").empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "results.csv"));
  }, dir.path);
}

TEST_F(ShutdownTest, ACsvSaveThatIsStillWritingRemovesItsTemporaryFile) {
  util::testing::in_own_process([&] {
    // A long source whose open is held: the save has made its temporary file and has yet to
    // write it when the end comes.
    std::string rows = "a\n";
    // The header and the numbers 0 to 19999 come to 108892 bytes, so the copy still has its
    // writing ahead of it once the open is let go.
    for (int i = 0; i < 20000; ++i) rows += std::to_string(i) + "\n";
    engine::testing::write_text(dir / "slow.csv", rows);
    auto source = engine::open_source(*app.workspace, dir / "slow.csv", false);
    ASSERT_TRUE(source) << source.error();
    engine::testing::HeldOpen held(dir / "slow.csv");
    if (!held.held()) GTEST_SKIP() << held.why_not();
    shell.choices.push_back(DialogChoice{(dir / "out.csv").string(), false});
    const std::string args = util::dump_compact(util::Json{{"id", source->id},
                                                           {"options", {{"delimiter", ","}, {"header", true}}},
                                                           {"fingerprint", *engine::file_fingerprint(dir / "slow.csv")},
                                                           {"edits", util::Json::array()}});
    Answer save = send("sql_save_csv", args);
    ASSERT_TRUE(held.wait_for_open(std::chrono::seconds(10)));
    ASSERT_TRUE(eventually([&] { return !files_ending(dir.path, ".cvw-sql-tmp").empty(); }));
    // Runs on a thread of its own because shut_down blocks until the save ends, and the save
    // cannot end before the release below. Called on the test's thread, it would use up the whole
    // limit.
    std::thread end([&] { shut_down(app, ShutdownLimits{std::chrono::milliseconds(5000)}); });
    // The save is held at its source; the end waits for it, and the source opens.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The pause above gives the other thread time to stop replacement writes, so the save finds
    // them stopped when it goes on to write.
    held.release();
    // Joined before the answer is read; a thread that is still joinable when destroyed would
    // terminate the process.
    end.join();
    auto answer = wait(save);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->first);
    // Compared by its start, since the path that follows lies in a temporary folder whose name
    // differs between runs.
    EXPECT_TRUE(answer->second.starts_with("The application is closing; the file was not written at path ")) << answer->second;
    EXPECT_TRUE(files_ending(dir.path, ".cvw-sql-tmp").empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "out.csv"));
  }, dir.path);
}

TEST_F(ShutdownTest, QuittingIsRefusedWhileAFileDialogIsOpen) {
  // Two flags form a handshake between the threads: the worker sets shown and then spins until the
  // test sets chosen. Both are atomic because each is written by one thread and read by the other.
  // FakeShell runs the hook before taking its mutex, so its other calls are not blocked meanwhile.
  std::atomic<bool> shown{false}, chosen{false};
  shell.while_shown = [&] {
    shown = true;
    while (!chosen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  // No choice is queued, so once the hook returns the dialog counts as dismissed, and sql_open
  // answers with success and null, not with an error.
  Answer open = send("sql_open", R"({"create":false})");
  ASSERT_TRUE(eventually([&] { return shown.load(); }));
  EXPECT_EQ(send("sql_quit").get(), (Outcome{{false, "Cancel or finish the running database operation before quitting."}}));
  EXPECT_FALSE(app.approved->load());
  chosen = true;  // dismissed
  EXPECT_EQ(wait(open), (Outcome{{true, "null"}}));
  EXPECT_EQ(send("sql_quit").get(), (Outcome{{true, "null"}}));
}

TEST_F(ShutdownTest, TheEndStopsAConnectThatWaitsForASilentServer) {
  util::testing::in_own_process([&] {
    // A loopback listener that never accepts: the kernel completes the handshake, and the client
    // then waits for an answer that does not come, until the 15 s connect limit.
    util::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Zeroed, so the port stays 0 and bind lets the kernel pick a free one.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    // Reads back the port the kernel picked; the profile below needs it, converted from network
    // byte order.
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const util::Json profile = {{"name", "Silent"}, {"kind", "postgres"}, {"host", "127.0.0.1"},
                                {"port", ntohs(addr.sin_port)}, {"username", "nobody"}, {"database", "nothing"},
                                {"tls", "disabled"}};
    Answer connect = send("sql_connect", util::dump_compact(util::Json{{"request", {{"profile", profile}, {"password", ""}}}}));
    // A listening socket becomes readable when a connection waits to be accepted. Polling for that
    // shows the connect is under way without accepting it, which would take it out of the queue.
    pollfd reached{listener.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&reached, 1, 10000), 1) << "the connect reaches the listener";

    EXPECT_EQ(send("sql_quit").get(), (Outcome{{false, "Cancel or finish the running database operation before quitting."}}));
    EXPECT_FALSE(app.approved->load());
    // The default limit of 5000 ms is well below the 15 s connect limit, so true means the cancel
    // request ended the connect and not its own timeout.
    EXPECT_TRUE(shut_down(app)) << "the connect ended within the end's bound";
    auto answer = wait(connect);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->first) << answer->second;
  }, dir.path);
}

TEST_F(ShutdownTest, StartUpFaultsFailTheSetupWithTheirSentence) {
  // A second application, because SetUp has already run setup on the fixture's own. The fault is
  // stored before setup is called, and setup must hand it back word for word.
  App later(AppContext{}, pool);
  later.attach(shell);
  later.startup_fault = "The data folder /x could not be created: File exists (os error 17)";
  EXPECT_EQ(later.setup().error(), *later.startup_fault);
}

}  // namespace
}  // namespace cvw::app
