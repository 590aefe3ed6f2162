/*
 * Feeds SQL scripts to the PostgreSQL dialect and checks two things about a statement: the model
 * it is sorted into, read as the text of describe(), and the SQL rendered for it. The first tests
 * are tables of cases, which parsed() turns into pairs of those texts and expect_cases() compares.
 * Tests that care how the SQL came about call postgres::render_statement, which also tells whether
 * the deparser or the statement's own tokens supplied it. The later tests pin exact error texts
 * with their positions, and the limits on nesting and tree depth. The tests share no state and can
 * run in any order.
 */
#include "remote/sqlparse/postgres_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote/sqlparse/parser.hpp"

namespace cvw::sqlparse {
namespace {

// One statement's outcome as two strings. Even a WITH inside a WITH is compared as a single text,
// so the exact wording of describe() is part of what these tests hold fixed.
struct Got {
  std::string model;  // describe() of the statement, or "error"
  std::string sql;    // its rendering, or the error
};

// Goes through the general parse_script with Dialect::postgres rather than postgres::parse_script,
// so the choice of dialect is exercised too. A script without statements gives an empty vector.
std::vector<Got> parsed(std::string_view script) {
  auto statements = parse_script(script, Dialect::postgres);
  // A failure becomes one entry, so it passes a check for one statement and shows up only when the
  // model is compared: "error" differs from whatever the case expected.
  if (!statements) return {{"error", statements.error()}};
  std::vector<Got> out;
  for (const Statement& s : *statements) out.push_back({describe(s), s.sql});
  return out;
}

// The script must hold exactly one statement. The model is compared as a whole string, so a new
// word in describe() has to be added to each case it touches.
struct Case {
  const char* script;
  const char* model;
  const char* sql;  // nullptr: not checked
};

// Has to return void because ASSERT_EQ leaves the function with a plain return. A wrong number of
// statements therefore skips the rest of this table but not the rest of the calling test, while a
// wrong model or rendering lets the later cases run.
void expect_cases(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    auto got = parsed(c.script);
    // Must come before got[0] is read below. The message guards itself in the same way, since it
    // is built just when the size is wrong and the vector may be empty.
    ASSERT_EQ(got.size(), 1u) << c.script << ": " << (got.empty() ? "" : got[0].sql);
    EXPECT_EQ(got[0].model, c.model) << c.script;
    if (c.sql != nullptr) {
      EXPECT_EQ(got[0].sql, c.sql) << c.script;
    }
  }
}

// In the model, brackets hold the operands of set operations. A chain on the left is flattened and
// a group on the right keeps its own brackets: "1 union all 2 except 3" is one list of three, but
// "1 union 2 intersect 3" nests, because INTERSECT binds tighter. Round brackets mark an operand
// with clauses of its own, such as ORDER BY, FOR UPDATE or WITH. ORDER BY and LIMIT are not named
// themselves, whereas locking clauses and INTO are.
TEST(PostgresParser, Queries) {
  expect_cases({
      {"select 1", "query select", "SELECT 1"},
      {"select 1;", "query select", "SELECT 1"},
      {"  table t ; -- done", "query other", "table t"},
      {"SELECT a FROM t WHERE b = 'x' -- a comment", "query select", "SELECT a FROM t WHERE b = 'x'"},
      {"select * from t for update", "query select for update", "SELECT * FROM t FOR UPDATE"},
      {"select * from t for no key update skip locked", "query select for no key update",
       "SELECT * FROM t FOR NO KEY UPDATE SKIP LOCKED"},
      // The deparser writes this "FOR SHARE OF tNOWAIT", which locks another table and waits: the
      // rendering does not parse back to the same tree, so the statement's own tokens are sent.
      {"select * from t for share of t nowait", "query select for share",
       "select * from t for share of t nowait"},
      // Likewise "SELECT 8.y", which selects 8 under the name y.
      {"select (8).y", "query select", "select (8).y"},
      {"select * from t for key share", "query select for key share", "SELECT * FROM t FOR KEY SHARE"},
      {"select * from t for update for share", "query select for update for share", nullptr},
      {"select * into t2 from t", "query select into", "SELECT * INTO t2 FROM t"},
      {"select * into temporary t2 from t", "query select into", nullptr},
      {"values (1, 'a'), (2, 'b')", "query values", "VALUES (1, 'a'), (2, 'b')"},
      {"values (1) order by 1 limit 1", "query values", nullptr},
      // TABLE t reads as SELECT * FROM t in the tree, but the policy counts it apart; the
      // deparser would write SELECT * FROM t, so it is rendered from its tokens and stays TABLE.
      {"table t", "query other", "table t"},
      {"TABLE ONLY s.t", "query other", nullptr},
      {"select * from t", "query select", "SELECT * FROM t"},
      {"with a as (select 1) select * from a", "query with(a: select) select",
       "WITH a AS (SELECT 1) SELECT * FROM a"},
      {"with recursive r(n) as (select 1 union all select n + 1 from r where n < 3) select * from r",
       "query with(r: [select union select]) select", nullptr},
      {"with a as (delete from t returning *) select * from a", "query with(a: other) select",
       "WITH a AS (DELETE FROM t RETURNING *) SELECT * FROM a"},
      {"with a as (insert into t values (1) returning *), b as (select 2) select * from a, b",
       "query with(a: other, b: select) select", nullptr},
      {"with a as (update t set x = 1 returning *) select 1", "query with(a: other) select", nullptr},
      {"with a as (select * from t for update) select * from a", "query with(a: select for update) select",
       nullptr},
      {"with a as (with b as (select 1) select * from b) select * from a",
       "query with(a: with(b: select) select) select", nullptr},
      {"select 1 union all select 2 except select 3", "query [select union select except select]",
       "(SELECT 1 UNION ALL SELECT 2) EXCEPT SELECT 3"},
      {"select 1 union select 2 intersect select 3", "query [select union [select intersect select]]",
       "SELECT 1 UNION (SELECT 2 INTERSECT SELECT 3)"},
      {"select 1 union (select 2 union select 3) intersect select 4",
       "query [select union [select union select intersect select]]", nullptr},
      {"(select 1 order by 1) union select 2", "query [(select) union select]",
       "(SELECT 1 ORDER BY 1) UNION SELECT 2"},
      {"(select 1 for update) union all select 2", "query [(select for update) union select]", nullptr},
      {"select 1 union (with a as (select 1) select * from a)",
       "query [select union (with(a: select) select)]", nullptr},
      {"(select 1 union select 2) order by 1 limit 1", "query [select union select]", nullptr},
      {"select 1 union select 2 for update", "query [select union select] for update", nullptr},
      {"table a union table b", "query [other union other]", nullptr},
      {"values (1) union select 2", "query [values union select]", nullptr},
      {"((select 1))", "query select", "SELECT 1"},
      // Locking clauses of subqueries and derived tables are not the query's own.
      {"select * from (select * from t for update) s", "query select", nullptr},
      {"select (select 1 from t for update)", "query select", nullptr},
  });
}

// Variants share one model: TEMPORARY, UNLOGGED, IF NOT EXISTS, PARTITION OF and CREATE TABLE AS
// all stay "create table", and a materialized view is created as "create view" although dropping
// one has a model of its own. Renames, SET SCHEMA and OWNER TO count as "alter table" when a table
// is named. The rendering may spell out a default, as in "USING btree" for an index that named no
// method.
TEST(PostgresParser, DataChangesAndTableDdl) {
  expect_cases({
      {"insert into t values (1)", "insert", "INSERT INTO t VALUES (1)"},
      {"with a as (select 1) insert into t select * from a", "insert", nullptr},
      {"insert into t values (1) on conflict do nothing returning *", "insert", nullptr},
      {"update t set a = 1 where b", "update", "UPDATE t SET a = 1 WHERE b"},
      {"delete from t where a = 1", "delete", "DELETE FROM t WHERE a = 1"},
      {"truncate t", "truncate", "TRUNCATE t"},
      {"truncate table a, b restart identity cascade", "truncate", nullptr},
      {"create table t (a int primary key, b text)", "create table", nullptr},
      {"create temporary table t (a int)", "create table", nullptr},
      {"create unlogged table if not exists t (a int)", "create table", nullptr},
      {"create table p1 partition of p for values in (1)", "create table", nullptr},
      {"create table t as select 1", "create table", "CREATE TABLE t AS SELECT 1"},
      {"create table t as select 1 with no data", "create table", nullptr},
      {"create view v as select 1", "create view", "CREATE VIEW v AS SELECT 1"},
      {"create or replace temp view v as select 1", "create view", nullptr},
      {"create recursive view v (n) as select 1", "create view", nullptr},
      {"create materialized view m as select 1", "create view", "CREATE MATERIALIZED VIEW m AS SELECT 1"},
      {"create index i on t (a)", "create index", "CREATE INDEX i ON t USING btree (a)"},
      {"create unique index concurrently if not exists i on t using gin (a)", "create index", nullptr},
      {"alter table t add column b int", "alter table", nullptr},
      {"alter table if exists t drop column b", "alter table", nullptr},
      {"alter table t rename to u", "alter table", "ALTER TABLE t RENAME TO u"},
      {"alter table t rename column a to b", "alter table", "ALTER TABLE t RENAME COLUMN a TO b"},
      {"alter table t rename constraint c to d", "alter table", nullptr},
      {"alter table t set schema s", "alter table", "ALTER TABLE t SET SCHEMA s"},
      {"alter table t owner to u", "alter table", nullptr},
      {"alter table only t attach partition p for values in (1)", "alter table", nullptr},
  });
}

// The object type alone decides the model; IF EXISTS, CASCADE, CONCURRENTLY and WITH (FORCE) leave
// it unchanged. DROP USER and DROP GROUP are also rendered as DROP ROLE, so the SQL can differ in
// its words from the script.
TEST(PostgresParser, DropSortsByMeaning) {
  expect_cases({
      {"drop table t", "drop table", "DROP TABLE t"},
      {"drop table if exists a, b cascade", "drop table", "DROP TABLE IF EXISTS a, b CASCADE"},
      {"drop view v", "drop view", "DROP VIEW v"},
      {"drop index concurrently i", "drop index", nullptr},
      {"drop materialized view m", "drop materialized view", "DROP MATERIALIZED VIEW m"},
      {"drop schema s cascade", "drop schema", nullptr},
      {"drop sequence s", "drop sequence", nullptr},
      {"drop type t", "drop type", nullptr},
      // Statements of their own in the tree, generic DROPs by meaning.
      {"drop database d", "drop database", "DROP DATABASE d"},
      {"drop database if exists d with (force)", "drop database", nullptr},
      {"drop role r", "drop role", "DROP ROLE r"},
      {"drop user u", "drop role", "DROP ROLE u"},  // other spellings of DROP ROLE
      {"drop group g", "drop role", "DROP ROLE g"},
      // Generic DROPs in the tree, but not of the named object types: not allowed.
      {"drop function f", "other", "DROP FUNCTION f"},
      {"drop function f(int)", "other", nullptr},
      {"drop procedure p", "other", nullptr},
      {"drop routine r", "other", nullptr},
      {"drop aggregate a(int)", "other", nullptr},
      {"drop trigger tr on t", "other", nullptr},
      {"drop extension e", "other", nullptr},
      {"drop domain d", "other", nullptr},
      {"drop policy p on t", "other", nullptr},
      {"drop foreign table f", "other", nullptr},
      {"drop server s", "other", nullptr},
      {"drop collation c", "other", nullptr},
      {"drop rule r on t", "other", nullptr},
      {"drop event trigger e", "other", nullptr},
      {"drop publication p", "other", nullptr},
      {"drop tablespace ts", "other", nullptr},
      {"drop owned by u", "other", nullptr},
      {"drop subscription s", "other", nullptr},
  });
}

// EXPLAIN wraps the model of the statement it explains, and ANALYZE does not show there: "explain
// analyze delete" is still "explain(delete)". For transactions the model adds a suffix only where
// the meaning changes, so "commit and no chain" equals a plain commit, while ROLLBACK TO is marked
// +savepoint because it does not end the transaction. Savepoints and two-phase commit fall to
// "other".
TEST(PostgresParser, ExplainAndTransactions) {
  expect_cases({
      {"explain select 1", "explain(query select)", "EXPLAIN SELECT 1"},
      {"explain analyze delete from t", "explain(delete)", "EXPLAIN (ANALYZE) DELETE FROM t"},
      {"explain (analyze, buffers, format json) select * from t for update",
       "explain(query select for update)", nullptr},
      {"explain with a as (select 1) select * from a", "explain(query with(a: select) select)", nullptr},
      {"explain create table t as select 1", "explain(create table)", nullptr},
      {"explain execute p", "explain(other)", nullptr},
      {"begin", "begin", "BEGIN"},
      {"begin work", "begin", "BEGIN"},
      {"begin transaction", "begin", "BEGIN"},
      {"start transaction", "begin", "START TRANSACTION"},
      {"begin isolation level serializable", "begin +characteristics",
       "BEGIN ISOLATION LEVEL SERIALIZABLE"},
      {"start transaction read only", "begin +characteristics", "START TRANSACTION READ ONLY"},
      {"begin read write", "begin +characteristics", nullptr},
      {"begin deferrable", "begin +characteristics", nullptr},
      {"commit", "commit", "COMMIT"},
      {"commit work", "commit", "COMMIT"},
      {"end", "commit", "COMMIT"},
      {"end transaction", "commit", "COMMIT"},
      {"commit and chain", "commit +chain", "COMMIT AND CHAIN"},
      {"commit and no chain", "commit", "COMMIT"},
      {"rollback", "rollback", "ROLLBACK"},
      {"abort", "rollback", "ROLLBACK"},
      {"rollback and chain", "rollback +chain", "ROLLBACK AND CHAIN"},
      {"rollback to savepoint s", "rollback +savepoint", "ROLLBACK TO SAVEPOINT s"},
      {"rollback work to s", "rollback +savepoint", "ROLLBACK TO SAVEPOINT s"},
      {"savepoint s", "other", "SAVEPOINT s"},
      {"release savepoint s", "other", nullptr},
      {"prepare transaction 'x'", "other", nullptr},
      {"commit prepared 'x'", "other", nullptr},
      {"rollback prepared 'x'", "other", nullptr},
  });
}

// "other" takes in whatever has no model of its own, including statements that look close to one
// that has. ALTER TABLE ALL IN TABLESPACE is not "alter table", CREATE SCHEMA with a table inside
// is not "create table", and PREPARE or DECLARE CURSOR around a SELECT is not a query. Renaming a
// view or an index lands here too, unlike renaming a table.
TEST(PostgresParser, OtherStatements) {
  // The CREATE TRIGGER script is two adjacent literals with no comma between them, which C++ joins
  // into one; a comma there would make two broken scripts.
  for (const char* script : {
           "set search_path to x", "set local statement_timeout = 0", "reset all", "show work_mem",
           "set transaction isolation level serializable", "set session characteristics as transaction read only",
           "call p()", "copy t to stdout", "copy t from '/tmp/x'", "grant select on t to u",
           "grant r to u", "revoke select on t from u", "lock table t", "vacuum t", "analyze t",
           "comment on table t is 'x'", "prepare s as select 1", "execute s", "deallocate s",
           "do $$ begin end $$", "listen c", "notify c", "discard all", "checkpoint", "reindex table t",
           "cluster t", "refresh materialized view m", "declare c cursor for select 1", "fetch c",
           "close c", "create function f() returns int language sql as 'select 1'",
           "create procedure p() language sql as 'select 1'", "create trigger tr after insert on t "
           "for each row execute function f()",
           "create extension e", "create schema s", "create schema s create table t (a int)",
           "create database d", "create role r", "create user u", "create sequence s",
           "create domain d as int", "create type t as enum ('a')", "create type t as (a int)",
           "create policy p on t using (true)", "create rule r as on insert to t do nothing",
           "create foreign table f (a int) server s", "alter system set work_mem = '1MB'",
           "alter database d set x = 1", "alter role r superuser", "alter index i rename to j",
           "alter view v rename to w", "alter view v rename column a to b",
           "alter materialized view m rename to n", "alter sequence s restart", "alter type t add value 'b'",
           "alter foreign table f add column b int", "alter index i set tablespace s",
           "alter table all in tablespace a set tablespace b", "alter function f() owner to u",
           "merge into t using s on t.a = s.a when matched then delete", "load 'x'",
           "security label on table t is 'x'", "import foreign schema s from server v into t",
       }) {
    auto got = parsed(script);
    ASSERT_EQ(got.size(), 1u) << script << ": " << (got.empty() ? "" : got[0].sql);
    EXPECT_EQ(got[0].model, "other") << script;
  }
}

TEST(PostgresParser, ScriptsSplitIntoStatements) {
  // Semicolons inside a string, a line comment, a quoted identifier and a dollar-quoted string
  // must not split the script, and the empty statement between ";;" must not be counted, which
  // leaves four.
  auto got = parsed("select 1; select ';' ; -- x;y\n select \"a;b\" from t;; select $q$;$q$");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].sql, "SELECT 1");
  EXPECT_EQ(got[1].sql, "SELECT ';'");
  EXPECT_EQ(got[2].sql, "SELECT \"a;b\" FROM t");
  EXPECT_EQ(got[3].sql, "SELECT ';'");
  for (const char* empty : {"", " ; ; ", "-- only a comment", "/* a */ -- b\n", "/* /* nested */ */;"}) {
    auto none = parse_script(empty, Dialect::postgres);
    ASSERT_TRUE(none) << empty;
    EXPECT_TRUE(none->empty()) << empty;
  }
  // render_limit bounds the rendering, not the parsing. With a limit of 2 the third statement is
  // still returned and still has its kind, but its sql is empty, so empty text must not be taken
  // to mean that there was no statement.
  auto limited = parse_script("select 1; select 2; select 3", Dialect::postgres,
                              ParseOptions{.render_limit = 2});
  ASSERT_TRUE(limited);
  ASSERT_EQ(limited->size(), 3u);
  EXPECT_EQ((*limited)[1].sql, "SELECT 2");
  EXPECT_EQ((*limited)[2].sql, "");
  EXPECT_EQ((*limited)[2].kind, StatementKind::query);
}

