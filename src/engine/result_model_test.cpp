/*
 * Pins both JSON forms to exact strings, so a change in member order, quoting or number format
 * fails here. Cells are tested alone, then one shared sample run goes through the text writer and
 * the document builder.
 */
#include "engine/result_model.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace cvw::engine {
namespace {

TEST(CellJson, WritesEachKindExactly) {
  struct Case { Cell cell; const char* json; };
  // The integers are the ends of the signed and unsigned 64-bit ranges, and -0.0 must keep its
  // sign. The blob is built with an explicit length because its first byte is zero and would
  // otherwise end the string.
  for (const auto& [cell, json] : std::initializer_list<Case>{
           {Cell::null(), R"({"kind":"null","value":null})"},
           {Cell::integer(42), R"({"kind":"integer","value":"42"})"},
           {Cell::integer(std::numeric_limits<std::int64_t>::min()), R"({"kind":"integer","value":"-9223372036854775808"})"},
           {Cell::unsigned_integer(std::numeric_limits<std::uint64_t>::max()), R"({"kind":"integer","value":"18446744073709551615"})"},
           {Cell::real(3.0), R"({"kind":"real","value":"3"})"},
           {Cell::real(-0.0), R"({"kind":"real","value":"-0"})"},
           {Cell::real(0.5), R"({"kind":"real","value":"0.5"})"},
           {Cell::real32(0.1f), R"({"kind":"real","value":"0.1"})"},
           {Cell::text("q\"b\\t\tu\x01" "\xc3\xa9/"), R"({"kind":"text","value":"q\"b\\t\tu\u0001)" "\xc3\xa9" R"(/"})"},
           {Cell::blob(std::string("\x00\xff", 2)), R"({"kind":"blob","value":"AP8="})"},
       }) {
    EXPECT_EQ(cell_json(cell), json);
    // Ties the predicted length to the expected text, so the two cannot drift apart unnoticed.
    EXPECT_EQ(cell_json_length(cell), std::string(json).size()) << json;
  }
  EXPECT_EQ(cell_json(Cell::integer(42)).size(), 31u);
  EXPECT_EQ(cell_json(Cell::null()).size(), 28u);
  // Large reals are written out in full, a 1 and 300 zeros, without an exponent.
  EXPECT_EQ(cell_json(Cell::real(1e300)), "{\"kind\":\"real\",\"value\":\"1" + std::string(300, '0') + "\"}");
}

// The two sets carry opposite flags, so swapping truncated and truncatedCells, or losing a value,
// shows in the output. The repeated column name must survive in both forms.
ExecuteResult sample() {
  ResultSet query;
  query.sql = "SELECT a, a FROM t";
  query.columns = {"a", "a"};
  query.rows = {{Cell::integer(1), Cell::text("x")}, {Cell::null(), Cell::real(2.5)}};
  query.truncated = true;
  query.readonly = true;
  ResultSet insert;
  insert.sql = "INSERT INTO t VALUES (1)";
  insert.affected = 3;
  insert.truncated_cells = true;
  // Filled by position: sets, elapsed time, autocommit, revision.
  return ExecuteResult{{query, insert}, 12, false, 9};
}

TEST(ExecuteResultJson, DeclaredOrderForThePage) {
  EXPECT_EQ(execute_result_json(sample()),
            R"x({"sets":[{"sql":"SELECT a, a FROM t","columns":["a","a"],"rows":[[{"kind":"integer","value":"1"},)x"
            R"x({"kind":"text","value":"x"}],[{"kind":"null","value":null},{"kind":"real","value":"2.5"}]],)x"
            R"x("truncated":true,"truncatedCells":false,"affected":0,"readonly":true},)x"
            R"x({"sql":"INSERT INTO t VALUES (1)","columns":[],"rows":[],"truncated":false,"truncatedCells":true,)x"
            R"x("affected":3,"readonly":false}],"elapsedMs":12,"autocommit":false,"revision":9})x");
  EXPECT_EQ(columns_json_length({"a", "b\"c"}), std::string(R"x(["a","b\"c"])x").size());
  // An empty list is just the two brackets.
  EXPECT_EQ(columns_json_length({}), 2u);
}

TEST(ExecuteResultJson, SortedDocumentForAiApplications) {
  // Keys are alphabetical at each level, while sets, columns, rows and cells keep their order.
  EXPECT_EQ(util::dump_compact(execute_result_document(sample())),
            R"x({"autocommit":false,"elapsedMs":12,"revision":9,"sets":[{"affected":0,"columns":["a","a"],)x"
            R"x("readonly":true,"rows":[[{"kind":"integer","value":"1"},{"kind":"text","value":"x"}],)x"
            R"x([{"kind":"null","value":null},{"kind":"real","value":"2.5"}]],"sql":"SELECT a, a FROM t",)x"
            R"x("truncated":true,"truncatedCells":false},{"affected":3,"columns":[],"readonly":false,"rows":[],)x"
            R"x("sql":"INSERT INTO t VALUES (1)","truncated":false,"truncatedCells":true}]})x");
}

}  // namespace
}  // namespace cvw::engine
