#pragma once
// The SQL parser of the remote side: one interface over the PostgreSQL dialect (the server's own
// grammar, through libpg_query) and the MySQL dialect (our own lexer and parser).
#include <cstddef>
#include <limits>
#include <string_view>
#include <vector>

#include "remote/sqlparse/statement.hpp"
#include "util/result.hpp"

namespace cvw::sqlparse {

// Deepest nesting of parentheses (and PostgreSQL's brackets) a script may use.
inline constexpr int max_nesting = 50;

struct ParseOptions {
  // Statements after the first render_limit are parsed and classified but not rendered (their
  // sql stays empty): a caller that refuses long scripts anyway saves that work.
  std::size_t render_limit = std::numeric_limits<std::size_t>::max();
};

// Splits a script into its statements, in order, each classified and rendered. Empty statements
// (a lone semicolon, a comment) are not statements. Failures read "sql parser error: " and the
// detail, "sql parser error: recursion limit exceeded" for too deep a nesting.
Result<std::vector<Statement>> parse_script(std::string_view sql, Dialect dialect,
                                            ParseOptions options = {});

}  // namespace cvw::sqlparse
