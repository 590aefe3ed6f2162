/*
 * Runs the operations on open sources against small real files and checks their results, their
 * exact refusal sentences and the state they leave behind. A Fixture supplies the workspace and
 * folder; sources opened through it are known by id, and SQL goes through execute_local. What an
 * operation left behind is read from the source's record, by running another statement, or from
 * the file by path with Fixture::scalar. A busy database is imitated by holding its connection
 * lock in an inner scope while the operation is called from a second thread. The lock must be gone
 * before the test runs SQL on that source again, hence the scopes.
 */
#include "engine/source_ops.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "engine/execute.hpp"
#include "engine/run_fixture.hpp"
#include "engine/test_support.hpp"

namespace cvw::engine {
namespace {

using run_testing::Fixture;

// Neither dereference is checked, so the id must belong to a source that is still open.
SourceRecord record_of(Fixture& f, const std::string& id) { return *build_source_record(*f.source(id)); }

// A failed listing and an empty list both give "", so a comparison with a real path fails as an
// expectation instead of reading a missing element.
std::string first_recent_path(Fixture& f) {
  auto recent = list_recent_sources(f.ws());
  return recent && !recent->empty() ? recent->front().path : "";
}

// Runs fn on a thread of its own, because the caller usually owns the connection lock and a busy
// check means something only from a thread that does not. The join comes before the return, so fn
// may capture the test's locals by reference. The result type must be constructible from fail(),
// which fills it until fn has run.
template <class F>
auto elsewhere(F fn) {
  decltype(fn()) out = fail("not run");
  std::thread([&] { out = fn(); }).join();
  return out;
}

TEST(CloseSource, RefusesABusyOrOpenTransactionAndOtherwiseForgetsTheSource) {
  Fixture f;
  const std::string db = f.open_db("a.db", "CREATE TABLE t(x);", true);
  const std::string csv = f.open_text("a.csv", "a\n1\n");
  // Both grants are on before any close is tried, so the checks below can tell a refused close,
  // which keeps them, from a completed one, which withdraws them.
  ASSERT_TRUE(grant_ai_access(f.ws(), db, true, true));
  {
    auto held = f.source(db)->sqlite->connection.try_lock();
    ASSERT_TRUE(held);
    EXPECT_EQ(elsewhere([&] { return close_source(f.ws(), db); }).error(),
              "Cancel the running operation before closing this database.");
  }
  ASSERT_TRUE(execute_local(f.ws(), db, "BEGIN", 0, false, false));
  EXPECT_EQ(close_source(f.ws(), db).error(), "Commit or roll back the open transaction before closing this database.");
  EXPECT_TRUE(record_of(f, db).mcp_rows) << "a refused close keeps the grants";
  ASSERT_TRUE(execute_local(f.ws(), db, "ROLLBACK", 0, false, false));

  // Taken before the close, because afterwards the workspace no longer finds the id and the grants
  // could not be looked at.
  auto kept = f.source(db);
  ASSERT_TRUE(close_source(f.ws(), db));
  EXPECT_FALSE(kept->grants.lock().value()->mcp_schema) << "an operation still holding it sees no grants";
  EXPECT_EQ(find_source(f.ws(), db).error(), kSourceNotOpenSentence);
  EXPECT_EQ(close_source(f.ws(), db).error(), kSourceNotOpenSentence);
  EXPECT_TRUE(close_source(f.ws(), csv));
}

TEST(GrantAiAccess, NeverExposesRowsWithoutTheSchema) {
  Fixture f;
  const std::string db = f.open_db("a.db", "", false);
  const std::string csv = f.open_text("a.csv", "a\n1\n");
  const std::string sql = f.open_text("q.sql", "SELECT 1;");
  struct Case {
    bool schema, rows, want_schema, want_rows;
  };
  // The cases run on one source in this order, so each also has to undo the one before: rows
  // without schema follows full access and must end with both off, not with the earlier rows grant
  // kept. Changing grants leaves the revision at 0.
  for (const auto& c : {Case{true, true, true, true}, Case{false, true, false, false}, Case{true, false, true, false},
                        Case{false, false, false, false}}) {
    auto record = grant_ai_access(f.ws(), db, c.schema, c.rows);
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->mcp_schema, c.want_schema);
    EXPECT_EQ(record->mcp_rows, c.want_rows);
    EXPECT_EQ(record->revision, 0u);
  }
  for (const auto& id : {csv, sql}) {
    EXPECT_EQ(grant_ai_access(f.ws(), id, true, true).error(), "Import CSV into SQLite before exposing it to an AI app.");
  }
}

TEST(CancelSource, RaisesTheFlagOfAnyKind) {
  Fixture f;
  const std::string db = f.open_db("a.db", "", false);
  const std::string csv = f.open_text("a.csv", "a\n1\n");
  // A CSV source has a cancel flag as well, so cancelling it succeeds like cancelling a database.
  // Nothing runs here that would clear the flag before it is read.
  for (const auto& id : {db, csv}) {
    ASSERT_TRUE(cancel_source(f.ws(), id));
    EXPECT_TRUE(f.source(id)->cancel->load());
  }
  EXPECT_EQ(cancel_source(f.ws(), "nope").error(), kSourceNotOpenSentence);
}

TEST(SetLocalWritable, ReopensTheConnectionInTheRequestedMode) {
  Fixture f;
  const std::string db = f.open_db("a.db", "CREATE TABLE t(x);", false);
  const std::string csv = f.open_text("a.csv", "a\n1\n");
  // "not authorized" is SQLite's text for a statement its authorizer denies during compilation, so
  // this row is never written.
  EXPECT_EQ(execute_local(f.ws(), db, "INSERT INTO t VALUES (1)", 0, false, false).error(),
            "not authorized Transaction: none.");

  auto record = set_local_writable(f.ws(), db, true);
  ASSERT_TRUE(record) << record.error();
  EXPECT_TRUE(record->writable);
  EXPECT_EQ(record->revision, 1u);
  ASSERT_TRUE(execute_local(f.ws(), db, "INSERT INTO t VALUES (1)", 0, false, false));

  // The revision was 1 after the first switch; the INSERT accounts for 2 and this reopening for 3.
  record = set_local_writable(f.ws(), db, true);
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->revision, 3u) << "the same mode still reopens and raises the revision";

