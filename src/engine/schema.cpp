#include "engine/schema.hpp"

#include "engine/execute.hpp"
#include "engine/sqlite_policy.hpp"
#include "util/utf8.hpp"

namespace cvw::engine {
namespace {

constexpr const char* kSchemaNotGranted = "Schema access is not granted for this source.";
constexpr const char* kSchemaRevoked = "Schema permission was revoked. Schema was discarded.";
constexpr const char* kNotSqlite = "Choose a SQLite database.";
constexpr const char* kBusy = "The database is busy. Try again after the query finishes.";
// The underscore is escaped: unescaped it matches any character and hides tables such as
// "sqlitex".
constexpr const char* kListingQuery =
    "SELECT name,type,coalesce(sql,'') FROM sqlite_schema WHERE type IN ('table','view') AND name "
    "NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name LIMIT 2000";

// The stored bytes, valid UTF-8 or not: a name goes back into the pragmas as it is stored, and
// is made valid only where JSON is written.
std::string column_text(sqlite3_stmt* stmt, int i) {
  // The text call has to precede sqlite3_column_bytes: it may convert the value, and the count
  // then refers to the converted form. Using the count also keeps bytes after an embedded NUL.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
  // SQL NULL becomes an empty string here, so a caller that must tell the two apart checks the
  // column type first, as describe does for defaults.
  if (!p) return {};
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
}

// table_xinfo's hidden column: 1 marks the hidden columns of a virtual table, 2 and 3 the
// generated columns (virtual and stored), which are listed.
constexpr int kHiddenVirtualTableColumn = 1;

// The primary result code of the failure is left in *code.
template <class OnRow>
Status for_each_row(sqlite3* db, const std::string& sql, OnRow on_row, int* code = nullptr) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), 0, &raw, nullptr);
  Statement stmt = make_statement(raw);
  if (rc != SQLITE_OK) {
    // Extended codes carry detail above the low byte; the mask keeps the primary code, so
    // SQLITE_BUSY_SNAPSHOT (517) becomes SQLITE_BUSY (5).
    if (code) *code = rc & 0xff;
    return fail(compile_error_text(db, rc, sql));
  }
  if (!stmt) return {};
  while (true) {
    const int step = sqlite3_step(stmt.get());
    if (step == SQLITE_DONE) return {};
    // Rows already passed to on_row stay with the caller when a later step fails, so the caller
    // has to drop partial results itself.
    if (step != SQLITE_ROW) {
      if (code) *code = sqlite3_errcode(db) & 0xff;
      return fail(sqlite3_errmsg(db));
    }
    on_row(stmt.get());
  }
}

// The pragmas name `main` so that a temp object of the same name is not described instead.
Status describe(sqlite3* db, SchemaObject& object, int& code) {
  const std::string quoted = quote_identifier(object.name);
  auto columns = for_each_row(db, "PRAGMA main.table_xinfo(" + quoted + ")", [&](sqlite3_stmt* s) {
    if (sqlite3_column_int64(s, 6) == kHiddenVirtualTableColumn) return;
    SchemaColumn column;
    column.name = column_text(s, 1);
    column.data_type = column_text(s, 2);
    column.not_null = sqlite3_column_int64(s, 3) != 0;
    // NULL means there is no DEFAULT clause. A declared empty default arrives as the two quote
    // characters of its SQL text, so the two cases stay distinct.
    if (sqlite3_column_type(s, 4) != SQLITE_NULL) column.default_value = column_text(s, 4);
    column.primary_key = sqlite3_column_int64(s, 5) >= 1;
    object.columns.push_back(std::move(column));
  }, &code);
  if (!columns) return columns;
  auto indexes = for_each_row(db, "PRAGMA main.index_list(" + quoted + ")", [&](sqlite3_stmt* s) {
    object.indexes.emplace_back(column_text(s, 1), sqlite3_column_int64(s, 2) != 0);
  }, &code);
  if (!indexes) return indexes;
  return for_each_row(db, "PRAGMA main.foreign_key_list(" + quoted + ")", [&](sqlite3_stmt* s) {
    object.foreign_keys.push_back({column_text(s, 3), column_text(s, 2), column_text(s, 4)});
  }, &code);
}

Result<std::vector<SchemaObject>> list_objects(sqlite3* db) {
  std::vector<SchemaObject> objects;
  auto listed = for_each_row(db, kListingQuery, [&](sqlite3_stmt* s) {
    SchemaObject object;
    object.name = column_text(s, 0);
    object.kind = column_text(s, 1);
    object.ddl = column_text(s, 2);
    objects.push_back(std::move(object));
  });
  if (!listed) return fail(listed.error());
  for (auto& object : objects) {
    int code = SQLITE_OK;
    auto described = describe(db, object, code);
    if (described) continue;
    // An object SQLite cannot describe (a view whose table was dropped or that trusted_schema
    // keeps from compiling, a virtual table whose module or tokenizer this build lacks) is listed
    // without columns: the rest of the file still answers queries. An interrupt, a lock or a
    // damaged file still fails the listing.
    if (code == SQLITE_ERROR) {
      object.columns.clear();
      object.indexes.clear();
      object.foreign_keys.clear();
      continue;
    }
    return fail(described.error());
  }
  return objects;
}

