/*
 * Runs local_schema, the JSON writers and quote_identifier against databases that a Fixture opens
 * from SQL scripts. The scripts build awkward schemas on purpose: quoted and non-UTF-8 names,
 * look-alikes of internal names, generated columns, and views and virtual tables that cannot be
 * described. Expected values are written out as whole records or exact JSON, so a change in member
 * order, column flags or hidden names shows up as a failure. One test holds the connection lock
 * while a second thread asks for the listing, to fix the order in which refusals are given.
 */
#include "engine/schema.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "engine/execute.hpp"
#include "engine/run_fixture.hpp"
#include "engine/source_ops.hpp"

namespace cvw::engine {
namespace {

using run_testing::Fixture;

// Several statements are here for one edge each: shelf_a names no parent column, AUTOINCREMENT
// makes SQLite add its internal sqlite_sequence table, and SQLiteXtra starts like an internal name
// but has no underscore.
constexpr const char* kLibrary =
    "CREATE TABLE author(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, born INT DEFAULT 1900);"
    "CREATE TABLE book(isbn TEXT PRIMARY KEY, title, author_id INTEGER REFERENCES author(id),"
    " shelf_a REFERENCES shelf);"
    "CREATE TABLE shelf(a, b, PRIMARY KEY(a, b));"
    "CREATE TABLE \"odd\"\"name\"(x);"
    "CREATE TABLE seq(id INTEGER PRIMARY KEY AUTOINCREMENT);"
    "CREATE TABLE SQLiteXtra(x);"
    "CREATE INDEX book_title ON book(title);"
    "CREATE VIEW titles AS SELECT name FROM author;";

// Arguments follow the member order of SchemaColumn, because the aggregate is filled by position;
// reordering its members would silently swap values of the same type.
SchemaColumn column(std::string name, std::string type, bool not_null = false,
                    std::optional<std::string> def = std::nullopt, bool pk = false) {
  return {std::move(name), std::move(type), not_null, std::move(def), pk};
}

// Throws when the name is absent, so the failure carries the missing name. The result points into
// the listing, which has to outlive it.
const SchemaObject& named(const std::vector<SchemaObject>& listing, const std::string& name) {
  for (const auto& o : listing)
    if (o.name == name) return o;
  throw std::runtime_error("not listed: " + name);
}

std::vector<std::string> names(const std::vector<SchemaObject>& listing) {
  std::vector<std::string> out;
  for (const auto& o : listing) out.push_back(o.name);
  return out;
}

TEST(LocalSchema, ListsTablesAndViewsWithColumnsIndexesAndForeignKeys) {
  Fixture f;
  const std::string id = f.open_db("lib.db", kLibrary, true);
  // A temp table of the same name must not be described in place of the listed one.
  ASSERT_TRUE(execute_local(f.ws(), id, "CREATE TEMP TABLE author(zz)", 0, false, false));

  auto listing = local_schema(f.ws(), id, false);
  ASSERT_TRUE(listing) << listing.error();
  // Byte order puts the capital S (0x53) ahead of every lower-case letter, hence SQLiteXtra comes
  // first. sqlite_sequence is missing because the filter hides it.
  EXPECT_EQ(names(*listing),
            (std::vector<std::string>{"SQLiteXtra", "author", "book", "odd\"name", "seq", "shelf", "titles"}))
      << "internal tables (sqlite_ names) are hidden, the rest in byte order";

  const auto& author = named(*listing, "author");
  EXPECT_EQ(author.kind, "table");
  EXPECT_FALSE(author.namespace_name);
  EXPECT_EQ(author.ddl,
            "CREATE TABLE author(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, born INT DEFAULT 1900)");
  EXPECT_EQ(author.columns, (std::vector<SchemaColumn>{column("id", "INTEGER", false, std::nullopt, true),
                                                       column("name", "TEXT", true),
                                                       column("born", "INT", false, "1900")}));
  // Only the UNIQUE on name makes an index. id is an INTEGER PRIMARY KEY, an alias of the rowid,
  // and needs none.
  EXPECT_EQ(author.indexes, (std::vector<std::pair<std::string, bool>>{{"sqlite_autoindex_author_1", true}}));
  EXPECT_TRUE(author.foreign_keys.empty());

  const auto& book = named(*listing, "book");
  EXPECT_THAT(book.indexes, ::testing::UnorderedElementsAre(std::pair<std::string, bool>{"book_title", false},
                                                            std::pair<std::string, bool>{"sqlite_autoindex_book_1", true}));
  // The omitted parent column stays "" and is not resolved to the primary key of shelf.
  EXPECT_THAT(book.foreign_keys,
              ::testing::UnorderedElementsAre(std::array<std::string, 3>{"author_id", "author", "id"},
                                              std::array<std::string, 3>{"shelf_a", "shelf", ""}));

  const auto& shelf = named(*listing, "shelf");
  // Both columns of the composite key are marked, at key positions 1 and 2, and an undeclared type
  // is an empty string.
  EXPECT_EQ(shelf.columns, (std::vector<SchemaColumn>{column("a", "", false, std::nullopt, true),
                                                      column("b", "", false, std::nullopt, true)}));

  const auto& view = named(*listing, "titles");
  EXPECT_EQ(view.kind, "view");
  // The view column takes its type from author.name, but the NOT NULL of that column does not
  // carry over.
  EXPECT_EQ(view.columns, (std::vector<SchemaColumn>{column("name", "TEXT")}));
  EXPECT_TRUE(view.indexes.empty());
  EXPECT_TRUE(view.foreign_keys.empty());

  const auto& odd = named(*listing, "odd\"name");
  // The same object goes through both writers: this text keeps the append order, name first, while
  // the document dumped below has sorted keys, columns first.
  EXPECT_EQ(schema_object_json(odd),
            R"j({"name":"odd\"name","kind":"table","ddl":"CREATE TABLE \"odd\"\"name\"(x)","columns":[)j"
            R"j({"name":"x","dataType":"","notNull":false,"defaultValue":null,"primaryKey":false}],)j"
            R"j("indexes":[],"foreignKeys":[]})j");
  EXPECT_EQ(util::dump_compact(schema_object_document(odd)),
            R"j({"columns":[{"dataType":"","defaultValue":null,"name":"x","notNull":false,"primaryKey":false}],)j"
            R"j("ddl":"CREATE TABLE \"odd\"\"name\"(x)","foreignKeys":[],"indexes":[],"kind":"table",)j"
            R"j("name":"odd\"name"})j");
  const std::string author_json = schema_object_json(author);
  EXPECT_NE(author_json.find(R"j("defaultValue":"1900")j"), std::string::npos) << author_json;
  EXPECT_NE(author_json.find(R"j("indexes":[["sqlite_autoindex_author_1",true]])j"), std::string::npos);

