/*
 * Cuts a MySQL script into tokens in one pass from left to right. The loop in run() looks at the
 * byte under the cursor i_, picks the kind of token from it and hands over to a helper, which
 * moves i_ past what it read. White space and comments give no token but set a gap flag that the
 * next token carries. The first construct that is refused or unterminated ends the pass with an
 * error instead of a partial list. Token texts are views into the caller's script, so the script
 * must outlive them.
 */
#include "remote/sqlparse/mysql_lexer.hpp"

#include <string>

#include "remote/sqlparse/text.hpp"

namespace cvw::sqlparse::mysql {

namespace {

// Bytes from 0x80 up count as word characters, so a name in UTF-8 stays one token without being
// decoded.
bool is_word_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c >= 0x80;
}
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(unsigned char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

class Lexer {
 public:
  explicit Lexer(std::string_view sql) : s_(sql) {}

  Result<std::vector<Token>> run() {
    std::vector<Token> out;
    // Stays set across several spaces and comments in a row until the next token takes it and
    // clears it.
    bool gap = false;
    while (i_ < s_.size()) {
      unsigned char c = at(i_);
      if (is_space(c)) {
        ++i_, gap = true;
        continue;
      }
      if (c == '#' || (c == '-' && at(i_ + 1) == '-' && dash_comment_follows(i_ + 2))) {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
        // The loop stops on the newline itself, which the next round reads as white space.
        gap = true;
        continue;
      }
      if (c == '/' && at(i_ + 1) == '*') {
        if (auto status = skip_block_comment(); !status) return std::unexpected(status.error());
        gap = true;
        continue;
      }
      // Taken before a prefix letter is skipped, so the text of x'1F' includes the x.
      std::size_t start = i_;
      TokenType type;
      if (c == '\'' || c == '"') {
        if (auto status = skip_quoted(start, c, true, "string"); !status) {
          return std::unexpected(status.error());
        }
        type = TokenType::string;
      } else if (c == '`') {
        if (auto status = skip_quoted(start, '`', false, "quoted identifier"); !status) {
          return std::unexpected(status.error());
        }
        type = TokenType::quoted_identifier;
      } else if ((c == 'x' || c == 'X' || c == 'b' || c == 'B' || c == 'n' || c == 'N') &&
                 at(i_ + 1) == '\'') {
        // Steps over the prefix letter, because skip_quoted expects i_ on the opening quote.
        ++i_;
        if (auto status = skip_quoted(start, '\'', true, "string"); !status) {
          return std::unexpected(status.error());
        }
        type = TokenType::string;
      } else if (is_digit(c) || (c == '.' && is_digit(at(i_ + 1)) && !after_name(out, gap))) {
        type = lex_number_or_word();
      } else if (is_word_char(c)) {
        while (i_ < s_.size() && is_word_char(at(i_))) ++i_;
        type = TokenType::word;
      } else {
        ++i_;
        type = TokenType::punctuation;
      }
      // A gap after "." changes nothing, so "t. union" still names a column, while "@" must touch
      // the word: in "@ union" the word can be a keyword.
      bool keyword_allowed = true;
      if (!out.empty()) {
        const Token& prev = out.back();
        if (prev.type == TokenType::punctuation &&
            (prev.text == "." || (prev.text == "@" && !gap))) {
          keyword_allowed = false;
        }
      }
      out.push_back(Token{type, s_.substr(start, i_ - start), start, gap, keyword_allowed});
      gap = false;
    }
    return out;
  }

 private:
  // Reading past the end gives 0, which is no quote, digit or word character, so lookahead needs
  // no bounds check of its own. A zero byte inside the script looks the same, so loops compare i_
  // with the size as well.
  unsigned char at(std::size_t k) const {
    return k < s_.size() ? static_cast<unsigned char>(s_[k]) : 0;
  }

  // "--" starts a comment only when white space, a control character or the end follows.
  bool dash_comment_follows(std::size_t k) const {
    return k >= s_.size() || is_space(at(k)) || is_control(at(k));
  }

  // A "." right after a name joins a qualified name ("t.5x" is column 5x of t), so it does not
  // start a number there.
  static bool after_name(const std::vector<Token>& out, bool gap) {
    // With a gap, as in "t .5", the dot may start a number.
    if (out.empty() || gap) return false;
    TokenType t = out.back().type;
    return t == TokenType::word || t == TokenType::quoted_identifier;
  }

  Status skip_block_comment() {
    std::size_t start = i_;
    unsigned char third = at(i_ + 2);
    if (third == '!' || (third == 'M' && at(i_ + 3) == '!')) {
      return fail(parser_error(
          "MySQL executable comments (/*! ... */) are not supported: the server runs the SQL "
          "inside them although they look like comments; write that SQL without the comment "
          "markers, or remove the comment (at " +
          describe_position(s_, start) + ")"));
    }
    if (third == '+') {
      return fail(parser_error(
          "MySQL optimizer hints (/*+ ... */) are not supported: the server reads them although "
          "they look like comments; remove the hint (at " +
          describe_position(s_, start) + ")"));
    }
    std::size_t end = s_.find("*/", i_ + 2);
    if (end == std::string_view::npos) {
      return fail(parser_error("unterminated comment starting at " + describe_position(s_, start)));
    }
    i_ = end + 2;
    return {};
  }

  // A quoted token, its opening quote at i_, ending at the first unescaped, undoubled quote.
  Status skip_quoted(std::size_t start, unsigned char quote, bool backslash_escapes,
                     std::string_view what) {
    // start serves the error message alone and may lie one byte before the quote: for x'12 the
    // position reported is that of the x.
    ++i_;
    while (i_ < s_.size()) {
      unsigned char c = at(i_);
      if (backslash_escapes && c == '\\') {
        // Jumps over the escaped byte unseen, so \' does not close the string. A backslash as the
        // last byte puts i_ one past the size, which the loop test copes with and the reset below
        // corrects.
        i_ += 2;
        continue;
      }
      if (c == quote) {
        if (at(i_ + 1) == quote) {
          i_ += 2;
          continue;
        }
        ++i_;
        return {};
      }
      ++i_;
    }
    i_ = s_.size();
    return fail(parser_error("unterminated " + std::string(what) + " starting at " +
                             describe_position(s_, start)));
  }

  // The server's rules: digits then letters make a name ("1abc"), except an exponent ("1e5");
  // 0x.. and 0b.. are numbers only when no further name character follows.
  TokenType lex_number_or_word() {
    std::size_t start = i_;
    if (at(i_) == '0' && (at(i_ + 1) == 'x' || at(i_ + 1) == 'b')) {
      bool hex = at(i_ + 1) == 'x';
      std::size_t k = i_ + 2;
      while (k < s_.size() && (hex ? is_hex_digit(at(k)) : (at(k) == '0' || at(k) == '1'))) ++k;
      // Three characters mean at least one digit after the prefix. For 0b12 the scan stops at the
      // 2, a word character, so the whole of 0b12 is read again as a word.
      if (k - start >= 3 && !is_word_char(at(k))) {
        i_ = k;
        return TokenType::number;
      }
      return lex_word_from(start);
    }
    while (i_ < s_.size() && is_digit(at(i_))) ++i_;
    if (at(i_) == '.') {
      // Also reached with no digits before the dot, as in ".5", or none after it, as in "1.".
      ++i_;
      while (i_ < s_.size() && is_digit(at(i_))) ++i_;
      lex_exponent();
      return TokenType::number;
    }
    // In 1e5x the number ends after 1e5 and x becomes a separate word. In "1e" no exponent is
    // found, i_ has not moved, and the result is the word 1e.
    if (i_ > start && (at(i_) == 'e' || at(i_) == 'E') && lex_exponent()) return TokenType::number;
    if (is_word_char(at(i_))) return lex_word_from(start);
    return TokenType::number;
  }

  // An exponent "e5", "E+5", "e-5" at i_; consumed when present.
  bool lex_exponent() {
    if (at(i_) != 'e' && at(i_) != 'E') return false;
    // Looks ahead with k and moves i_ only once a digit is found, so a failed attempt consumes
    // nothing.
    std::size_t k = i_ + 1;
    if (at(k) == '+' || at(k) == '-') ++k;
    if (!is_digit(at(k))) return false;
    while (k < s_.size() && is_digit(at(k))) ++k;
    i_ = k;
    return true;
  }

  TokenType lex_word_from(std::size_t start) {
    // Goes back to the start, so the digits already passed become part of the word.
    i_ = start;
    while (i_ < s_.size() && is_word_char(at(i_))) ++i_;
    return TokenType::word;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

Result<std::vector<Token>> lex(std::string_view sql) { return Lexer(sql).run(); }

bool is_keyword(const Token& token, std::string_view kw) {
  // A name in backticks has another token type, so `select` does not match SELECT.
  return token.type == TokenType::word && token.keyword_allowed && iequals(token.text, kw);
}

}  // namespace cvw::sqlparse::mysql
