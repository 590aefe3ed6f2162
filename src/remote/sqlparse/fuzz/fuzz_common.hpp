#pragma once
// What both fuzz targets check of any input: the parser answers statements or a sentence that
// starts as it should, every rendering parses again to the same statement, and the policy
// answers for every mode and state without trouble.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "remote/sqlparse/parser.hpp"
#include "remote/sqlparse/remote_policy.hpp"
#include "remote/sqlparse/text.hpp"

namespace cvw::sqlparse::fuzz {

[[noreturn]] inline void failure(const char* what, std::string_view a, std::string_view b = {}) {
  std::fprintf(stderr, "fuzz check failed: %s\n--- 1 ---\n%.*s\n--- 2 ---\n%.*s\n", what,
               static_cast<int>(a.size()), a.data(), static_cast<int>(b.size()), b.data());
  std::abort();
}

// A sentence for the user: valid UTF-8 of a readable length, whatever the input.
inline void check_sentence(const std::string& sentence) {
  if (sentence.size() > 600 || find_invalid_utf8(sentence) != std::string::npos) {
    failure("sentence too long or not UTF-8", sentence);
  }
}

inline void check_policy(std::string_view sql, Dialect dialect) {
  auto statements = remote::parse_remote_script(sql, dialect);
  if (!statements) {
    const std::string& e = statements.error();
    check_sentence(e);
    if (e != "Enter SQL up to 1 MB." && e != "Run between 1 and 50 statements." &&
        !e.starts_with("This remote SQL syntax is not supported by the query parser: sql parser error: ")) {
      failure("unexpected script sentence", e);
    }
    return;
  }
  for (int bits = 0; bits < 64; ++bits) {
    remote::StatementFlags flags{.read_only_request = (bits & 1) != 0,
                                 .paging = (bits & 2) != 0,
                                 .writable = (bits & 4) != 0,
                                 .mysql = dialect == Dialect::mysql,
                                 .transaction_open = (bits & 8) != 0,
                                 .needs_rollback = (bits & 16) != 0 && (bits & 8) != 0};
    if (auto s = remote::check_single_read_only(*statements, flags.read_only_request, flags.paging); !s) {
      check_sentence(s.error());
    }
    if (auto s = remote::check_remote_statements(*statements, flags); !s) check_sentence(s.error());
  }
}

// Parses the input; for each statement, its rendering must parse to one statement with the same
// model and render to itself. Returns the statements for the dialect's own checks.
inline Result<std::vector<Statement>> check_parse(std::string_view sql, Dialect dialect) {
  auto statements = parse_script(sql, dialect);
  if (!statements) {
    if (!statements.error().starts_with("sql parser error: ")) {
      failure("error without the parser prefix", statements.error());
    }
    check_sentence(statements.error());
    return statements;
  }
  for (const Statement& s : *statements) {
    if (s.sql.empty() || s.sql.back() == ';' || s.sql.front() == ' ' || s.sql.back() == ' ') {
      failure("rendering is empty, ends in a semicolon or has outer spaces", s.sql);
    }
    std::string model = describe(s);
    auto again = parse_script(s.sql, dialect);
    if (!again) failure("rendering does not parse", s.sql, again.error());
    if (again->size() != 1) failure("rendering is not one statement", s.sql);
    if (describe(again->front()) != model) failure("rendering changes the model", model, describe(again->front()));
  }
  return statements;
}

}  // namespace cvw::sqlparse::fuzz
