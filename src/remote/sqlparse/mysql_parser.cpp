/*
 * Splits a script into statements at semicolons and classifies them, reading no more of each than
 * its kind needs. parse_script lexes the whole text, checks the parentheses of one statement at a
 * time and gives its tokens to a new StatementParser. That parser moves one cursor, pos_, by
 * recursive descent: queries become a tree of set operations with their WITH, INTO and locking
 * parts, while the tail of many other statements is skipped unread. The first error rejects the
 * whole script.
 */
#include "remote/sqlparse/mysql_parser.hpp"

#include <utility>

#include "remote/sqlparse/text.hpp"

namespace cvw::sqlparse::mysql {

namespace {

// Statement keywords of MySQL and MariaDB that the policy refuses as a whole: such a statement is
// classified without being read further. A first word outside every list is a syntax error.
constexpr std::string_view other_statement_words[] = {
    "ANALYZE", "BACKUP",  "BINLOG",    "CACHE",     "CALL",    "CHANGE",   "CHECK",
    "CHECKSUM", "CLONE",  "DEALLOCATE", "DELIMITER", "DESC",   "DESCRIBE", "DO",
    "END",     "EXECUTE", "FLUSH",     "GET",       "GRANT",   "HANDLER",  "HELP",
    "IMPORT",  "INSTALL", "KILL",      "LOAD",      "LOCK",    "OPTIMIZE", "PREPARE",
    "PURGE",   "RELEASE", "RENAME",    "REPAIR",    "RESET",   "RESIGNAL", "RESTART",
    "REVOKE",  "SAVEPOINT", "SET",     "SHOW",      "SHUTDOWN", "SIGNAL",  "SOURCE",
    "START",   "STOP",    "UNINSTALL", "UNLOCK",    "USE",     "XA",
};

// Accepts null, so the result of peek() can be passed in without checking for the end of the
// statement.
bool is_punct(const Token* t, std::string_view p) {
  return t != nullptr && t->type == TokenType::punctuation && t->text == p;
}

// Reads the tokens of one statement and is used for a single parse(). It borrows both the script
// and the tokens, which must stay alive meanwhile.
class StatementParser {
 public:
  StatementParser(std::string_view sql, std::span<const Token> tokens) : sql_(sql), t_(tokens) {}

  Result<Statement> parse() {
    auto statement = parse_statement(0);
    if (!statement) return statement;
    // Branches that call skip_rest() pass this check by having moved pos_ to the end.
    if (pos_ != t_.size()) return fail(unexpected());
    return statement;
  }

 private:
  // --- token access -------------------------------------------------------------------------
  const Token* peek(std::size_t k = 0) const {
    return pos_ + k < t_.size() ? &t_[pos_ + k] : nullptr;
  }
  bool at_end() const { return pos_ >= t_.size(); }
  bool peek_keyword(std::string_view kw, std::size_t k = 0) const {
    const Token* t = peek(k);
    return t != nullptr && is_keyword(*t, kw);
  }
  // The accept functions move on only when they match, so failed attempts can be chained to try
  // alternatives at the same token.
  bool accept(std::string_view kw) {
    if (!peek_keyword(kw)) return false;
    ++pos_;
    return true;
  }
  bool accept_punct(std::string_view p) {
    if (!is_punct(peek(), p)) return false;
    ++pos_;
    return true;
  }
  void skip_rest() { pos_ = t_.size(); }

  std::string found() const {
    const Token* t = peek();
    if (t == nullptr) return "end of statement";
    return quote_prefix(t->text, 40) + " at " + describe_position(sql_, t->offset);
  }
  std::string unexpected() const { return parser_error("unexpected " + found()); }
  std::string expected(std::string_view what) const {
    return parser_error("expected " + std::string(what) + ", found " + found());
  }
  Status expect(std::string_view kw) {
    if (accept(kw)) return {};
    return fail(expected(kw));
  }
  Status expect_punct(std::string_view p) {
    if (accept_punct(p)) return {};
    return fail(expected("'" + std::string(p) + "'"));
  }
  Status expect_end() {
    if (at_end()) return {};
    return fail(unexpected());
  }
  // Skips a parenthesised group starting at the current "(" (the balance was checked before).
  void skip_group() {
    // Counts to the matching ")": for "((a) b) c" the depth goes 1, 2, 1, 0 and the cursor stops
    // at c. The test comes after the step so that the opening "(" is counted first. Parentheses
    // inside strings are part of a string token and do not count.
    int depth = 0;
    do {
      if (is_punct(peek(), "(")) ++depth;
      if (is_punct(peek(), ")")) --depth;
      ++pos_;
    } while (depth > 0 && !at_end());
  }
  static bool is_name(const Token* t) {
    // Any unquoted word passes, even one that is a keyword elsewhere.
    return t != nullptr && (t->type == TokenType::word || t->type == TokenType::quoted_identifier);
  }

