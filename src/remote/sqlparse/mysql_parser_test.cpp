/*
 * Checks the MySQL side of parse_script() from the outside: script text goes in, and each
 * resulting statement is compared through its describe() text, its rendering, or both. The
 * table-driven tests send their rows through small helpers that end in expect_script(), or read
 * the pairs from parsed() themselves. Tests of error texts, byte checks, nesting and length call
 * parse_script() directly, because they need the raw result. The tests share no state, so their
 * order does not matter. A change to the wording of describe() or of an error message shows up
 * here as a failed comparison.
 */
#include "remote/sqlparse/mysql_parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote/sqlparse/parser.hpp"

namespace cvw::sqlparse {
namespace {

// One statement as the tests see it. A failed parse takes the same shape, so it can be counted,
// compared and printed like a statement.
struct Expected {
  std::string model;  // describe() of the statement, or "error"
  std::string sql;    // its rendering, or the error
};

// Flattens a parse into comparable pairs, in script order. A script without statements gives an
// empty list, while a failure gives exactly one entry whose model is "error", so the two cannot be
// mistaken for each other.
std::vector<Expected> parsed(std::string_view script) {
  std::vector<Expected> out;
  auto statements = parse_script(script, Dialect::mysql);
  if (!statements) return {{"error", statements.error()}};
  for (const Statement& s : *statements) out.push_back({describe(s), s.sql});
  return out;
}

void expect_script(std::string_view script, std::vector<Expected> expected) {
  auto got = parsed(script);
  // The counts must match before the loop, which indexes expected by the positions of got.
  // ASSERT_EQ leaves only this helper, so the calling test goes on with its next script. The first
  // entry is printed because after a failed parse it holds the error message.
  ASSERT_EQ(got.size(), expected.size())
      << script << "\nfirst: " << (got.empty() ? "" : got.front().model + " " + got.front().sql);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].model, expected[i].model) << script << " #" << i;
    EXPECT_EQ(got[i].sql, expected[i].sql) << script << " #" << i;
  }
}

// For a script that must yield exactly one statement: a stray split or a dropped statement already
// fails on the count.
void expect_one(std::string_view script, const char* model, const char* sql) {
  expect_script(script, {{model, sql}});
}

// One statement each, rendered exactly as written (single spaces, no comments).
struct Model {
  // Used twice by expect_models(), as the input and as the expected rendering.
  const char* script;
  const char* model;
};
// The rows list only the model, yet a wrong rendering fails them as well, since the script itself
// is passed as the expected SQL.
void expect_models(std::initializer_list<Model> cases) {
  for (auto [script, model] : cases) expect_one(script, model, script);
}