  ASSERT_TRUE(execute_local(f.ws(), db, "BEGIN", 0, false, false));
  // Switching replaces the connection, and SQLite rolls back a transaction whose connection
  // closes, so the switch must be refused while one is open.
  EXPECT_EQ(set_local_writable(f.ws(), db, false).error(),
            "Commit or roll back the open transaction before changing write access.");
  ASSERT_TRUE(execute_local(f.ws(), db, "COMMIT", 0, false, false));
  {
    auto held = f.source(db)->sqlite->connection.try_lock();
    ASSERT_TRUE(held);
    EXPECT_EQ(elsewhere([&] { return set_local_writable(f.ws(), db, false); }).error(),
              "Wait for the current database operation to finish.");
  }
  EXPECT_TRUE(record_of(f, db).writable) << "a refusal keeps the mode";
  EXPECT_EQ(set_local_writable(f.ws(), csv, true).error(), "Choose a SQLite database.");

  record = set_local_writable(f.ws(), db, false);
  ASSERT_TRUE(record) << record.error();
  EXPECT_FALSE(record->writable);
  EXPECT_EQ(execute_local(f.ws(), db, "INSERT INTO t VALUES (1)", 0, false, false).error(),
            "not authorized Transaction: none.");
  // Three INSERTs were tried and only the one made while writable landed.
  EXPECT_EQ(Fixture::scalar(f.path("a.db"), "SELECT count(*) FROM t"), 1);
}

// As root every file is writable, so the switch runs in a child that has become nobody.
TEST(SetLocalWritable, RefusesAFileSqliteCanOnlyRead) {
  Fixture f;
  const std::string db = f.open_db("a.db", "CREATE TABLE t(x);", false);
  // The mode changes only after the source is open. SQLite does not fail a read-write open of a
  // write-protected file but falls back to reading, so a successful open alone does not prove that
  // the switch worked.
  ASSERT_EQ(::chmod(f.path("a.db").c_str(), 0444), 0);
  const SourceRecord before = record_of(f, db);
  // The statement runs in a forked child, so the dropped privileges never reach the later tests.
  // The group goes first, since a process that is no longer root may not change it. Exit code 2
  // means the privileges could not be dropped, 1 that a check failed; _Exit skips destructors, so
  // the child does not clean up what the parent still uses. The trailing "|1" says the record was
  // unchanged.
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
        auto refused = set_local_writable(f.ws(), db, true);
        const bool unchanged = record_of(f, db) == before;
        std::fprintf(stderr, "%s|%d\n", refused ? "switched" : refused.error().c_str(), unchanged);
        auto still = execute_local(f.ws(), db, "SELECT count(*) FROM t", 0, false, false);
        std::_Exit(!refused && unchanged && still ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "This database file cannot be written: " + f.path("a.db").string() +
          " can only be opened for reading\.\|1");
}