  // --- statements ---------------------------------------------------------------------------
  Result<Statement> parse_statement(int depth) {
    // The depth is 0 when called from parse() and 1 for the statement inside an EXPLAIN; queries
    // go on counting from there.
    if (depth > max_nesting) return fail(parser_error(recursion_limit_detail));
    Statement s;
    const Token* first = peek();
    if (first == nullptr) return fail(expected("an SQL statement"));
    // These tokens are only peeked at, because parse_query_statement reads them again itself.
    if (is_punct(first, "(") || peek_keyword("SELECT") || peek_keyword("VALUES") ||
        peek_keyword("TABLE") || peek_keyword("WITH")) {
      return parse_query_statement(depth);
    }
    // Sets the kind and drops the remaining tokens. It moves s out, so a branch must return its
    // result at once.
    auto kind_rest = [&](StatementKind kind) -> Result<Statement> {
      s.kind = kind;
      skip_rest();
      return std::move(s);
    };
    if (accept("INSERT") || accept("REPLACE")) return kind_rest(StatementKind::insert);
    if (accept("UPDATE")) return kind_rest(StatementKind::update);
    if (accept("DELETE")) return kind_rest(StatementKind::delete_);
    if (accept("TRUNCATE")) return kind_rest(StatementKind::truncate);
    // create_kind() runs as the argument, before kind_rest skips the tokens it has to look at.
    if (accept("CREATE")) return kind_rest(create_kind());
    if (accept("ALTER")) {
      // ONLINE, OFFLINE and IGNORE may stand before TABLE, so "ALTER ONLINE TABLE t" is still
      // alter_table, while "ALTER USER u" is other.
      if (!accept("ONLINE")) accept("OFFLINE");
      accept("IGNORE");
      return kind_rest(peek_keyword("TABLE") ? StatementKind::alter_table : StatementKind::other);
    }
    if (accept("DROP")) return parse_drop();
    // Must come before the word list below, which contains START: only START with TRANSACTION
    // behind it begins a transaction, and other uses of START end up as other.
    if (peek_keyword("START") && peek_keyword("TRANSACTION", 1)) {
      pos_ += 2;
      s.kind = StatementKind::begin;
      // READ ONLY, READ WRITE, WITH CONSISTENT SNAPSHOT: the policy refuses any of them.
      s.has_characteristics = !at_end();
      // Comes after the at_end() test above, which would otherwise find nothing left and miss the
      // characteristics.
      skip_rest();
      return s;
    }
    if (accept("BEGIN")) return parse_begin();
    if (accept("COMMIT")) return parse_end_of_transaction(StatementKind::commit);
    if (accept("ROLLBACK")) return parse_end_of_transaction(StatementKind::rollback);
    if (accept("EXPLAIN")) return parse_explain(depth);
    // pos_ has not moved when this is reached, so first is still the current token, and the error
    // below points at it. A quoted identifier such as `set` does not count as a statement word.
    if (first->type == TokenType::word && first->keyword_allowed) {
      for (std::string_view word : other_statement_words) {
        if (iequals(first->text, word)) return kind_rest(StatementKind::other);
      }
    }
    return fail(expected("an SQL statement"));
  }

  // CREATE [OR REPLACE] [TEMPORARY] [ALGORITHM = a] [DEFINER = u] [SQL SECURITY s]
  // [UNIQUE | FULLTEXT | SPATIAL] [ONLINE | OFFLINE] [AGGREGATE] object ...
  StatementKind create_kind() {
    // Takes the modifiers in any order and number, which is looser than the grammar above, because
    // the object word alone decides. "CREATE OR REPLACE ALGORITHM=MERGE VIEW v" passes OR REPLACE,
    // then ALGORITHM, "=" and MERGE, and stops at VIEW.
    for (;;) {
      if (peek_keyword("OR") && peek_keyword("REPLACE", 1)) {
        pos_ += 2;
      } else if (accept("TEMPORARY") || accept("UNIQUE") || accept("FULLTEXT") ||
                 accept("SPATIAL") || accept("ONLINE") || accept("OFFLINE") ||
                 accept("AGGREGATE")) {
      } else if (accept("ALGORITHM")) {
        accept_punct("=");
        // Skips the value whatever it is; the test keeps pos_ from passing the end when the value
        // is missing.
        if (!at_end()) ++pos_;
      } else if (peek_keyword("SQL") && peek_keyword("SECURITY", 1)) {
        pos_ += 2;
        if (!at_end()) ++pos_;
      } else if (accept("DEFINER")) {
        accept_punct("=");
        skip_user();
      } else {
        break;
      }
    }
    // Any object but these three, such as a procedure or a trigger, is classified as other.
    if (peek_keyword("TABLE")) return StatementKind::create_table;
    if (peek_keyword("VIEW")) return StatementKind::create_view;
    if (peek_keyword("INDEX")) return StatementKind::create_index;
    return StatementKind::other;
  }