// The models use the notation of describe(): square brackets hold a set operation, round ones a
// parenthesised query, and "with(name: ...)" the common table expressions. A lock or INTO is shown
// on the query that carries it, so the FOR UPDATE inside a scalar subquery of the select list
// leaves the outer model at plain "query select".
TEST(MysqlParser, Queries) {
  struct Case {
    const char* script;
    const char* model;
    // Must match to the character. "select 1.5union select 2" parses as two selects, yet its
    // rendering gains no space before "union", because none stood there.
    const char* sql;
  };
  // INTERSECT binds tighter than UNION and EXCEPT, so selects 2 and 3 of the four-part chain form
  // an inner bracket, while the UNION and EXCEPT around it stay on one level. An INTO after the
  // closing parenthesis of "(select 1) into @x" is recorded on the select inside. In "for update
  // into @x" the model still names INTO first, because describe() prints the body before the
  // locks.
  for (auto [script, model, sql] : std::initializer_list<Case>{
           {"select 1", "query select", "select 1"},
           {"SELECT a, (SELECT b FROM u FOR UPDATE) FROM t", "query select",
            "SELECT a, (SELECT b FROM u FOR UPDATE) FROM t"},
           {"select * from t for update", "query select for update", "select * from t for update"},
           {"select * from t for share nowait", "query select for share",
            "select * from t for share nowait"},
           {"select * from t lock in share mode", "query select for share",
            "select * from t lock in share mode"},
           {"select * from t for system_time all", "query select", "select * from t for system_time all"},
           {"select a into @x from t", "query select into", "select a into @x from t"},
           {"select a from t into outfile '/tmp/x'", "query select into",
            "select a from t into outfile '/tmp/x'"},
           {"select a from t for update into @x", "query select into for update",
            "select a from t for update into @x"},
           {"values row(1, 2), row(3, 4)", "query values", "values row(1, 2), row(3, 4)"},
           {"VALUES (1), (2)", "query values", "VALUES (1), (2)"},
           {"table t", "query other", "table t"},
           {"TABLE t ORDER BY a LIMIT 2", "query other", "TABLE t ORDER BY a LIMIT 2"},
           {"(select 1)", "query (select)", "(select 1)"},
           {"((select 1) order by 1)", "query ((select))", "((select 1) order by 1)"},
           {"(select 1) into @x", "query (select into)", "(select 1) into @x"},
           {"select 1 union all select 2 union distinct select 3", "query [select union select union select]",
            "select 1 union all select 2 union distinct select 3"},
           {"select 1 union select 2 intersect select 3 except select 4",
            "query [select union [select intersect select] except select]",
            "select 1 union select 2 intersect select 3 except select 4"},
           {"(select 1 for update) union (select 2)",
            "query [(select for update) union (select)]", "(select 1 for update) union (select 2)"},
           {"select 1 union select 2 into @x", "query [select union select into]",
            "select 1 union select 2 into @x"},
           {"select a from t union table u", "query [select union other]", "select a from t union table u"},
           {"with a as (select 1) select * from a", "query with(a: select) select",
            "with a as (select 1) select * from a"},
           {"WITH RECURSIVE r (n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 3), "
            "`b` AS (SELECT 2 FOR UPDATE) SELECT * FROM r",
            "query with(r: [select union select], `b`: select for update) select",
            "WITH RECURSIVE r (n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 3), "
            "`b` AS (SELECT 2 FOR UPDATE) SELECT * FROM r"},
           {"(with a as (select 1) select * from a)", "query (with(a: select) select)",
            "(with a as (select 1) select * from a)"},
           // After a "." or an "@" a keyword is a name.
           {"select t.union, t.into from t", "query select", "select t.union, t.into from t"},
           {"select @union", "query select", "select @union"},
           // The server's number rules decide where a keyword starts.
           {"select 1.5union select 2", "query [select union select]", "select 1.5union select 2"},
           {"select 1union", "query select", "select 1union"},
       }) {
    expect_one(script, model, sql);
  }
}

// A leading WITH clause leaves no trace in the model of an UPDATE or DELETE, and neither does the
// locking SELECT that feeds an INSERT: such statements are classified by the change they make. For
// drops, the second word comes from drop_type, which is why DATABASE and SCHEMA stay apart here
// even though MySQL treats them as synonyms.
TEST(MysqlParser, DataChangesAndTableDdl) {
  expect_models({
      {"insert into t values (1)", "insert"},
      {"INSERT INTO t SELECT * FROM u FOR UPDATE", "insert"},
      {"replace into t values (1)", "insert"},
      {"update t set a = 1", "update"},
      {"delete from t", "delete"},
      {"with c as (select 1) update t set a = 1", "update"},
      {"with c as (select 1) delete from t", "delete"},
      {"truncate t", "truncate"},
      {"truncate table t", "truncate"},
      {"create table t (a int)", "create table"},
      {"create temporary table t (a int)", "create table"},
      {"create or replace table t (a int)", "create table"},
      {"create table t as select 1", "create table"},
      {"create table t select 1", "create table"},
      {"create view v as select 1", "create view"},
      {"create or replace algorithm=merge definer=`root`@`%` sql security invoker view v as "
       "select 1",
       "create view"},
      {"create definer = 'a'@'b' view v as select 1", "create view"},
      {"create definer = current_user() view v as select 1", "create view"},
      {"create index i on t (a)", "create index"},
      {"create unique index i on t (a)", "create index"},
      {"create fulltext index i on t (a)", "create index"},
      {"alter table t add column b int", "alter table"},
      {"alter online table t add column b int", "alter table"},
      {"alter ignore table t add unique (b)", "alter table"},
      {"drop table t", "drop table"},
      {"drop temporary table if exists t", "drop table"},
      {"drop tables a, b", "drop table"},
      {"drop view v", "drop view"},
      {"drop index i on t", "drop index"},
      {"drop database d", "drop database"},
      {"drop schema s", "drop schema"},
      {"drop role r", "drop role"},
      {"drop user u", "drop user"},
      {"drop sequence s", "drop sequence"},
  });
}