// SQLite writes a journal beside the database for every change, so a file that may be written in
// a folder that may not is refused at the switch, not at the first INSERT.
TEST(SetLocalWritable, RefusesAFileInAFolderThatCannotBeWritten) {
  Fixture f;
  // Beside the build folder, which may lie in a folder only its owner can pass: the unprivileged
  // child must reach the file through every folder above it.
  testing::TempDir reachable;
  ASSERT_EQ(::chmod(reachable.path.c_str(), 0755), 0);
  const auto folder = reachable / "ro";
  std::filesystem::create_directory(folder);
  Fixture::make_db(folder / "a.db", "CREATE TABLE t(x);");
  // Anyone may write the file itself, which leaves the folder's mode as the only obstacle.
  ASSERT_EQ(::chmod((folder / "a.db").c_str(), 0666), 0);
  auto opened = open_source(f.ws(), folder / "a.db", false);
  ASSERT_TRUE(opened) << opened.error();
  const std::string db = opened->id;
  const SourceRecord before = record_of(f, db);
  // Closed to writing only now, because make_db had to create the file in it. Mode 0555 still lets
  // the child pass through and read.
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  const std::string said = testing::said_by_unprivileged_child([&] {
    auto switched = set_local_writable(f.ws(), db, true);
    // The INSERT runs only if the switch wrongly succeeds, so that the failure message shows
    // whether SQLite then refused the write.
    if (switched) {
      auto insert = execute_local(f.ws(), db, "INSERT INTO t VALUES (1)", 0, false, false);
      return "switched; the insert: " + (insert ? std::string("ran") : insert.error());
    }
    return switched.error() + (record_of(f, db) == before ? "" : " (the source changed)");
  });
  ::chmod(folder.c_str(), 0755);
  EXPECT_EQ(said, "This database cannot be written: its folder " +
                      std::filesystem::path(before.path).parent_path().string() +
                      " cannot be written, and SQLite needs it for the journal of every change.");
  EXPECT_EQ(Fixture::scalar(folder / "a.db", "SELECT count(*) FROM t"), 0);
}

TEST(SetLocalWritable, AFileReplacedOnDiskOpensAfreshInsteadOfSwitchingSilently) {
  Fixture f;
  const std::string db = f.open_db("a.db", "CREATE TABLE t(x);", false);
  const SourceRecord first = record_of(f, db);
  Fixture::make_db(f.path("b.db"), "CREATE TABLE u(y);");
  // After the rename the path names another file, while the open connection still holds the old
  // one, which no longer has a name.
  std::filesystem::rename(f.path("b.db"), f.path("a.db"));

  auto switched = set_local_writable(f.ws(), db, true);
  ASSERT_TRUE(switched) << switched.error();
  EXPECT_EQ(switched->id, first.id);
  EXPECT_NE(switched->session, first.session) << "a new source, not the old one on another file";
  EXPECT_TRUE(switched->writable);
  // Only the replacement has a table u, so this succeeds only on a connection to the new file.
  ASSERT_TRUE(execute_local(f.ws(), db, "INSERT INTO u VALUES (1)", 0, false, false));

  // A later plain open finds the source on the file it names: same session, writes still on.
  auto reopened = open_source(f.ws(), f.path("a.db"), false);
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(reopened->session, switched->session);
  EXPECT_TRUE(reopened->writable);
  EXPECT_EQ(Fixture::scalar(f.path("a.db"), "SELECT count(*) FROM u"), 1);
}

