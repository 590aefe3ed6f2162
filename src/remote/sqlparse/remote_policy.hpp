#pragma once
// Whether a remote script may run at all: it is parsed with the server's dialect, its statements
// are counted and sorted into classes, and the script is held against the run's mode and the
// connection's transaction state. The whole script passes, or the first offending statement
// refuses it with one sentence. Everything here is pure: no server, no state.
#include <span>
#include <string_view>
#include <vector>

#include "remote/sqlparse/statement.hpp"
#include "util/result.hpp"

namespace cvw::remote {

using sqlparse::Dialect;
using sqlparse::Query;
using sqlparse::QueryBody;
using sqlparse::Statement;

inline constexpr std::size_t max_script_bytes = 1'000'000;
inline constexpr std::size_t max_script_statements = 50;

// What the state checks read of the run and of the connection. The connection's fields are read
// under its state lock by the caller.
struct StatementFlags {
  bool read_only_request = false;  // the run's read_only argument (query plans, exports)
  bool paging = false;             // the run's offset is not 0
  bool writable = false;           // the connection's writable flag
  bool mysql = false;              // the profile's kind is "mysql"
  bool transaction_open = false;
  bool needs_rollback = false;

  bool read_only_mode() const { return read_only_request || paging || !writable; }
};

// Script checks: size and content, the parse, the number of statements. The statements come
// rendered, in script order.
Result<std::vector<Statement>> parse_remote_script(std::string_view sql, Dialect dialect);

// With a read-only request or paging: exactly one statement, and a read-only one.
Status check_single_read_only(std::span<const Statement> statements, bool read_only_request,
                              bool paging);

// State checks: a read-only request inside a transaction, the rollback a failed transaction
// needs, then every statement in order against a simulated transaction flag.
Status check_remote_statements(std::span<const Statement> statements, const StatementFlags& flags);

// The rule for one statement inside that walk; transaction_open is the simulated flag, which a
// BEGIN sets and a COMMIT or ROLLBACK clears.
Status check_remote_statement(const Statement& statement, const StatementFlags& flags,
                              bool& transaction_open);

// Follows EXPLAIN to the statement it explains; that one must be a read-only query.
bool is_read_only_statement(const Statement& statement);
bool query_is_read_only(const Query& query);
bool set_expr_is_read_only(const QueryBody& body);

}  // namespace cvw::remote