// The "+" words are the flags that describe() prints for a plain BEGIN, COMMIT or ROLLBACK with
// something added. The negated forms "and no chain" and "no release" set no flag, so they equal
// the plain statement. ROLLBACK TO counts as a savepoint rollback with or without the word
// SAVEPOINT, and both BEGIN and START TRANSACTION map to the begin kind.
TEST(MysqlParser, TransactionControl) {
  expect_models({
      {"begin", "begin"},
      {"BEGIN WORK", "begin"},
      {"begin transaction", "begin"},
      {"start transaction", "begin"},
      {"start transaction read only", "begin +characteristics"},
      {"start transaction read write", "begin +characteristics"},
      {"start transaction with consistent snapshot", "begin +characteristics"},
      {"begin not atomic select 1", "begin +block"},
      {"commit", "commit"},
      {"commit work", "commit"},
      {"commit and chain", "commit +chain"},
      {"commit work and no chain", "commit"},
      {"commit release", "commit +release"},
      {"commit no release", "commit"},
      {"rollback", "rollback"},
      {"rollback work and chain", "rollback +chain"},
      {"rollback release", "rollback +release"},
      {"rollback to savepoint s", "rollback +savepoint"},
      {"rollback work to s", "rollback +savepoint"},
  });
}

// The text in parentheses is the model of the explained statement, so a lock or a data change
// behind EXPLAIN stays visible to the caller. The options FORMAT, ANALYZE and EXTENDED do not
// alter this text. Only the word EXPLAIN opens this form: "describe select 1" is expected to be
// other.
TEST(MysqlParser, ExplainAndDescribe) {
  expect_models({
      {"explain select 1", "explain(query select)"},
      {"EXPLAIN FORMAT=JSON SELECT * FROM t", "explain(query select)"},
      {"explain format = tree select * from t for update", "explain(query select for update)"},
      {"explain analyze select 1", "explain(query select)"},
      {"explain extended select 1", "explain(query select)"},
      {"explain delete from t", "explain(delete)"},
      {"explain insert into t values (1)", "explain(insert)"},
      {"explain (select 1) union (select 2)", "explain(query [(select) union (select)])"},
      {"explain with a as (select 1) select * from a", "explain(query with(a: select) select)"},
      // The table-description forms are DESCRIBE; EXPLAIN ... INTO sets a variable.
      {"explain t", "other"},
      {"describe t", "other"},
      {"describe select 1", "other"},
      {"desc t", "other"},
      {"explain format=json into @v select 1", "other"},
      {"explain for connection 4", "other"},
  });
}

// These scripts must parse, not fail: a known statement word leads to kind other, whereas an
// unknown one such as "selec" is a syntax error. Any new statement kind or accepted object type
// that covers one of these rows changes its result here.
TEST(MysqlParser, RefusedStatementsAreOfKindOther) {
  for (const char* script :
       {"set @a = 1", "SET autocommit = 0", "set transaction isolation level serializable",
        "show tables", "use d", "call p()", "grant select on t to u", "revoke all on t from u",
        "kill 5", "prepare s from 'select 1'", "execute s", "deallocate prepare s",
        "lock tables t write", "unlock tables", "analyze table t", "optimize table t",
        "savepoint s", "release savepoint s", "load data infile 'x' into table t", "do sleep(1)",
        "handler t open", "flush privileges", "rename table a to b", "xa start 'x'",
        "create function f() returns int return 1", "create procedure p() select 1",
        "create definer=root@localhost procedure p() select 1", "create trigger tr before insert on t for each row set @a=1",
        "create event e on schedule every 1 day do select 1", "create database d", "create schema s",
        "create user u", "create role r", "create sequence s", "create aggregate function f returns int soname 'x'",
        "drop function f", "drop procedure p", "drop trigger tr", "drop event e", "drop server s",
        "drop tablespace ts", "drop prepare s", "alter view v as select 1", "alter database d charset utf8mb4",
        "alter user u identified by 'x'", "alter definer=root@localhost view v as select 1",
        "start slave", "stop replica", "end", "shutdown", "checksum table t", "help 'x'"}) {
    auto got = parsed(script);
    ASSERT_EQ(got.size(), 1u) << script;
    // An exact match also rules out flags and a drop type, since describe() would append them:
    // "drop function f" has to come out as "other", not as "drop" with or without an object name.
    EXPECT_EQ(got[0].model, "other") << script;
  }
}

TEST(MysqlParser, ScriptsSplitAtTopLevelSemicolons) {
  // Five semicolons lie outside quotes and comments or inside them with different effect: those in
  // the string, the comment and the backquoted name do not split. The doubled one at the end
  // encloses nothing and adds no fourth statement.
  expect_script("select 1; select ';' ; -- x;y\n select `a;b`;;", {
                                                                    {"query select", "select 1"},
                                                                    {"query select", "select ';'"},
                                                                    {"query select", "select `a;b`"},
                                                                });
  // An empty list here means success with no statements. A failure would arrive as one "error"
  // entry and break the count.
  expect_script("", {});
  expect_script(" ; ; ", {});
  expect_script("-- only a comment", {});
  expect_script("/* a */ # b\n", {});
  // A procedure body splits where its semicolons stand; the pieces are refused anyway.
  expect_script("create procedure p() begin select 1; end", {
                                                                {"other", "create procedure p() begin select 1"},
                                                                {"other", "end"},
                                                            });
}

