#include "remote/sqlparse/postgres_parser.hpp"

#include <pg_query.h>
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "remote/sqlparse/text.hpp"

namespace cvw::sqlparse::postgres {

namespace {

using json = nlohmann::json;

// libpg_query's tree output, its protobuf packing and its deparser recurse once per tree level,
// up to about 2 KiB a level; a 1 MB script of "1+1+..." is 500,000 levels deep before we can
// look at it. So every call into libpg_query runs on a thread of its own with this stack.
// (The fuzz build, whose inputs are a few KiB, sets a smaller stack: a sanitizer clears the
// shadow of the whole stack for every thread.)
#ifndef CVW_SQLPARSE_STACK_MIB
#define CVW_SQLPARSE_STACK_MIB 256
#endif
constexpr std::size_t parser_stack_bytes = std::size_t{CVW_SQLPARSE_STACK_MIB} << 20;

// ---- running on a big stack ------------------------------------------------------------------

Status run_on_parser_stack(const std::function<void()>& work) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return fail(parser_error("could not start the parser"));
  pthread_attr_setstacksize(&attr, parser_stack_bytes);
  pthread_t thread;
  auto entry = [](void* arg) -> void* {
    // libpg_query frees the thread's parser memory when the thread ends (calling pg_query_exit
    // as well would free it twice).
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  int rc = pthread_create(&thread, &attr, entry, const_cast<std::function<void()>*>(&work));
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    return fail(parser_error("could not start the parser (error " + std::to_string(rc) + ")"));
  }
  pthread_join(thread, nullptr);
  return {};
}

template <class T>
Result<T> on_parser_stack(const std::function<Result<T>()>& body) {
  Result<T> out = fail(parser_error("the parser did not finish"));
  auto started = run_on_parser_stack([&] {
    try {
      out = body();
    } catch (const std::bad_alloc&) {
      out = fail(parser_error("out of memory"));
    } catch (const std::exception& e) {
      out = fail(parser_error(std::string("internal error: ") + e.what()));
    }
  });
  if (!started) return std::unexpected(started.error());
  return out;
}

// ---- libpg_query results, owned --------------------------------------------------------------

// A libpg_query result, freed with its own function.
template <class R, void (*free_result)(R)>
struct Owned {
  R raw;
  explicit Owned(R result) : raw(result) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { free_result(raw); }
};
using ScanResult = Owned<PgQueryScanResult, pg_query_free_scan_result>;
using ParseResult = Owned<PgQueryParseResult, pg_query_free_parse_result>;
using ProtobufResult = Owned<PgQueryProtobufParseResult, pg_query_free_protobuf_parse_result>;
using DeparseResult = Owned<PgQueryDeparseResult, pg_query_free_deparse_result>;

// The parser's message and where it points: cursorpos counts characters from 1. The message
// quotes the script from the error on ("at or near ..."), all of it for an unterminated string,
// so it is cut; and the quote can end inside a character ("0\xd9" for 0 and an Arabic letter),
// so it is made valid UTF-8.
std::string describe_error(const PgQueryError& error, std::string_view sql) {
  std::string detail =
      quote_prefix(valid_utf8(error.message != nullptr ? error.message : "syntax error"), 160);
  if (error.cursorpos > 0) {
    std::size_t offset = 0;
    for (int chars = 1; offset < sql.size(); ++offset) {
      if ((static_cast<unsigned char>(sql[offset]) & 0xC0) == 0x80) continue;
      if (chars++ == error.cursorpos) break;
    }
    detail += " at " + describe_position(sql, offset);
  }
  return parser_error(detail);
}

// ---- tokens: nesting depth and the token rendering -------------------------------------------

// A token of the scan: where it starts, and whether it is a comment. (Its reported end is not
// used: see render_tokens.)
struct Tok {
  int start;
  bool comment;
};

// The token numbers of pg_query.proto that matter here.
constexpr std::uint64_t token_open_paren = 40, token_close_paren = 41, token_open_bracket = 91,
                        token_close_bracket = 93, token_sql_comment = 275, token_c_comment = 276;

// A reader of the protobuf wire format, enough for pg_query_scan's ScanResult: field 2 holds
// the tokens, each with start (1), end (2) and token (4) as varints.
class Wire {
 public:
  Wire(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  bool done() const { return p_ >= end_; }
  bool varint(std::uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 64 && p_ < end_; shift += 7) {
      std::uint8_t b = *p_++;
      out |= std::uint64_t{b & 0x7Fu} << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }
  // The next field: its number, and for a length-delimited one its contents.
  bool field(std::uint64_t& number, std::uint64_t& value, Wire& nested) {
    std::uint64_t key;
    if (!varint(key)) return false;
    number = key >> 3;
    switch (key & 7) {
      case 0:
        return varint(value);
      case 1:
        return skip(8);
      case 5:
        return skip(4);
      case 2: {
        std::uint64_t len;
        if (!varint(len) || len > static_cast<std::uint64_t>(end_ - p_)) return false;
        nested = Wire(p_, len);
        p_ += len;
        return true;
      }
      default:
        return false;
    }
  }

 private:
  bool skip(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) return false;
    p_ += n;
    return true;
  }
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

Result<std::vector<Tok>> scan(const std::string& sql) {
  ScanResult result{pg_query_scan(sql.c_str())};
  if (result.raw.error != nullptr) return fail(describe_error(*result.raw.error, sql));
  std::vector<Tok> tokens;
  int depth = 0;
  Wire wire(reinterpret_cast<const std::uint8_t*>(result.raw.pbuf.data), result.raw.pbuf.len);
  while (!wire.done()) {
    std::uint64_t number = 0, value = 0;
    Wire token(nullptr, 0);
    if (!wire.field(number, value, token)) return fail(parser_error("could not read the tokens"));
    if (number != 2) continue;
    std::uint64_t start = 0, kind = 0;
    while (!token.done()) {
      std::uint64_t n = 0, v = 0;
      Wire ignored(nullptr, 0);
      if (!token.field(n, v, ignored)) return fail(parser_error("could not read the tokens"));
      if (n == 1) start = v;
      if (n == 4) kind = v;
    }
    if (kind == token_open_paren || kind == token_open_bracket) {
      if (++depth > max_nesting) return fail(parser_error(recursion_limit_detail));
    } else if ((kind == token_close_paren || kind == token_close_bracket) && depth > 0) {
      --depth;
    }
    if (start > sql.size() || (!tokens.empty() && static_cast<int>(start) < tokens.back().start)) {
      return fail(parser_error("could not read the tokens"));
    }
    tokens.push_back(Tok{static_cast<int>(start), kind == token_sql_comment || kind == token_c_comment});
  }
  return tokens;
}

// Length of the comment at the start of text: "--" to the end of the line, or /* */ nested.
std::size_t comment_length(std::string_view text) {
  if (text.starts_with("--")) return std::min(text.find_first_of("\n\r"), text.size());
  int depth = 0;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == '/' && text[i + 1] == '*') {
      ++depth, ++i;
    } else if (text[i] == '*' && text[i + 1] == '/') {
      ++i;
      if (--depth == 0) return i + 1;
    }
  }
  return text.size();
}

