/*
 * Tests how a workspace opens files as sources, tells one file from another, notices that a path
 * now names a different file, and keeps its list of recent files on disk. The fixture tests work
 * on real files in a temporary folder: they call open_source, then compare the returned record
 * with the open sources and the recent list. Steps that could hang on a pipe run on a detached
 * thread with a time limit, and steps that need write access refused run in an unprivileged child
 * process. Error sentences are compared whole, so rewording one means changing it here as well.
 */
#include "engine/workspace.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "engine/csv_import.hpp"
#include "engine/csv_save.hpp"
#include "engine/execute.hpp"
#include "engine/source_ops.hpp"
#include "engine/sql_file.hpp"
#include "engine/test_support.hpp"
#include "util/files.hpp"

namespace cvw::engine {
namespace {

using testing::make_db;
using testing::said_by_unprivileged_child;
using testing::TempDir;
using testing::write_text;

// Gives each test a fresh workspace whose data folder lies inside the test's own temporary folder,
// so the recent list starts empty and nothing is shared between tests.
class WorkspaceTest : public ::testing::Test {
 protected:
  // The workspace is made here and not in a constructor because ASSERT_TRUE returns from the
  // function it is in, which works only in one that returns void. A failure here also keeps the
  // test body from running with a null ws.
  void SetUp() override {
    auto created = create_workspace(dir / "data");
    ASSERT_TRUE(created) << created.error();
    ws = *created;
  }
  // Returns a copy, so the lock on the list is given up before a test compares anything or opens
  // the next file.
  std::vector<Remembered> recent() { return **ws->recent.lock(); }
  // Declared before ws on purpose: members are destroyed in reverse order, so the workspace lets
  // go of its connections before the folder under them is removed.
  TempDir dir;
  std::shared_ptr<Workspace> ws;
};

// Only the text after the last dot of the file name counts, in any letter case. "a.b.csv" gives
// csv; ".csv" has its only dot at position 0 and counts as a name without extension; the dot in
// "dir.csv/x" belongs to the folder. Everything unknown falls to sqlite, so "notes.txt" would be
// tried as a database.
TEST(SourceKind, FollowsTheExtension) {
  struct Case { const char* path; const char* kind; };
  for (auto [path, kind] : std::initializer_list<Case>{
           {"report.CSV", "csv"}, {"data.tsv", "csv"}, {"query.SQL", "sql"}, {"db.sqlite3", "sqlite"},
           {"notes.txt", "sqlite"}, {"archive", "sqlite"}, {".csv", "sqlite"}, {"a.b.csv", "csv"},
           {"dir.csv/x", "sqlite"}}) {
    EXPECT_EQ(source_kind(path), kind) << path;
  }
}

// The record is filled by position, so true, false, true stand for writable, mcp_schema and
// mcp_rows. The text is compared as a whole because key order is part of what is checked, along
// with the camel-case keys.
TEST(SourceRecordJson, KeepsDeclaredOrder) {
  SourceRecord r{"abc", "a.db", "/x/a.db", "sqlite", true, false, true, 7, "s=="};
  EXPECT_EQ(source_record_json(r),
            "{\"id\":\"abc\",\"name\":\"a.db\",\"path\":\"/x/a.db\",\"kind\":\"sqlite\",\"writable\":true,"
            "\"mcpSchema\":false,\"mcpRows\":true,\"revision\":7,\"session\":\"s==\"}");
}

// The id is a hash of the canonical path, so a symlink and a relative name lead to the source
// already in the map. That branch of open_source returns before it opens a connection or remembers
// the file.
TEST_F(WorkspaceTest, EveryNameOfAFileGivesOneSource) {
  make_db(dir / "a.db", "CREATE TABLE t(x)");
  std::filesystem::create_symlink(dir / "a.db", dir / "link.db");
  auto first = open_source(*ws, dir / "a.db", false);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->id, source_id(first->path));
  EXPECT_EQ(first->id.size(), 24u);
  EXPECT_EQ(first->name, "a.db");
  EXPECT_EQ(first->kind, "sqlite");
  EXPECT_FALSE(first->writable);
  // A session is 16 random bytes in base64: five groups of three bytes give 20 characters, and the
  // one byte left over gives two more and "==", 24 in all.
  EXPECT_EQ(first->session.size(), 24u);
  EXPECT_EQ(first->session.substr(22), "==");