// Different spellings of a constant come out as one plain form: E'x\ty' holds a real tab
// afterwards, and U&'\0041' becomes 'A'. Operators get explicit parentheses, so 1 + 2 * 3 - 4
// turns into (1 + (2 * 3)) - 4.
TEST(PostgresParser, RenderingIsCanonicalAndMeansTheSame) {
  struct Render {
    const char* script;
    const char* sql;
  };
  for (auto [script, sql] : std::initializer_list<Render>{
           {"select 'a'\n'b'", "SELECT 'ab'"},
           {"select $$it's$$, E'x\\ty', U&'\\0041'", "SELECT 'it''s', 'x\ty', 'A'"},
           {"select \"Mixed\" from \"T\" /* c */", "SELECT \"Mixed\" FROM \"T\""},
           {"select 1::int, cast('2' as bigint)", "SELECT 1::int, '2'::bigint"},
           {"select 1 + 2 * 3 - 4", "SELECT (1 + (2 * 3)) - 4"},
           {"select date '2024-01-31', interval '1 day'", "SELECT '2024-01-31'::date, '1 day'::interval"},
           {"select 'é' || \"ü\" from t", "SELECT 'é' || \"ü\" FROM t"},
       }) {
    auto got = parsed(script);
    ASSERT_EQ(got.size(), 1u) << script << ": " << (got.empty() ? "" : got[0].sql);
    EXPECT_EQ(got[0].sql, sql) << script;
    // The rendering parses again, to itself.
    auto again = parsed(got[0].sql);
    ASSERT_EQ(again.size(), 1u) << got[0].sql;
    // Rendering must be a fixed point: parsing the output and rendering it again may not change it
    // further.
    EXPECT_EQ(again[0].sql, got[0].sql);
  }
}