// Only the SQL text is compared here, as the scripts differ from their renderings and the models
// are covered elsewhere.
TEST(MysqlParser, RenderingDropsCommentsAndKeepsTokens) {
  struct Case {
    const char* script;
    const char* sql;
  };
  for (auto [script, sql] : std::initializer_list<Case>{
           {"  select\n\t1  ;  ", "select 1"},
           {"select /* a */ 1 -- b\n , 2 # c\n", "select 1 , 2"},
           {"select 1/**/e5", "select 1 e5"},           // a comment separates tokens
           {"select a/**/b from t", "select a b from t"},
           {"select 'a' 'b'", "select 'a' 'b'"},
           {"select 'a\\'; drop table t; -- '", "select 'a\\'; drop table t; -- '"},
           {"select \"it's\", `x``y`", "select \"it's\", `x``y`"},
           // Two dashes never touch in the rendering, so no comment appears that was not there.
           {"select 1--1", "select 1- -1"},
           {"select 1--/* c */1", "select 1- - 1"},
           {"select 1-/* c */-1", "select 1- -1"},
           {"select 'é', `ü`, ç", "select 'é', `ü`, ç"},
       }) {
    auto got = parsed(script);
    ASSERT_EQ(got.size(), 1u) << script;
    EXPECT_EQ(got[0].sql, sql) << script;
  }
}

// A rendering has to be a fixed point: parsing it again must give the same text and the same
// model. The rows pick places where a dropped comment could join or change tokens, such as a name
// before ".b", a hex literal before a string, and numbers that start or end with a dot.
TEST(MysqlParser, RenderingParsesBackToTheSameTokens) {
  for (const char* script :
       {"select 1--/* c */1", "select a/*x*/.b", "select -- x\n-1", "select 1 /* x */ union select 2",
        "select x'1F'/**/'a'", "select @a:=1", "select .5e3, 1.e5, t.5x from t"}) {
    // Each script holds one statement, so front() is the whole result on both passes.
    auto first = parse_script(script, Dialect::mysql);
    ASSERT_TRUE(first) << script;
    auto again = parse_script(first->front().sql, Dialect::mysql);
    ASSERT_TRUE(again) << first->front().sql;
    EXPECT_EQ(again->front().sql, first->front().sql) << script;
    EXPECT_EQ(describe(again->front()), describe(first->front())) << script;
  }
}

// The messages are compared in full, positions included, because callers receive this text. One
// bad statement fails the whole script: "select 1; select (" returns no statements, although its
// first one is complete.
TEST(MysqlParser, SyntaxErrors) {
  struct Case {
    const char* script;
    const char* error;
  };
  // Columns count from 1 within the line, not within the statement, so the parenthesis of the
  // second select in "select 1; select (" is at column 18. In "with select 1" the word select is
  // taken as the name of the table expression, so the error falls on the 1 after it. "select 1 1
  // union" fails only on the missing operand: the second 1 draws no complaint. Long quoted text is
  // cut between characters, never inside an é.
  for (auto [script, error] : std::initializer_list<Case>{
           {"selec 1", "sql parser error: expected an SQL statement, found selec at line 1, column 1"},
           {"select 1 1 union", "sql parser error: expected SELECT, VALUES, TABLE or a parenthesised query, found end of statement"},
           {"begin 'ééééééééééééééééééééé'", "sql parser error: unexpected 'ééééééééééééééééééé... at line 1, column 7"},
           {"'x'", "sql parser error: expected an SQL statement, found 'x' at line 1, column 1"},
           {"select (1", "sql parser error: the ( at line 1, column 8 is not closed"},
           {"select 1)", "sql parser error: unexpected ) at line 1, column 9"},
           {"select 1; select (", "sql parser error: the ( at line 1, column 18 is not closed"},
           {"with a as select 1 select 1",
            "sql parser error: expected '(', found select at line 1, column 11"},
           {"with select 1",
            "sql parser error: expected AS, found 1 at line 1, column 13"},
           {"with a as (select 1)", "sql parser error: expected SELECT, VALUES, TABLE or a "
                                    "parenthesised query, found end of statement"},
           {"select 1 union", "sql parser error: expected SELECT, VALUES, TABLE or a parenthesised "
                              "query, found end of statement"},
           {"values (1) into @x", "sql parser error: INTO cannot follow a VALUES list, at line 1, column 12"},
           {"begin select 1", "sql parser error: unexpected select at line 1, column 7"},
           {"commit and", "sql parser error: expected CHAIN, found end of statement"},
           {"commit to s", "sql parser error: unexpected to at line 1, column 8"},
           {"rollback to", "sql parser error: expected a savepoint name, found end of statement"},
           {"select 1; select 'x", "sql parser error: unterminated string starting at line 1, column 18"},
           {"select 1 /*! union select 2 */",
            "sql parser error: MySQL executable comments (/*! ... */) are not supported: the server "
            "runs the SQL inside them although they look like comments; write that SQL without the "
            "comment markers, or remove the comment (at line 1, column 10)"},
       }) {
    auto got = parse_script(script, Dialect::mysql);
    ASSERT_FALSE(got) << script;
    EXPECT_EQ(got.error(), error) << script;
  }
}

