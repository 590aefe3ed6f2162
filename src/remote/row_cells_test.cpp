/*
 * Feeds tables of received values to the PostgreSQL and MySQL row converters and to the MySQL type
 * namer, and compares what comes out; no server takes part. In the two text tables a case becomes
 * a one-column row, goes through a converter of a common signature, and is checked by expect_cases
 * as either a cell or the start of an error sentence. Separate tests cover checks across a row,
 * binary bytes, and names derived from type codes.
 */
#include "remote/row_cells.hpp"

#include <gtest/gtest.h>

#include <initializer_list>

namespace cvw::remote {
namespace {

using engine::Cell;
using Kind = Cell::Kind;

// error alone decides how a case is checked; when it is set, kind is not compared. The pointers
// and views only borrow their characters, which must live until expect_cases returns.
struct Case {
  const char* type;
  std::optional<std::string_view> value;
  Kind kind;
  const char* text;  // the cell's text, or the row's sentence when kind is null and error set
  bool error = false;
};

// Both spans have length 1 and point at the local column and the by-value parameter, which live
// until the converter returns. The name c is what the expected sentences repeat as "Column c".
Result<std::vector<Cell>> postgres_one(const char* type, RawValue value, bool binary = false) {
  const ColumnInfo column{"c", type};
  return postgres_row_cells(std::span(&column, 1), std::span(&value, 1), {binary});
}

Result<std::vector<Cell>> mysql_one(const char* type, RawValue value) {
  const ColumnInfo column{"c", type};
  return mysql_row_cells(std::span(&column, 1), std::span(&value, 1));
}

// A failed ASSERT leaves this function, so later cases of the table do not run; a failed EXPECT
// lets the loop go on.
void expect_cases(const std::initializer_list<Case>& cases,
                  Result<std::vector<Cell>> (*convert)(const char*, RawValue)) {
  for (const Case& c : cases) {
    const std::string label = std::string(c.type) + " " + std::string(c.value.value_or("NULL"));
    auto cells = convert(c.type, c.value);
    if (c.error) {
      ASSERT_FALSE(cells) << label;
      // rfind from position 0 can match only at the very start, so c.text is a required prefix and
      // a case may leave out the detailed reason that follows it.
      EXPECT_EQ(cells.error().rfind(c.text, 0), 0u) << label << ": " << cells.error();
      continue;
    }
    ASSERT_TRUE(cells) << label << ": " << cells.error();
    ASSERT_EQ(cells->size(), 1u) << label;
    EXPECT_EQ(cells->at(0).kind, c.kind) << label;
    EXPECT_EQ(cells->at(0).value, c.text) << label;
  }
}

// expect_cases takes a pointer to a function of two parameters. A default argument is not part of
// postgres_one's type, so its own address would not fit.
Result<std::vector<Cell>> postgres_text(const char* type, RawValue value) { return postgres_one(type, value); }

TEST(PostgresRowCells, ReadsTextFormsByTypeName) {
  const char* decode = "Column c: error occurred while decoding column 0: ";
  // An array holding one 401-digit integer, far above the largest double of about 1.8e308. It is a
  // named local because the table keeps only its c_str() pointer.
  const std::string big_integer = "[1" + std::string(400, '0') + "]";
  // The zone offset is subtracted to reach UTC: 12:34:56.5+02 becomes 10:34:56.500, and
  // 00:30:00-05:30 becomes 06:00:00. A fraction takes three digits, or six when three cannot hold
  // it, and disappears when zero. NUMERIC 0.000001 has five zeros after the point and stays plain,
  // while 0.0000001 has six and becomes 1E-7. INT2 40000 fails because the limit is 32767. Types
  // named by a number keep the server's text, and bad UTF-8 there gives a sentence without the
  // decoding prefix.
  expect_cases(
      {
          {"INT2", "1", Kind::integer, "1"},
          {"INT4", "2", Kind::integer, "2"},
          {"INT8", "-9223372036854775808", Kind::integer, "-9223372036854775808"},
          {"INT2", "40000", Kind::null, decode, true},
          {"INT4", "1.5", Kind::null, decode, true},
          {"BOOL", "t", Kind::text, "true"},
          {"BOOL", "f", Kind::text, "false"},
          {"NUMERIC", "12.50", Kind::text, "12.50"},
          {"NUMERIC", "100", Kind::text, "100"},
          {"NUMERIC", "0.00", Kind::text, "0"},
          {"NUMERIC", "0.0000001", Kind::text, "1E-7"},
          {"NUMERIC", "0.00000012", Kind::text, "1.2E-7"},
          {"NUMERIC", "-0.00000010", Kind::text, "-1.0E-7"},
          {"NUMERIC", "0.000001", Kind::text, "0.000001"},
          {"NUMERIC", "-3.25", Kind::text, "-3.25"},
          {"NUMERIC", "NaN", Kind::null, decode, true},
          {"NUMERIC", "Infinity", Kind::null, decode, true},
          {"FLOAT8", "1", Kind::real, "1"},
          {"FLOAT8", "NaN", Kind::real, "NaN"},
          {"FLOAT8", "-Infinity", Kind::real, "-inf"},
          {"FLOAT8", "1e+21", Kind::real, "1000000000000000000000"},
          {"FLOAT8", "1e-07", Kind::real, "0.0000001"},
          {"FLOAT8", "-0", Kind::real, "-0"},
          {"FLOAT4", "0.1", Kind::real, "0.1"},
          {"FLOAT8", "one", Kind::null, decode, true},
          {"UUID", "A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11", Kind::text, "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"},
          {"UUID", "a0eebc99", Kind::null, decode, true},
          {"DATE", "2024-01-31", Kind::text, "2024-01-31"},
          {"DATE", "2023-02-29", Kind::null, decode, true},
          {"DATE", "0044-03-15 BC", Kind::null, decode, true},
          {"DATE", "10000-01-01", Kind::null, decode, true},
          {"DATE", "infinity", Kind::null, decode, true},
          {"TIME", "12:00:00.5", Kind::text, "12:00:00.500"},
          {"TIME", "12:00:00.123456", Kind::text, "12:00:00.123456"},
          {"TIME", "12:00:00.000000", Kind::text, "12:00:00"},
          {"TIME", "24:00:00", Kind::null, decode, true},
          {"TIMESTAMP", "2024-01-31 12:34:56", Kind::text, "2024-01-31 12:34:56"},
          {"TIMESTAMP", "-infinity", Kind::null, decode, true},
          {"TIMESTAMPTZ", "2024-01-31 12:34:56.5+02", Kind::text, "2024-01-31 10:34:56.500 UTC"},
          {"TIMESTAMPTZ", "2024-01-01 00:30:00-05:30", Kind::text, "2024-01-01 06:00:00 UTC"},
          {"TIMESTAMPTZ", "2024-03-01 00:00:00+00", Kind::text, "2024-03-01 00:00:00 UTC"},
          {"JSON", " {\"a\": [1, 2]} ", Kind::text, "{\"a\": [1, 2]}"},
          {"JSONB", "{\"a\":", Kind::null, decode, true},
          // Well-formed documents that a value-building reader refuses keep the server's text.
          {"JSON", "{\"n\": 1e309}", Kind::text, "{\"n\": 1e309}"},
          {"JSONB", big_integer, Kind::text, big_integer.c_str()},
          {"JSON", "\"\\ud800\"", Kind::text, "\"\\ud800\""},
          {"JSON", "[-0.5E+2, {\"a\": [{}, [], \"\\u00e9\\n\"]}, true, false, null]", Kind::text,
           "[-0.5E+2, {\"a\": [{}, [], \"\\u00e9\\n\"]}, true, false, null]"},
          {"JSON", "[1,]", Kind::null, decode, true},
          {"JSON", "{\"a\" 1}", Kind::null, decode, true},
          {"JSON", "01", Kind::null, decode, true},
          {"JSON", "1.", Kind::null, decode, true},
          {"JSON", "[1] 2", Kind::null, decode, true},
          {"JSON", "\"\\x\"", Kind::null, decode, true},
          {"JSON", "\"\\u12\"", Kind::null, decode, true},
          {"JSON", "\"a\tb\"", Kind::null, decode, true},
          {"JSON", "[\"\xff\"]", Kind::null, decode, true},
          {"JSON", "{\"a\": 1,}", Kind::null, decode, true},
          {"JSON", "[[1]", Kind::null, decode, true},
          {"JSON", "", Kind::null, decode, true},
          {"TEXT", "caf\xc3\xa9", Kind::text, "caf\xc3\xa9"},
          {"BPCHAR", "ab  ", Kind::text, "ab  "},
          {"VARCHAR", "bad \xff", Kind::null, decode, true},
          {"BYTEA", "\\x48656c6c6f", Kind::blob, "SGVsbG8="},
          {"BYTEA", "\\x", Kind::blob, ""},
          {"BYTEA", "Hello", Kind::null, "error occurred while decoding column 0: ", true},
          {"1186", "1 day 02:00:00", Kind::text, "1 day 02:00:00"},
          {"1007", "{1,2,NULL}", Kind::text, "{1,2,NULL}"},
          {"16400", "bad \xff", Kind::null, "Column c: invalid utf-8", true},
      },
      postgres_text);
}

// NULL has to be recognised before type and form are looked at: column c is marked binary and has
// the type SOMETHING, yet its NULL still becomes a null cell.
TEST(PostgresRowCells, NullComesFirstAndTheFirstBadColumnEndsTheRow) {
  const std::vector<ColumnInfo> columns{{"a", "INT4"}, {"b", "INT4"}, {"c", "SOMETHING"}, {"d", "INT4"}};
  const std::vector<RawValue> values{"1", std::nullopt, std::nullopt, "x"};
  auto cells = postgres_row_cells(columns, values, {false, false, true, false});
  ASSERT_FALSE(cells);
  // Compared in full, unlike the tables: the name d and the zero-based position 3 must both point
  // to the failing column. The cells already read from a, b and c are not returned.
  EXPECT_EQ(cells.error(), "Column d: error occurred while decoding column 3: invalid digit found in string");

  const std::vector<RawValue> fine{"1", std::nullopt, std::nullopt, "4"};
  auto row = postgres_row_cells(columns, fine, {false, false, true, false});
  ASSERT_TRUE(row) << row.error();
  EXPECT_EQ(*row, (std::vector<Cell>{{Kind::integer, "1"}, Cell::null(), Cell::null(), {Kind::integer, "4"}}));
}

TEST(PostgresRowCells, BinaryFormReadsBuiltInTypesAndRefusesOthers) {
  using namespace std::string_view_literals;
  // bytes is a string_view because the values contain zero bytes; read as a C string, the INT4
  // value would be empty.
  struct Binary {
    const char* type;
    std::string_view bytes;
    const char* text;
  };
  // Integers arrive with the high byte first, so 00 00 01 00 is 256. Dates count days from
  // 2000-01-01: 0x1e is 30, which gives January 31. Timestamps count microseconds from the same
  // day: 0x7a120 is 500000, half a second. The leading 01 of JSONB is a format version and is not
  // part of the document.
  for (const Binary& b : std::initializer_list<Binary>{
           {"INT4", "\x00\x00\x01\x00"sv, "256"},
           {"INT2", "\xff\xff"sv, "-1"},
           {"FLOAT8", "\x3f\xf0\x00\x00\x00\x00\x00\x00"sv, "1"},
           {"BOOL", "\x01"sv, "true"},
           // 12.50: two base-10000 digits 12 and 5000, weight 0, scale 2
           {"NUMERIC", "\x00\x02\x00\x00\x00\x00\x00\x02\x00\x0c\x13\x88"sv, "12.50"},
           // 0.0000001: one digit 10 at weight -2, scale 7
           {"NUMERIC", "\x00\x01\xff\xfe\x00\x00\x00\x07\x00\x0a"sv, "1E-7"},
           {"DATE", "\x00\x00\x00\x1e"sv, "2000-01-31"},
           {"TIMESTAMPTZ", "\x00\x00\x00\x00\x00\x07\xa1\x20"sv, "2000-01-01 00:00:00.500 UTC"},
           {"JSONB", "\x01{}"sv, "{}"},
       }) {
    auto cells = postgres_one(b.type, b.bytes, true);
    ASSERT_TRUE(cells) << b.type << ": " << cells.error();
    EXPECT_EQ(cells->at(0).value, b.text) << b.type;
  }
  auto refused = postgres_one("INTERVAL", "\x00"sv, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Column c has unsupported binary PostgreSQL type INTERVAL. Cast it to text in your query.");
  // The third 16-bit field, 0xC000, is the sign mark for NaN in PostgreSQL's binary numeric form.
  // It is refused just as the text NaN is.
  auto nan = postgres_one("NUMERIC", "\x00\x00\x00\x00\xc0\x00\x00\x00"sv, true);
  EXPECT_FALSE(nan);
}

Result<std::vector<Cell>> mysql_text(const char* type, RawValue value) { return mysql_one(type, value); }

TEST(MysqlRowCells, ReadsTextFormsByTypeName) {
  const char* decode = "Column c: error occurred while decoding column 0: ";
  // BOOLEAN accepts both -1 and 255 because that name does not tell whether the column is
  // unsigned; TINYINT stops at 127 and TINYINT UNSIGNED takes 200. TIME must be a time of day, so
  // 25:00:00 and negative values fail. The single byte 5 of BIT comes out as Base64 BQ==. The last
  // two cases show that the type NULL is refused only when a value is present; SQL NULL gives a
  // null cell with empty text.
  expect_cases(
      {
          {"TINYINT", "-128", Kind::integer, "-128"},
          {"TINYINT", "128", Kind::null, decode, true},
          {"TINYINT UNSIGNED", "200", Kind::integer, "200"},
          {"BOOLEAN", "-1", Kind::integer, "-1"},
          {"BOOLEAN", "255", Kind::integer, "255"},
          {"SMALLINT", "-32768", Kind::integer, "-32768"},
          {"INT", "2147483647", Kind::integer, "2147483647"},
          {"MEDIUMINT", "2147483648", Kind::null, decode, true},
          {"BIGINT", "-9223372036854775808", Kind::integer, "-9223372036854775808"},
          {"BIGINT UNSIGNED", "18446744073709551615", Kind::integer, "18446744073709551615"},
          {"FLOAT", "0.1", Kind::real, "0.1"},
          {"DOUBLE", "1e21", Kind::real, "1000000000000000000000"},
          {"DECIMAL", "12.50", Kind::text, "12.50"},
          {"DECIMAL", "-0.00", Kind::text, "0"},
          {"DATE", "2024-01-31", Kind::text, "2024-01-31"},
          {"DATE", "0000-00-00", Kind::null, decode, true},
          {"TIME", "23:59:59.250000", Kind::text, "23:59:59.250"},
          {"TIME", "25:00:00", Kind::null, decode, true},
          {"TIME", "-01:00:00", Kind::null, decode, true},
          {"DATETIME", "2024-01-31 12:34:56.500000", Kind::text, "2024-01-31 12:34:56.500"},
          {"DATETIME", "0000-00-00 00:00:00", Kind::null, decode, true},
          {"TIMESTAMP", "1970-01-01 00:00:01", Kind::text, "1970-01-01 00:00:01"},
          {"YEAR", "2024", Kind::text, "2024"},
          {"YEAR", "0", Kind::text, "0000"},
          {"YEAR", "0000", Kind::text, "0000"},
          {"JSON", "{\"a\":true}", Kind::text, "{\"a\":true}"},
          {"JSON", "nope", Kind::null, decode, true},
          {"VARCHAR", "caf\xc3\xa9", Kind::text, "caf\xc3\xa9"},
          {"ENUM", "red", Kind::text, "red"},
          {"SET", "a,b", Kind::text, "a,b"},
          {"LONGTEXT", "\xc3", Kind::null, decode, true},
          {"VARBINARY", "Hello", Kind::blob, "SGVsbG8="},
          {"BLOB", "", Kind::blob, ""},
          {"BIT", "\x05", Kind::blob, "BQ=="},
          {"GEOMETRY", "\x01\x02", Kind::blob, "AQI="},
          {"NULL", "x", Kind::null, "Column c has unsupported MySQL type NULL. Cast it to CHAR in your query.", true},
          {"NULL", std::nullopt, Kind::null, ""},
      },
      mysql_text);
}

TEST(MysqlTypeName, FollowsTypeCodeFlagsLengthAndCharacterSet) {
  constexpr unsigned unsigned_flag = 0x20, binary_flag = 0x80, enum_flag = 0x100;
  constexpr unsigned utf8mb4 = 45, binary = 63;
  struct Name {
    unsigned type, flags;
    unsigned long length;
    unsigned charset;
    const char* name;
  };
  // Type 1 with length 1 is BOOLEAN whether or not the unsigned flag is set. Types 13 and 16 carry
  // that flag but get no UNSIGNED suffix, unlike types 1 and 8. Type 254 has three outcomes here:
  // BINARY for the binary character set, ENUM when the enum flag is set, and CHAR otherwise.
  for (const Name& n : std::initializer_list<Name>{
           {1, 0, 1, binary, "BOOLEAN"},
           {1, unsigned_flag, 1, binary, "BOOLEAN"},
           {1, 0, 4, binary, "TINYINT"},
           {1, unsigned_flag, 3, binary, "TINYINT UNSIGNED"},
           {8, unsigned_flag, 20, binary, "BIGINT UNSIGNED"},
           {9, 0, 9, binary, "MEDIUMINT"},
           {246, 0, 10, binary, "DECIMAL"},
           // utf8mb4_bin text carries the BINARY flag too, and stays text.
           {253, binary_flag, 40, utf8mb4, "VARCHAR"},
           {253, binary_flag, 10, binary, "VARBINARY"},
           {252, binary_flag, 65535, utf8mb4, "TEXT"},
           {252, binary_flag, 65535, binary, "BLOB"},
           {251, 0, 0, binary, "LONGBLOB"},
           {254, binary_flag, 4, binary, "BINARY"},
           {254, enum_flag, 4, utf8mb4, "ENUM"},
           {254, 0, 4, utf8mb4, "CHAR"},
           {6, 0, 0, binary, "NULL"},
           {13, unsigned_flag, 4, binary, "YEAR"},
           {16, unsigned_flag, 8, binary, "BIT"},
       }) {
    EXPECT_EQ(mysql_type_name(n.type, n.flags, n.length, n.charset), n.name) << n.type << "/" << n.flags;
  }
}

}  // namespace
}  // namespace cvw::remote