TEST(PostgresParser, RendersFromTokensWhenTheDeparserDiffers) {
  // The deparser writes "1+1+1" as "((1 + 1) + 1)"; for a long chain that would nest deeper
  // than a script may, so the statement's own tokens are sent instead, comments dropped.
  std::string chain = "select 1";
  // With n operators the deparser nests n - 1 parentheses, so these 100 would need 99, above the
  // 50 levels a script may have. The one at 50 has a comment and no spaces, to test what takes the
  // place of a dropped comment.
  for (int i = 0; i < 100; ++i) chain += (i == 50 ? "+/* c */1" : " + 1");
  chain += " -- end";
  auto rendered = postgres::render_statement(chain);
  ASSERT_TRUE(rendered) << rendered.error();
  EXPECT_EQ(rendered->how, postgres::Rendering::from_tokens);
  std::string expected = "select 1";
  // The comment after the plus leaves a single space, while no space is added before the plus
  // where the script had none. The trailing line comment vanishes along with the space before it.
  for (int i = 0; i < 100; ++i) expected += (i == 50 ? "+ 1" : " + 1");
  EXPECT_EQ(rendered->sql, expected);

  // The counterpart below the limit: two operators need one pair of parentheses, so the deparser's
  // form parses back and is used.
  auto short_chain = postgres::render_statement("select 1 + 1 + 1");
  ASSERT_TRUE(short_chain);
  EXPECT_EQ(short_chain->how, postgres::Rendering::deparsed);
  EXPECT_EQ(short_chain->sql, "SELECT (1 + 1) + 1");
}

