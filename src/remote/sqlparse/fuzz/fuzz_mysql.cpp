// libFuzzer target of the MySQL dialect: the lexer, the parser, the rendering and the policy.
#include <cstddef>
#include <cstdint>

#include "remote/sqlparse/fuzz/fuzz_common.hpp"
#include "remote/sqlparse/mysql_lexer.hpp"

using namespace cvw::sqlparse;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view sql(reinterpret_cast<const char*>(data), size);
  (void)mysql::lex(sql);
  auto statements = fuzz::check_parse(sql, Dialect::mysql);
  if (statements) {
    // The rendering is built from the tokens: it lexes to the same tokens, and renders to itself.
    for (const Statement& s : *statements) {
      auto again = parse_script(s.sql, Dialect::mysql);
      if (again->front().sql != s.sql) fuzz::failure("rendering is not stable", s.sql, again->front().sql);
    }
  }
  fuzz::check_policy(sql, Dialect::mysql);
  return 0;
}
