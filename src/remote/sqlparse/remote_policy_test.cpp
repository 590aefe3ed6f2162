/*
 * Feeds SQL text through the parser and the policy checks and compares the resulting sentence with
 * the expected one. Most tests are tables of cases: expect_policy runs each case in the dialects
 * it names, and outcome turns the case's Run into StatementFlags and returns the first refusal or
 * "ok". The cases thus cover the order of the checks as well as the rules, since a script that
 * breaks several rules must yield one particular sentence. The last two tests call the predicates
 * and the single-statement check directly.
 */
#include "remote/sqlparse/remote_policy.hpp"

#include <gtest/gtest.h>

#include <string>

#include "remote/sqlparse/parser.hpp"

namespace cvw::remote {
namespace {

using sqlparse::StatementKind;

// Stands for acceptance, so allowed and refused scripts go through the same string comparison.
constexpr const char* ok = "ok";
// Expected for empty and blank scripts too, which share this sentence with oversized ones.
constexpr const char* too_big = "Enter SQL up to 1 MB.";
constexpr const char* count = "Run between 1 and 50 statements.";
constexpr const char* single = "Paging, query plans, and exports require exactly one read-only statement.";
constexpr const char* finish_first = "Finish the open transaction before explaining or exporting a remote query.";
// The sentences are spelled out again here because the policy keeps its wording inside its
// functions or in an unnamed namespace. A change of wording there has to be repeated here.
constexpr const char* needs_rollback =
    "This transaction needs Rollback after the previous error. The server may already have rolled "
    "it back; do not continue or retry writes.";
constexpr const char* drop_types =
    "Remote DROP supports tables, views, and indexes only; server administration is excluded.";
constexpr const char* not_supported =
    "This remote statement is not supported. Use query/DML/table DDL and the app's "
    "Begin/Commit/Rollback controls; session settings, procedures, and server administration are "
    "excluded.";
constexpr const char* enable_writes = "Enable writes before running this statement.";
constexpr const char* mysql_ddl = "MySQL DDL can commit implicitly. Finish the transaction before running DDL.";
constexpr const char* already_open = "A transaction is already open.";
constexpr const char* none_open = "No app transaction is open.";

// Limits a case to one dialect where the syntax exists in just one, or where the two must give
// different answers.
enum class In { postgres, mysql, both };

// A run: its mode and the connection's state.
struct Run {
  bool read_only = false;  // sql_readonly or an export
  bool paging = false;     // a later page
  // True by default, unlike StatementFlags::writable, so a Run with no fields set is the least
  // restricted one and a preset names just what it changes.
  bool writable = true;
  bool open = false;       // transaction_open
  bool failed = false;     // needs_rollback
};
constexpr Run writable{};
// Read-only through the connection, not the request: writes are refused, yet scripts of several
// statements stay allowed.
constexpr Run read_only_connection{.writable = false};
constexpr Run read_only_request{.read_only = true};
constexpr Run later_page{.paging = true};
constexpr Run in_transaction{.open = true};
// Sets both flags, as for a transaction that is still open on the app's side after an error.
constexpr Run failed_transaction{.open = true, .failed = true};
constexpr Run read_only_in_transaction{.read_only = true, .open = true};

// The checks in the order the runner applies them; "ok" when the script may run.
std::string outcome(std::string_view sql, Dialect dialect, Run run) {
  auto statements = parse_remote_script(sql, dialect);
  if (!statements) return statements.error();
  // This runs before the state checks, so "SET x = 1" on a later page is refused for not being a
  // read-only statement and not for being unsupported.
  if (auto s = check_single_read_only(*statements, run.read_only, run.paging); !s) return s.error();
  // The mysql flag is derived from the dialect used for parsing, so the parser and the transaction
  // rules agree on the server kind.
  StatementFlags flags{.read_only_request = run.read_only,
                       .paging = run.paging,
                       .writable = run.writable,
                       .mysql = dialect == Dialect::mysql,
                       .transaction_open = run.open,
                       .needs_rollback = run.failed};
  if (auto s = check_remote_statements(*statements, flags); !s) return s.error();
  return ok;
}

// A case that leaves out the last field must give the same sentence in both dialects.
struct Case {
  const char* sql;
  Run run;
  const char* expected;
  In in = In::both;
};

void expect_policy(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    for (Dialect dialect : {Dialect::postgres, Dialect::mysql}) {
      if (c.in == In::postgres && dialect != Dialect::postgres) continue;
      if (c.in == In::mysql && dialect != Dialect::mysql) continue;
      // EXPECT lets the remaining cases run after a mismatch, and the streamed SQL and dialect
      // tell which one failed. The left side is a std::string, so the text is compared and not the
      // pointers.
      EXPECT_EQ(outcome(c.sql, dialect, c.run), c.expected)
          << c.sql << (dialect == Dialect::mysql ? " (MySQL)" : " (PostgreSQL)");
    }
  }
}

TEST(RemotePolicy, ScriptChecks) {
  expect_policy({
      {"select 1", writable, ok},
      {"", writable, too_big},
      {" \n\t ", writable, too_big},
      {"\u00a0\u3000\u2028", writable, too_big},  // Unicode White_Space
      {"-- only a comment", writable, count},
      {"/* only a comment */", writable, count},
      {";", writable, count},
      {" ; ;", writable, count},
      {"selec 1", writable,
       "This remote SQL syntax is not supported by the query parser: sql parser error: syntax error "
       "at or near \"selec\" at line 1, column 1",
       In::postgres},
      {"selec 1", writable,
       "This remote SQL syntax is not supported by the query parser: sql parser error: expected an "
       "SQL statement, found selec at line 1, column 1",
       In::mysql},
      {"select 1 /*! , 2 */", writable,
       "This remote SQL syntax is not supported by the query parser: sql parser error: MySQL "
       "executable comments (/*! ... */) are not supported: the server runs the SQL inside them "
       "although they look like comments; write that SQL without the comment markers, or remove "
       "the comment (at line 1, column 10)",
       In::mysql},
  });
}

TEST(RemotePolicy, ScriptSizeAndStatementCount) {
  for (Dialect dialect : {Dialect::postgres, Dialect::mysql}) {
    // "select 1 " is 9 bytes long, so 999,991 spaces bring the script to exactly the limit; one
    // more space must tip it over.
    std::string exact = "select 1 " + std::string(1'000'000 - 9, ' ');
    ASSERT_EQ(exact.size(), 1'000'000u);
    EXPECT_EQ(outcome(exact, dialect, writable), ok);
    EXPECT_EQ(outcome(exact + " ", dialect, writable), too_big);

    std::string fifty, fifty_one;
    // The fiftieth semicolon ends the script without starting another statement, so this counts as
    // 50. Adding "select 1" makes 51.
    for (int i = 0; i < 50; ++i) fifty += "select 1;";
    fifty_one = fifty + "select 1";
    EXPECT_EQ(outcome(fifty, dialect, writable), ok);
    EXPECT_EQ(outcome(fifty_one, dialect, writable), count);

    // Sixty nested parentheses pass the size test but exceed the parser's recursion limit, so the
    // script is refused before the recursive read-only checks could walk such a tree.
    std::string nested = std::string(60, '(') + "select 1" + std::string(60, ')');
    EXPECT_EQ(outcome(nested, dialect, writable),
              "This remote SQL syntax is not supported by the query parser: sql parser error: "
              "recursion limit exceeded");
    // The explicit length of 18 is 9 for "select 1;", 1 for the NUL and 8 for "select 2". Without
    // it the string would end at the NUL and the script would look valid.
    EXPECT_EQ(outcome(std::string("select 1;\0select 2", 18), dialect, writable),
              "This remote SQL syntax is not supported by the query parser: sql parser error: the "
              "script contains a NUL character at line 1, column 10; remove it");
  }
}

// For PostgreSQL the rendered text is normalised, so "BEGIN WORK" becomes "BEGIN"; for MySQL the
// statement keeps its wording and case. In both, the semicolon and the comment between the
// statements are gone.
TEST(RemotePolicy, StatementsAreRenderedForTheRunner) {
  auto pg = parse_remote_script("select 1; -- c\nBEGIN WORK", Dialect::postgres);
  ASSERT_TRUE(pg);
  EXPECT_EQ((*pg)[0].sql, "SELECT 1");
  EXPECT_EQ((*pg)[1].sql, "BEGIN");
  auto my = parse_remote_script("select 1; -- c\nBEGIN WORK", Dialect::mysql);
  ASSERT_TRUE(my);
  EXPECT_EQ((*my)[0].sql, "select 1");
  EXPECT_EQ((*my)[1].sql, "BEGIN WORK");
  EXPECT_EQ(sqlparse::dialect_for_profile_kind("mysql"), Dialect::mysql);
  EXPECT_EQ(sqlparse::dialect_for_profile_kind("postgres"), Dialect::postgres);
  // The match is case-sensitive: anything but the exact "mysql" spelling used above, such as
  // "MySQL" here, falls to PostgreSQL.
  EXPECT_EQ(sqlparse::dialect_for_profile_kind("MySQL"), Dialect::postgres);
}

// The first three cases show that the one-statement rule follows from the request or the page, not
// from a connection without writes. Locks and INTO must be found wherever they sit: on the outer
// query, in a CTE, or in one operand of a UNION. BEGIN is refused as well, since read-only here
// means a query and not merely a statement that changes no data. The last two cases differ in the
// mode: an open transaction blocks a read-only request but not paging.
TEST(RemotePolicy, OneReadOnlyStatementForPlansExportsAndPages) {
  expect_policy({
      {"SELECT 1; SELECT 2", read_only_connection, ok},
      {"SELECT 1; SELECT 2", read_only_request, single},
      {"SELECT 1; SELECT 2", later_page, single},
      {"EXPLAIN SELECT * FROM t", read_only_request, ok},
      {"EXPLAIN SELECT * FROM t", later_page, ok},
      {"WITH a AS (SELECT 1) SELECT * FROM a", read_only_request, ok},
      {"SELECT 1 UNION SELECT 2", read_only_request, ok},
      {"(SELECT 1) UNION (SELECT 2)", read_only_request, ok},
      {"VALUES (1)", read_only_request, ok, In::postgres},
      {"VALUES ROW(1)", read_only_request, ok, In::mysql},
      {"EXPLAIN DELETE FROM t", read_only_request, single},
      {"EXPLAIN ANALYZE DELETE FROM t", read_only_request, single, In::postgres},
      {"SELECT * FROM t FOR UPDATE", read_only_request, single},
      {"SELECT * FROM t FOR SHARE", later_page, single},
      {"SELECT * FROM t LOCK IN SHARE MODE", read_only_request, single, In::mysql},
      {"SELECT * INTO t2 FROM t", read_only_request, single},
      {"SELECT a INTO @x FROM t", read_only_request, single, In::mysql},
      {"SELECT 1 UNION SELECT 2 INTO @x", read_only_request, single, In::mysql},
      {"WITH a AS (DELETE FROM t RETURNING *) SELECT * FROM a", read_only_request, single, In::postgres},
      {"WITH a AS (SELECT * FROM t FOR UPDATE) SELECT * FROM a", read_only_request, single},
      {"(SELECT 1 FOR UPDATE) UNION SELECT 2", read_only_request, single},
      {"SELECT 1 UNION (SELECT 2 FOR UPDATE)", read_only_request, single},
      {"TABLE t", read_only_request, single},
      {"INSERT INTO t VALUES (1)", read_only_request, single},
      {"BEGIN", read_only_request, single},
      {"SET x = 1", later_page, single},
      // A read-only request inside an application transaction.
      {"SELECT 1", read_only_in_transaction, finish_first},
      {"SELECT 1", {.paging = true, .open = true}, ok},
  });
}

// BEGIN, COMMIT and ROLLBACK are not data statements, so they pass without write access and can
// wrap reads. In "BEGIN; INSERT ...; COMMIT" the BEGIN passes and the INSERT then refuses the
// whole script. A locking SELECT needs write access like any other statement that is not
// read-only.
TEST(RemotePolicy, ReadOnlyModeAllowsOnlyReadOnlyData) {
  expect_policy({
      {"INSERT INTO t VALUES (1)", read_only_connection, enable_writes},
      {"UPDATE t SET a = 1", read_only_connection, enable_writes},
      {"CREATE TABLE t (a INT)", read_only_connection, enable_writes},
      {"DROP TABLE t", read_only_connection, enable_writes},
      {"TRUNCATE t", read_only_connection, enable_writes},
      {"SELECT * FROM t FOR UPDATE", read_only_connection, enable_writes},
      {"TABLE t", read_only_connection, enable_writes},
      {"SELECT 1", read_only_connection, ok},
      {"BEGIN; SELECT 1; COMMIT", read_only_connection, ok},
      {"BEGIN; SELECT 1; ROLLBACK", read_only_connection, ok},
      {"BEGIN; INSERT INTO t VALUES (1); COMMIT", read_only_connection, enable_writes},
      {"INSERT INTO t VALUES (1)", writable, ok},
      {"SELECT 1", writable, ok},
  });
}

// The simulated flag explains the multi-statement cases. "BEGIN; COMMIT; COMMIT" takes it from
// false to true to false, so the third statement finds nothing open. "COMMIT; BEGIN; ROLLBACK"
// starts at true and goes to false, true and false, which is valid throughout. COMMIT AND NO CHAIN
// passes because it spells out the default, while AND CHAIN would open a new transaction at once.
TEST(RemotePolicy, TransactionStatements) {
  expect_policy({
      {"BEGIN", writable, ok},
      {"START TRANSACTION", writable, ok},
      {"BEGIN WORK", writable, ok},
      {"BEGIN TRANSACTION", writable, ok},
      {"BEGIN; BEGIN", writable, already_open},
      {"BEGIN", in_transaction, already_open},
      {"COMMIT", writable, none_open},
      {"ROLLBACK", writable, none_open},
      {"BEGIN; COMMIT; COMMIT", writable, none_open},
      {"BEGIN; UPDATE t SET a = 1; COMMIT", writable, ok},
      {"COMMIT", in_transaction, ok},
      {"END", in_transaction, ok, In::postgres},
      {"ROLLBACK", in_transaction, ok},
      {"COMMIT; BEGIN; ROLLBACK", in_transaction, ok},
      {"BEGIN ISOLATION LEVEL SERIALIZABLE", writable, not_supported, In::postgres},
      {"START TRANSACTION READ ONLY", writable, not_supported},
      {"START TRANSACTION WITH CONSISTENT SNAPSHOT", writable, not_supported, In::mysql},
      {"BEGIN NOT ATOMIC SELECT 1; END", writable, not_supported, In::mysql},
      {"COMMIT AND CHAIN", in_transaction, not_supported},
      {"ROLLBACK AND CHAIN", in_transaction, not_supported},
      {"COMMIT AND NO CHAIN", in_transaction, ok},
      {"COMMIT RELEASE", in_transaction, not_supported, In::mysql},
      {"ROLLBACK TO SAVEPOINT s", in_transaction, not_supported},
      {"SAVEPOINT s", in_transaction, not_supported},
      {"RELEASE SAVEPOINT s", in_transaction, not_supported},
      // The extra clause is refused even where the plain statement would be in the wrong state.
      {"COMMIT AND CHAIN", writable, not_supported},
  });
}

// The failed state is tested on the script as a whole before the walk starts. That is why
// "ROLLBACK; SELECT 1" is refused although its first statement is the one needed, and why ROLLBACK
// AND CHAIN gets this sentence and not the unsupported one. ABORT is PostgreSQL's other word for
// ROLLBACK and must count as a plain one.
TEST(RemotePolicy, FailedTransactionNeedsOnePlainRollback) {
  expect_policy({
      {"ROLLBACK", failed_transaction, ok},
      {"rollback work", failed_transaction, ok},
      {"ROLLBACK; SELECT 1", failed_transaction, needs_rollback},
      {"COMMIT", failed_transaction, needs_rollback},
      {"SELECT 1", failed_transaction, needs_rollback},
      {"ROLLBACK AND CHAIN", failed_transaction, needs_rollback},
      {"ROLLBACK TO SAVEPOINT s", failed_transaction, needs_rollback},
      {"ABORT", failed_transaction, ok, In::postgres},
  });
}

// Two refusals are told apart here. Objects the parser reports as a drop with another type, such
// as a schema or a role, get the DROP sentence. DROP FUNCTION, DROP TRIGGER and the like do not
// arrive as the drop kind and end in the general one. A materialized view may be created but not
// dropped.
TEST(RemotePolicy, DropOfTablesViewsAndIndexesOnly) {
  expect_policy({
      {"DROP TABLE t", writable, ok},
      {"DROP VIEW v", writable, ok},
      {"DROP INDEX i", writable, ok, In::postgres},
      {"DROP INDEX i ON t", writable, ok, In::mysql},
      {"DROP SCHEMA s", writable, drop_types},
      {"DROP DATABASE d", writable, drop_types},
      {"DROP ROLE r", writable, drop_types},
      {"DROP USER u", writable, drop_types},
      {"DROP SEQUENCE s", writable, drop_types},
      {"DROP MATERIALIZED VIEW m", writable, drop_types, In::postgres},
      {"DROP TYPE t", writable, drop_types, In::postgres},
      {"DROP GROUP g", writable, drop_types, In::postgres},
      // Also in read-only mode: the DROP test comes first.
      {"DROP SCHEMA s", read_only_connection, drop_types},
      {"DROP DATABASE d", read_only_connection, drop_types},
      {"DROP FUNCTION f", writable, not_supported},
      {"DROP PROCEDURE p", writable, not_supported},
      {"DROP TRIGGER tr", writable, not_supported, In::mysql},
      {"DROP TRIGGER tr ON t", writable, not_supported, In::postgres},
      {"DROP EXTENSION e", writable, not_supported, In::postgres},
      {"DROP DOMAIN d", writable, not_supported, In::postgres},
      {"DROP POLICY p ON t", writable, not_supported, In::postgres},
      {"DROP EVENT e", writable, not_supported, In::mysql},
      {"CREATE MATERIALIZED VIEW m AS SELECT 1", writable, ok, In::postgres},
  });
}

// set_config changes session settings as SET does, in whatever statement and schema it is called;
// EXPLAIN ANALYZE runs the statement, so it is allowed only where that statement is.
TEST(RemotePolicy, SessionSettingsAndAnalyzedStatements) {
  // A call to set_config is refused as unsupported even inside a CTE, a subquery, an INSERT or a
  // plain EXPLAIN. Unquoted names fold to lower case in PostgreSQL, so PG_CATALOG.SET_CONFIG is
  // the same function, while the quoted upper-case name is a different one and a string literal is
  // no call. MERGE shows the effect of ANALYZE: with it the MERGE itself is judged and is
  // unsupported, without it the EXPLAIN is judged as a data statement that is not read-only and
  // asks for writes.
  expect_policy({
      {"SELECT set_config('role', 'postgres', false)", writable, not_supported, In::postgres},
      {"SELECT pg_catalog.set_config('extra_float_digits', '0', false)", writable, not_supported, In::postgres},
      {"select PG_CATALOG.SET_CONFIG('x.y', '1', true)", read_only_connection, not_supported, In::postgres},
      {"WITH c AS (SELECT set_config('bytea_output', 'escape', false)) SELECT * FROM c", writable, not_supported,
       In::postgres},
      {"SELECT 1 FROM t WHERE a = (SELECT set_config('TimeZone', 'UTC', false))", writable, not_supported,
       In::postgres},
      {"INSERT INTO t SELECT set_config('DateStyle', 'SQL', false)", writable, not_supported, In::postgres},
      {"EXPLAIN SELECT set_config('role', 'x', false)", writable, not_supported, In::postgres},
      {"SELECT current_setting('role')", read_only_connection, ok, In::postgres},
      {"SELECT \"set_config\"('role', 'x', false)", writable, not_supported, In::postgres},
      {"SELECT \"SET_CONFIG\"('role', 'x', false)", writable, ok, In::postgres},  // another function
      {"SELECT 'set_config(1)'", writable, ok, In::postgres},
      {"EXPLAIN ANALYZE MERGE INTO t USING s ON t.a = s.a WHEN MATCHED THEN DELETE", writable, not_supported,
       In::postgres},
      {"EXPLAIN (ANALYZE, COSTS OFF) MERGE INTO t USING s ON t.a = s.a WHEN MATCHED THEN DELETE", writable,
       not_supported, In::postgres},
      {"EXPLAIN MERGE INTO t USING s ON t.a = s.a WHEN MATCHED THEN DELETE", read_only_connection, enable_writes,
       In::postgres},
      {"EXPLAIN ANALYZE SELECT * FROM t", read_only_connection, ok},
      {"EXPLAIN ANALYZE DELETE FROM t", read_only_connection, enable_writes},
      {"EXPLAIN ANALYZE DELETE FROM t", writable, ok},
      {"EXPLAIN ANALYZE INSERT INTO t VALUES (1)", in_transaction, ok, In::mysql},
      {"EXPLAIN ANALYZE CREATE TABLE t2 AS SELECT 1", in_transaction, ok, In::postgres},
      {"SET sql_mode = 'ANSI'", writable, not_supported, In::mysql},
      {"SET SESSION sql_mode = ''", writable, not_supported, In::mysql},
      {"SET @@sql_mode = 'NO_BACKSLASH_ESCAPES'", writable, not_supported, In::mysql},
      {"SET STATEMENT sql_mode = 'ANSI_QUOTES' FOR SELECT 1", writable, not_supported, In::mysql},
      {"SET autocommit = 0", writable, not_supported, In::mysql},
  });
}

// The cases use the writable preset with no transaction open, so the refusal comes from the kind
// of statement and not from the mode. ALTER VIEW is refused although views may be created and
// dropped. In "SELECT 1; CALL p()" the valid first statement does not save the script.
TEST(RemotePolicy, StatementsOutsideThePolicy) {
  expect_policy({
      {"SET search_path TO x", writable, not_supported, In::postgres},
      {"SET @a = 1", writable, not_supported, In::mysql},
      {"SET autocommit = 0", writable, not_supported},
      {"SHOW TABLES", writable, not_supported, In::mysql},
      {"SHOW work_mem", writable, not_supported, In::postgres},
      {"USE d", writable, not_supported, In::mysql},
      {"CALL p()", writable, not_supported},
      {"GRANT SELECT ON t TO u", writable, not_supported},
      {"REVOKE SELECT ON t FROM u", writable, not_supported},
      {"COPY t TO STDOUT", writable, not_supported, In::postgres},
      {"MERGE INTO t USING s ON t.a = s.a WHEN MATCHED THEN DELETE", writable, not_supported, In::postgres},
      {"DESCRIBE t", writable, not_supported, In::mysql},
      {"DESCRIBE SELECT 1", writable, not_supported, In::mysql},
      {"EXPLAIN t", writable, not_supported, In::mysql},
      {"KILL 5", writable, not_supported, In::mysql},
      {"PREPARE s FROM 'select 1'", writable, not_supported, In::mysql},
      {"PREPARE s AS SELECT 1", writable, not_supported, In::postgres},
      {"EXECUTE s", writable, not_supported},
      {"DEALLOCATE PREPARE s", writable, not_supported},
      {"LOCK TABLES t WRITE", writable, not_supported, In::mysql},
      {"LOCK TABLE t", writable, not_supported, In::postgres},
      {"ANALYZE TABLE t", writable, not_supported, In::mysql},
      {"ANALYZE t", writable, not_supported, In::postgres},
      {"COMMENT ON TABLE t IS 'x'", writable, not_supported, In::postgres},
      {"CREATE FUNCTION f() RETURNS INT RETURN 1", writable, not_supported},
      {"CREATE PROCEDURE p() SELECT 1", writable, not_supported, In::mysql},
      {"CREATE SCHEMA s", writable, not_supported},
      {"CREATE DATABASE d", writable, not_supported},
      {"CREATE ROLE r", writable, not_supported},
      {"CREATE SEQUENCE s", writable, not_supported},
      {"CREATE DOMAIN d AS INT", writable, not_supported, In::postgres},
      {"CREATE TYPE t AS ENUM ('a')", writable, not_supported, In::postgres},
      {"CREATE EXTENSION e", writable, not_supported, In::postgres},
      {"ALTER VIEW v RENAME TO w", writable, not_supported},
      {"ALTER DATABASE d SET x = 1", writable, not_supported, In::postgres},
      {"ALTER USER u IDENTIFIED BY 'x'", writable, not_supported, In::mysql},
      {"SELECT 1; CALL p()", writable, not_supported},
      {"DO $$ BEGIN END $$", writable, not_supported, In::postgres},
      {"VACUUM t", writable, not_supported, In::postgres},
  });
}

// The rule needs three things together: MySQL, an open transaction, and a statement that is
// neither read-only nor INSERT, UPDATE or DELETE. The transaction may come from the connection or
// from the script: "BEGIN; CREATE TABLE" is refused, while "BEGIN; COMMIT; CREATE TABLE" passes
// because COMMIT has cleared the flag. Plain EXPLAIN DELETE is judged as an EXPLAIN, not as a
// DELETE, so it falls under the rule too.
TEST(RemotePolicy, MysqlDdlInsideATransaction) {
  expect_policy({
      {"INSERT INTO t VALUES (1)", in_transaction, ok},
      {"REPLACE INTO t VALUES (1)", in_transaction, ok, In::mysql},
      {"UPDATE t SET a = 1", in_transaction, ok},
      {"DELETE FROM t", in_transaction, ok},
      {"WITH c AS (SELECT 1) UPDATE t SET a = 1", in_transaction, ok, In::mysql},
      {"SELECT 1", in_transaction, ok},
      {"EXPLAIN SELECT 1", in_transaction, ok},
      {"CREATE TABLE t (a INT)", in_transaction, mysql_ddl, In::mysql},
      {"ALTER TABLE t ADD b INT", in_transaction, mysql_ddl, In::mysql},
      {"TRUNCATE t", in_transaction, mysql_ddl, In::mysql},
      {"DROP TABLE t", in_transaction, mysql_ddl, In::mysql},
      {"CREATE INDEX i ON t (a)", in_transaction, mysql_ddl, In::mysql},
      {"CREATE VIEW v AS SELECT 1", in_transaction, mysql_ddl, In::mysql},
      {"EXPLAIN DELETE FROM t", in_transaction, mysql_ddl, In::mysql},
      {"EXPLAIN INSERT INTO t VALUES (1)", in_transaction, mysql_ddl, In::mysql},
      // Not read-only and not INSERT, UPDATE or DELETE: the rule counts it with DDL.
      {"SELECT * FROM t FOR UPDATE", in_transaction, mysql_ddl, In::mysql},
      {"BEGIN; CREATE TABLE t (a INT)", writable, mysql_ddl, In::mysql},
      {"BEGIN; COMMIT; CREATE TABLE t (a INT)", writable, ok, In::mysql},
      // On PostgreSQL, DDL is transactional.
      {"CREATE TABLE t (a INT)", in_transaction, ok, In::postgres},
      {"ALTER TABLE t ADD b INT", in_transaction, ok, In::postgres},
      {"TRUNCATE t", in_transaction, ok, In::postgres},
      {"DROP TABLE t", in_transaction, ok, In::postgres},
      {"BEGIN; CREATE TABLE t (a INT)", writable, ok, In::postgres},
      {"SELECT * FROM t FOR UPDATE", in_transaction, ok, In::postgres},
  });
}

// The first two cases are the same statements swapped, which shows that order and not severity
// picks the sentence. In "COMMIT; BEGIN; BEGIN" the walk ends at the COMMIT and does not reach the
// doubled BEGIN.
TEST(RemotePolicy, TheWalkStopsAtTheFirstOffendingStatement) {
  // Each script breaks two rules; the earlier statement decides the sentence.
  expect_policy({
      {"CALL p(); DROP SCHEMA s", writable, not_supported},
      {"DROP SCHEMA s; CALL p()", writable, drop_types},
      {"COMMIT; BEGIN; BEGIN", writable, none_open},
      {"INSERT INTO t VALUES (1); SET x = 1", read_only_connection, enable_writes},
  });
}

TEST(RemotePolicy, ReadOnlyTests) {
  // Parses a script and hands out its first statement; the SQL passed in must yield at least one.
  auto first = [](std::string_view sql, Dialect dialect) {
    auto statements = parse_remote_script(sql, dialect);
    EXPECT_TRUE(statements) << sql;
    // An element of a local vector is not moved implicitly on return, so the move is written out.
    return std::move(statements->front());
  };
  for (Dialect dialect : {Dialect::postgres, Dialect::mysql}) {
    EXPECT_TRUE(is_read_only_statement(first("select 1", dialect)));
    EXPECT_TRUE(is_read_only_statement(first("explain select 1", dialect)));
    EXPECT_FALSE(is_read_only_statement(first("explain delete from t", dialect)));
    EXPECT_FALSE(is_read_only_statement(first("insert into t values (1)", dialect)));
    EXPECT_FALSE(is_read_only_statement(first("begin", dialect)));
    // The body of this query is a harmless SELECT, and so is the CTE a; the lock in b alone makes
    // the whole query fail. The four expectations below separate these parts.
    Statement with = first("with a as (select 1), b as (select 2 for update) select * from a", dialect);
    // Stops the test before the lines below dereference the query.
    ASSERT_EQ(with.kind, StatementKind::query);
    EXPECT_FALSE(query_is_read_only(*with.query));
    EXPECT_TRUE(query_is_read_only(*with.query->ctes[0].query));
    EXPECT_FALSE(query_is_read_only(*with.query->ctes[1].query));
    EXPECT_TRUE(set_expr_is_read_only(with.query->body));
  }
  // These bodies are built by hand, so the predicate is tested without depending on what the
  // parser produces.
  QueryBody values;
  values.kind = QueryBody::Kind::values;
  EXPECT_TRUE(set_expr_is_read_only(values));
  QueryBody other;
  other.kind = QueryBody::Kind::other;
  EXPECT_FALSE(set_expr_is_read_only(other));
  QueryBody into;
  into.into = true;
  EXPECT_FALSE(set_expr_is_read_only(into));
  // Nested EXPLAINs are followed to the statement they explain.
  Statement explain;
  explain.kind = StatementKind::explain;
  // Two EXPLAIN levels are assembled by hand around a parsed statement. Replacing just the
  // innermost one, from a SELECT to a DELETE, must turn the answer from true to false.
  explain.explained = std::make_unique<Statement>();
  explain.explained->kind = StatementKind::explain;
  explain.explained->explained = std::make_unique<Statement>(first("select 1", Dialect::postgres));
  EXPECT_TRUE(is_read_only_statement(explain));
  explain.explained->explained = std::make_unique<Statement>(first("delete from t", Dialect::postgres));
  EXPECT_FALSE(is_read_only_statement(explain));
}

// check_remote_statement can also be called one statement at a time, provided the caller keeps the
// transaction flag between calls.
TEST(RemotePolicy, TheRunnerCanRecheckOneStatement) {
  auto statements = parse_remote_script("BEGIN; UPDATE t SET a = 1; COMMIT", Dialect::postgres);
  ASSERT_TRUE(statements);
  StatementFlags flags{.writable = true};
  // BEGIN sets this flag, UPDATE leaves it alone and COMMIT clears it, so it ends as false. The
  // transaction_open field in flags plays no part in these calls.
  bool open = false;
  for (const Statement& s : *statements) {
    ASSERT_TRUE(check_remote_statement(s, flags, open)) << s.sql;
  }
  EXPECT_FALSE(open);
  // The COMMIT on its own passes because the flags say a transaction is open; with the field left
  // false it would be refused, as no BEGIN precedes it in the span.
  EXPECT_TRUE(check_remote_statements(std::span(&(*statements)[2], 1),
                                      StatementFlags{.writable = true, .transaction_open = true}));
}

}  // namespace
}  // namespace cvw::remote