  // Built by hand because local listings leave namespace_name unset. It shows that namespace
  // follows name and that empty lists are written as [] and not dropped.
  SchemaObject remote;
  remote.name = "t";
  remote.namespace_name = "public";
  remote.kind = "table";
  remote.foreign_keys.push_back({"a", "b", "c"});
  EXPECT_EQ(schema_listing_json({remote}),
            R"j([{"name":"t","namespace":"public","kind":"table","ddl":"","columns":[],"indexes":[],)j"
            R"j("foreignKeys":[["a","b","c"]]}])j");
  EXPECT_EQ(f.source(id)->revision.load(), 1u) << "only the CREATE TEMP run raised it";
}

TEST(LocalSchema, ListsAtMost2000ObjectsAndNothingOfAnEmptyDatabase) {
  Fixture f;
  const std::string empty = f.open_db("empty.db", "", false);
  auto listing = local_schema(f.ws(), empty, false);
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_TRUE(listing->empty());

  // One transaction around all the statements spares a separate commit for each table.
  std::string script = "BEGIN;";
  // The bound is inclusive: t0000 to t2000 makes 2001 tables, one above the limit, so t2000 is cut
  // off. The zero padding makes byte order equal numeric order.
  for (int i = 0; i <= 2000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "t%04d", i);
    script += std::string("CREATE TABLE ") + name + "(x);";
  }
  const std::string many = f.open_db("many.db", script + "COMMIT;", false);
  listing = local_schema(f.ws(), many, false);
  ASSERT_TRUE(listing) << listing.error();
  // The query holds its limit as a literal inside the SQL text; this check keeps it in step with
  // the constant.
  ASSERT_EQ(listing->size(), kMaxSchemaObjects);
  EXPECT_EQ(listing->front().name, "t0000");
  EXPECT_EQ(listing->back().name, "t1999");
}