  const auto cwd = std::filesystem::current_path();
  // The working folder belongs to the whole process, so it is put back straight after the call and
  // before any assertion that could leave the test early.
  std::filesystem::current_path(dir.path);
  auto relative = open_source(*ws, "./sub/../a.db", true);
  std::filesystem::current_path(cwd);
  // "sub" does not exist: realpath refuses rather than guessing.
  EXPECT_FALSE(relative);

  std::filesystem::current_path(dir.path);
  auto plain = open_source(*ws, "a.db", true);
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(plain);
  auto linked = open_source(*ws, dir / "link.db", true);
  ASSERT_TRUE(linked);
  // The first open asked for reading only, and the later ones with true get that same record back,
  // still not writable.
  EXPECT_EQ(*plain, *first) << "the second write flag has no effect";
  EXPECT_EQ(*linked, *first);
  EXPECT_EQ(recent().size(), 1u);
}

// The two files fail at different depths, the first in realpath and the second when SQLite first
// reads its header. Both come before remember_source and before the source enters the map, so
// neither may leave a trace in the recent list or among the open sources.
TEST_F(WorkspaceTest, OpenFailuresNameThePath) {
  auto missing = open_source(*ws, dir / "nope.csv", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Could not open " + (dir / "nope.csv").string() +
                                 ": No such file or directory (os error 2)");
  write_text(dir / "x.db", "this is not a database, just some text that is long enough to matter...");
  auto text = open_source(*ws, dir / "x.db", false);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "This file is not a readable SQLite database: file is not a database");
  EXPECT_TRUE(recent().empty());
  EXPECT_TRUE((*list_local_sources(*ws, false)).empty());
}

// A pipe used to hold its open for ever, so each open runs on a thread of its own under a limit.
TEST_F(WorkspaceTest, RefusesWhatIsNotARegularFileWithoutOpeningIt) {
  // One pipe for each backend: the regular-file check must come before the kind is chosen, or the
  // csv and sql names would be accepted without a look at what they are.
  for (const char* name : {"pipe.db", "pipe.csv", "pipe.sql"}) {
    ASSERT_EQ(::mkfifo((dir / name).c_str(), 0600), 0);
  }
  std::filesystem::create_directories(dir / "folder.db");
  std::filesystem::create_directories(dir / "folder.csv");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string sock_path = (dir / "s.db").string();
  // The socket's path must fit into sun_path with its closing zero byte, hence "less than" here
  // and the size + 1 in the copy below. A very long temporary folder would fail at this point.
  // Binding is enough to make the socket file; nothing needs to listen.
  ASSERT_LT(sock_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  struct Case { std::filesystem::path path; const char* what; };
  for (const auto& [path, what] : std::initializer_list<Case>{
           {dir / "pipe.db", "a pipe"}, {dir / "pipe.csv", "a pipe"}, {dir / "pipe.sql", "a pipe"},
           {dir / "folder.db", "a folder"}, {dir / "folder.csv", "a folder"},
           {"/dev/null", "a device"}, {dir / "s.db", "a socket"}}) {
    auto opened = std::make_shared<std::promise<Result<SourceRecord>>>();
    auto answer = opened->get_future();
    // The thread is detached because joining one stuck in open would hang the test instead of
    // failing it. It holds its own copies of the workspace pointer, the path and the promise, so
    // it can outlast the test body.
    std::thread([ws = ws, path, opened] { opened->set_value(open_source(*ws, path, false)); }).detach();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready) << path;
    auto r = answer.get();
    ASSERT_FALSE(r) << path;
    // The sentence names the canonical path, so this comparison needs a temporary folder that is
    // not itself reached through a symlink.
    EXPECT_EQ(r.error(), "Could not open " + path.string() + ": it is " + what + ", not a regular file.");
  }
  ::close(sock);
  EXPECT_TRUE(recent().empty());
  EXPECT_TRUE((*list_local_sources(*ws, false)).empty());
}