TEST(PostgresParser, TokenRenderingKeepsLineBreaksThatJoinStrings) {
  // 'a'<newline>'b' is one constant 'ab' (one token, kept whole); on one line it would be a
  // syntax error.
  std::string chain = "select 'a'\n  'b' || 'c'";
  // Brings the chain to 61 operators, enough for the deparser's nesting to pass 50 levels and
  // force the rendering from tokens.
  for (int i = 0; i < 60; ++i) chain += " || 'c'";
  auto rendered = postgres::render_statement(chain);
  ASSERT_TRUE(rendered) << rendered.error();
  EXPECT_EQ(rendered->how, postgres::Rendering::from_tokens);
  // The break and the indent inside the joined constant survive byte for byte, since they belong
  // to the token and are not space between tokens.
  EXPECT_TRUE(rendered->sql.starts_with("select 'a'\n  'b' || 'c' || 'c'")) << rendered->sql;
  auto again = parse_script(rendered->sql, Dialect::postgres);
  ASSERT_TRUE(again) << again.error();
}

// Taking the scanner's token text as it stands would lose these constants, so a token's text is
// read up to the start of the next one. That stretch can also contain a comment, which still has
// to go: the one after the quoted identifier checks this. UESCAPE '!' makes the exclamation mark
// the escape character and must stay with its string.
TEST(PostgresParser, TokenRenderingKeepsUnicodeEscapes) {
  // The scan reports U&'...' as an empty token and U&"..." as "U": tokens reach to the next one.
  std::string chain = "select U&'\\0041' || U&\"d\\0061t\" /* c */ || U&'x!0042' UESCAPE '!'";
  for (int i = 0; i < 60; ++i) chain += " || 'c'";
  chain += " from t";
  auto rendered = postgres::render_statement(chain);
  ASSERT_TRUE(rendered) << rendered.error();
  EXPECT_EQ(rendered->how, postgres::Rendering::from_tokens);
  std::string expected = "select U&'\\0041' || U&\"d\\0061t\" || U&'x!0042' UESCAPE '!'";
  for (int i = 0; i < 60; ++i) expected += " || 'c'";
  expected += " from t";
  EXPECT_EQ(rendered->sql, expected);
}

