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

// Builds tables and views over side connections, then inspects them through remote_schema() or the
// query behind it. One case checks the finished objects, one compares the listing query with a
// slower-to-differ reference row by row, and one checks when inspection is refused or cut off.
// Objects stay on the shared servers between runs, so the cases that create them drop left-overs
// first and clean up at the end.
class Schema : public ConnectedServerTest {
 protected:
  void SetUp() override {
    ConnectedServerTest::SetUp();
    // After a skip in the base there is no connection whose write access could be switched on.
    if (IsSkipped()) return;
    ASSERT_TRUE(set_remote_writable(remote, id, true));
  }

  // Objects are set up through side(): the app itself refuses schema administration.
  void run_in_app(const std::string& sql) {
    auto r = run(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }

  Profile profile_of(const std::string& user) const {
    Profile p = profile();
    p.username = user;
    return p;
  }

  // Compares the namespace as well, because a case creates schema_t in two of them. The result
  // points into the given vector and is valid only as long as that vector is; null means not
  // found.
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
  // On MySQL a schema is the database itself, so its name takes the place of "public".
  const std::string ns = pg ? "public" : server().database;
  // The view goes first: PostgreSQL refuses to drop a table that a view still depends on.
  side("DROP VIEW IF EXISTS schema_v");
  side("DROP TABLE IF EXISTS schema_t");
  // PostgreSQL's serial gives id a sequence default, where MySQL has a plain 7. MySQL can index a
  // text column only by a prefix, hence note(10).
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
  // The lists stay empty although the table has a primary and a unique key; keys show up only as
  // flags on the columns.
  EXPECT_TRUE(t->indexes.empty() && t->foreign_keys.empty());
  ASSERT_EQ(t->columns.size(), 4u);
  EXPECT_EQ(t->columns[0].name, "id");
  EXPECT_EQ(t->columns[0].data_type, pg ? "integer" : "int");
  EXPECT_TRUE(t->columns[0].not_null);
  EXPECT_TRUE(t->columns[0].primary_key);
  ASSERT_TRUE(t->columns[0].default_value);
  EXPECT_EQ(*t->columns[0].default_value, pg ? "nextval('schema_t_id_seq'::regclass)" : "7");
  // Both columns of the composite key must carry the flag, not just the first.
  EXPECT_TRUE(t->columns[1].primary_key);
  EXPECT_FALSE(t->columns[1].default_value);
  EXPECT_FALSE(t->columns[2].primary_key);  // unique, not primary
  EXPECT_FALSE(t->columns[2].not_null);
  // A nullable column without a default has none, also on MariaDB, which writes it as NULL.
  EXPECT_FALSE(t->columns[2].default_value);
  ASSERT_TRUE(t->columns[3].default_value);
  // The default is the word NULL as a string. Its quotes are kept, which tells it apart from a
  // column without a default.
  EXPECT_EQ(*t->columns[3].default_value, pg ? "'NULL'::character varying" : "'NULL'");

  const auto* v = find(*objects, ns, "schema_v");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->kind, "view");
  if (pg) {
    const auto* other = find(*objects, "schema_other", "schema_t");
    ASSERT_TRUE(other);
    // One column shows that tables of the same name are not merged across schemas.
    EXPECT_EQ(other->columns.size(), 1u);
    side("DROP SCHEMA schema_other CASCADE");
  }
  side("DROP VIEW schema_v");
  side("DROP TABLE schema_t");
}