// A SQL file is read afresh each time; a pipe put in its place meanwhile is refused, not waited on.
TEST_F(WorkspaceTest, ASqlFileReplacedByAPipeIsNotRead) {
  write_text(dir / "q.sql", "select 1");
  // For a SQL file open_source only stats the path and keeps no descriptor, so the swap below is
  // first met by the read.
  auto opened = open_source(*ws, dir / "q.sql", false);
  ASSERT_TRUE(opened) << opened.error();
  testing::replace_with_pipe(dir / "q.sql");
  auto read = read_sql_file(*ws, opened->id);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "Could not open " + (dir / "q.sql").string() + ": it is a pipe, not a regular file.");
}

// The answer of step, given on a thread of its own: none when it did not come within the bound
// (a pipe would hold it for ever).
std::optional<std::string> answer_within(std::chrono::seconds bound, std::function<std::string()> step) {
  // Shared between both sides, since after a time-out this function returns while the thread may
  // still set the value later. The step must not throw: an exception leaving the thread would end
  // the whole test process.
  auto said = std::make_shared<std::promise<std::string>>();
  auto answer = said->get_future();
  std::thread([said, step = std::move(step)] { said->set_value(step()); }).detach();
  if (answer.wait_for(bound) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

template <class R>
std::string error_of(const R& r) {
  // A success becomes text too, so an operation that should have been refused shows up as a plain
  // mismatch in the comparison. The template takes results of different value types.
  return r ? std::string("succeeded") : r.error();
}

// A CSV file and a database swapped for a pipe after they were opened: every operation that
// opens the path again answers at once, and the sources still close.
TEST_F(WorkspaceTest, ASourceSwappedForAPipeAnswersAtOnceAndStillCloses) {
  write_text(dir / "a.csv", "x\n1\n");
  make_db(dir / "a.db", "CREATE TABLE t(x); INSERT INTO t VALUES (1);");
  // An empty script leaves a database without tables, which SQLite accepts. It is opened writable
  // below because it is the target of the import.
  make_db(dir / "target.db", "");
  const std::string csv = open_source(*ws, dir / "a.csv", false)->id;
  const std::string db = open_source(*ws, dir / "a.db", false)->id;
  const std::string target = open_source(*ws, dir / "target.db", true)->id;
  // The swap has to follow the opens above, as open_source would refuse a pipe from the start.
  testing::replace_with_pipe(dir / "a.csv");
  testing::replace_with_pipe(dir / "a.db");
  // Taken after the swap, so the import and the save are handed a value for what the path names
  // now and not for the old CSV file.
  const std::string fingerprint = *file_fingerprint(dir / "a.csv");
  const std::string pipe_csv = "Could not open " + (dir / "a.csv").string() + ": it is a pipe, not a regular file.";
  const std::string pipe_db = "Could not open " + (dir / "a.db").string() + ": it is a pipe, not a regular file.";

  struct Case { const char* what; std::function<std::string()> step; std::string said; };
  // The steps capture this local copy by value. Naming ws or dir inside them would capture the
  // fixture's this pointer, which a thread that answers too late could use after the test is gone;
  // the path copies below serve the same end.
  const auto w = ws;
  const auto out = dir / "out.csv", csv_path = dir / "a.csv", db_path = dir / "a.db";
  // "open again" is refused although both sources are still in the map, because open_source stats
  // the path before it looks up the id.
  for (const auto& c : std::vector<Case>{
           {"preview", [=] { return error_of(preview_csv(*w, csv, {"auto", true}, 0)); }, pipe_csv},
           {"import", [=] { return error_of(import_csv(*w, csv, target, {"auto", true}, "t", {{0, "x", "TEXT"}}, fingerprint)); },
            pipe_csv},
           {"save", [=] { return error_of(save_edited_csv(*w, csv, out, {"auto", true}, fingerprint, {})); }, pipe_csv},
           {"open again", [=] { return error_of(open_source(*w, csv_path, false)); }, pipe_csv},
           {"write switch", [=] { return error_of(set_local_writable(*w, db, true)); }, pipe_db},
           {"open again", [=] { return error_of(open_source(*w, db_path, false)); }, pipe_db},
           {"AI run", [=] { return error_of(execute_local(*w, db, "SELECT x FROM t", 0, true, false)); }, pipe_db},
       }) {
    const auto said = answer_within(std::chrono::seconds(10), c.step);
    ASSERT_TRUE(said) << c.what << " did not answer";
    EXPECT_EQ(*said, c.said) << c.what;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "out.csv"));
  EXPECT_TRUE(close_source(*ws, csv));
  EXPECT_TRUE(close_source(*ws, db));
  // The refused steps must not have dropped or added sources: two closes take three down to one.
  EXPECT_EQ(list_local_sources(*ws, false)->size(), 1u) << "only the target stays open";
}

// SQLite's unix layer is built for Linux's path length, not its own 512 bytes.
TEST_F(WorkspaceTest, OpensADatabaseAtAPathOverFiveHundredBytes) {
  // Each round adds 61 bytes, a slash and 60 letters, so the path grows long while every single
  // name stays well under the file system's limit for one name.
  std::filesystem::path deep = dir.path;
  while (deep.native().size() < 600) deep /= std::string(60, 'd');
  std::filesystem::create_directories(deep);
  make_db(deep / "long.db", "CREATE TABLE t(x)");
  auto r = open_source(*ws, deep / "long.db", true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_GT(r->path.size(), 600u);
  auto source = *find_source(*ws, r->id);
  auto conn = source->sqlite->connection.try_lock();
  // The insert matters more than the open: it commits by itself, so SQLite must also create the
  // journal, whose name is longer still than the database's.
  EXPECT_EQ(sqlite3_exec((*conn)->get(), "INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr), SQLITE_OK);
}

// A database whose writer was killed inside a transaction that had already written pages to the
// file: its rollback journal is hot, and the file alone holds half of the transaction.
void make_hot_journal(const std::filesystem::path& path) {
  make_db(path, "CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3);");
  const pid_t writer = ::fork();
  // The writer must be a process of its own, as SIGKILL leaves it no chance to roll back or close.
  // The kernel drops its file locks, and a journal that no live writer holds is what SQLite calls
  // hot. 2000 rows of 1000 bytes make about 2 MB against a cache of one page, so changed pages
  // reach the file before any commit.
  if (writer == 0) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    // A tiny cache spills the changed pages into the file before the commit.
    sqlite3_exec(db,
                 "PRAGMA cache_size = 1; BEGIN; DELETE FROM t; "
                 "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 2000) "
                 "INSERT INTO t SELECT randomblob(1000) FROM c;",
                 nullptr, nullptr, nullptr);
    ::kill(::getpid(), SIGKILL);
  }
  ::waitpid(writer, nullptr, 0);
}

std::string table_content(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  // The question mark stays when the query fails, for example when the table cannot be read. An
  // empty table gives an empty string instead, because group_concat is then NULL.
  std::string out = "?";
  sqlite3_exec(db, "SELECT group_concat(x) FROM t", [](void* o, int, char** v, char**) {
    *static_cast<std::string*>(o) = v[0] ? v[0] : "";
    return 0;
  }, &out, nullptr);
  sqlite3_close(db);
  return out;
}

TEST_F(WorkspaceTest, AHotJournalIsRolledBackBeforeAReadOnlyOpen) {
  const auto path = dir / "cut.sqlite";
  make_hot_journal(path);
  // Checks the fixture itself: without a journal left behind, the rest would pass without any
  // rollback having taken place.
  ASSERT_TRUE(std::filesystem::exists(dir / "cut.sqlite-journal"));
  auto opened = open_source(*ws, path, false);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_FALSE(opened->writable);
  EXPECT_FALSE(std::filesystem::exists(dir / "cut.sqlite-journal"));
  // The old rows are back and none of the inserted blobs remain, so the DELETE and the INSERT were
  // both undone.
  EXPECT_EQ(table_content(path), "1,2,3");
}

TEST_F(WorkspaceTest, AHotJournalInAFolderThatCannotBeWrittenGetsItsSentence) {
  std::filesystem::create_directory(dir / "ro");
  const auto path = dir / "ro" / "cut.sqlite";
  make_hot_journal(path);
  // Closed to writing only after the fixture is made, since the writer had to create its journal
  // there. The folder is opened up again before the expectations, so that it can be removed at the
  // end.
  ASSERT_EQ(::chmod((dir / "ro").c_str(), 0555), 0);
  const std::string said = said_by_unprivileged_child([&] {
    auto refused = open_source(*ws, path, false);
    return refused ? std::string("opened") : refused.error();
  });
  ::chmod((dir / "ro").c_str(), 0755);
  EXPECT_EQ(said, "An unfinished write to " + path.string() +
                      " must be rolled back before it can be opened, and that needs write access to its folder.");
  EXPECT_EQ(hot_journal_sentence(path), said);
  // The refused open must leave the journal in place: it holds the only copy of the overwritten
  // pages, and a later open with write access still needs it.
  EXPECT_TRUE(std::filesystem::exists(dir / "ro" / "cut.sqlite-journal"));
}

// A WAL database is read through its -shm file, which SQLite makes beside it: in a folder that
// cannot be written (as on read-only media) it can be read only while its -wal and -shm are there.
TEST_F(WorkspaceTest, AWalDatabaseInAFolderThatCannotBeWrittenGetsItsSentence) {
  std::filesystem::create_directory(dir / "ro");
  const auto path = dir / "ro" / "wal.sqlite";
  make_db(path, "PRAGMA journal_mode = WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1);");
  ASSERT_FALSE(std::filesystem::exists(dir / "ro" / "wal.sqlite-shm")) << "the last close removes it";
  ASSERT_EQ(::chmod((dir / "ro").c_str(), 0555), 0);
  const auto read_as_nobody = [&] {
    return said_by_unprivileged_child([&] {
      auto refused = open_source(*ws, path, false);
      return refused ? std::string("opened") : refused.error();
    });
  };
  // A child that could not give up root's rights answers with an empty string, which matches
  // neither expectation below, so such a run fails and does not pass by accident.
  const std::string without = read_as_nobody();

  // With a connection open the -wal and -shm files are there, and a reader uses them.
  ASSERT_EQ(::chmod((dir / "ro").c_str(), 0755), 0);
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // Opening alone does not touch the file. The first read makes SQLite create the -wal and -shm
  // files, and they stay as long as this connection is open.
  ASSERT_EQ(sqlite3_exec(holder, "SELECT count(*) FROM t", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_TRUE(std::filesystem::exists(dir / "ro" / "wal.sqlite-shm"));
  ASSERT_EQ(::chmod((dir / "ro").c_str(), 0555), 0);
  ASSERT_EQ(::chmod(dir.path.c_str(), 0777), 0);  // the reader remembers the file in the data folder
  // create_workspace set this folder to 0700. A successful open ends in remember_source, which
  // writes the list here, so the other user would otherwise be refused for a reason that has
  // nothing to do with WAL.
  ASSERT_EQ(::chmod((dir / "data").c_str(), 0777), 0);
  const std::string with = read_as_nobody();
  sqlite3_close(holder);
  ::chmod((dir / "ro").c_str(), 0755);

  EXPECT_EQ(without, "Could not read " + path.string() +
                         ": a WAL database needs write access to its folder, or its -wal and -shm files beside "
                         "it, to be read.");
  EXPECT_EQ(with, "opened");
}

TEST_F(WorkspaceTest, OpensEveryKind) {
  // SQLite takes a file of zero bytes for an empty database, so counting its schema rows succeeds.
  write_text(dir / "empty.sqlite", "");
  write_text(dir / "a.csv", "x\n1\n");
  write_text(dir / "q.sql", "select 1");
  for (auto [name, kind] : std::initializer_list<std::pair<const char*, const char*>>{
           {"empty.sqlite", "sqlite"}, {"a.csv", "csv"}, {"q.sql", "sql"}}) {
    auto r = open_source(*ws, dir / name, true);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->kind, kind);
    // Write access is asked for all three, but the record reports it only for the SQLite backend.
    EXPECT_EQ(r->writable, std::string(kind) == "sqlite");
  }
  EXPECT_EQ(recent().front().path, (dir / "q.sql").string());
  EXPECT_EQ(recent().size(), 3u);
}

TEST_F(WorkspaceTest, ListsExposedSourcesByTheSchemaGrant) {
  make_db(dir / "a.db", "CREATE TABLE t(x)");
  write_text(dir / "a.csv", "x\n");
  auto db = open_source(*ws, dir / "a.db", false);
  ASSERT_TRUE(open_source(*ws, dir / "a.csv", false));
  EXPECT_EQ(list_local_sources(*ws, false)->size(), 2u);
  // Both grants start as false, so a newly opened source is not exposed until one is raised.
  EXPECT_TRUE(list_local_sources(*ws, true)->empty());
  (**(*find_source(*ws, db->id))->grants.lock()).mcp_schema = true;
  auto exposed = list_local_sources(*ws, true);
  ASSERT_EQ(exposed->size(), 1u);
  EXPECT_EQ(exposed->front().id, db->id);
  EXPECT_TRUE(exposed->front().mcp_schema);
  // The schema grant alone decides whether a source is listed; it does not bring the rows grant
  // with it.
  EXPECT_FALSE(exposed->front().mcp_rows);

  // Ids are plain keys of the map, so one of another form is simply not found and gets the usual
  // sentence.
  auto gone = find_source(*ws, "remote:abc");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "This source is not open. Open it again from Explorer.");
}

TEST_F(WorkspaceTest, APoisonedLockGivesTheSentence) {
  make_db(dir / "a.db", "CREATE TABLE t(x)");
  auto db = open_source(*ws, dir / "a.db", false);
  auto source = *find_source(*ws, db->id);
  try {
    // The guard must still be alive when the exception is thrown: its release during unwinding is
    // what marks the lock as poisoned.
    auto g = source->grants.lock();
    throw std::runtime_error("failed while holding the grants");
  } catch (const std::exception&) {
  }
  // One unreadable source fails the whole list. It is not left out silently, which would look as
  // if it had been closed.
  auto listed = list_local_sources(*ws, false);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "The workspace operation failed. Restart the app before continuing.");
}

TEST_F(WorkspaceTest, AReplacedFileOpensAfresh) {
  make_db(dir / "a.db", "CREATE TABLE t(x)");
  auto first = open_source(*ws, dir / "a.db", false);
  ASSERT_TRUE(first);
  make_db(dir / "b.db", "CREATE TABLE u(y)");
  // The rename keeps the path but puts another inode behind it. b.db was made while the first file
  // still existed, so the two inodes cannot be the same number, and the stored identity no longer
  // matches.
  std::filesystem::rename(dir / "b.db", dir / "a.db");
  auto second = open_source(*ws, dir / "a.db", false);
  ASSERT_TRUE(second) << second.error();
  // The id comes from the path and stays the same; only the new session tells a caller that the
  // earlier state is gone. The count of one below shows the entry was replaced, not doubled.
  EXPECT_EQ(second->id, first->id);
  EXPECT_NE(second->session, first->session);
  EXPECT_EQ(list_local_sources(*ws, false)->size(), 1u);
}

TEST_F(WorkspaceTest, AStaleSourceInUseIsNotDropped) {
  make_db(dir / "a.db", "CREATE TABLE t(x)");
  auto first = open_source(*ws, dir / "a.db", true);
  auto source = *find_source(*ws, first->id);
  make_db(dir / "b.db", "CREATE TABLE u(y)");
  std::filesystem::rename(dir / "b.db", dir / "a.db");
  {
    // Holding the connection's lock stands for a running operation: check_closable only tries the
    // lock and reports a busy source at once.
    auto busy = source->sqlite->connection.try_lock();
    ASSERT_TRUE(busy);
    auto refused = open_source(*ws, dir / "a.db", false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Cancel the running operation before closing this database.");
  }
  {
    // BEGIN turns autocommit off, which is all that check_closable looks at. The block gives the
    // lock back before the next open, otherwise the answer would again be the one for a busy
    // source.
    auto conn = source->sqlite->connection.try_lock();
    ASSERT_EQ(sqlite3_exec((*conn)->get(), "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  auto refused = open_source(*ws, dir / "a.db", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Commit or roll back the open transaction before closing this database.");
  // The same session shows that the stale source was kept, so its transaction can still be
  // committed or rolled back.
  EXPECT_EQ((*find_source(*ws, first->id))->session, first->session);
}

// Empty and "." components drop out, so a doubled or trailing slash makes no difference. ".." is a
// component like any other: "/data/x/../a.db" has four names against two, and the paths differ.
// Letter case and the leading slash count.
TEST(SamePath, ComparesComponentsExactly) {
  struct Case { const char* a; const char* b; bool equal; };
  for (auto [a, b, equal] : std::initializer_list<Case>{
           {"/data/a.db", "/data/a.db", true}, {"/data//a.db/", "/data/a.db", true},
           {"/data/./a.db", "/data/a.db", true}, {"/Data/a.db", "/data/a.db", false},
           {"/data/x/../a.db", "/data/a.db", false}, {"data/a.db", "/data/a.db", false}}) {
    EXPECT_EQ(same_path(a, b), equal) << a << " vs " << b;
  }
}

TEST_F(WorkspaceTest, TheRecentListKeepsFortyNewestFirst) {
  // Empty files will do, because opening a SQL source never reads its content.
  for (int i = 0; i < 41; ++i) write_text(dir / ("f" + std::to_string(i) + ".sql"), "");
  for (int i = 0; i < 41; ++i) ASSERT_TRUE(open_source(*ws, dir / ("f" + std::to_string(i) + ".sql"), false));
  auto list = recent();
  // Of f0 to f40 the oldest, f0, falls off the end, which leaves f40 in front and f1 last.
  ASSERT_EQ(list.size(), 40u);
  EXPECT_EQ(list.front().path, (dir / "f40.sql").string());
  EXPECT_EQ(list.back().path, (dir / "f1.sql").string());
  auto stored = read_catalog(*util::read_file(ws->data_dir / "sources.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->recent, list);
  EXPECT_FALSE(std::filesystem::exists(ws->data_dir / "sources.json.tmp"));

  auto records = list_recent_sources(*ws);
  ASSERT_TRUE(records);
  EXPECT_EQ(records->front().name, "f40.sql");
  EXPECT_EQ(records->front().kind, "sql");
  // A recent entry is only a remembered path, so it has no session. Its id is computed from that
  // path and equals the one an open source on the file would have.
  EXPECT_EQ(records->front().session, "");
  EXPECT_EQ(records->front().id, source_id(dir / "f40.sql"));
}

// Unknown fields and unknown kinds are accepted, while missing, repeated or wrongly typed ones are
// not. The columns are checked too: {"recent":[]} is 13 characters long, so what trails it is
// reported at column 14, and a repeated key is reported at its closing quote, column 21.
TEST(Catalog, ReadsStrictly) {
  struct Case { const char* text; const char* result; };
  for (auto [text, result] : std::initializer_list<Case>{
           {"{\"recent\":[]}", "ok"},
           {" {\"recent\":[{\"path\":\"/a\",\"kind\":\"odd\",\"x\":1}],\"extra\":true} ", "ok"},
           {"", "EOF while parsing a value at line 1 column 0"},
           {"null", "invalid type: null, expected struct Catalog at line 1 column 4"},
           {"{\"recent\":[]}{}", "trailing characters at line 1 column 14"},
           {"{}", "missing field `recent` at line 1 column 2"},
           {"{\"recent\":[],\"recent\":[]}", "duplicate field `recent` at line 1 column 21"},
           {"{\"recent\":{}}", "invalid type: map, expected a sequence at line 1 column 10"},
           {"{\"recent\":[{\"path\":\"/a\"}]}", "missing field `kind` at line 1 column 24"},
           {"{\"recent\":[{\"path\":1,\"kind\":\"sql\"}]}", "invalid type: integer `1`, expected path string at line 1 column 20"},
           {"{\"recent\":[7]}", "invalid type: integer `7`, expected struct Remembered at line 1 column 12"},
       }) {
    auto c = read_catalog(text);
    EXPECT_EQ(c ? std::string("ok") : c.error(), result) << text;
  }
}

TEST(Catalog, LoadsLongListsWholeAndRoundTrips) {
  TempDir dir;
  std::vector<Remembered> list;
  // 55 entries are more than the 40 kept when files are opened, so this shows that loading and
  // writing do not cut the list. The quotes and the backslash in each path test the escaping.
  for (int i = 0; i < 55; ++i) list.push_back({"/d/\"q\"\\" + std::to_string(i) + ".db", "sqlite"});
  ASSERT_TRUE(write_catalog(dir.path, list));
  auto text = *util::read_file(dir / "sources.json");
  // 43 characters reach exactly to the end of the first entry's "kind" key and its colon, enough
  // to see the escaped path.
  EXPECT_EQ(text.substr(0, 43), "{\"recent\":[{\"path\":\"/d/\\\"q\\\"\\\\0.db\",\"kind\":");
  EXPECT_EQ(*load_recent(dir.path), list);

  write_text(dir / "sources.json", "null");
  // A catalogue that cannot be read stops the whole workspace from being made. Starting with an
  // empty list would let the next open overwrite the user's file.
  auto bad = create_workspace(dir.path);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Could not restore recent files from " + (dir / "sources.json").string() +
                             ": invalid type: null, expected struct Catalog at line 1 column 4");
}

TEST(Catalog, RefusesPathsThatAreNotUnicode) {
  TempDir dir;
  auto ws = *create_workspace(dir / "data");
  // The byte 0xff never occurs in UTF-8, yet Linux allows it in a file name. The escape ends at
  // the dot, which is not a hex digit.
  const std::filesystem::path odd = dir / "bad\xff.sql";
  write_text(odd, "");
  // The id and the name are built from text with the bad byte replaced, so they cause no failure.
  // It is remembering the path that fails, and that happens before the source enters the map.
  auto r = open_source(*ws, odd, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "path contains invalid UTF-8 characters");
  // The list stays writable for the next file.
  write_text(dir / "ok.sql", "");
  EXPECT_TRUE(open_source(*ws, dir / "ok.sql", false));
}

}  // namespace
}  // namespace cvw::engine