// Columns count from 1 and in characters, not bytes. In the third script the two-byte é takes one
// column, which puts t at 18 instead of 19; frm is read as an alias, so the error falls on the
// word after it. At the end of input the column is one past the last character: 13 characters give
// column 14. Positions refer to the whole script, not to the statement that failed.
TEST(PostgresParser, SyntaxErrorsSayWhere) {
  struct Error {
    const char* script;
    const char* error;
  };
  for (auto [script, error] : std::initializer_list<Error>{
           {"selec 1", "sql parser error: syntax error at or near \"selec\" at line 1, column 1"},
           {"select 1 from", "sql parser error: syntax error at end of input at line 1, column 14"},
           {"select 1;\n  select 'é' frm t", "sql parser error: syntax error at or near \"t\" at line 2, column 18"},
           {"select 1; select 'open", "sql parser error: unterminated quoted string at or near \"'open\" at line 1, column 18"},
           {"select /* open", "sql parser error: unterminated /* comment at or near \"/* open\" at line 1, column 8"},
           {"select $$ open", "sql parser error: unterminated dollar-quoted string at or near \"$$ open\" at line 1, column 8"},
           {"select \"open", "sql parser error: unterminated quoted identifier at or near \"\"open\" at line 1, column 8"},
       }) {
    auto got = parse_script(script, Dialect::postgres);
    ASSERT_FALSE(got) << script;
    EXPECT_EQ(got.error(), error) << script;
  }
}