TEST(SetLocalWritable, CancelReachesTheNewConnection) {
  Fixture f;
  const std::string db = f.open_db("a.db", "", false);
  ASSERT_TRUE(set_local_writable(f.ws(), db, true));
  // Atomic because the loop below polls it while the runner sets it. The result itself is a plain
  // variable and is read only after the join.
  std::atomic<bool> done{false};
  Result<ExecuteResult> out = fail("not run");
  std::thread runner([&] {
    // The recursion has no end, so the statement returns only once it is cancelled.
    out = execute_local(f.ws(), db,
                        "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n+1 FROM s) SELECT count(*) FROM s", 0,
                        false, false);
    done = true;
  });
  // Interrupt alone (the flag is cleared when the run starts, so raise both until it stops).
  while (!done) {
    ASSERT_TRUE(cancel_source(f.ws(), db));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  runner.join();
  EXPECT_EQ(out.error(), "interrupted Query cancelled or time limit reached. Transaction: none.");
}

TEST(CheckLocalQuit, RefusesWhileASourceIsBusyOrInATransaction) {
  Fixture f;
  const std::string a = f.open_db("a.db", "", true);
  const std::string b = f.open_db("b.db", "", true);
  f.open_text("c.csv", "a\n1\n");
  EXPECT_TRUE(check_local_quit(f.ws()));

  ASSERT_TRUE(execute_local(f.ws(), a, "BEGIN", 0, false, false));
  EXPECT_EQ(check_local_quit(f.ws()).error(), "Commit or roll back open transactions before quitting.");
  {
    auto held = f.source(b)->sqlite->connection.try_lock();
    ASSERT_TRUE(held);
    // At this point a is inside a transaction and b is busy, so either refusal is right.
    const auto error = elsewhere([&] { return check_local_quit(f.ws()); }).error();
    // Whichever source the map yields first decides.
    EXPECT_TRUE(error == "Commit or roll back open transactions before quitting." ||
                error == "Cancel or finish the running database operation before quitting.")
        << error;
  }
  ASSERT_TRUE(execute_local(f.ws(), a, "COMMIT", 0, false, false));
  {
    auto held = f.source(b)->sqlite->connection.try_lock();
    // With a committed, b is the only obstacle and the sentence is certain.
    EXPECT_EQ(elsewhere([&] { return check_local_quit(f.ws()); }).error(),
              "Cancel or finish the running database operation before quitting.");
  }
  EXPECT_TRUE(check_local_quit(f.ws()));
}

TEST(ListOpenTransactions, NamesTheIdleSourcesInsideOne) {
  Fixture f;
  const std::string a = f.open_db("a.db", "CREATE TABLE t(x);", true);
  const std::string b = f.open_db("b.db", "", true);
  f.open_text("c.csv", "a\n1\n");
  EXPECT_EQ(list_open_transactions(f.ws()).value(), std::vector<std::string>{});

  ASSERT_TRUE(execute_local(f.ws(), a, "BEGIN; INSERT INTO t VALUES (1);", 0, false, false));
  ASSERT_TRUE(execute_local(f.ws(), b, "BEGIN", 0, false, false));
  auto both = std::vector<std::string>{a, b};
  // Ids need not sort in the order the files were opened, so the expected list is sorted like the
  // result.
  std::ranges::sort(both);
  EXPECT_EQ(list_open_transactions(f.ws()).value(), both);
  {
    // A busy source is not waited for.
    auto held = f.source(b)->sqlite->connection.try_lock();
    ASSERT_TRUE(held);
    // b is still inside its transaction but is left out for being busy, which leaves a alone.
    EXPECT_EQ(elsewhere([&] { return list_open_transactions(f.ws()); }).value(), std::vector<std::string>{a});
  }
  ASSERT_TRUE(execute_local(f.ws(), a, "COMMIT", 0, false, false));
  ASSERT_TRUE(execute_local(f.ws(), b, "ROLLBACK", 0, false, false));
  EXPECT_EQ(list_open_transactions(f.ws()).value(), std::vector<std::string>{});
}

TEST(CreateDatabase, CreatesExactlyTheChosenFile) {
  Fixture f;
  // Read as part of a URI, the first name would break at "?" and "#", and "%41" would turn into
  // "A". The upper-case name shows that the extension is matched without regard to case.
  for (const std::string name : {"what?mode=ro#x%41.db", "plain.sqlite", "UPPER.DB", "three.sqlite3"}) {
    const auto path = f.path(name);
    auto record = create_database(f.ws(), path);
    ASSERT_TRUE(record) << name << ": " << record.error();
    EXPECT_TRUE(record->writable);
    EXPECT_EQ(record->name, name);
    EXPECT_EQ(first_recent_path(f), record->path);
    EXPECT_EQ(Fixture::scalar(path, "PRAGMA user_version"), 1) << name;
  }
  // Nothing but the chosen files (and the data folder) came into being.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(f.dir())) ++entries;
  EXPECT_EQ(entries, 5u);
}

TEST(CreateDatabase, Refuses) {
  Fixture f;
  // A name such as ".db" is all stem and has no extension, and only the last extension of
  // "a.db.bak" counts. The refusal comes before anything is created.
  for (const std::string name : {"a.txt", "noext", ".db", "a.db.bak"}) {
    EXPECT_EQ(create_database(f.ws(), f.path(name)).error(),
              "Choose a database filename ending in .sqlite, .sqlite3 or .db.")
        << name;
    EXPECT_FALSE(std::filesystem::exists(f.path(name)));
  }
  run_testing::Fixture::make_db(f.path("old.db"), "CREATE TABLE keep(x);");
  EXPECT_EQ(create_database(f.ws(), f.path("old.db")).error(),
            "Choose a new database filename: File exists (os error 17)");
  // The one schema row is the table keep, so the existing database was not overwritten.
  EXPECT_EQ(Fixture::scalar(f.path("old.db"), "SELECT count(*) FROM sqlite_schema"), 1);
  EXPECT_EQ(create_database(f.ws(), f.path("missing/new.db")).error(),
            "Choose a new database filename: No such file or directory (os error 2)");
}

TEST(AnalysisDatabase, IsCreatedOnFirstUseAndAlwaysLeftWritable) {
  Fixture f;
  auto record = open_analysis_database(f.ws());
  ASSERT_TRUE(record) << record.error();
  const auto path = f.ws().data_dir / kAnalysisFileName;
  EXPECT_TRUE(record->writable);
  EXPECT_EQ(record->name, kAnalysisFileName);
  EXPECT_EQ(Fixture::scalar(path, "PRAGMA user_version"), 1);
  EXPECT_EQ(first_recent_path(f), record->path);

  // Open read-only (as from a plain open), the analysis database is switched to writes.
  ASSERT_TRUE(close_source(f.ws(), record->id));
  ASSERT_TRUE(open_source(f.ws(), path, false));
  // An open entry normally comes back unchanged, but the analysis database was opened read-only
  // here, so it is switched, which takes the revision from 0 to 1.
  auto again = open_recent_source(f.ws(), record->id);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->writable);
  EXPECT_EQ(again->revision, 1u);

  auto same = open_analysis_database(f.ws());
  ASSERT_TRUE(same) << same.error();
  // Already open and writable, it is handed back within the same session.
  EXPECT_EQ(same->session, again->session);
}

