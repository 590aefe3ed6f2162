// Schema inspection of the real test servers.
#include "remote/remote_schema.hpp"

#include <gtest/gtest.h>

#include "remote/connect.hpp"
#include "remote/runner.hpp"
#include "remote/test_support.hpp"
#include "test_servers.hpp"

namespace cvw::remote {
namespace {

using testing::ConnectedServerTest;

class Schema : public ConnectedServerTest {
 protected:
  void SetUp() override {
    ConnectedServerTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(set_remote_writable(remote, id, true));
  }

  // Objects are set up through side(): the app itself refuses schema administration.
  void run_in_app(const std::string& sql) {
    auto r = run(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }

  const engine::SchemaObject* find(const std::vector<engine::SchemaObject>& objects, const std::string& ns,
                                   const std::string& name) {
    for (const auto& o : objects) {
      if (o.name == name && o.namespace_name == ns) return &o;
    }
    return nullptr;
  }
};

TEST_P(Schema, ListsTablesAndViewsWithTheirColumns) {
  const bool pg = kind() == RemoteKind::postgres;
  const std::string ns = pg ? "public" : server().database;
  side("DROP VIEW IF EXISTS schema_v");
  side("DROP TABLE IF EXISTS schema_t");
  side(pg ? "CREATE TABLE schema_t (id serial, part int NOT NULL, note text UNIQUE, label varchar(8) DEFAULT 'NULL', "
            "PRIMARY KEY (id, part))"
          : "CREATE TABLE schema_t (id int NOT NULL DEFAULT 7, part int NOT NULL, note text, "
            "label varchar(8) DEFAULT 'NULL', UNIQUE KEY (note(10)), PRIMARY KEY (id, part))");
  side("CREATE VIEW schema_v AS SELECT id FROM schema_t");
  if (pg) {
    side("DROP SCHEMA IF EXISTS schema_other CASCADE");
    side("CREATE SCHEMA schema_other");
    side("CREATE TABLE schema_other.schema_t (x int)");
  }

  auto objects = remote_schema(remote, id);
  ASSERT_TRUE(objects) << objects.error();
  const auto* t = find(*objects, ns, "schema_t");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->kind, "table");
  EXPECT_EQ(t->ddl, kRemoteSchemaNote);
  EXPECT_TRUE(t->indexes.empty() && t->foreign_keys.empty());
  ASSERT_EQ(t->columns.size(), 4u);
  EXPECT_EQ(t->columns[0].name, "id");
  EXPECT_EQ(t->columns[0].data_type, pg ? "integer" : "int");
  EXPECT_TRUE(t->columns[0].not_null);
  EXPECT_TRUE(t->columns[0].primary_key);
  ASSERT_TRUE(t->columns[0].default_value);
  EXPECT_EQ(*t->columns[0].default_value, pg ? "nextval('schema_t_id_seq'::regclass)" : "7");
  EXPECT_TRUE(t->columns[1].primary_key);
  EXPECT_FALSE(t->columns[1].default_value);
  EXPECT_FALSE(t->columns[2].primary_key);  // unique, not primary
  EXPECT_FALSE(t->columns[2].not_null);
  // A nullable column without a default has none, also on MariaDB, which writes it as NULL.
  EXPECT_FALSE(t->columns[2].default_value);
  ASSERT_TRUE(t->columns[3].default_value);
  EXPECT_EQ(*t->columns[3].default_value, pg ? "'NULL'::character varying" : "'NULL'");

  const auto* v = find(*objects, ns, "schema_v");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->kind, "view");
  if (pg) {
    const auto* other = find(*objects, "schema_other", "schema_t");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->columns.size(), 1u);
    side("DROP SCHEMA schema_other CASCADE");
  }
  side("DROP VIEW schema_v");
  side("DROP TABLE schema_t");
}

TEST_P(Schema, RefusesInsideATransactionAndRunsIntoItsLimit) {
  run_in_app("BEGIN");
  EXPECT_EQ(remote_schema(remote, id).error(), "Finish the open transaction before browsing remote schema.");
  run_in_app("ROLLBACK");

  RemoteConfig config;
  config.limits.schema = std::chrono::milliseconds(0);
  auto timed_out = remote_schema(remote, id, config);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(),
            "Schema inspection exceeded the 15-second limit. Connection closed. Reconnect to browse schema. "
            "Transaction: none.");
  EXPECT_EQ(remote_schema(remote, id).error(), "Connection closed. Reconnect to browse schema.");
}

INSTANTIATE_TEST_SUITE_P(Servers, Schema, ::testing::Values(RemoteKind::postgres, RemoteKind::mysql),
                         testing::kind_param_name);

}  // namespace
}  // namespace cvw::remote