// Both checks concern the bytes of the script and apply inside string literals too, where the
// lexical rules would otherwise accept nearly anything.
TEST(MysqlParser, RefusesNulAndInvalidUtf8) {
  // The explicit length carries the text past the NUL, where a plain C string would end. The NUL
  // follows the eight characters of "select '" on the second line, hence column 9.
  auto nul = parse_script(std::string("select 1;\nselect '\0'; drop table t", 32), Dialect::mysql);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(),
            "sql parser error: the script contains a NUL character at line 2, column 9; remove it");
  auto bad = parse_script("select 'a\xff'", Dialect::mysql);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "sql parser error: the script is not valid UTF-8 at line 1, column 10");
  // In order: an overlong encoding of "/", a surrogate half, a code point above U+10FFFF, a
  // three-byte character cut after two bytes, and a continuation byte with no lead byte.
  for (const char* invalid : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"}) {
    EXPECT_FALSE(parse_script(std::string("select '") + invalid + "'", Dialect::mysql)) << invalid;
  }
}

// Pins max_nesting from both sides: 50 parentheses pass and 51 fail. The limit holds for
// parentheses in an expression and for those around a whole query alike.
TEST(MysqlParser, NestingDeeperThanFiftyLevelsIsRefused) {
  auto nested = [](int levels, std::string_view inner) {
    return "select " + std::string(levels, '(') + std::string(inner) + std::string(levels, ')');
  };
  EXPECT_TRUE(parse_script(nested(50, "1"), Dialect::mysql));
  auto deep = parse_script(nested(51, "1"), Dialect::mysql);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "sql parser error: recursion limit exceeded");
  auto query = parse_script(std::string(60, '(') + "select 1" + std::string(60, ')'), Dialect::mysql);
  ASSERT_FALSE(query);
  EXPECT_EQ(query.error(), "sql parser error: recursion limit exceeded");
  // EXPLAIN does not explain EXPLAIN on the server: that is the DESCRIBE form of a table name.
  std::string explains;
  // Sixty is above the nesting limit, so success shows that repeated EXPLAIN words do not count as
  // nesting.
  for (int i = 0; i < 60; ++i) explains += "explain ";
  auto chain = parse_script(explains + "select 1", Dialect::mysql);
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->front().kind, StatementKind::other);
  // Ten thousand parentheses, closed or not, give the same sentence rather than a crash.
  EXPECT_EQ(parse_script(std::string(10000, '('), Dialect::mysql).error(),
            "sql parser error: recursion limit exceeded");
}

// A chain of one operator must be stored as a flat list, not one level per UNION, or 20,000 of
// them would run into the nesting limit or the stack.
TEST(MysqlParser, LongFlatScriptsStayFlat) {
  std::string unions = "select 1";
  for (int i = 0; i < 20000; ++i) unions += " union select 1";
  auto parsed_unions = parse_script(unions, Dialect::mysql);
  ASSERT_TRUE(parsed_unions);
  // The first select plus one for each of the 20,000 unions.
  EXPECT_EQ(parsed_unions->front().query->body.operands.size(), 20001u);

  std::string statements;
  for (int i = 0; i < 1000; ++i) statements += "select 1;";
  auto many = parse_script(statements, Dialect::mysql, ParseOptions{.render_limit = 50});
  ASSERT_TRUE(many);
  ASSERT_EQ(many->size(), 1000u);
  // With a limit of 50, index 49 is the last statement rendered. Index 50 is still parsed and
  // counted, but its sql stays empty.
  EXPECT_EQ((*many)[49].sql, "select 1");
  EXPECT_EQ((*many)[50].sql, "");
}

}  // namespace
}  // namespace cvw::sqlparse
