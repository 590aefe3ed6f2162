#pragma once
// What the remote statement policy sees of a parsed SQL statement. Both dialects fill the same
// model; the parse tree itself stays inside the dialect.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvw::sqlparse {

enum class Dialect { postgres, mysql };

// The MySQL dialect for a profile of kind "mysql", the PostgreSQL dialect for every other kind.
Dialect dialect_for_profile_kind(std::string_view kind);

enum class StatementKind {
  query,         // SELECT, VALUES, TABLE, WITH ... SELECT, set operations, parenthesised queries
  insert,        // INSERT, and MySQL's REPLACE
  update,
  delete_,
  truncate,
  create_table,  // also CREATE TABLE ... AS
  create_view,   // also CREATE MATERIALIZED VIEW
  create_index,
  alter_table,
  drop,          // the generic DROP of a named object type (see ObjectType)
  explain,
  begin,         // BEGIN, START TRANSACTION
  commit,        // COMMIT, END
  rollback,
  other,         // everything else: SET, SHOW, CALL, GRANT, DROP FUNCTION, MERGE, ...
};

// The object types of a generic DROP. A DROP of any other type is a statement of kind other.
enum class ObjectType {
  table,
  view,
  materialized_view,
  index,
  schema,
  database,
  role,
  sequence,
  stage,
  type,
  user,
};

enum class LockStrength { update, no_key_update, share, key_share };
enum class SetOperator { union_, except, intersect };

struct Query;

// The body of a query.
struct QueryBody {
  enum class Kind {
    select,         // SELECT, with or without INTO
    parenthesized,  // ( query ), with its own WITH, ORDER BY, LIMIT or locking
    set_operation,  // ((operands[0] operators[0] operands[1]) operators[1] operands[2]) ...
    values,         // VALUES lists
    other,          // INSERT, UPDATE, DELETE or MERGE (as a CTE's query), or TABLE name
  };
  Kind kind = Kind::select;
  bool into = false;                 // select: has an INTO target
  std::unique_ptr<Query> query;      // parenthesized
  // set_operation: a chain "a UNION b EXCEPT c" keeps its operands in order and applies its
  // operators from left to right, so a long chain stays one level deep; an operand that is itself
  // a set operation is evaluated first (it was in parentheses, or an INTERSECT inside a UNION).
  std::vector<QueryBody> operands;
  std::vector<SetOperator> operators;  // operands.size() - 1 of them
};

struct CommonTableExpr {
  std::string name;
  std::unique_ptr<Query> query;  // never null
};

struct Query {
  std::vector<LockStrength> locking;  // FOR UPDATE, FOR SHARE, LOCK IN SHARE MODE, ...
  bool has_with = false;
  std::vector<CommonTableExpr> ctes;  // in order
  QueryBody body;
};

struct Statement {
  StatementKind kind = StatementKind::other;
  // The statement rendered back to SQL in the dialect's canonical form: no trailing semicolon, no
  // comments, the same meaning. This is the text to send. Only top-level statements within the
  // parse's render limit carry it (EXPLAIN's inner statement does not).
  std::string sql;

  // begin: an isolation level, READ ONLY/WRITE, DEFERRABLE or WITH CONSISTENT SNAPSHOT
  bool has_characteristics = false;
  bool has_modifier = false;  // begin: DEFERRED, IMMEDIATE, EXCLUSIVE, TRY or CATCH
  bool has_block = false;     // begin: a statement block (MariaDB's BEGIN NOT ATOMIC ... END)
  bool and_chain = false;     // commit, rollback: AND CHAIN
  bool release = false;       // commit, rollback: MySQL's RELEASE (ends the session)
  bool to_savepoint = false;  // rollback: ROLLBACK TO SAVEPOINT

  std::optional<ObjectType> drop_type;    // drop
  bool analyze = false;                   // explain: ANALYZE, which runs the explained statement
  std::unique_ptr<Statement> explained;   // explain: never null
  std::unique_ptr<Query> query;           // query: never null
};

// Names for messages and tests: "query", "insert", ..., and "table", "materialized view", ...
std::string_view kind_name(StatementKind kind);
std::string_view object_type_name(ObjectType type);

// A one-line account of what the model holds, for tests and diagnostics, such as
// "drop view", "begin +characteristics", "explain(delete)",
// "query with(a: other) [select union (select for update)]".
std::string describe(const Statement& statement);

}  // namespace cvw::sqlparse