// Objects SQLite cannot describe, as long-lived files hold them: a view whose table was dropped,
// and virtual tables whose module, option or tokenizer this build lacks (put into the schema by
// hand, as SQLite would not create them). Each is listed, the sound tables whole.
TEST(LocalSchema, ListsObjectsSqliteCannotDescribeWithoutColumns) {
  Fixture f;
  // writable_schema lets plain UPDATE and INSERT statements change sqlite_schema, so SQLite does
  // not check the new text on the way in. The root page of words is 0 because a virtual table has
  // no b-tree of its own.
  const std::string id = f.open_db(
      "a.db",
      "CREATE TABLE author(id INTEGER PRIMARY KEY, name TEXT NOT NULL);"
      "CREATE TABLE book(title TEXT, author_id INTEGER REFERENCES author(id));"
      "CREATE INDEX book_title ON book(title);"
      "CREATE TABLE gone(x); CREATE VIEW stale AS SELECT x FROM gone; DROP TABLE gone;"
      "CREATE VIRTUAL TABLE docs USING fts5(body); INSERT INTO docs VALUES ('some words');"
      "CREATE VIRTUAL TABLE notes USING fts5(body);"
      "PRAGMA writable_schema = ON;"
      "UPDATE sqlite_schema SET sql = 'CREATE VIRTUAL TABLE docs USING fts5(body, tokenize = ''nosuch'')'"
      " WHERE name = 'docs';"
      "UPDATE sqlite_schema SET sql = 'CREATE VIRTUAL TABLE notes USING fts5(body, nosuch = 1)'"
      " WHERE name = 'notes';"
      "INSERT INTO sqlite_schema(type, name, tbl_name, rootpage, sql)"
      " VALUES ('table', 'words', 'words', 0, 'CREATE VIRTUAL TABLE words USING spellfix1');"
      "PRAGMA writable_schema = OFF;",
      false);
  auto listing = local_schema(f.ws(), id, false);
  ASSERT_TRUE(listing) << listing.error();
  // A superset, because FTS5 keeps its data in shadow tables such as docs_data, which are listed
  // as well.
  EXPECT_THAT(names(*listing), ::testing::IsSupersetOf({"author", "book", "stale", "docs", "notes", "words"}));
  for (const char* bad : {"stale", "notes", "words"}) {
    const auto& object = named(*listing, bad);
    EXPECT_TRUE(object.columns.empty()) << bad;
    EXPECT_TRUE(object.indexes.empty()) << bad;
    EXPECT_FALSE(object.ddl.empty()) << bad;
  }
  EXPECT_EQ(named(*listing, "stale").kind, "view");
  EXPECT_EQ(named(*listing, "words").kind, "table");
  // SQLite loads an FTS5 tokenizer only to tokenize: the table is described, its searches fail.
  EXPECT_FALSE(named(*listing, "docs").ddl.empty());
  // An object that fails with SQLITE_ERROR loses only its own description, so its neighbours must
  // come back complete.
  EXPECT_EQ(named(*listing, "author").columns,
            (std::vector<SchemaColumn>{column("id", "INTEGER", false, std::nullopt, true), column("name", "TEXT", true)}));
  const auto& book = named(*listing, "book");
  EXPECT_EQ(book.columns, (std::vector<SchemaColumn>{column("title", "TEXT"), column("author_id", "INTEGER")}));
  EXPECT_EQ(book.indexes, (std::vector<std::pair<std::string, bool>>{{"book_title", false}}));
  EXPECT_EQ(book.foreign_keys, (std::vector<std::array<std::string, 3>>{{"author_id", "author", "id"}}));
}

