// Remote exports against a scripted server: the writers' bytes, and a run that does not finish
// leaving neither a temporary file nor a changed destination.
#include "remote/remote_export.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "remote/fake_link.hpp"
#include "remote/test_support.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"

namespace cvw::remote {
namespace {

using engine::Cell;

// Registers one connection on a scripted server and exports through it into an empty folder, so a
// test can check both the bytes written and which files are left.
class ExportUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    ConnectionState state;
    state.link = std::make_unique<FakeLink>(RemoteKind::postgres, server);
    connection = std::make_shared<RemoteConnection>(testing::sample_profile(), util::random_uuid(), std::move(state));
    id = profile_id(testing::sample_profile());
    (*remote.connections.lock())->insert_or_assign(id, connection);
  }
  // Sorted because a directory iterator gives its entries in no fixed order.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(out.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
  // The profile path lies in dir and the exports go to out, so files() sees nothing but what an
  // export or the test itself put there.
  testing::TempDir dir, out;
  RemoteConnections remote{dir.path() / "connections.json"};
  std::shared_ptr<RemoteConnection> connection;
  std::string id;
};

TEST_F(ExportUnit, WritesStringsOrNullUnderRepeatedKeysAndQuotesLoneEmptyFields) {
  FakeReply r;
  // Two columns share the name a. The JSON object must repeat the key instead of merging them, or
  // a value would be lost.
  r.columns = {{"a", "INT4"}, {"a", "TEXT"}, {"b", "BYTEA"}};
  r.items = {std::vector<Cell>{Cell::integer(42), Cell::text("tab\there \xc3\xa9\x01"), Cell::blob("Hi")},
             std::vector<Cell>{Cell::null(), Cell::text(""), Cell::null()}};
  server->reply("SELECT a, a, b FROM t", r);
  const auto json = out.path() / "r.json";
  // A failed export counts as 0 here and so cannot match the expected row count.
  ASSERT_EQ(export_remote_query(remote, id, "SELECT a, a, b FROM t", json, "json").value_or(0), 2u);
  EXPECT_EQ(util::read_file(json).value_or(""),
            "[{\"a\":\"42\",\"a\":\"tab\\there \xc3\xa9\\u0001\",\"b\":\"SGk=\"},{\"a\":null,\"a\":\"\",\"b\":null}]");

  FakeReply single;
  single.columns = {{"v", "TEXT"}};
  single.items = {std::vector<Cell>{Cell::null()}, std::vector<Cell>{Cell::text("")}, std::vector<Cell>{Cell::text("x")}};
  server->reply("SELECT v FROM t", single);
  const auto csv = out.path() / "r.csv";
  ASSERT_EQ(export_remote_query(remote, id, "SELECT v FROM t", csv, "csv").value_or(0), 3u);
  // In a single-column file an empty field would leave a blank line, which many readers skip. Null
  // and empty text are therefore both written as a quoted empty field, and the file cannot tell
  // them apart.
  EXPECT_EQ(util::read_file(csv).value_or(""), "v\n\"\"\n\"\"\nx\n");
  // Just the two destinations remain, so both temporary files are gone.
  EXPECT_EQ(files(), (std::vector<std::string>{"r.csv", "r.json"}));
}

TEST_F(ExportUnit, RunThatDoesNotFinishLeavesTheDestinationAndNoTemporaryFile) {
  const auto target = out.path() / "keep.json";
  std::ofstream(target) << "old";
  FakeReply slow;
  slow.columns = {{"v", "TEXT"}};
  slow.hang = true;
  server->reply("SELECT v FROM t", slow);
  RemoteConfig config;
  // Shortens the wait to 50 ms. The expected sentence still speaks of 120 seconds because it is a
  // fixed text, not built from the limit.
  config.limits.query = std::chrono::milliseconds(50);
  auto r = export_remote_query(remote, id, "SELECT v FROM t", target, "json", config);
  ASSERT_FALSE(r);
  // Compares only the beginning, as further text about the closed connection may follow the
  // sentence.
  EXPECT_EQ(r.error().rfind("Remote query exceeded the 120-second limit.", 0), 0u) << r.error();
  EXPECT_EQ(util::read_file(target).value_or(""), "old");
  EXPECT_EQ(files(), std::vector<std::string>{"keep.json"});
}

TEST_F(ExportUnit, ADestinationThatCannotBeReplacedKeepsWhatItHolds) {
  // A folder took the destination's name after the save dialog: the rows are written, the final
  // move fails, and the folder and its file are as they were.
  const auto target = out.path() / "keep.csv";
  // A file cannot be moved over a directory, so the export fails at its last step, after the query
  // itself has succeeded.
  std::filesystem::create_directory(target);
  std::ofstream(target / "inside.txt") << "mine";
  FakeReply r;
  r.columns = {{"v", "TEXT"}};
  r.items = {std::vector<Cell>{Cell::text("x")}};
  server->reply("SELECT v FROM t", r);
  auto exported = export_remote_query(remote, id, "SELECT v FROM t", target, "csv");
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error(), "Export could not replace the destination: failed to persist temporary file: "
                              "Is a directory (os error 21) at path " + util::quoted_path(target));
  // The finished temporary file has to be removed after the failed move too, not only when the
  // query breaks off.
  EXPECT_EQ(files(), std::vector<std::string>{"keep.csv"});
  EXPECT_EQ(util::read_file(target / "inside.txt").value_or(""), "mine");
}

}  // namespace
}  // namespace cvw::remote