bool has_line_break(std::string_view text) {
  return text.find_first_of("\n\r") != std::string_view::npos;
}

// The statement's tokens with comments dropped and each run of white space and comments made one
// space, or one line break where it held one: PostgreSQL joins two string constants separated by
// a line break ('a'<newline>'b' is 'ab'), so line breaks stay where they stood.
// A token reaches from its start to the next token's start, less trailing white space: the scan
// reports the ends of some tokens wrong (U&'...' as empty, U&"..." as "U"), never their starts.
std::string render_tokens(std::string_view sql, const std::vector<Tok>& tokens, int from, int to) {
  static constexpr std::string_view white = " \t\n\r\f\v";
  std::string out;
  enum { none, space, line_break } separator = none;
  auto separate = [&](std::string_view between) {
    if (has_line_break(between)) {
      separator = line_break;
    } else if (separator == none) {
      separator = space;
    }
  };
  auto emit = [&](std::string_view text) {
    if (!out.empty() && separator != none) out += separator == line_break ? '\n' : ' ';
    separator = none;
    out += text;
  };
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Tok& t = tokens[i];
    if (t.start < from || t.start >= to) continue;
    int next = i + 1 < tokens.size() ? std::min(tokens[i + 1].start, to) : to;
    std::string_view piece = sql.substr(t.start, next - t.start);
    if (t.comment) {
      std::size_t length = comment_length(piece);
      separate(piece.substr(0, length));
      piece.remove_prefix(length);
      std::size_t first = piece.find_first_not_of(white);
      if (first == std::string_view::npos) {
        separate(piece);
        continue;
      }
      // Text after a comment that the scan did not report as a token: kept as written.
      separate(piece.substr(0, first));
      piece.remove_prefix(first);
    }
    std::size_t last = piece.find_last_not_of(white);
    emit(piece.substr(0, last + 1));
    if (last + 1 < piece.size()) separate(piece.substr(last + 1));
  }
  return out;
}

