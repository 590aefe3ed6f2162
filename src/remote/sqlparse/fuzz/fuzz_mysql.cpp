// libFuzzer target of the MySQL dialect: the lexer, the parser, the rendering and the policy.
// The rendering is built from the tokens, so it must lex to exactly the statement's own tokens.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "remote/sqlparse/fuzz/fuzz_common.hpp"
#include "remote/sqlparse/mysql_lexer.hpp"

using namespace cvw::sqlparse;

namespace {

// The texts of the tokens of each statement: the script's tokens split at semicolons.
std::vector<std::vector<std::string_view>> statement_tokens(const std::vector<mysql::Token>& tokens) {
  std::vector<std::vector<std::string_view>> out(1);
  for (const mysql::Token& t : tokens) {
    if (t.type == mysql::TokenType::punctuation && t.text == ";") {
      if (!out.back().empty()) out.emplace_back();
    } else {
      out.back().push_back(t.text);
    }
  }
  if (out.back().empty()) out.pop_back();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view sql(reinterpret_cast<const char*>(data), size);
  auto tokens = mysql::lex(sql);
  auto statements = fuzz::check_parse(sql, Dialect::mysql);
  if (statements) {
    if (!tokens) fuzz::failure("the script parses but does not lex", sql, tokens.error());
    auto expected = statement_tokens(*tokens);
    if (expected.size() != statements->size()) fuzz::failure("statement count differs", sql);
    for (std::size_t i = 0; i < statements->size(); ++i) {
      const std::string& rendered = (*statements)[i].sql;
      auto again = mysql::lex(rendered);
      if (!again) fuzz::failure("rendering does not lex", rendered, again.error());
      std::vector<std::string_view> texts;
      for (const mysql::Token& t : *again) texts.push_back(t.text);
      if (texts != expected[i]) fuzz::failure("rendering lexes to other tokens", rendered, sql);
      auto reparsed = parse_script(rendered, Dialect::mysql);
      if (reparsed->front().sql != rendered) fuzz::failure("rendering is not stable", rendered, reparsed->front().sql);
    }
  }
  fuzz::check_policy(sql, Dialect::mysql);
  return 0;
}