  // A user name: 'u'@'h', u@h, `u`@`h`, CURRENT_USER, CURRENT_USER().
  void skip_user() {
    if (at_end()) return;
    // Must be read before the cursor moves, since it decides whether a "()" that follows belongs
    // to the user name.
    bool current = peek_keyword("CURRENT_USER") || peek_keyword("CURRENT_ROLE");
    ++pos_;
    if (current && is_punct(peek(), "(") && is_punct(peek(1), ")")) {
      pos_ += 2;
      return;
    }
    // The host part counts only when "@" touches the name, with no gap between them.
    if (is_punct(peek(), "@") && !peek()->gap_before) {
      ++pos_;
      if (!at_end()) ++pos_;
    }
  }

  Result<Statement> parse_drop() {
    Statement s;
    accept("TEMPORARY");
    static constexpr std::pair<std::string_view, ObjectType> types[] = {
        {"TABLE", ObjectType::table},       {"TABLES", ObjectType::table},
        {"VIEW", ObjectType::view},
        {"INDEX", ObjectType::index},       {"DATABASE", ObjectType::database},
        {"SCHEMA", ObjectType::schema},     {"ROLE", ObjectType::role},
        {"USER", ObjectType::user},         {"SEQUENCE", ObjectType::sequence},
    };
    // An object word outside the table, as in DROP PROCEDURE, leaves kind and drop_type at the
    // defaults of Statement.
    for (auto [word, type] : types) {
      if (peek_keyword(word)) {
        s.kind = StatementKind::drop;
        s.drop_type = type;
        break;
      }
    }
    skip_rest();
    return s;
  }

  // BEGIN [WORK | TRANSACTION], or MariaDB's block BEGIN NOT ATOMIC ... END.
  Result<Statement> parse_begin() {
    Statement s;
    s.kind = StatementKind::begin;
    if (peek_keyword("NOT") && peek_keyword("ATOMIC", 1)) {
      // The script is split at semicolons before this runs, so only the block up to its first ";"
      // is here. The later parts are parsed as statements of their own, and the closing END is
      // found in the word list and classified as other.
      s.has_block = true;
      skip_rest();
      return s;
    }
    // At most one of the two words is taken, so "BEGIN WORK TRANSACTION" fails at the end check.
    if (!accept("WORK")) accept("TRANSACTION");
    if (auto end = expect_end(); !end) return std::unexpected(end.error());
    return s;
  }

  // COMMIT [WORK] [AND [NO] CHAIN] [[NO] RELEASE]
  // ROLLBACK [WORK] [AND [NO] CHAIN] [[NO] RELEASE] | ROLLBACK [WORK] TO [SAVEPOINT] name
  Result<Statement> parse_end_of_transaction(StatementKind kind) {
    Statement s;
    s.kind = kind;
    accept("WORK");
    // TO is tried for ROLLBACK alone; in "COMMIT TO x" it stays unread and the end check refuses
    // it.
    if (kind == StatementKind::rollback && accept("TO")) {
      accept("SAVEPOINT");
      if (!is_name(peek())) return fail(expected("a savepoint name"));
      ++pos_;
      s.to_savepoint = true;
    } else {
      if (accept("AND")) {
        bool no = accept("NO");
        // Once AND is read, CHAIN is required. "AND NO CHAIN" is accepted and leaves and_chain
        // false.
        if (auto chain = expect("CHAIN"); !chain) return std::unexpected(chain.error());
        s.and_chain = !no;
      }
      // NO RELEASE is consumed without setting a flag. Both words are checked first, so a NO on
      // its own remains for the end check to report.
      if (peek_keyword("NO") && peek_keyword("RELEASE", 1)) {
        pos_ += 2;
      } else if (accept("RELEASE")) {
        s.release = true;
      }
    }
    if (auto end = expect_end(); !end) return std::unexpected(end.error());
    return s;
  }

