#pragma once
// The MySQL dialect: statements split at top-level semicolons, each read far enough to tell the
// forms the remote statement policy must tell apart (queries with their WITH clause, set
// operations, INTO and locking clauses; data changes; table DDL; transaction control; EXPLAIN)
// and rendered from its own tokens.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "remote/sqlparse/mysql_lexer.hpp"
#include "remote/sqlparse/parser.hpp"
#include "remote/sqlparse/statement.hpp"
#include "util/result.hpp"

namespace cvw::sqlparse::mysql {

Result<std::vector<Statement>> parse_script(std::string_view sql, ParseOptions options);

// The tokens as SQL text: one space wherever white space or a comment stood, none elsewhere,
// except that two dashes never touch (so no "--" comment can appear that was not there).
std::string render(std::span<const Token> tokens);

}  // namespace cvw::sqlparse::mysql