// The cut applies to the parser's own message, without our "sql parser error: " in front or the
// position behind. Of its 160 bytes, 42 are used up to and including the two-byte é, which leaves
// 118 x's. The dots replace the rest, closing quote included.
TEST(PostgresParser, ErrorsQuoteOnlyTheStartOfALongText) {
  auto got = parse_script("select 'é" + std::string(100000, 'x'), Dialect::postgres);
  ASSERT_FALSE(got);
  // The message is cut at 160 bytes: 42 of them come before the x's.
  EXPECT_EQ(got.error(), "sql parser error: unterminated quoted string at or near \"'é" +
                             std::string(160 - 42, 'x') + "... at line 1, column 8");
}

// U+064B takes two bytes in UTF-8, so quoting just the first would leave half a character in the
// message. It is replaced by U+FFFD, which keeps the error text valid for whoever prints or
// encodes it.
TEST(PostgresParser, ErrorsAreValidUtf8) {
  // The scanner quotes "0" and the first byte of the letter after it.
  auto got = parse_script("select 0\u064b", Dialect::postgres);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "sql parser error: trailing junk after numeric literal at or near "
                         "\"0\uFFFD\" at line 1, column 8");
}

// Both checks report a position, counted like that of a syntax error. The explicit length of 23 is
// needed because std::string would otherwise stop at the NUL itself, and the test would pass in a
// plain "select 1;".
TEST(PostgresParser, RefusesNulAndInvalidUtf8) {
  // libpg_query reads a C string: everything after a NUL would silently vanish.
  auto nul = parse_script(std::string("select 1;\0 drop table t", 23), Dialect::postgres);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(),
            "sql parser error: the script contains a NUL character at line 1, column 10; remove it");
  // 0xC3 opens a two-byte sequence, but the "(" after it cannot continue one, so the error points
  // at column 9, where the bad byte stands.
  auto bad = parse_script("select '\xc3('", Dialect::postgres);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "sql parser error: the script is not valid UTF-8 at line 1, column 9");
}