// The listing's query gives exactly the rows of the information-schema reference query, also
// where keys and privileges make the two differ most easily.
TEST_P(Schema, TheListingQueryGivesTheReferenceRows) {
  const bool pg = kind() == RemoteKind::postgres;
  // The admin session creates tables that the test user does not own, which the privilege checks
  // below need.
  auto admin = open_remote_connection(profile_of(server().admin_user), Secret(server().admin_password), nullptr,
                                      Watch::within(std::chrono::seconds(20)), open_client_link);
  ASSERT_TRUE(admin) << admin.error().text;
  auto as_admin = [&](const std::string& sql) {
    auto s = admin->link->execute(sql, Watch::within(std::chrono::seconds(20)));
    ASSERT_TRUE(s) << sql << ": " << s.error().text;
  };
  const std::vector<std::string> tables = {"keys_a", "keys_b", "keys_c", "keys_d", "keys_e", "keys_f"};
  // Runs before and after the case. The view is dropped before keys_a, on which it depends, and
  // the admin drops the tables because they have different owners.
  auto drop_all = [&] {
    side("DROP VIEW IF EXISTS keys_v");
    for (const auto& t : tables) as_admin("DROP TABLE IF EXISTS " + t);
    if (pg) as_admin("DROP SCHEMA IF EXISTS keys_other CASCADE");
  };
  drop_all();
  // The key lists y before x, the reverse of the column order, so a mix-up of the two orders would
  // show.
  side("CREATE TABLE keys_a (x INT NOT NULL, y INT NOT NULL, z TEXT, PRIMARY KEY (y, x))");
  // No primary key: MariaDB shows a NOT NULL unique column as PRI all the same.
  side("CREATE TABLE keys_b (u INT NOT NULL UNIQUE, v INT)");
  side("CREATE TABLE keys_c (id INT PRIMARY KEY, gone INT, kept INT)");
  // PostgreSQL does not renumber after a drop: kept remains column 3 and number 2 is left as a
  // gap, which the listing must pass over.
  side("ALTER TABLE keys_c DROP COLUMN gone");
  side("CREATE VIEW keys_v AS SELECT x, z FROM keys_a");
  // Tables of another owner: with SELECT alone their keys are not shown to this user.
  as_admin("CREATE TABLE keys_d (id INT PRIMARY KEY, w INT)");
  as_admin("CREATE TABLE keys_e (id INT PRIMARY KEY, w INT)");
  as_admin("GRANT SELECT ON keys_d TO " + std::string(pg ? server().user : "'" + server().user + "'@'%'"));
  // INSERT is the contrast to keys_d: PostgreSQL's information schema shows constraints to a user
  // who holds some privilege besides SELECT.
  as_admin("GRANT SELECT, INSERT ON keys_e TO " + std::string(pg ? server().user : "'" + server().user + "'@'%'"));
  if (pg) {
    as_admin("GRANT CREATE ON SCHEMA public TO " + server().user);
    // A partitioned table is a relation kind of its own in PostgreSQL's catalog. Its key must
    // include the partition column at.
    side("CREATE TABLE keys_f (k INT, at DATE, PRIMARY KEY (k, at)) PARTITION BY RANGE (at)");
    side("CREATE SCHEMA keys_other");
    side("CREATE TABLE keys_other.keys_a (x INT PRIMARY KEY)");
  } else {
    as_admin("CREATE TABLE cvw_test.keys_f (id INT PRIMARY KEY)");  // no grant: not listed
  }

  testing::CollectedRows reference, listing;
  auto link = open();
  ASSERT_TRUE(link);
  const auto watch = Watch::within(std::chrono::seconds(20));
  // Both queries run on one link and so under the same user, since the rows depend on that user's
  // privileges.
  ASSERT_TRUE(link->link->stream(information_schema_listing_query(!pg), watch, reference));
  ASSERT_TRUE(link->link->stream(remote_schema_query(!pg), watch, listing));
  // Other cases make and drop tables of their own meanwhile: compare this case's tables.
  const auto own = [](std::vector<std::vector<engine::Cell>> rows) {
    std::erase_if(rows, [](const auto& row) { return !row.at(1).value.starts_with("keys_"); });
    return rows;
  };
  // Two empty results would also be equal, so a minimum number of rows is required first.
  EXPECT_GE(own(reference.rows).size(), 10u);
  // The vectors are compared in sequence, so the order of the rows has to agree too.
  EXPECT_EQ(own(listing.rows), own(reference.rows));
  drop_all();
}

TEST_P(Schema, RefusesInsideATransactionAndRunsIntoItsLimit) {
  run_in_app("BEGIN");
  EXPECT_EQ(remote_schema(remote, id).error(), "Finish the open transaction before browsing remote schema.");
  // The rollback succeeds, so the refusal above has left the connection open and its transaction
  // in place.
  run_in_app("ROLLBACK");

  RemoteConfig config;
  // A limit of zero has already run out when the inspection starts, so the time-out does not
  // depend on the server's speed.
  config.limits.schema = std::chrono::milliseconds(0);
  auto timed_out = remote_schema(remote, id, config);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(),
            "Schema inspection exceeded the 15-second limit. Connection closed. Reconnect to browse schema. "
            "Transaction: none.");
  // The time-out closed the connection, so even a call with the default limits now gets only the
  // request to reconnect.
  EXPECT_EQ(remote_schema(remote, id).error(), "Connection closed. Reconnect to browse schema.");
}

INSTANTIATE_TEST_SUITE_P(Servers, Schema, ::testing::Values(RemoteKind::postgres, RemoteKind::mysql),
                         testing::kind_param_name);

}  // namespace
}  // namespace cvw::remote
