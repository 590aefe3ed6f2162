// The orderly end on a real data folder with real SQLite files: running work is counted by the
// quit check and cancelled by the end, and the last close leaves a database whole in one file.
// The end stops every later save of the process, so each case that ends the app runs in a
// process of its own.
#include "app/shutdown.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/app.hpp"
#include "app/test_shell.hpp"
#include "engine/csv_preview.hpp"
#include "engine/source_ops.hpp"
#include "engine/test_support.hpp"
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
    Answer answer;
    CommandMessage message{name, args, false, answer.responder()};
    EXPECT_TRUE(app.dispatch(message)) << name;
    return answer;
  }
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
    const std::string insert = util::dump_compact(util::Json{
        {"id", record->id},
        {"sql", "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 1000) "
                "INSERT INTO t SELECT n FROM c"},
        {"offset", 0}});
    auto inserted = wait(send("sql_execute", insert));
    ASSERT_TRUE(inserted && inserted->first) << (inserted ? inserted->second : "no answer");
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
  // The source is a named pipe that gets its rows only when the test says so: the save waits in
  // the middle of its copy, holding no database lock.
  // Opened as a regular file, then put in place as a pipe: only regular files open as sources.
  engine::testing::write_text(dir / "slow.csv", "a\n");
  auto source = engine::open_source(*app.workspace, dir / "slow.csv", false);
  ASSERT_TRUE(source) << source.error();
  engine::testing::replace_with_pipe(dir / "slow.csv");
  const std::string fingerprint = *engine::file_fingerprint(dir / "slow.csv");
  shell.choices.push_back(DialogChoice{(dir / "out.csv").string(), false});
  const std::string args = util::dump_compact(util::Json{{"id", source->id},
                                                         {"options", {{"delimiter", ","}, {"header", true}}},
                                                         {"fingerprint", fingerprint},
                                                         {"edits", util::Json::array()}});
  Answer save = send("sql_save_csv", args);
  ASSERT_TRUE(eventually([&] { return app.work->count() == 1; }));

  Answer quit = send("sql_quit");
  EXPECT_EQ(quit.get(), (Outcome{{false, "Cancel or finish the running database operation before quitting."}}));
  EXPECT_FALSE(app.approved->load());
  EXPECT_TRUE(shell.exit_requests.empty());

  std::atomic<bool> stop{false};
  std::thread feeder = engine::testing::feed_pipe(dir / "slow.csv", stop, "a\n1\n");
  ASSERT_TRUE(wait(save));
  stop = true;
  feeder.join();
  EXPECT_EQ(app.work->count(), 0u);
  EXPECT_EQ(send("sql_quit").get(), (Outcome{{true, "null"}}));
  EXPECT_EQ(shell.exit_requests, std::vector<int>{0});
}

TEST_F(ShutdownTest, TheEndCancelsARunningExportAndRemovesItsTemporaryFile) {
  util::testing::in_own_process([&] {
    const auto path = dir / "big.sqlite";
    engine::testing::make_db(path, "CREATE TABLE t(x);");
    auto record = engine::open_source(*app.workspace, path, false);
    ASSERT_TRUE(record) << record.error();
    shell.choices.push_back(DialogChoice{(dir / "results.csv").string(), false});
    const std::string args = util::dump_compact(util::Json{
        {"id", record->id},
        {"sql", "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 1000000000) SELECT n FROM c"},
        {"format", "csv"}});
    Answer exported = send("sql_export", args);
    ASSERT_TRUE(eventually([&] { return !files_ending(dir.path, ".cvw-sql-export").empty(); }));

    EXPECT_TRUE(shut_down(app)) << "the export ended within the bound";
    auto answer = wait(exported);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->first) << answer->second;
    EXPECT_TRUE(files_ending(dir.path, ".cvw-sql-export").empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "results.csv"));
  }, dir.path);
}

TEST_F(ShutdownTest, ACsvSaveThatIsStillWritingRemovesItsTemporaryFile) {
  util::testing::in_own_process([&] {
    // A long source fed slowly: the save is writing its temporary file when the end comes. The
    // save may stop reading before the feeder is done.
    ::signal(SIGPIPE, SIG_IGN);
    // Opened as a regular file, then put in place as a pipe: only regular files open as sources.
    engine::testing::write_text(dir / "slow.csv", "a\n");
    auto source = engine::open_source(*app.workspace, dir / "slow.csv", false);
    ASSERT_TRUE(source) << source.error();
    engine::testing::replace_with_pipe(dir / "slow.csv");
    shell.choices.push_back(DialogChoice{(dir / "out.csv").string(), false});
    const std::string args = util::dump_compact(util::Json{{"id", source->id},
                                                           {"options", {{"delimiter", ","}, {"header", true}}},
                                                           {"fingerprint", *engine::file_fingerprint(dir / "slow.csv")},
                                                           {"edits", util::Json::array()}});
    Answer save = send("sql_save_csv", args);
    std::atomic<bool> stop{false};
    std::string rows = "a\n";
    for (int i = 0; i < 20000; ++i) rows += std::to_string(i) + "\n";
    std::thread feeder = engine::testing::feed_pipe(dir / "slow.csv", stop, rows, [&] {
      // Holds the rest back until the end has come.
      while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }, "last\n");
    ASSERT_TRUE(eventually([&] { return !files_ending(dir.path, ".cvw-sql-tmp").empty(); }));
    std::thread end([&] { shut_down(app, ShutdownLimits{std::chrono::milliseconds(5000)}); });
    // The save is blocked on its source; the end waits for it, and the source's last rows come.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = true;
    feeder.join();
    end.join();
    auto answer = wait(save);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->first);
    EXPECT_TRUE(answer->second.starts_with("The application is closing; the file was not written at path ")) << answer->second;
    EXPECT_TRUE(files_ending(dir.path, ".cvw-sql-tmp").empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "out.csv"));
  }, dir.path);
}

TEST_F(ShutdownTest, StartUpFaultsFailTheSetupWithTheirSentence) {
  App later(AppContext{}, pool);
  later.attach(shell);
  later.startup_fault = "The data folder /x could not be created: File exists (os error 17)";
  EXPECT_EQ(later.setup().error(), *later.startup_fault);
}

}  // namespace
}  // namespace cvw::app
