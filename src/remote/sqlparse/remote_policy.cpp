/*
 * Decides whether a remote SQL script may run. The text is parsed into statements, a read-only
 * request or a later page is held to one read-only statement, and the state checks then walk the
 * statements in order. The walk passes one simulated transaction flag by reference from statement
 * to statement, so a BEGIN early in the script affects what may follow it. The read-only
 * predicates recurse through the query tree and answer false for shapes they do not recognise.
 */
#include "remote/sqlparse/remote_policy.hpp"

#include <string>

#include "remote/sqlparse/parser.hpp"
#include "remote/sqlparse/text.hpp"

namespace cvw::remote {

namespace {

using sqlparse::ObjectType;
using sqlparse::StatementKind;

constexpr const char* not_supported =
    "This remote statement is not supported. Use query/DML/table DDL and the app's "
    "Begin/Commit/Rollback controls; session settings, procedures, and server administration are "
    "excluded.";

// A rollback to a savepoint leaves the transaction open, so it does not count as the rollback a
// failed transaction needs.
bool is_plain_rollback(const Statement& s) {
  return s.kind == StatementKind::rollback && !s.and_chain && !s.to_savepoint && !s.release;
}

// Kinds left out here reach the transaction switch in check_remote_statement, which refuses
// whatever is not BEGIN, COMMIT or ROLLBACK. A new kind is therefore refused until it is listed.
bool is_data_statement(StatementKind kind) {
  switch (kind) {
    case StatementKind::query:
    case StatementKind::insert:
    case StatementKind::update:
    case StatementKind::delete_:
    case StatementKind::truncate:
    case StatementKind::create_table:
    case StatementKind::create_view:
    case StatementKind::create_index:
    case StatementKind::alter_table:
    case StatementKind::drop:
    case StatementKind::explain:
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<std::vector<Statement>> parse_remote_script(std::string_view sql, Dialect dialect) {
  // The size is in bytes and is tested before the parser sees the text; exactly 1,000,000 bytes
  // still pass.
  if (sql.size() > max_script_bytes || sqlparse::is_white_space_only(sql)) {
    return fail("Enter SQL up to 1 MB.");
  }
  auto statements = sqlparse::parse_script(
      sql, dialect, sqlparse::ParseOptions{.render_limit = max_script_statements});
  if (!statements) {
    return fail("This remote SQL syntax is not supported by the query parser: " +
                statements.error());
  }
  // A script holding just comments or semicolons gets past the white-space test and ends here with
  // zero statements.
  if (statements->empty() || statements->size() > max_script_statements) {
    return fail("Run between 1 and 50 statements.");
  }
  return statements;
}

Status check_single_read_only(std::span<const Statement> statements, bool read_only_request,
                              bool paging) {
  if (!read_only_request && !paging) return {};
  // The size test comes first, so front() is not called on an empty span.
  if (statements.size() != 1 || !is_read_only_statement(statements.front())) {
    return fail("Paging, query plans, and exports require exactly one read-only statement.");
  }
  return {};
}

Status check_remote_statements(std::span<const Statement> statements, const StatementFlags& flags) {
  if (flags.read_only_request && flags.transaction_open) {
    return fail("Finish the open transaction before explaining or exporting a remote query.");
  }
  if (flags.needs_rollback && !(statements.size() == 1 && is_plain_rollback(statements.front()))) {
    return fail(
        "This transaction needs Rollback after the previous error. The server may already have "
        "rolled it back; do not continue or retry writes.");
  }
  // The walk changes this local copy; the caller's flags keep the connection's real state.
  bool transaction_open = flags.transaction_open;
  for (const Statement& statement : statements) {
    if (auto status = check_remote_statement(statement, flags, transaction_open); !status) {
      return status;
    }
  }
  return {};
}

Status check_remote_statement(const Statement& s, const StatementFlags& flags,
                              bool& transaction_open) {
  // EXPLAIN ANALYZE runs what it explains, so it is allowed exactly as that statement is.
  if (s.kind == StatementKind::explain && s.analyze && s.explained != nullptr) {
    // The inner statement decides: EXPLAIN ANALYZE DELETE passes in an open MySQL transaction
    // because DELETE does.
    return check_remote_statement(*s.explained, flags, transaction_open);
  }
  // This precedes the mode test, so DROP SCHEMA on a read-only connection gets this sentence and
  // not the advice to enable writes.
  if (s.kind == StatementKind::drop && s.drop_type != ObjectType::table &&
      s.drop_type != ObjectType::view && s.drop_type != ObjectType::index) {
    return fail(
        "Remote DROP supports tables, views, and indexes only; server administration is "
        "excluded.");
  }
  if (is_data_statement(s.kind)) {
    bool read_only = is_read_only_statement(s);
    if (flags.read_only_mode() && !read_only) {
      return fail("Enable writes before running this statement.");
    }
    bool dml = s.kind == StatementKind::insert || s.kind == StatementKind::update ||
               s.kind == StatementKind::delete_;
    if (flags.mysql && transaction_open && !read_only && !dml) {
      return fail("MySQL DDL can commit implicitly. Finish the transaction before running DDL.");
    }
    return {};
  }
  switch (s.kind) {
    case StatementKind::begin:
      // Extra clauses are refused before the state is looked at, and a refusal leaves the flag
      // unchanged.
      if (s.has_characteristics || s.has_modifier || s.has_block) return fail(not_supported);
      if (transaction_open) return fail("A transaction is already open.");
      transaction_open = true;
      return {};
    case StatementKind::commit:
    case StatementKind::rollback:
      if (s.and_chain || s.release || s.to_savepoint) return fail(not_supported);
      if (!transaction_open) return fail("No app transaction is open.");
      transaction_open = false;
      return {};
    default:
      return fail(not_supported);
  }
}

bool is_read_only_statement(const Statement& statement) {
  const Statement* s = &statement;
  while (s->kind == StatementKind::explain && s->explained != nullptr) s = s->explained.get();
  // An EXPLAIN with no inner statement stops the loop above and fails the kind test here.
  return s->kind == StatementKind::query && s->query != nullptr && query_is_read_only(*s->query);
}

bool query_is_read_only(const Query& query) {
  if (!query.locking.empty()) return false;
  if (!set_expr_is_read_only(query.body)) return false;
  for (const auto& cte : query.ctes) {
    // Each CTE is checked in full, because a lock or a write inside one counts even when the outer
    // SELECT merely reads.
    if (cte.query == nullptr || !query_is_read_only(*cte.query)) return false;
  }
  return true;
}

bool set_expr_is_read_only(const QueryBody& body) {
  switch (body.kind) {
    case QueryBody::Kind::select:
      // SELECT with INTO stores its result in a table or variable.
      return !body.into;
    case QueryBody::Kind::parenthesized:
      return body.query != nullptr && query_is_read_only(*body.query);
    case QueryBody::Kind::set_operation:
      for (const QueryBody& operand : body.operands) {
        if (!set_expr_is_read_only(operand)) return false;
      }
      // A set operation without operands is not accepted as read-only.
      return !body.operands.empty();
    case QueryBody::Kind::values:
      return true;
    case QueryBody::Kind::other:
      return false;
  }
  return false;
}

}  // namespace cvw::remote