  // EXPLAIN [FORMAT = f] [ANALYZE] [EXTENDED | PARTITIONS] statement. EXPLAIN of a table name
  // is DESCRIBE; EXPLAIN ... INTO @v sets a variable; EXPLAIN FOR CONNECTION looks at another
  // session: all three are statements of kind other.
  Result<Statement> parse_explain(int depth) {
    Statement s;
    // Options may come in any order. The value of FORMAT is skipped unread, so "FORMAT=JSON
    // ANALYZE SELECT 1" reaches SELECT with analyze set.
    for (;;) {
      if (accept("FORMAT")) {
        accept_punct("=");
        if (!at_end()) ++pos_;
      } else if (accept("ANALYZE")) {
        s.analyze = true;
      } else if (!(accept("EXTENDED") || accept("PARTITIONS"))) {
        break;
      }
    }
    static constexpr std::string_view explainable[] = {"SELECT", "WITH",   "VALUES", "TABLE",
                                                       "INSERT", "REPLACE", "UPDATE", "DELETE"};
    // Decides whether a statement follows, by its first token. A table name, INTO or FOR is not in
    // the list and leads to other. EXPLAIN is not in it either, so one EXPLAIN does not nest in
    // another.
    bool inner = is_punct(peek(), "(");
    for (std::string_view word : explainable) inner = inner || peek_keyword(word);
    if (!inner) {
      s.kind = StatementKind::other;
      skip_rest();
      return s;
    }
    auto explained = parse_statement(depth + 1);
    if (!explained) return explained;
    s.kind = StatementKind::explain;
    // The inner statement keeps its own kind: "EXPLAIN ANALYZE DELETE FROM t" gives explain with
    // analyze set and a delete_ inside, so a caller can tell what is being explained.
    s.explained = std::make_unique<Statement>(std::move(*explained));
    return s;
  }

  // --- queries ------------------------------------------------------------------------------
  Result<Statement> parse_query_statement(int depth) {
    Statement s;
    auto query = std::make_unique<Query>();
    if (peek_keyword("WITH")) {
      // The WITH list has to be read first, as the verb that decides the kind stands behind it.
      if (auto with = parse_with(*query, depth); !with) return std::unexpected(with.error());
      // MySQL's WITH ... UPDATE and WITH ... DELETE are data changes with a WITH clause.
      if (accept("UPDATE")) return data_change(StatementKind::update);
      // For a data change the query built so far is dropped: its common table expressions were
      // checked for syntax but do not appear in the result.
      if (accept("DELETE")) return data_change(StatementKind::delete_);
    }
    auto body = parse_body(*query, depth);
    if (!body) return std::unexpected(body.error());
    query->body = std::move(*body);
    s.kind = StatementKind::query;
    s.query = std::move(query);
    return s;
  }
  Result<Statement> data_change(StatementKind kind) {
    Statement s;
    s.kind = kind;
    skip_rest();
    return s;
  }

  // ( query ): the caller has consumed "(" and consumes ")".
  Result<std::unique_ptr<Query>> parse_query(int depth) {
    // Each nested query adds one to the depth and an EXPLAIN around it adds one more, so this
    // limit can be met one level earlier than the one in check_parentheses.
    if (depth > max_nesting) return fail(parser_error(recursion_limit_detail));
    auto query = std::make_unique<Query>();
    if (peek_keyword("WITH")) {
      if (auto with = parse_with(*query, depth); !with) return std::unexpected(with.error());
    }
    auto body = parse_body(*query, depth);
    if (!body) return std::unexpected(body.error());
    query->body = std::move(*body);
    return query;
  }

  // WITH [RECURSIVE] name [(columns)] AS (query) [, ...]
  Status parse_with(Query& query, int depth) {
    // Steps over WITH, which the callers have only peeked at.
    ++pos_;
    accept("RECURSIVE");
    query.has_with = true;
    do {
      if (!is_name(peek())) return fail(expected("a common table expression name"));
      CommonTableExpr cte;
      // The name is kept as written, so a quoted one still has its backticks.
      cte.name = std::string(peek()->text);
      ++pos_;
      // The optional column list is skipped whole, since nothing from it is kept.
      if (is_punct(peek(), "(")) skip_group();
      if (auto as = expect("AS"); !as) return as;
      if (auto open = expect_punct("("); !open) return open;
      auto inner = parse_query(depth + 1);
      if (!inner) return std::unexpected(inner.error());
      if (auto close = expect_punct(")"); !close) return close;
      cte.query = std::move(*inner);
      // Expressions are stored in the order they are written. A comma after the last one starts
      // another round, which then fails for want of a name.
      query.ctes.push_back(std::move(cte));
    } while (accept_punct(","));
    return {};
  }

