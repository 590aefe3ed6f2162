/*
 * Runs save and export writers, and the destination check by itself, against nodes that are not
 * regular files, and compares each answer with the exact refusal sentence. The fixture opens one
 * CSV and one SQLite source in a temporary folder, and writers() wraps each operation so that it
 * returns an error text or an empty string. Each test hands expect_refused a function that makes
 * the node and the words for its kind. expect_refused then tries every writer on the node and on a
 * link to it, and checks that both are still there.
 */
#include "engine/save_destination.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "engine/csv_preview.hpp"
#include "engine/csv_save.hpp"
#include "engine/local_export.hpp"
#include "engine/sql_file.hpp"
#include "engine/test_support.hpp"

namespace cvw::engine {
namespace {

using testing::make_db;
using testing::write_text;

// A save or export onto something that is not a regular file, named directly or through a link,
// is refused before anything is written: renaming over a pipe or a device would replace it.
class NonRegularDestinationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = create_workspace(dir / "data");
    ASSERT_TRUE(created) << created.error();
    ws = *created;
    write_text(dir / "in.csv", "a,b\n1,2\n");
    csv = open_source(*ws, dir / "in.csv", false)->id;
    make_db(dir / "src.db", "CREATE TABLE t(x); INSERT INTO t VALUES (1);");
    db = open_source(*ws, dir / "src.db", false)->id;
  }

  struct Writer {
    const char* name;
    const char* extension;
    std::function<std::string(const std::filesystem::path&)> write;  // "" on success, else the error
  };
  std::vector<Writer> writers() {
    const auto said = [](const auto& r) { return r ? std::string() : r.error(); };
    return {
        {"CSV save", "csv",
         [this, said](const std::filesystem::path& to) {
           // The fingerprint is read from in.csv at each call, so it matches the source whenever
           // this writer runs.
           return said(save_edited_csv(*ws, csv, to, {"auto", true}, *file_fingerprint(dir / "in.csv"),
                                       {{0, 1, "9"}}));
         }},
        {"SQL save", "sql", [this, said](const std::filesystem::path& to) { return said(save_sql_file(*ws, to, "select 1;")); }},
        {"CSV export", "csv",
         [this, said](const std::filesystem::path& to) { return said(export_local_query(*ws, db, "SELECT x FROM t", to, "csv")); }},
        {"JSON export", "json",
         [this, said](const std::filesystem::path& to) { return said(export_local_query(*ws, db, "SELECT x FROM t", to, "json")); }},
        // The remote export runs this check on its destination before it starts.
        {"remote export", "csv",
         [this, said](const std::filesystem::path& to) { return said(check_save_destination(*ws, to, {"csv"}, std::nullopt)); }},
    };
  }

  // Refuses every writer onto `node` (made by make for each extension), direct and through a link,
  // and leaves the node what it was.
  void expect_refused(const std::string& stem, const std::function<void(const std::filesystem::path&)>& make,
                      const char* what) {
    for (const auto& w : writers()) {
      const auto node = dir / (stem + "." + w.extension);
      const auto link = dir / (stem + "-link." + w.extension);
      // Writers share extensions: the stem "pipe" gives pipe.csv, pipe.sql and pipe.json for five
      // writers. The node is made only the first time, since a second mkfifo, bind or mknod on the
      // same name would fail. symlink_status looks at the name itself and does not follow a link.
      if (!std::filesystem::exists(std::filesystem::symlink_status(node))) make(node);
      if (!std::filesystem::exists(std::filesystem::symlink_status(link))) std::filesystem::create_symlink(node, link);
      struct stat before {};
      ASSERT_EQ(::lstat(node.c_str(), &before), 0) << node;
      for (const auto& to : {node, link}) {
        // The sentence names the path as it was passed in, so a save through pipe-link.csv is
        // refused under that name and not under pipe.csv.
        EXPECT_EQ(w.write(to), "Could not save to " + to.string() + ": it is " + what + ", not a regular file.")
            << w.name << " onto " << to;
        struct stat after {};
        ASSERT_EQ(::lstat(node.c_str(), &after), 0) << node;
        // A file renamed over the node would bring its own inode. The mode also holds the file
        // type, so a regular file would show there even if the inode number were reused.
        EXPECT_EQ(after.st_ino, before.st_ino) << w.name << " onto " << to;
        EXPECT_EQ(after.st_mode, before.st_mode) << w.name << " onto " << to;
        // Renaming onto the link's own path would leave a regular file here and the node
        // untouched, which the two checks above cannot see.
        EXPECT_TRUE(std::filesystem::is_symlink(link)) << w.name << " onto " << to;
      }
    }
    for (const char* temp : {".cvw-sql-tmp", ".cvw-sql-query", ".cvw-sql-export"}) {
      EXPECT_EQ(testing::files_ending(dir.path, temp), std::vector<std::string>{}) << temp;
    }
  }

  // Declared first and so destroyed last, after ws has let go of the workspace whose data lies in
  // this folder.
  testing::TempDir dir;
  std::shared_ptr<Workspace> ws;
  std::string csv, db;
};

TEST_F(NonRegularDestinationTest, PipesSocketsAndFoldersAreRefusedAndKept) {
  const auto fifo = [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p; };
  std::vector<int> sockets;
  // Binding creates the socket's node in the file system. A failed ASSERT leaves only this lambda,
  // and expect_refused then stops at its own lstat because the node is missing.
  const auto socket = [&](const std::filesystem::path& p) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockets.push_back(fd);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, because the copy below takes size() + 1 bytes to include the terminating
    // null.
    ASSERT_LT(p.native().size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, p.c_str(), p.native().size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << p;
  };
  const auto folder = [](const std::filesystem::path& p) { std::filesystem::create_directory(p); };
  expect_refused("pipe", fifo, "a pipe");
  expect_refused("sock", socket, "a socket");
  expect_refused("folder", folder, "a folder");
  for (const int fd : sockets) ::close(fd);
}

TEST_F(NonRegularDestinationTest, DevicesAreRefusedAndKept) {
  // The null device's numbers, made in the test folder: never the system's own node.
  const auto probe = dir / "probe";
  // Making a device node usually needs a privilege, so one trial node decides whether the test can
  // run here at all.
  if (::mknod(probe.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
    GTEST_SKIP() << "device nodes cannot be made here: " << std::strerror(errno);
  }
  std::filesystem::remove(probe);
  const auto device = [](const std::filesystem::path& p) {
    ASSERT_EQ(::mknod(p.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0) << p;
  };
  expect_refused("null", device, "a device");
}

}  // namespace
}  // namespace cvw::engine
