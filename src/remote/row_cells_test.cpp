#include "remote/row_cells.hpp"

#include <gtest/gtest.h>

namespace cvw::remote {
namespace {

using engine::Cell;
using Kind = engine::Cell::Kind;

Result<Cell> pg(std::string type, std::optional<std::string_view> value) {
  const std::vector<ColumnInfo> columns{{"c", std::move(type)}};
  const std::vector<RawValue> values{value};
  auto cells = postgres_row_cells(columns, values, {false});
  if (!cells) return fail(cells.error());
  return cells->at(0);
}

Result<Cell> my(std::string type, std::optional<std::string_view> value) {
  const std::vector<ColumnInfo> columns{{"c", std::move(type)}};
  const std::vector<RawValue> values{value};
  auto cells = mysql_row_cells(columns, values);
  if (!cells) return fail(cells.error());
  return cells->at(0);
}

struct Case {
  const char* type;
  const char* text;
  Kind kind;
  const char* value;
};

TEST(PostgresRowCells, ReadsEachTypeIntoItsForm) {
  for (const auto& c : std::initializer_list<Case>{
           {"INT2", "1", Kind::integer, "1"},
           {"INT8", "-9223372036854775808", Kind::integer, "-9223372036854775808"},
           {"FLOAT8", "1", Kind::real, "1"},
           {"FLOAT8", "NaN", Kind::real, "NaN"},
           {"FLOAT8", "-Infinity", Kind::real, "-inf"},
           {"FLOAT8", "1e+21", Kind::real, "1000000000000000000000"},
           {"FLOAT4", "0.1", Kind::real, "0.1"},
           {"NUMERIC", "12.50", Kind::text, "12.50"},
           {"NUMERIC", "100", Kind::text, "100"},
           {"NUMERIC", "0.00", Kind::text, "0"},
           {"NUMERIC", "0.0000001", Kind::text, "1E-7"},
           {"NUMERIC", "0.00000012", Kind::text, "1.2E-7"},
           {"NUMERIC", "-0.00000010", Kind::text, "-1.0E-7"},
           {"NUMERIC", "0.000001", Kind::text, "0.000001"},
           {"BOOL", "t", Kind::text, "true"},
           {"UUID", "A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11", Kind::text, "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
           {"DATE", "2024-01-31", Kind::text, "2024-01-31"},
           {"TIME", "12:00:00.5", Kind::text, "12:00:00.500"},
           {"TIME", "12:00:00.123456", Kind::text, "12:00:00.123456"},
           {"TIMESTAMP", "2024-01-31 12:34:56", Kind::text, "2024-01-31 12:34:56"},
           {"TIMESTAMPTZ", "2024-01-31 12:34:56.5+02", Kind::text, "2024-01-31 10:34:56.500 UTC"},
           {"TIMESTAMPTZ", "2024-01-01 00:30:00-05:30", Kind::text, "2024-01-01 06:00:00 UTC"},
           {"JSON", " {\"a\": 1} ", Kind::text, "{\"a\": 1}"},
           {"BPCHAR", "ab  ", Kind::text, "ab  "},
           {"BYTEA", "\\x48656c6c6f", Kind::blob, "SGVsbG8="},
           {"BYTEA", "\\x", Kind::blob, ""},
           {"1186", "1 day 02:00:00", Kind::text, "1 day 02:00:00"},
       }) {
    auto cell = pg(c.type, c.text);
    ASSERT_TRUE(cell) << c.type << " " << c.text << ": " << cell.error();
    EXPECT_EQ(*cell, (Cell{c.kind, c.value})) << c.type << " " << c.text;
  }
  EXPECT_EQ(pg("FOO", std::nullopt), Cell::null());
}

TEST(PostgresRowCells, RefusesWhatItsFormsCannotHold) {
  struct Bad {
    const char* type;
    const char* text;
    const char* prefix;
  };
  for (const auto& c : std::initializer_list<Bad>{
           {"INT2", "40000", "Column c: error occurred while decoding column 0: "},
           {"DATE", "0044-03-15 BC", "Column c: error occurred while decoding column 0: "},
           {"DATE", "infinity", "Column c: error occurred while decoding column 0: "},
           {"TIMESTAMP", "10000-01-01 00:00:00", "Column c: error occurred while decoding column 0: "},
           {"TIME", "24:00:00", "Column c: error occurred while decoding column 0: "},
           {"NUMERIC", "NaN", "Column c: error occurred while decoding column 0: "},
           {"JSON", "{", "Column c: error occurred while decoding column 0: "},
           {"BYTEA", "hello", "error occurred while decoding column 0: "},
           {"TEXT", "\xff", "Column c: "},
       }) {
    auto cell = pg(c.type, c.text);
    ASSERT_FALSE(cell) << c.type << " " << c.text;
    EXPECT_EQ(cell.error().rfind(c.prefix, 0), 0u) << cell.error();
  }
  // The first failing column ends the row.
  const std::vector<ColumnInfo> columns{{"a", "INT4"}, {"b", "INT4"}, {"c", "INT4"}};
  const std::vector<RawValue> values{"1", "x", "3"};
  auto row = postgres_row_cells(columns, values, {});
  ASSERT_FALSE(row);
  EXPECT_EQ(row.error().rfind("Column b: error occurred while decoding column 1: ", 0), 0u);
  EXPECT_EQ(postgres_row_cells(columns, values, {true, false, false}).error(),
            "Column a has unsupported binary PostgreSQL type INT4. Cast it to text in your query.");
}

TEST(MysqlRowCells, ReadsEachTypeIntoItsForm) {
  for (const auto& c : std::initializer_list<Case>{
           {"INT UNSIGNED", "200", Kind::integer, "200"},
           {"BOOLEAN", "-1", Kind::integer, "-1"},
           {"BIGINT UNSIGNED", "18446744073709551615", Kind::integer, "18446744073709551615"},
           {"DOUBLE", "1.5", Kind::real, "1.5"},
           {"DECIMAL", "12.50", Kind::text, "12.50"},
           {"YEAR", "2024", Kind::text, "2024"},
           {"YEAR", "0", Kind::text, "0000"},
           {"DATETIME", "2024-01-31 12:34:56.500000", Kind::text, "2024-01-31 12:34:56.500"},
           {"BIT", "\x05", Kind::blob, "BQ=="},
           {"VARBINARY", "Hello", Kind::blob, "SGVsbG8="},
           {"ENUM", "b", Kind::text, "b"},
       }) {
    auto cell = my(c.type, c.text);
    ASSERT_TRUE(cell) << c.type << " " << c.text << ": " << cell.error();
    EXPECT_EQ(*cell, (Cell{c.kind, c.value})) << c.type << " " << c.text;
  }
  EXPECT_EQ(my("NULL", std::nullopt), Cell::null());
  EXPECT_EQ(my("NULL", "x").error(), "Column c has unsupported MySQL type NULL. Cast it to CHAR in your query.");
  EXPECT_EQ(my("TIME", "25:00:00").error().rfind("Column c: error occurred while decoding column 0: ", 0), 0u);
  EXPECT_EQ(my("DATETIME", "0000-00-00 00:00:00").error().rfind("Column c: error occurred", 0), 0u);
}

}  // namespace
}  // namespace cvw::remote