  // Only looks: scan_clauses uses it to know where to stop, and parse_chain then consumes the
  // operator.
  std::optional<SetOperator> peek_set_operator() const {
    if (peek_keyword("UNION")) return SetOperator::union_;
    if (peek_keyword("EXCEPT")) return SetOperator::except;
    if (peek_keyword("INTERSECT")) return SetOperator::intersect;
    return std::nullopt;
  }

  // a UNION b EXCEPT c applies from left to right; INTERSECT binds tighter, as on the server.
  Result<QueryBody> parse_body(Query& query, int depth) {
    return parse_chain(query, depth, false);
  }
  Result<QueryBody> parse_chain(Query& query, int depth, bool intersections) {
    // Works on two levels: the outer call joins operands with UNION and EXCEPT, and fetches each
    // operand through an inner call that joins with INTERSECT. For "a UNION b INTERSECT c" the
    // first inner call returns a alone, the second returns b and c as one operation, and the outer
    // chain holds two operands and one UNION.
    QueryBody chain;
    chain.kind = QueryBody::Kind::set_operation;
    for (;;) {
      auto operand = intersections ? parse_primary(query, depth) : parse_chain(query, depth, true);
      if (!operand) return operand;
      chain.operands.push_back(std::move(*operand));
      auto op = peek_set_operator();
      // An operator of the other level ends this chain without being consumed, so the caller can
      // see it.
      if (!op || (*op == SetOperator::intersect) != intersections) break;
      ++pos_;
      // ALL and DISTINCT are accepted but not recorded.
      if (!accept("ALL")) accept("DISTINCT");
      chain.operators.push_back(*op);
    }
    // A lone operand is returned as it is, so a set_operation node has at least two operands and
    // one operator fewer than operands.
    if (chain.operands.size() == 1) return std::move(chain.operands.front());
    return chain;
  }

  Result<QueryBody> parse_primary(Query& query, int depth) {
    QueryBody body;
    if (accept_punct("(")) {
      auto inner = parse_query(depth + 1);
      if (!inner) return std::unexpected(inner.error());
      if (auto close = expect_punct(")"); !close) return std::unexpected(close.error());
      body.kind = QueryBody::Kind::parenthesized;
      body.query = std::move(*inner);
    } else if (accept("SELECT")) {
      body.kind = QueryBody::Kind::select;
    } else if (accept("VALUES")) {
      body.kind = QueryBody::Kind::values;
    } else if (accept("TABLE")) {
      body.kind = QueryBody::Kind::other;
    } else {
      return fail(expected("SELECT, VALUES, TABLE or a parenthesised query"));
    }
    // Runs for every form, so clauses behind a parenthesised query, as in "(SELECT 1) FOR UPDATE",
    // are seen too.
    if (auto tail = scan_clauses(query, body); !tail) return std::unexpected(tail.error());
    return body;
  }

  // The rest of a SELECT (or what follows a VALUES list, a TABLE name or a parenthesised query)
  // up to a set operator, a closing parenthesis or the end. Only its INTO and locking clauses
  // matter; parenthesised parts (subqueries, argument lists) are skipped whole.
  Status scan_clauses(Query& query, QueryBody& body) {
    // Locks go to the Query, which all operands of its set operations share, while INTO goes to
    // the one body just read. A ")" or set operator is left for the caller to consume.
    while (!at_end()) {
      if (is_punct(peek(), ")") || peek_set_operator()) break;
      if (is_punct(peek(), "(")) {
        // Skipping the group hides what is inside: a UNION in a subquery does not end this SELECT,
        // and a FOR UPDATE there is not recorded as a lock of this query.
        skip_group();
      } else if (accept("INTO")) {
        if (auto into = mark_into(body); !into) return into;
      } else if (peek_keyword("FOR") && peek_keyword("UPDATE", 1)) {
        query.locking.push_back(LockStrength::update);
        pos_ += 2;
      } else if (peek_keyword("FOR") && peek_keyword("SHARE", 1)) {
        query.locking.push_back(LockStrength::share);
        pos_ += 2;
      } else if (peek_keyword("LOCK") && peek_keyword("IN", 1) && peek_keyword("SHARE", 2) &&
                 peek_keyword("MODE", 3)) {
        query.locking.push_back(LockStrength::share);
        pos_ += 4;
      } else {
        ++pos_;
      }
    }
    return {};
  }