// Pins the limit from both sides: 50 levels are accepted and 51 refused. Round and square brackets
// share one count, so 30 of one around 21 of the other is too deep although neither reaches 50
// alone. The last script never closes its parentheses, yet it must give the nesting error rather
// than a syntax error at the end of input.
TEST(PostgresParser, NestingDeeperThanFiftyLevelsIsRefused) {
  auto nested = [](int levels, char open, char close, std::string_view inner) {
    return std::string(levels, open) + std::string(inner) + std::string(levels, close);
  };
  EXPECT_TRUE(parse_script("select " + nested(50, '(', ')', "1"), Dialect::postgres));
  EXPECT_TRUE(parse_script("select array" + nested(50, '[', ']', "1"), Dialect::postgres));
  for (const std::string& deep : {
           "select " + nested(51, '(', ')', "1"),
           nested(60, '(', ')', "select 1"),
           "select array" + nested(51, '[', ']', "1"),
           "select " + nested(30, '(', ')', "array" + nested(21, '[', ']', "1")),
           std::string(100000, '('),
       }) {
    auto got = parse_script(deep, Dialect::postgres);
    // The message shows only the first 80 characters, as one of the scripts is 100000 long.
    ASSERT_FALSE(got) << deep.substr(0, 80);
    EXPECT_EQ(got.error(), "sql parser error: recursion limit exceeded");
  }
  // Parentheses inside strings, identifiers and comments do not count.
  EXPECT_TRUE(parse_script("select '" + std::string(100, '(') + "', \"" + std::string(100, '(') +
                               "\" /* " + std::string(100, '(') + " */",
                           Dialect::postgres));
}

