/*
 * Checks the lexer through its public functions lex and is_keyword. Most cases flatten the token
 * list, or the error, into one string and compare that with a table of expected strings. The
 * others look at single tokens for the keyword test, or at the error for comments the lexer
 * refuses.
 */
#include "remote/sqlparse/mysql_lexer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace cvw::sqlparse::mysql {
namespace {

// The tokens joined by "|", a gap before a token shown as "_".
std::string tokens_of(std::string_view sql) {
  auto tokens = lex(sql);
  // Turning a failure into text lets the same helper serve both the token tables and the error
  // tables.
  if (!tokens) return "error: " + tokens.error();
  std::string out;
  for (const Token& t : *tokens) {
    // The first token gets no separator, so a gap before it does not show in the result.
    if (!out.empty()) out += t.gap_before ? "|_" : "|";
    out += t.text;
  }
  return out;
}

// The expected column reads in the format of tokens_of: in "a|_b" the gap stands for a removed
// comment or white space, while "a|-|-|1" shows two dashes that touch and did not start a comment.
TEST(MysqlLexer, SplitsTokensAsTheServerDoes) {
  struct Case {
    const char* sql;
    const char* tokens;
  };
  for (auto [sql, tokens] : std::initializer_list<Case>{
           {"select 1", "select|_1"},
           {"SELECT`a``b`,\"x\"", "SELECT|`a``b`|,|\"x\""},
           {"'it''s' 'a\\'b'", "'it''s'|_'a\\'b'"},
           {"\"say \\\"hi\\\"\"", "\"say \\\"hi\\\"\""},
           {"a<=>b", "a|<|=|>|b"},
           {"x'1F' X'2e' b'01' N'n'", "x'1F'|_X'2e'|_b'01'|_N'n'"},
           {"max'a'", "max|'a'"},
           // Digits then letters are a name; an exponent ends a number.
           {"1abc 1e5 1e5x 1.5e-3 .5 0x1F 0x1G 0b12", "1abc|_1e5|_1e5|x|_1.5e-3|_.5|_0x1F|_0x1G|_0b12"},
           {"t.5x", "t|.|5x"},
           {"@@session.sql_mode", "@|@|session|.|sql_mode"},
           // Comments: "#", "-- " and /* */; "--" needs white space or a control character.
           {"a # c\nb", "a|_b"},
           {"a -- c\nb", "a|_b"},
           {"a --\tc\nb", "a|_b"},
           {"a --", "a"},
           {"a--1", "a|-|-|1"},
           {"a/* x */b", "a|_b"},
           {"a/**/b", "a|_b"},
           {"'#' \"--\" `/*`", "'#'|_\"--\"|_`/*`"},
           {"", ""},
           {"  -- only a comment", ""},
       }) {
    EXPECT_EQ(tokens_of(sql), tokens) << sql;
  }
}

// Compares the three places a word can stand: after a dot, right after "@", and after "@" with a
// gap.
TEST(MysqlLexer, WordsAfterADotOrAnAtSignAreNames) {
  auto tokens = lex("select t.union, @union, @ union");
  ASSERT_TRUE(tokens);
  // The ten tokens are select, t, ., union, a comma, @, union, a comma, @ and union, which puts
  // the three unions at 3, 6 and 9. The assertion stops the test before a shorter list could be
  // indexed out of range.
  ASSERT_EQ(tokens->size(), 10u);
  EXPECT_TRUE(is_keyword((*tokens)[0], "SELECT"));
  EXPECT_FALSE(is_keyword((*tokens)[3], "UNION"));  // t.union
  EXPECT_FALSE(is_keyword((*tokens)[6], "UNION"));  // @union
  EXPECT_TRUE(is_keyword((*tokens)[9], "UNION"));   // "@ union": the word stands alone
}

// The position reported is where the token starts, not where the script ends. In the second case
// the backslash escapes the last quote, so the string stays open; in the last one column 8 is the
// prefix x, not the quote after it.
TEST(MysqlLexer, RefusesWhatItCannotReadSafely) {
  struct Case {
    const char* sql;
    const char* error;
  };
  for (auto [sql, error] : std::initializer_list<Case>{
           {"select 'abc", "sql parser error: unterminated string starting at line 1, column 8"},
           {"select 'abc\\'", "sql parser error: unterminated string starting at line 1, column 8"},
           {"select \"a", "sql parser error: unterminated string starting at line 1, column 8"},
           {"select\n  `a", "sql parser error: unterminated quoted identifier starting at line 2, column 3"},
           {"select 1 /* open", "sql parser error: unterminated comment starting at line 1, column 10"},
           {"select x'12", "sql parser error: unterminated string starting at line 1, column 8"},
       }) {
    EXPECT_EQ(tokens_of(sql), std::string("error: ") + error) << sql;
  }
}

TEST(MysqlLexer, RefusesExecutableCommentsAndHints) {
  for (const char* sql : {"select 1 /*! , 2 */", "select /*!50100 SQL_NO_CACHE */ 1",
                          "select /*M! 1, */ 2", "/*M!100101 SET x=1 */ select 1"}) {
    auto tokens = lex(sql);
    ASSERT_FALSE(tokens) << sql;
    // Compares the beginning alone, since the message ends with a position that differs from case
    // to case.
    EXPECT_TRUE(tokens.error().starts_with(
        "sql parser error: MySQL executable comments (/*! ... */) are not supported: the server "
        "runs the SQL inside them although they look like comments"))
        << tokens.error();
  }
  auto hint = lex("select /*+ MAX_EXECUTION_TIME(1000) */ 1");
  ASSERT_FALSE(hint);
  // With a single input the position is known, so the whole sentence can be compared.
  EXPECT_EQ(hint.error(),
            "sql parser error: MySQL optimizer hints (/*+ ... */) are not supported: the server "
            "reads them although they look like comments; remove the hint (at line 1, column 8)");
  // Inside strings and identifiers they are plain text.
  EXPECT_EQ(tokens_of("select '/*!x*/', `/*+`"), "select|_'/*!x*/'|,|_`/*+`");
  // "/* !" is an ordinary comment.
  EXPECT_EQ(tokens_of("select /* ! */ 1"), "select|_1");
}

}  // namespace
}  // namespace cvw::sqlparse::mysql
