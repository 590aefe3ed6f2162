/*
 * Reads the tables, views and columns of a remote database with one catalog query and folds the
 * rows into schema objects. remote_schema takes the connection's state lock and runs
 * inspect_remote_schema under the schema limit; when that limit runs out, it shuts the connection
 * down. Both query builders put the same seven text columns first and a '1' or '0' primary-key
 * flag eighth. They also sort the rows by table, which the grouping in inspect_remote_schema
 * relies on.
 */
#include "remote/remote_schema.hpp"

#include <array>
#include <optional>
#include <string>

namespace cvw::remote {

namespace {

// The queries ask for LIMIT 20001, one row more than this: exactly 20,000 rows pass, and one
// further row proves the schema too large without fetching the rest.
constexpr std::size_t kSchemaRowLimit = 20'000;

// Keeps every row as text; the link has converted the values already.
class SchemaRows final : public RowSink {
 public:
  Status row(std::vector<engine::Cell> cells) override {
    rows.push_back(std::move(cells));
    return {};
  }
  // A listing has no affected count worth keeping; the empty status just reports success to the
  // link.
  Status affected(std::uint64_t) override { return {}; }
  std::vector<std::vector<engine::Cell>> rows;
};

// Every field is read as text; only the default may be null.
std::optional<std::string> unreadable_field(const std::vector<engine::Cell>& row) {
  // Positions count from 0, so 5 is c.column_default. A null in position 3, the data type, gives
  // "error occurred while decoding column 3: unexpected null".
  for (std::size_t i = 0; i < row.size(); ++i) {
    const auto kind = row[i].kind;
    if (kind == engine::Cell::Kind::text || (i == 5 && kind == engine::Cell::Kind::null)) continue;
    return "error occurred while decoding column " + std::to_string(i) + ": " +
           (kind == engine::Cell::Kind::null ? "unexpected null" : "the value is not text");
  }
  return std::nullopt;
}

}  // namespace

// On MySQL each expression is converted to one character set and collation, whatever the catalog
// column uses itself: c.data_type becomes "CONVERT(c.data_type USING utf8mb4) COLLATE
// utf8mb4_general_ci". For PostgreSQL the expressions pass unchanged.
std::vector<std::string> schema_select_columns(const std::vector<std::string>& expressions, bool mysql) {
  std::vector<std::string> out;
  out.reserve(expressions.size());
  for (const auto& e : expressions) {
    out.push_back(mysql ? "CONVERT(" + e + " USING utf8mb4) COLLATE utf8mb4_general_ci" : e);
  }
  return out;
}

namespace {

// The order is a contract with inspect_remote_schema, which reads the cells by position: 0 is the
// schema, 5 the default and 6 the table type. A column added or moved here shifts those indexes
// and that of the key flag after them.
std::string schema_select_list(bool mysql) {
  std::string select;
  for (const auto& column : schema_select_columns({"c.table_schema", "c.table_name", "c.column_name", "c.data_type",
                                                   "c.is_nullable", "c.column_default", "t.table_type"},
                                                  mysql)) {
    if (!select.empty()) select += ',';
    select += column;
  }
  return select;
}

// MySQL lists only the selected database; without one DATABASE() is null and the comparison
// matches no row. PostgreSQL lists every schema visible to the user except the system ones.
std::string schema_filter(bool mysql) {
  return mysql ? "c.table_schema = DATABASE()"
               : "c.table_schema NOT IN ('pg_catalog','information_schema') AND c.table_schema NOT LIKE 'pg_toast%'";
}

}  // namespace

// Decides the key flag with a subquery evaluated for each column. The join compares table names as
// well as constraint names, because a constraint name need not be unique within a schema: MySQL
// calls every primary key PRIMARY.
std::string information_schema_listing_query(bool mysql) {
  const std::string indent(12, ' ');
  return "SELECT " + schema_select_list(mysql) + ", CASE WHEN EXISTS (\n" + indent +
         "SELECT 1 FROM information_schema.key_column_usage k JOIN information_schema.table_constraints tc\n" + indent +
         "ON tc.constraint_schema=k.constraint_schema AND tc.constraint_name=k.constraint_name AND "
         "tc.table_name=k.table_name\n" +
         indent +
         "WHERE k.table_schema=c.table_schema AND k.table_name=c.table_name AND k.column_name=c.column_name AND "
         "tc.constraint_type='PRIMARY KEY'\n" +
         indent + ") THEN '1' ELSE '0' END\n" + indent +
         "FROM information_schema.columns c JOIN information_schema.tables t ON t.table_schema=c.table_schema AND "
         "t.table_name=c.table_name\n" +
         indent + "WHERE " + schema_filter(mysql) + " ORDER BY c.table_schema,c.table_name,c.ordinal_position LIMIT 20001";
}

std::string remote_schema_query(bool mysql) {
  // The same rows as information_schema_listing_query, without its key subquery per column.
  // MySQL's column_key is PRI for the columns of the primary key, and also for those of a
  // NOT NULL unique key in a table without one, which the constraint list tells apart.
  // Both joined sets are derived (DISTINCT keeps them from being merged back), so that the
  // server reads only this database's tables once each and joins by an index it builds.
  const std::string mysql_key =
      "CASE WHEN c.column_key='PRI' AND p.table_name IS NOT NULL THEN '1' ELSE '0' END\n"
      "FROM information_schema.columns c JOIN (SELECT DISTINCT table_schema,table_name,table_type FROM "
      "information_schema.tables WHERE table_schema=DATABASE()) t ON t.table_schema=c.table_schema AND "
      "t.table_name=c.table_name\n"
      "LEFT JOIN (SELECT DISTINCT table_name FROM information_schema.table_constraints WHERE "
      "table_schema=DATABASE() AND constraint_schema=DATABASE() AND constraint_type='PRIMARY KEY') p "
      "ON p.table_name=c.table_name\n";
  // PostgreSQL: the primary-key columns from the catalog, seen by the same privileges that
  // key_column_usage and table_constraints apply.
  const std::string postgres_key =
      "CASE WHEN p.attname IS NULL THEN '0' ELSE '1' END\n"
      "FROM information_schema.columns c JOIN information_schema.tables t ON t.table_schema=c.table_schema AND "
      "t.table_name=c.table_name\n"
      "LEFT JOIN (SELECT nr.nspname,r.relname,a.attname FROM pg_catalog.pg_constraint k "
      "JOIN pg_catalog.pg_class r ON r.oid=k.conrelid JOIN pg_catalog.pg_namespace nr ON nr.oid=r.relnamespace "
      "JOIN pg_catalog.pg_attribute a ON a.attrelid=r.oid AND a.attnum=ANY(k.conkey) AND NOT a.attisdropped "
      "WHERE k.contype='p' AND r.relkind IN ('r','p') AND NOT pg_catalog.pg_is_other_temp_schema(nr.oid) AND "
      "(pg_catalog.pg_has_role(r.relowner,'USAGE') OR "
      "(pg_catalog.has_column_privilege(r.oid,a.attnum,'SELECT, INSERT, UPDATE, REFERENCES') AND "
      "(pg_catalog.has_table_privilege(r.oid,'INSERT, UPDATE, DELETE, TRUNCATE, REFERENCES, TRIGGER') OR "
      "pg_catalog.has_any_column_privilege(r.oid,'INSERT, UPDATE, REFERENCES'))))) p "
      "ON p.nspname=c.table_schema AND p.relname=c.table_name AND p.attname=c.column_name\n";
  // Each key fragment brings its own FROM and joins and ends just before WHERE, so one tail serves
  // both servers. Filter, sort order and limit have to match information_schema_listing_query for
  // the two to return the same rows.
  return "SELECT " + schema_select_list(mysql) + ", " + (mysql ? mysql_key : postgres_key) + "WHERE " +
         schema_filter(mysql) + " ORDER BY c.table_schema,c.table_name,c.ordinal_position LIMIT 20001";
}

LinkResult<std::vector<engine::SchemaObject>> inspect_remote_schema(RemoteLink& link, std::string_view query,
                                                                    const Watch& watch) {
  SchemaRows rows;
  if (auto s = link.stream(query, watch, rows); !s) {
    // Passed on unchanged: remote_schema_with_timeout recognises the time-out by the error's stop
    // reason, which a new LinkError built from the text alone would lose.
    if (s.error().interrupted()) return std::unexpected(s.error());
    return std::unexpected(LinkError{"Schema inspection failed: " + s.error().text});
  }
  if (rows.rows.size() > kSchemaRowLimit) {
    return std::unexpected(LinkError{"Schema exceeds 20,000 columns. Connect to a smaller database or use catalog SQL."});
  }
  const bool mysql = link.kind() == RemoteKind::mysql;
  std::vector<engine::SchemaObject> objects;
  for (const auto& row : rows.rows) {
    // Seven selected columns plus the key flag; this check is what permits the reads up to row[7]
    // below.
    if (row.size() < 8) return std::unexpected(LinkError{"Schema inspection failed: unexpected result shape"});
    if (auto unreadable = unreadable_field(row)) return std::unexpected(LinkError{*unreadable});
    const std::string& schema = row[0].value;
    const std::string& table = row[1].value;
    // A new object starts where the schema or the table name changes, which works only while a
    // table's rows are adjacent. Rows audit.t, audit.t, public.t give two objects with two columns
    // and one; comparing the name alone would merge them.
    if (objects.empty() || objects.back().name != table || objects.back().namespace_name != schema) {
      engine::SchemaObject object;
      object.name = table;
      object.namespace_name = schema;
      // Whatever is not exactly VIEW counts as a table, be it BASE TABLE or PostgreSQL's FOREIGN.
      object.kind = row[6].value == "VIEW" ? "view" : "table";
      object.ddl = kRemoteSchemaNote;
      objects.push_back(std::move(object));
    }
    engine::SchemaColumn column;
    column.name = row[2].value;
    column.data_type = row[3].value;
    column.not_null = row[4].value == "NO";
    // MariaDB writes the default of a nullable column without one as the text NULL (a text
    // default comes quoted there), which means no default, as MySQL says with a null.
    const bool mariadb_none = mysql && !column.not_null && row[5].value == "NULL";
    // An unset default_value means the column has no default. A default of empty text is kept,
    // because the test looks at the cell's kind and not at its length.
    if (row[5].kind != engine::Cell::Kind::null && !mariadb_none) column.default_value = row[5].value;
    column.primary_key = row[7].value == "1";
    // back() is valid even for the first row, since the empty list made the branch above add an
    // object.
    objects.back().columns.push_back(std::move(column));
  }
  return objects;
}

Result<std::vector<engine::SchemaObject>> remote_schema(RemoteConnections& remote, std::string_view id,
                                                        const RemoteConfig& config) {
  auto connection = find_remote_connection(remote, id);
  if (!connection) return fail(connection.error());
  RemoteConnection& c = **connection;
  const std::string query = remote_schema_query(c.profile.kind == "mysql");
  // Does not wait: while other work holds the state, the caller is told so at once. The lock is
  // kept until the function returns, so it covers the query and also the shutdown, which requires
  // it.
  auto state = c.state.try_lock();
  if (!state) return fail("The database is busy.");
  ConnectionState& st = **state;
  // Refused up front, because a time-out below closes the connection and would take the user's
  // open transaction with it.
  if (st.transaction_open) return fail("Finish the open transaction before browsing remote schema.");
  if (!st.link) return fail("Connection closed. Reconnect to browse schema.");
  auto outcome = remote_schema_with_timeout<std::vector<engine::SchemaObject>>(
      [&](const Watch& watch) { return inspect_remote_schema(*st.link, query, watch); }, config.limits);
  if (!outcome) {
    // An interrupted listing may still be running on the server, so a server-side cancel is asked
    // for before the close.
    const std::string notes = shutdown_remote_connection(st, true, config);
    return fail("Schema inspection exceeded the 15-second limit." + notes +
                " Connection closed. Reconnect to browse schema. Transaction: none.");
  }
  // The listing or an ordinary failure, such as a schema that is too large. Neither closes the
  // connection here; only the spent limit does.
  return std::move(*outcome);
}

}  // namespace cvw::remote