TEST(OpenRecentSource, ReopensEntriesReadOnly) {
  Fixture f;
  auto created = create_database(f.ws(), f.path("a.db"));
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(open_recent_source(f.ws(), created->id)->session, created->session)
      << "an open entry comes back unchanged";

  ASSERT_TRUE(close_source(f.ws(), created->id));
  auto reopened = open_recent_source(f.ws(), created->id);
  ASSERT_TRUE(reopened) << reopened.error();
  // Write access is not remembered across a close: the source was created writable and returns
  // read-only, with a new session and its revision back at 0.
  EXPECT_FALSE(reopened->writable);
  EXPECT_NE(reopened->session, created->session);
  EXPECT_EQ(reopened->revision, 0u);

  EXPECT_EQ(open_recent_source(f.ws(), "0123456789abcdef01234567").error(),
            "This file is no longer in recent files. Use Open file to locate it.");
  ASSERT_TRUE(close_source(f.ws(), created->id));
  std::filesystem::remove(f.path("a.db"));
  // Deleting the file does not remove its recent entry, so the failure comes from opening it and
  // not from the lookup.
  EXPECT_TRUE(open_recent_source(f.ws(), created->id).error().starts_with("Could not open "));
}

TEST(SqliteFileUri, PercentEncodesEverythingButThePlainCharacters) {
  // Encoding goes byte by byte: the two UTF-8 bytes of the accented letter become %C3%A9, and a
  // literal "%" becomes %25.
  EXPECT_EQ(sqlite_file_uri("/tmp/a b?c#d%e\xC3\xA9.db"), "file:///tmp/a%20b%3Fc%23d%25e%C3%A9.db");
  // The empty authority written before the path gives four slashes; with "file:" alone in front,
  // "host" would be taken for the authority.
  EXPECT_EQ(sqlite_file_uri("//host/x.db"), "file:////host/x.db");
}

}  // namespace
}  // namespace cvw::engine
