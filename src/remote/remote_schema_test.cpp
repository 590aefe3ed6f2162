// Schema inspection against a scripted server: the one query, the grouping of its rows, the
// 20,000-column limit, unreadable fields, and the refusals before anything is sent.
#include "remote/remote_schema.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <thread>

#include "remote/fake_link.hpp"
#include "remote/test_support.hpp"
#include "util/crypto.hpp"

namespace cvw::remote {
namespace {

using engine::Cell;

// One row in the order of the select list: schema, table, column, data type, nullable, default,
// table type and primary-key flag. An absent default becomes a null cell, which is not the same as
// the text "NULL" that one test passes.
std::vector<Cell> column_row(const std::string& schema, const std::string& table, const std::string& column,
                             const char* nullable = "YES", std::optional<std::string> default_value = std::nullopt,
                             const char* type = "BASE TABLE", const char* primary = "0") {
  return {Cell::text(schema),   Cell::text(table),
          Cell::text(column),   Cell::text("integer"),
          Cell::text(nullable), default_value ? Cell::text(*default_value) : Cell::null(),
          Cell::text(type),     Cell::text(primary)};
}

// Each test calls connect first, which sets id and registers a connection, then scripts answers
// with reply and runs remote_schema on that id.
class SchemaUnit : public ::testing::Test {
 protected:
  void connect(const std::string& kind) {
    Profile profile = testing::sample_profile();
    profile.kind = kind;
    ConnectionState state;
    state.link = std::make_unique<FakeLink>(kind == "mysql" ? RemoteKind::mysql : RemoteKind::postgres, server);
    // The fixture keeps its own pointer to the connection it registers, so a test can open a
    // transaction, hold the state lock or drop the link behind the back of remote_schema.
    connection = std::make_shared<RemoteConnection>(profile, util::random_uuid(), std::move(state));
    id = profile_id(profile);
    (*remote.connections.lock())->insert_or_assign(id, connection);
  }
  // The answer is tied to the exact query text, so kind has to name the same dialect that connect
  // was given.
  void reply(const std::string& kind, FakeReply r) { server->reply(remote_schema_query(kind == "mysql"), std::move(r)); }

  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
  // dir has to be declared before remote: members are built in declaration order, and the
  // initializer of remote uses dir.path().
  testing::TempDir dir;
  RemoteConnections remote{dir.path() / "connections.json"};
  std::shared_ptr<RemoteConnection> connection;
  std::string id;
};

TEST(RemoteSchemaQuery, WrapsEachColumnForMysqlAndFiltersBySchema) {
  const std::string pg = information_schema_listing_query(false);
  EXPECT_EQ(pg.substr(0, pg.find('\n')),
            "SELECT c.table_schema,c.table_name,c.column_name,c.data_type,c.is_nullable,c.column_default,t.table_type, "
            "CASE WHEN EXISTS (");
  // LIMIT 20001 is one row above the 20,000 columns accepted, which lets an oversized schema be
  // told from one exactly at the limit.
  EXPECT_NE(pg.find("\n            WHERE c.table_schema NOT IN ('pg_catalog','information_schema') AND c.table_schema NOT "
                    "LIKE 'pg_toast%' ORDER BY c.table_schema,c.table_name,c.ordinal_position LIMIT 20001"),
            std::string::npos);
  const std::string my = information_schema_listing_query(true);
  EXPECT_EQ(my.rfind("SELECT CONVERT(c.table_schema USING utf8mb4) COLLATE utf8mb4_general_ci,CONVERT(c.table_name", 0), 0u);
  EXPECT_NE(my.find("WHERE c.table_schema = DATABASE() ORDER BY"), std::string::npos);
  EXPECT_EQ(std::count(my.begin(), my.end(), '\n'), 6);
}

// Five rows become three objects because an object ends where schema or name changes: three rows
// of app.t, one of app.v, one of other.v. The last two share a name and are kept apart by schema
// alone.
TEST_F(SchemaUnit, GroupsRowsIntoObjectsByNeighbourAndReadsEachField) {
  connect("mysql");
  FakeReply r;
  r.items = {column_row("app", "t", "id", "NO", "7", "BASE TABLE", "1"),
             column_row("app", "t", "note", "YES", "NULL"),  // MariaDB's text for no default
             column_row("app", "t", "label", "YES", "'NULL'"),
             column_row("app", "v", "id", "YES", std::nullopt, "VIEW"),
             column_row("other", "v", "x", "YES", std::nullopt, "SYSTEM VIEW")};
  reply("mysql", r);
  auto objects = remote_schema(remote, id);
  ASSERT_TRUE(objects) << objects.error();
  ASSERT_EQ(objects->size(), 3u);
  const auto& t = objects->at(0);
  EXPECT_EQ(t.name, "t");
  EXPECT_EQ(t.namespace_name, "app");
  EXPECT_EQ(t.kind, "table");
  EXPECT_EQ(t.ddl, kRemoteSchemaNote);
  ASSERT_EQ(t.columns.size(), 3u);
  EXPECT_EQ(t.columns[0], (engine::SchemaColumn{"id", "integer", true, "7", true}));
  // The bare NULL reads as no default, while the quoted form in the next row is a default holding
  // the word itself and survives with its quotes.
  EXPECT_EQ(t.columns[1].default_value, std::nullopt);
  EXPECT_EQ(t.columns[2].default_value, "'NULL'");
  EXPECT_EQ(objects->at(1).kind, "view");
  EXPECT_EQ(objects->at(2).namespace_name, "other");
  EXPECT_EQ(objects->at(2).kind, "table");
  EXPECT_EQ(server->log().size(), 1u);
}

TEST_F(SchemaUnit, ListsTwentyThousandColumnsAndRefusesMore) {
  connect("postgres");
  FakeReply r;
  // i / 1000 gives the names t0 to t19 with 1,000 rows each, so the 20,000 rows make 20 objects.
  for (int i = 0; i < 20'000; ++i) r.items.emplace_back(column_row("public", "t" + std::to_string(i / 1000), "c"));
  reply("postgres", r);
  auto listed = remote_schema(remote, id);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->size(), 20u);
  r.items.emplace_back(column_row("public", "t99", "c"));
  reply("postgres", r);
  EXPECT_EQ(remote_schema(remote, id).error(),
            "Schema exceeds 20,000 columns. Connect to a smaller database or use catalog SQL.");
}

TEST_F(SchemaUnit, FailuresAndRefusals) {
  connect("postgres");
  FakeReply unreadable;
  auto row = column_row("public", "t", "c");
  row[2] = Cell::null();
  unreadable.items = {row};
  reply("postgres", unreadable);
  EXPECT_EQ(remote_schema(remote, id).error(), "error occurred while decoding column 2: unexpected null");
  reply("postgres", FakeReply{.error = "error returned from database: permission denied"});
  EXPECT_EQ(remote_schema(remote, id).error(), "Schema inspection failed: error returned from database: permission denied");

  (*connection->state.lock())->transaction_open = true;
  EXPECT_EQ(remote_schema(remote, id).error(), "Finish the open transaction before browsing remote schema.");
  (*connection->state.lock())->transaction_open = false;
  {
    // taken proves that the other thread has the lock before the call is made, and done keeps it
    // held until the call has returned. The check is an EXPECT, which carries on after a failure,
    // so done is still released and the thread joined.
    std::latch taken{1}, done{1};
    std::thread holder([&] {
      auto held = connection->state.lock();
      taken.count_down();
      done.wait();
    });
    taken.wait();
    EXPECT_EQ(remote_schema(remote, id).error(), "The database is busy.");
    done.count_down();
    holder.join();
  }
  // The count is taken before the link is dropped, to show that the refusal sends nothing to the
  // server.
  const auto sent = server->log().size();
  (*connection->state.lock())->link.reset();
  EXPECT_EQ(remote_schema(remote, id).error(), "Connection closed. Reconnect to browse schema.");
  EXPECT_EQ(server->log().size(), sent);
  EXPECT_EQ(remote_schema(remote, "remote:none").error(), "Reconnect this database using Connect database.");
}

TEST_F(SchemaUnit, RunningOutOfTimeClosesTheConnection) {
  connect("postgres");
  reply("postgres", FakeReply{.hang = true});
  RemoteConfig config;
  // 50 ms keeps the test short. The expected sentence names 15 seconds all the same, so its
  // wording does not follow the configured limit.
  config.limits.schema = std::chrono::milliseconds(50);
  EXPECT_EQ(remote_schema(remote, id, config).error(),
            "Schema inspection exceeded the 15-second limit. Connection closed. Reconnect to browse schema. "
            "Transaction: none.");
  EXPECT_EQ(remote_schema(remote, id).error(), "Connection closed. Reconnect to browse schema.");
}

}  // namespace
}  // namespace cvw::remote
