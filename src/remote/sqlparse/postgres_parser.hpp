#pragma once
// The PostgreSQL dialect: libpg_query, the server's own grammar (PostgreSQL 15). Its parse tree
// is mapped onto our statement model by meaning, and each statement is rendered by libpg_query's
// deparser; a rendering is used only when it parses back to the same tree, otherwise the
// statement's own tokens are rendered instead.
#include <string_view>
#include <vector>

#include "remote/sqlparse/parser.hpp"
#include "remote/sqlparse/statement.hpp"
#include "util/result.hpp"

namespace cvw::sqlparse::postgres {

// Deepest parse tree (levels of libpg_query's JSON form) the dialect accepts. Parentheses are
// limited to max_nesting; this bounds what needs none, such as a chain "1+1+...+1" or a long
// UNION, whose tree grows one level per operator.
inline constexpr int max_tree_depth = 10000;

Result<std::vector<Statement>> parse_script(std::string_view sql, ParseOptions options);

// How a statement was rendered, for tests and the fuzz target.
enum class Rendering { deparsed, from_tokens };
struct RenderedStatement {
  std::string sql;
  Rendering how;
};

// Renders one statement of the script (its byte range) as parse_script does.
Result<RenderedStatement> render_statement(std::string_view statement_text);

}  // namespace cvw::sqlparse::postgres
