#pragma once
// MySQL's lexical rules, as the server applies them in its default SQL mode: `backtick`
// identifiers with doubled backticks, '' and "" strings with backslash escapes and doubled quotes,
// comments after "#", after "-- " (two dashes and white space or a control character) and
// between /* and */. Executable comments (/*! */, /*M! */) and optimizer hints (/*+ */) are read
// by the server although they look like comments, so they are refused rather than dropped.
#include <cstddef>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace cvw::sqlparse::mysql {

enum class TokenType {
  word,               // keyword or unquoted identifier
  quoted_identifier,  // `name`
  string,             // '...', "...", and the X'..', B'..', N'..' forms
  number,
  punctuation,        // one character: ( ) , ; . @ = + - and the rest
};

struct Token {
  TokenType type;
  std::string_view text;   // as written, quotes included
  std::size_t offset;      // of its first byte in the script
  bool gap_before;         // white space or a comment stood between it and the token before
  bool keyword_allowed;    // false after "." or "@": a word there is always a name
};

// The tokens of a whole script, or the "sql parser error: ..." sentence.
Result<std::vector<Token>> lex(std::string_view sql);

// The keyword test: a word, outside a qualified name, equal to kw ignoring ASCII case.
bool is_keyword(const Token& token, std::string_view kw);

}  // namespace cvw::sqlparse::mysql