TEST(LocalSchema, ListsGeneratedColumnsLookAlikeNamesUndescribableViewsAndNamesThatAreNotUtf8) {
  Fixture f;
  // Creating a view does not resolve what its SELECT refers to, so marked and pages can be created
  // and fail only when they are described. The byte 0xFF never occurs in valid UTF-8.
  const std::string id = f.open_db(
      "a.db",
      "CREATE TABLE g(a INT, b INT GENERATED ALWAYS AS (a * 2) VIRTUAL, c TEXT AS (a || 'x') STORED);"
      "CREATE TABLE sqlitex(x);"
      "CREATE VIRTUAL TABLE docs USING fts5(body);"
      "CREATE VIEW marked AS SELECT highlight(docs, 0, '[', ']') AS h FROM docs;"
      "CREATE VIEW pages AS SELECT name FROM dbstat;"
      "CREATE TABLE \"t\xff\"(x INTEGER PRIMARY KEY, y REFERENCES g(a));"
      "CREATE INDEX t_y ON \"t\xff\"(y);",
      false);
  auto listing = local_schema(f.ws(), id, false);
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_THAT(names(*listing), ::testing::IsSupersetOf({"g", "sqlitex", "docs", "marked", "pages", "t\xff"}));

  // The words GENERATED ALWAYS are not part of the reported type, so b is plain INT.
  EXPECT_EQ(named(*listing, "g").columns,
            (std::vector<SchemaColumn>{column("a", "INT"), column("b", "INT"), column("c", "TEXT")}))
      << "generated columns are listed";
  // FTS5 also declares hidden columns, one named after the table and one named rank; body alone
  // may remain.
  EXPECT_EQ(named(*listing, "docs").columns, (std::vector<SchemaColumn>{column("body", "")}))
      << "the hidden columns of a virtual table are not";
  for (const char* view : {"marked", "pages"}) {
    EXPECT_TRUE(named(*listing, view).columns.empty()) << view;
    EXPECT_EQ(named(*listing, view).kind, "view");
  }

  const auto& odd = named(*listing, "t\xff");
  EXPECT_EQ(odd.columns, (std::vector<SchemaColumn>{column("x", "INTEGER", false, std::nullopt, true),
                                                   column("y", "")}));
  EXPECT_EQ(odd.indexes, (std::vector<std::pair<std::string, bool>>{{"t_y", false}}));
  EXPECT_EQ(odd.foreign_keys, (std::vector<std::array<std::string, 3>>{{"y", "g", "a"}}));
  EXPECT_TRUE(schema_object_json(odd).starts_with("{\"name\":\"t\uFFFD\"")) << schema_object_json(odd);
  EXPECT_EQ(schema_object_document(odd)["name"], "t\uFFFD");
}

TEST(LocalSchema, RefusesInTheirOrder) {
  Fixture f;
  const std::string db = f.open_db("a.db", "CREATE TABLE t(x);", false);
  const std::string csv = f.open_text("a.csv", "a\n1\n");
  // The unknown id wins over the missing grant, as there is no source whose grants could be read.
  EXPECT_EQ(local_schema(f.ws(), "nope", true).error(), kSourceNotOpenSentence);
  EXPECT_EQ(local_schema(f.ws(), csv, false).error(), "Choose a SQLite database.");
  // The same CSV source gives another message with ai set, because the grant is tested before the
  // source kind.
  EXPECT_EQ(local_schema(f.ws(), csv, true).error(), "Schema access is not granted for this source.");
  {
    auto held = f.source(db)->sqlite->connection.try_lock();
    ASSERT_TRUE(held);
    auto elsewhere = [&](bool ai) {
      std::string error;
      // The lock is held by this thread, so the listing is asked for from another one. join makes
      // sure the error is written before it is read.
      std::thread([&] { error = local_schema(f.ws(), db, ai).error(); }).join();
      return error;
    };
    EXPECT_EQ(elsewhere(true), "Schema access is not granted for this source.")
        << "the grant is tested before the connection is touched";
    EXPECT_EQ(elsewhere(false), "The database is busy. Try again after the query finishes.");
  }
  // Row access stays off: a listing needs the schema grant alone. The lock taken above was
  // released at the end of its block.
  ASSERT_TRUE(grant_ai_access(f.ws(), db, true, false));
  auto listing = local_schema(f.ws(), db, true);
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(names(*listing), std::vector<std::string>{"t"});
}

TEST(QuoteIdentifier, DoublesInnerQuotes) {
  EXPECT_EQ(quote_identifier("plain"), "\"plain\"");
  // The three inner quotes become six; with the two letters and the outer pair the result has ten
  // characters.
  EXPECT_EQ(quote_identifier("a\"b\"\""), "\"a\"\"b\"\"\"\"\"");
  EXPECT_EQ(quote_identifier(""), "\"\"");
}

}  // namespace
}  // namespace cvw::engine
