/*
 * Routes a script to the parser of its dialect and turns the resulting statement model into short
 * text. The names of kinds and object types feed the public describe(), which walks a statement
 * and hands its query to two helpers that call each other for nested queries. The MySQL parser
 * tests compare this text word for word, so its spelling, order and spacing act as a format.
 */
#include "remote/sqlparse/parser.hpp"

#include "remote/sqlparse/mysql_parser.hpp"
#include "remote/sqlparse/postgres_parser.hpp"

namespace cvw::sqlparse {

// The match is exact and case-sensitive; any other kind, an empty one included, selects
// PostgreSQL. A further profile kind that speaks MySQL has to be added here.
Dialect dialect_for_profile_kind(std::string_view kind) {
  return kind == "mysql" ? Dialect::mysql : Dialect::postgres;
}

Result<std::vector<Statement>> parse_script(std::string_view sql, Dialect dialect,
                                            ParseOptions options) {
  return dialect == Dialect::mysql ? mysql::parse_script(sql, options)
                                   : postgres::parse_script(sql, options);
}

std::string_view kind_name(StatementKind kind) {
  switch (kind) {
    case StatementKind::query: return "query";
    case StatementKind::insert: return "insert";
    case StatementKind::update: return "update";
    case StatementKind::delete_: return "delete";
    case StatementKind::truncate: return "truncate";
    case StatementKind::create_table: return "create table";
    case StatementKind::create_view: return "create view";
    case StatementKind::create_index: return "create index";
    case StatementKind::alter_table: return "alter table";
    case StatementKind::drop: return "drop";
    case StatementKind::explain: return "explain";
    case StatementKind::begin: return "begin";
    case StatementKind::commit: return "commit";
    case StatementKind::rollback: return "rollback";
    case StatementKind::other: return "other";
  }
  // Reached only for a value outside the enumeration. The switch has no default, so a compiler
  // that warns about unhandled enumerators can point out a new kind.
  return "other";
}

std::string_view object_type_name(ObjectType type) {
  switch (type) {
    case ObjectType::table: return "table";
    case ObjectType::view: return "view";
    case ObjectType::materialized_view: return "materialized view";
    case ObjectType::index: return "index";
    case ObjectType::schema: return "schema";
    case ObjectType::database: return "database";
    case ObjectType::role: return "role";
    case ObjectType::sequence: return "sequence";
    case ObjectType::stage: return "stage";
    case ObjectType::type: return "type";
    case ObjectType::user: return "user";
  }
  return "table";
}

namespace {

// Declared ahead because a body can hold a query and a query holds a body.
std::string describe(const Query& query);

std::string describe(const QueryBody& body) {
  switch (body.kind) {
    case QueryBody::Kind::select:
      return body.into ? "select into" : "select";
    case QueryBody::Kind::parenthesized:
      return "(" + describe(*body.query) + ")";
    case QueryBody::Kind::values:
      return "values";
    case QueryBody::Kind::other:
      return "other";
    case QueryBody::Kind::set_operation: {
      std::string out = "[";
      for (std::size_t i = 0; i < body.operands.size(); ++i) {
        if (i > 0) {
          // operators[i - 1] stands between operands i - 1 and i, so a body needs one operator
          // fewer than operands: three selects use operators 0 and 1.
          SetOperator op = body.operators[i - 1];
          out += op == SetOperator::union_ ? " union " : op == SetOperator::except ? " except "
                                                                                   : " intersect ";
        }
        // An operand that is itself a set operation adds its own brackets, which shows the
        // grouping.
        out += describe(body.operands[i]);
      }
      return out + "]";
    }
  }
  return "?";
}

std::string describe(const Query& query) {
  std::string out;
  if (query.has_with) {
    out += "with(";
    for (std::size_t i = 0; i < query.ctes.size(); ++i) {
      if (i > 0) out += ", ";
      // The name is printed as stored, so a backquoted MySQL name keeps its quotes.
      out += query.ctes[i].name + ": " + describe(*query.ctes[i].query);
    }
    out += ") ";
  }
  out += describe(query.body);
  // Locks follow the body in list order, each printed even when repeated.
  for (LockStrength lock : query.locking) {
    out += lock == LockStrength::update          ? " for update"
           : lock == LockStrength::no_key_update ? " for no key update"
           : lock == LockStrength::share         ? " for share"
                                                 : " for key share";
  }
  return out;
}

}  // namespace

// Parts appear in a fixed order and only when set: "commit work and chain" gives "commit +chain".
// An explained statement recurses into this same function, so its own flags and query appear
// inside the parentheses.
std::string describe(const Statement& s) {
  std::string out(kind_name(s.kind));
  if (s.drop_type) out += " " + std::string(object_type_name(*s.drop_type));
  if (s.has_characteristics) out += " +characteristics";
  if (s.has_modifier) out += " +modifier";
  if (s.has_block) out += " +block";
  if (s.and_chain) out += " +chain";
  if (s.release) out += " +release";
  if (s.to_savepoint) out += " +savepoint";
  if (s.explained) out += "(" + describe(*s.explained) + ")";
  if (s.query) out += " " + describe(*s.query);
  return out;
}

}  // namespace cvw::sqlparse