  // INTO belongs to the last SELECT of the body it follows.
  Status mark_into(QueryBody& body) {
    // Walks down to the SELECT that INTO belongs to. For "(SELECT 1 UNION SELECT 2) INTO @v" it
    // goes from the parenthesised body to the set operation inside, then to its last operand, and
    // marks SELECT 2.
    QueryBody* b = &body;
    for (;;) {
      switch (b->kind) {
        case QueryBody::Kind::select:
          b->into = true;
          return {};
        case QueryBody::Kind::parenthesized:
          b = &b->query->body;
          break;
        case QueryBody::Kind::set_operation:
          b = &b->operands.back();
          break;
        case QueryBody::Kind::values:
          // INTO was consumed just before the call, so the token at pos_ - 1 is the INTO itself.
          return fail(parser_error("INTO cannot follow a VALUES list, at " +
                                   describe_position(sql_, t_[pos_ - 1].offset)));
        case QueryBody::Kind::other:
          return {};  // TABLE name: never a read-only body anyway
      }
    }
  }

  // Needed to turn token offsets into positions for error messages; the parsing itself works on
  // t_.
  std::string_view sql_;
  std::span<const Token> t_;
  std::size_t pos_ = 0;
};

// The parentheses of one statement must balance and nest at most max_nesting deep.
Status check_parentheses(std::string_view sql, std::span<const Token> tokens) {
  // Runs before the parser because skip_group relies on every "(" having its ")". It counts
  // punctuation tokens, so parentheses in strings and quoted names are ignored.
  int depth = 0;
  const Token* open = nullptr;
  for (const Token& t : tokens) {
    if (t.type != TokenType::punctuation) continue;
    if (t.text == "(") {
      if (++depth > max_nesting) return fail(parser_error(recursion_limit_detail));
      // Remembers the latest outermost "(". In "(a) (b" the second one replaces the first, so the
      // message names the one that is left open.
      if (depth == 1) open = &t;
    } else if (t.text == ")") {
      if (--depth < 0) {
        return fail(parser_error("unexpected ) at " + describe_position(sql, t.offset)));
      }
    }
  }
  if (depth > 0) {
    return fail(parser_error("the ( at " + describe_position(sql, open->offset) +
                             " is not closed"));
  }
  return {};
}

}  // namespace

std::string render(std::span<const Token> tokens) {
  std::string out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (i > 0 && (t.gap_before || (tokens[i - 1].text == "-" && t.text.starts_with('-')))) {
      out += ' ';
    }
    out += t.text;
  }
  return out;
}

Result<std::vector<Statement>> parse_script(std::string_view sql, ParseOptions options) {
  // Checks the raw bytes before lexing, so a script that fails here is not tokenised at all.
  if (std::string bytes = check_script_bytes(sql); !bytes.empty()) return fail(parser_error(bytes));
  auto tokens = lex(sql);
  if (!tokens) return std::unexpected(tokens.error());
  std::vector<Statement> statements;
  std::span<const Token> all(*tokens);
  std::size_t begin = 0;
  // Runs one step past the last token, so the end of the script closes the last statement as a ";"
  // would. For the tokens a ; b the ranges are 0 to 1 and 2 to 3.
  for (std::size_t i = 0; i <= all.size(); ++i) {
    if (i < all.size() && !is_punct(&all[i], ";")) continue;
    auto tokens_of_statement = all.subspan(begin, i - begin);
    begin = i + 1;
    // Nothing between two semicolons, or after the last one, is not an error. A script of comments
    // alone gives an empty list.
    if (tokens_of_statement.empty()) continue;
    if (auto parens = check_parentheses(sql, tokens_of_statement); !parens) {
      return std::unexpected(parens.error());
    }
    auto statement = StatementParser(sql, tokens_of_statement).parse();
    if (!statement) return std::unexpected(statement.error());
    // The limit counts statements, not characters: the first render_limit of them get their text,
    // and later ones are still parsed and returned without it.
    if (statements.size() < options.render_limit) statement->sql = render(tokens_of_statement);
    statements.push_back(std::move(*statement));
  }
  return statements;
}

}  // namespace cvw::sqlparse::mysql