// Brackets are not the only way to nest, so the bracket count alone would let these scripts
// through. max_tree_depth bounds the tree itself.
TEST(PostgresParser, DeepTreesWithoutParenthesesGiveSentences) {
  // A chain of operators builds a tree one level deeper per operator: long chains are refused
  // with the nesting sentence, never by running out of stack.
  std::string sum = "select 1";
  // Gives a script of 999,988 bytes with 499,990 operators, far beyond the 10000 levels of
  // max_tree_depth. Here the exact error is checked; the two refusals after it check only that
  // parsing fails, whatever the message.
  for (int i = 0; i < 499'990; ++i) sum += "+1";
  auto got = parse_script(sum, Dialect::postgres);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "sql parser error: recursion limit exceeded");

  std::string nots = "select ";
  for (int i = 0; i < 20000; ++i) nots += "not ";
  EXPECT_FALSE(parse_script(nots + "true", Dialect::postgres));

  std::string cases = "select ";
  // Each CASE sits in the THEN result of the one before it, so the 5000 nest inside each other
  // instead of standing side by side.
  for (int i = 0; i < 5000; ++i) cases += "case when true then ";
  cases += "1";
  for (int i = 0; i < 5000; ++i) cases += " end";
  EXPECT_FALSE(parse_script(cases, Dialect::postgres));

  // A long UNION is flat in our model and is accepted.
  std::string unions = "select 1";
  // The parse tree still grows by one level per UNION, but 5000 stays below max_tree_depth, so the
  // chain is accepted where the sum above was not.
  for (int i = 0; i < 5000; ++i) unions += " union select 1";
  auto long_union = parse_script(unions, Dialect::postgres);
  ASSERT_TRUE(long_union) << long_union.error();
  // 5000 operators join 5001 operands, all in one list. Code that walks the model can loop over
  // them and need not recurse once per UNION.
  EXPECT_EQ(long_union->front().query->body.operands.size(), 5001u);
  EXPECT_EQ(long_union->front().sql, unions);  // the deparser would nest 5000 parentheses
}

}  // namespace
}  // namespace cvw::sqlparse