void append_text(std::string& out, std::string_view text) {
  if (util::is_valid_utf8(text)) {
    util::append_json_string(out, text);
  } else {
    util::append_json_string(out, util::lossy_utf8(text));
  }
}

void append_bool(std::string& out, bool value) { out.append(value ? "true" : "false"); }

void append_object(std::string& out, const SchemaObject& object) {
  out.append("{\"name\":");
  append_text(out, object.name);
  // An unset namespace leaves the member out altogether, whereas a missing default below is
  // written as null.
  if (object.namespace_name) {
    out.append(",\"namespace\":");
    append_text(out, *object.namespace_name);
  }
  out.append(",\"kind\":");
  append_text(out, object.kind);
  out.append(",\"ddl\":");
  append_text(out, object.ddl);
  out.append(",\"columns\":[");
  for (std::size_t i = 0; i < object.columns.size(); ++i) {
    const auto& c = object.columns[i];
    if (i) out.push_back(',');
    out.append("{\"name\":");
    append_text(out, c.name);
    out.append(",\"dataType\":");
    append_text(out, c.data_type);
    out.append(",\"notNull\":");
    append_bool(out, c.not_null);
    out.append(",\"defaultValue\":");
    if (c.default_value) {
      append_text(out, *c.default_value);
    } else {
      out.append("null");
    }
    out.append(",\"primaryKey\":");
    append_bool(out, c.primary_key);
    out.push_back('}');
  }
  out.append("],\"indexes\":[");
  for (std::size_t i = 0; i < object.indexes.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('[');
    append_text(out, object.indexes[i].first);
    out.push_back(',');
    append_bool(out, object.indexes[i].second);
    out.push_back(']');
  }
  out.append("],\"foreignKeys\":[");
  for (std::size_t i = 0; i < object.foreign_keys.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('[');
    for (std::size_t k = 0; k < 3; ++k) {
      if (k) out.push_back(',');
      append_text(out, object.foreign_keys[i][k]);
    }
    out.push_back(']');
  }
  out.append("]}");
}

}  // namespace

std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (const char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

Result<std::vector<SchemaObject>> local_schema(Workspace& workspace, std::string_view id, bool ai) {
  auto found = find_source(workspace, id);
  if (!found) return fail(found.error());
  // This reference keeps the source alive if close_source removes it from the workspace while the
  // listing runs.
  const std::shared_ptr<LocalSource> source = std::move(*found);

  // Tested before the source kind and the connection, so an AI caller without the grant learns
  // neither that the source is not SQLite nor that it is busy.
  if (ai) {
    auto grants = grants_of(*source);
    if (!grants) return fail(grants.error());
    if (!grants->mcp_schema) return fail(kSchemaNotGranted);
  }
  if (source->backend != BackendKind::sqlite || !source->sqlite) return fail(kNotSqlite);

  // Held until the function returns. A connection without an open handle gets the same answer as a
  // locked one.
  auto connection = source->sqlite->connection.try_lock();
  if (!connection || !(*connection)->get()) return fail(kBusy);

  auto listing = list_objects((*connection)->get());

  // Grants have their own lock and can change while the listing runs. This test comes before the
  // listing's result is returned, so after a revocation even a failed listing reports only the
  // revocation.
  if (ai) {
    auto grants = grants_of(*source);
    if (!grants) return fail(grants.error());
    if (!grants->mcp_schema) return fail(kSchemaRevoked);
  }
  return listing;
}

std::string schema_object_json(const SchemaObject& object) {
  std::string out;
  append_object(out, object);
  return out;
}

std::string schema_listing_json(const std::vector<SchemaObject>& listing) {
  std::string out = "[";
  for (std::size_t i = 0; i < listing.size(); ++i) {
    if (i) out.push_back(',');
    append_object(out, listing[i]);
  }
  out.push_back(']');
  return out;
}

util::Json schema_object_document(const SchemaObject& object) {
  const auto text = [](const std::string& t) { return util::lossy_utf8(t); };
  util::Json doc = util::Json::object();
  doc["name"] = text(object.name);
  if (object.namespace_name) doc["namespace"] = text(*object.namespace_name);
  doc["kind"] = text(object.kind);
  doc["ddl"] = text(object.ddl);
  util::Json columns = util::Json::array();
  for (const auto& c : object.columns) {
    util::Json column = util::Json::object();
    column["name"] = text(c.name);
    column["dataType"] = text(c.data_type);
    column["notNull"] = c.not_null;
    // A missing default stays in the document as an explicit null, matching the text writer.
    column["defaultValue"] = c.default_value ? util::Json(text(*c.default_value)) : util::Json(nullptr);
    column["primaryKey"] = c.primary_key;
    columns.push_back(std::move(column));
  }
  doc["columns"] = std::move(columns);
  util::Json indexes = util::Json::array();
  for (const auto& [name, unique] : object.indexes) indexes.push_back(util::Json::array({text(name), unique}));
  doc["indexes"] = std::move(indexes);
  util::Json keys = util::Json::array();
  for (const auto& k : object.foreign_keys) keys.push_back(util::Json::array({text(k[0]), text(k[1]), text(k[2])}));
  doc["foreignKeys"] = std::move(keys);
  return doc;
}

util::Json schema_listing_document(const std::vector<SchemaObject>& listing) {
  util::Json doc = util::Json::array();
  for (const auto& object : listing) doc.push_back(schema_object_document(object));
  return doc;
}

}  // namespace cvw::engine