// ---- the JSON tree ---------------------------------------------------------------------------

// Deepest nesting of the JSON text, read without building it; stops counting past limit.
int json_depth(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > deepest && (deepest = depth) > limit) return deepest;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return deepest;
}

Result<json> parse_tree(const std::string& sql) {
  ParseResult result{pg_query_parse(sql.c_str())};
  if (result.raw.error != nullptr) return fail(describe_error(*result.raw.error, sql));
  std::string_view text = result.raw.parse_tree;
  if (json_depth(text, max_tree_depth) > max_tree_depth) {
    return fail(parser_error(recursion_limit_detail));
  }
  return json::parse(text);
}

const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}
bool has(const json& object, const char* key) { return member(object, key) != nullptr; }
std::string text_of(const json& object, const char* key) {
  const json* value = member(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}
int int_of(const json& object, const char* key) {
  const json* value = member(object, key);
  return value != nullptr && value->is_number_integer() ? value->get<int>() : 0;
}
bool bool_of(const json& object, const char* key) {
  const json* value = member(object, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}
std::size_t size_of(const json& object, const char* key) {
  const json* value = member(object, key);
  return value != nullptr && value->is_array() ? value->size() : 0;
}

// A node is written as {"TypeName": {fields}}.
std::pair<std::string, const json*> unwrap(const json& node) {
  if (!node.is_object() || node.size() != 1) return {std::string(), &node};
  return {node.begin().key(), &node.begin().value()};
}

// Locations tell where text stood, not what it means; two trees that differ only there are the
// same statement. One exception: TABLE t is SELECT * FROM t with a target the grammar made up
// (location -1), and the policy tells the two apart, so a rendering must not turn one into the
// other. (CreateTableSpaceStmt's "location" is a directory name: a string, kept.)
void strip_locations(json& node, std::string_view owner = {}) {
  if (node.is_object()) {
    for (auto it = node.begin(); it != node.end();) {
      bool made_up_target = it.value().is_number() && it.value().get<int>() < 0 &&
                            (owner == "ResTarget" || owner == "ColumnRef");
      if (it.key() == "location" && it.value().is_number() && !made_up_target) {
        it = node.erase(it);
      } else {
        strip_locations(it.value(), it.key());
        ++it;
      }
    }
  } else if (node.is_array()) {
    for (json& item : node) strip_locations(item, owner);
  }
}

// ---- mapping the tree onto the statement model -----------------------------------------------

class Mapper {
 public:
  Statement statement(const json& node) {
    auto [type, fields] = unwrap(node);
    const json& f = *fields;
    Statement s;
    if (type == "SelectStmt") {
      s.kind = StatementKind::query;
      s.query = query(f);
    } else if (type == "InsertStmt") {
      s.kind = StatementKind::insert;
    } else if (type == "UpdateStmt") {
      s.kind = StatementKind::update;
    } else if (type == "DeleteStmt") {
      s.kind = StatementKind::delete_;
    } else if (type == "TruncateStmt") {
      s.kind = StatementKind::truncate;
    } else if (type == "CreateStmt") {
      s.kind = StatementKind::create_table;
    } else if (type == "CreateTableAsStmt") {
      std::string objtype = text_of(f, "objtype");
      s.kind = objtype == "OBJECT_TABLE"     ? StatementKind::create_table
               : objtype == "OBJECT_MATVIEW" ? StatementKind::create_view
                                             : StatementKind::other;
    } else if (type == "ViewStmt") {
      s.kind = StatementKind::create_view;
    } else if (type == "IndexStmt") {
      s.kind = StatementKind::create_index;
    } else if (type == "AlterTableStmt") {
      s.kind = text_of(f, "objtype") == "OBJECT_TABLE" ? StatementKind::alter_table
                                                       : StatementKind::other;
    } else if (type == "RenameStmt") {
      // ALTER TABLE t RENAME [TO | COLUMN | CONSTRAINT]: the tree tells them by what is renamed.
      std::string what = text_of(f, "renameType");
      bool table = what == "OBJECT_TABLE" || what == "OBJECT_TABCONSTRAINT" ||
                   (what == "OBJECT_COLUMN" && text_of(f, "relationType") == "OBJECT_TABLE");
      s.kind = table ? StatementKind::alter_table : StatementKind::other;
    } else if (type == "AlterObjectSchemaStmt") {
      s.kind = text_of(f, "objectType") == "OBJECT_TABLE" ? StatementKind::alter_table
                                                          : StatementKind::other;
    } else if (type == "DropStmt") {
      if (auto object = drop_type(text_of(f, "removeType"))) {
        s.kind = StatementKind::drop;
        s.drop_type = object;
      }
    } else if (type == "DropdbStmt") {
      s.kind = StatementKind::drop;
      s.drop_type = ObjectType::database;
    } else if (type == "DropRoleStmt") {
      // DROP USER and DROP GROUP are other spellings of DROP ROLE on PostgreSQL: one tree.
      s.kind = StatementKind::drop;
      s.drop_type = ObjectType::role;
    } else if (type == "ExplainStmt") {
      const json* inner = member(f, "query");
      s.kind = StatementKind::explain;
      s.explained = std::make_unique<Statement>(
          inner != nullptr ? statement(*inner) : Statement{});
      // Any ANALYZE option counts, whatever its value: the policy then classes what it runs.
      if (const json* options = member(f, "options"); options != nullptr && options->is_array()) {
        for (const json& option : *options) {
          auto [name, def] = unwrap(option);
          if (name == "DefElem" && text_of(*def, "defname") == "analyze") s.analyze = true;
        }
      }
    } else if (type == "TransactionStmt") {
      transaction(f, s);
    }
    return s;
  }

 private:
  static std::optional<ObjectType> drop_type(const std::string& remove_type) {
    static const std::pair<const char*, ObjectType> types[] = {
        {"OBJECT_TABLE", ObjectType::table},       {"OBJECT_VIEW", ObjectType::view},
        {"OBJECT_MATVIEW", ObjectType::materialized_view},
        {"OBJECT_INDEX", ObjectType::index},       {"OBJECT_SCHEMA", ObjectType::schema},
        {"OBJECT_SEQUENCE", ObjectType::sequence}, {"OBJECT_TYPE", ObjectType::type},
    };
    for (auto [name, type] : types) {
      if (remove_type == name) return type;
    }
    return std::nullopt;  // FUNCTION, PROCEDURE, TRIGGER, EXTENSION, DOMAIN, POLICY, ...
  }

  static void transaction(const json& f, Statement& s) {
    std::string kind = text_of(f, "kind");
    if (kind == "TRANS_STMT_BEGIN" || kind == "TRANS_STMT_START") {
      s.kind = StatementKind::begin;
      s.has_characteristics = size_of(f, "options") > 0;
    } else if (kind == "TRANS_STMT_COMMIT") {  // COMMIT, END
      s.kind = StatementKind::commit;
      s.and_chain = bool_of(f, "chain");
    } else if (kind == "TRANS_STMT_ROLLBACK") {  // ROLLBACK, ABORT
      s.kind = StatementKind::rollback;
      s.and_chain = bool_of(f, "chain");
    } else if (kind == "TRANS_STMT_ROLLBACK_TO") {
      s.kind = StatementKind::rollback;
      s.to_savepoint = true;
    }
    // SAVEPOINT, RELEASE, PREPARE TRANSACTION, COMMIT PREPARED, ROLLBACK PREPARED: other.
  }

  // A SelectStmt as a query: its own locking and WITH clauses, and its body.
  std::unique_ptr<Query> query(const json& select) {
    auto q = std::make_unique<Query>();
    if (const json* locks = member(select, "lockingClause"); locks != nullptr && locks->is_array()) {
      for (const json& lock : *locks) {
        std::string strength = text_of(*unwrap(lock).second, "strength");
        q->locking.push_back(strength == "LCS_FORNOKEYUPDATE" ? LockStrength::no_key_update
                             : strength == "LCS_FORSHARE"     ? LockStrength::share
                             : strength == "LCS_FORKEYSHARE"  ? LockStrength::key_share
                                                              : LockStrength::update);
      }
    }
    if (const json* with = member(select, "withClause")) {
      q->has_with = true;
      if (const json* ctes = member(*with, "ctes"); ctes != nullptr && ctes->is_array()) {
        for (const json& node : *ctes) {
          const json& cte = *unwrap(node).second;
          CommonTableExpr out;
          out.name = text_of(cte, "ctename");
          const json* inner = member(cte, "ctequery");
          out.query = inner != nullptr ? cte_query(*inner) : other_query();
          q->ctes.push_back(std::move(out));
        }
      }
    }
    q->body = body(select);
    return q;
  }

  static std::unique_ptr<Query> other_query() {
    auto q = std::make_unique<Query>();
    q->body.kind = QueryBody::Kind::other;
    return q;
  }

  // A common table expression's query: a SELECT, or a data change (INSERT ... RETURNING, ...).
  std::unique_ptr<Query> cte_query(const json& node) {
    auto [type, fields] = unwrap(node);
    if (type == "SelectStmt") return query(*fields);
    return other_query();
  }

  // The tree keeps no parentheses; a set operation's operand that carries its own WITH, ORDER BY,
  // LIMIT or locking clause was written in parentheses, and is a query of its own.
  static bool has_query_clauses(const json& select) {
    return has(select, "withClause") || has(select, "lockingClause") || has(select, "sortClause") ||
           has(select, "limitCount") || has(select, "limitOffset");
  }

  static std::optional<SetOperator> set_operator(const json& select) {
    std::string op = text_of(select, "op");
    if (op == "SETOP_UNION") return SetOperator::union_;
    if (op == "SETOP_EXCEPT") return SetOperator::except;
    if (op == "SETOP_INTERSECT") return SetOperator::intersect;
    return std::nullopt;
  }

  // TABLE t is written in the tree as SELECT * FROM t whose target the grammar made up, so it
  // has no location (-1); SELECT * FROM t always has one.
  static bool is_table_form(const json& select) {
    const json* targets = member(select, "targetList");
    if (targets == nullptr || !targets->is_array() || targets->size() != 1) return false;
    const json& target = *unwrap((*targets)[0]).second;
    if (int_of(target, "location") != -1) return false;
    const json* value = member(target, "val");
    if (value == nullptr) return false;
    auto [type, column] = unwrap(*value);
    return type == "ColumnRef" && int_of(*column, "location") == -1;
  }

  QueryBody operand(const json& select) {
    if (has_query_clauses(select)) {
      QueryBody b;
      b.kind = QueryBody::Kind::parenthesized;
      b.query = query(select);
      return b;
    }
    return body(select);
  }

  // The body of a SelectStmt, without its own WITH and locking clauses. A chain "a op b op c"
  // is a tree leaning left, one level per operator; it is walked in a loop.
  QueryBody body(const json& select) {
    QueryBody b;
    if (!set_operator(select)) {
      if (has(select, "valuesLists")) {
        b.kind = QueryBody::Kind::values;
      } else if (is_table_form(select)) {
        b.kind = QueryBody::Kind::other;
      } else {
        b.kind = QueryBody::Kind::select;
        b.into = has(select, "intoClause");
      }
      return b;
    }
    b.kind = QueryBody::Kind::set_operation;
    std::vector<const json*> rights;
    const json* node = &select;
    const json* left = nullptr;
    for (;;) {
      b.operators.push_back(*set_operator(*node));
      rights.push_back(member(*node, "rarg"));
      left = member(*node, "larg");
      if (left == nullptr || !set_operator(*left) || has_query_clauses(*left)) break;
      node = left;
    }
    static const json empty = json::object();
    b.operands.push_back(operand(left != nullptr ? *left : empty));
    for (auto it = rights.rbegin(); it != rights.rend(); ++it) {
      b.operands.push_back(operand(*it != nullptr ? **it : empty));
    }
    std::reverse(b.operators.begin(), b.operators.end());
    return b;
  }
};

// ---- rendering -------------------------------------------------------------------------------

// The deparsed text of a statement when it parses back to the same tree, else nothing.
std::optional<std::string> deparse(const std::string& text, const json& tree) {
  ProtobufResult parsed{pg_query_parse_protobuf(text.c_str())};
  if (parsed.raw.error != nullptr) return std::nullopt;
  DeparseResult deparsed{pg_query_deparse_protobuf(parsed.raw.parse_tree)};
  if (deparsed.raw.error != nullptr || deparsed.raw.query == nullptr) return std::nullopt;
  std::string out = deparsed.raw.query;
  // The deparser spells out the grouping of a long chain "1+1+1" as "((1+1)+1)"; a rendering
  // nested deeper than a script may be is not used, so a rendering always parses again.
  if (!scan(out)) return std::nullopt;
  auto again = parse_tree(out);
  if (!again) return std::nullopt;
  const json* stmts = member(*again, "stmts");
  if (stmts == nullptr || !stmts->is_array() || stmts->size() != 1) return std::nullopt;
  const json* stmt = member((*stmts)[0], "stmt");
  if (stmt == nullptr) return std::nullopt;
  json a = tree, b = *stmt;
  strip_locations(a);
  strip_locations(b);
  if (a != b) return std::nullopt;
  return out;
}

// Past this size a statement (a pasted INSERT of many rows, say) is rendered from its tokens:
// deparsing and checking it would take seconds and hundreds of megabytes for the same meaning.
constexpr int max_deparsed_bytes = 100'000;

RenderedStatement render(std::string_view sql, const std::vector<Tok>& tokens, int from, int to,
                         const json& tree) {
  if (to - from <= max_deparsed_bytes) {
    std::string text(sql.substr(from, to - from));
    if (auto deparsed = deparse(text, tree)) return {std::move(*deparsed), Rendering::deparsed};
  }
  return {render_tokens(sql, tokens, from, to), Rendering::from_tokens};
}

// Whether the tree calls the named function, however its schema is written. set_config changes
// session settings as SET does, so a statement calling it is classed like SET.
bool calls_function(const json& node, std::string_view name) {
  if (node.is_object()) {
    if (const json* call = member(node, "FuncCall"); call != nullptr) {
      if (const json* parts = member(*call, "funcname"); parts != nullptr && parts->is_array() && !parts->empty()) {
        auto [type, last] = unwrap(parts->back());
        if (type == "String" && text_of(*last, "sval") == name) return true;
      }
    }
    for (const auto& item : node.items()) {
      if (calls_function(item.value(), name)) return true;
    }
  } else if (node.is_array()) {
    for (const json& item : node) {
      if (calls_function(item, name)) return true;
    }
  }
  return false;
}

// The byte range of a statement of the script: libpg_query leaves out the length of the last
// one when no semicolon ends it.
std::pair<int, int> statement_range(const json& raw, std::size_t script_size) {
  int from = int_of(raw, "stmt_location");
  int len = int_of(raw, "stmt_len");
  return {from, len > 0 ? from + len : static_cast<int>(script_size)};
}

Result<std::vector<Statement>> parse_on_stack(const std::string& sql, ParseOptions options) {
  auto tokens = scan(sql);
  if (!tokens) return std::unexpected(tokens.error());
  auto tree = parse_tree(sql);
  if (!tree) return std::unexpected(tree.error());
  std::vector<Statement> out;
  const json* stmts = member(*tree, "stmts");
  if (stmts == nullptr || !stmts->is_array()) return out;
  Mapper mapper;
  for (const json& raw : *stmts) {
    const json* stmt = member(raw, "stmt");
    if (stmt == nullptr) continue;
    Statement statement = calls_function(*stmt, "set_config") ? Statement{} : mapper.statement(*stmt);
    if (out.size() < options.render_limit) {
      auto [from, to] = statement_range(raw, sql.size());
      statement.sql = render(sql, *tokens, from, to, *stmt).sql;
    }
    out.push_back(std::move(statement));
  }
  return out;
}

}  // namespace

Result<std::vector<Statement>> parse_script(std::string_view sql, ParseOptions options) {
  if (std::string bytes = check_script_bytes(sql); !bytes.empty()) return fail(parser_error(bytes));
  std::string text(sql);
  return on_parser_stack<std::vector<Statement>>([&] { return parse_on_stack(text, options); });
}

Result<RenderedStatement> render_statement(std::string_view statement_text) {
  if (std::string bytes = check_script_bytes(statement_text); !bytes.empty()) {
    return fail(parser_error(bytes));
  }
  std::string text(statement_text);
  return on_parser_stack<RenderedStatement>([&]() -> Result<RenderedStatement> {
    auto tokens = scan(text);
    if (!tokens) return std::unexpected(tokens.error());
    auto tree = parse_tree(text);
    if (!tree) return std::unexpected(tree.error());
    const json* stmts = member(*tree, "stmts");
    if (stmts == nullptr || !stmts->is_array() || stmts->size() != 1) {
      return fail(parser_error("expected exactly one statement"));
    }
    const json& raw = (*stmts)[0];
    auto [from, to] = statement_range(raw, text.size());
    return render(text, *tokens, from, to, *member(raw, "stmt"));
  });
}

}  // namespace cvw::sqlparse::postgres
