#include "remote/row_cells.hpp"

#include <charconv>
#include <cstdint>
#include <string>

namespace cvw::remote {

namespace {

using engine::Cell;

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (n == name) return true;
  }
  return false;
}

template <class Int>
bool parses_as(std::string_view text) {
  Int v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size();
}

std::string decode_failure(const ColumnInfo& column, std::size_t index, std::string_view cause) {
  return "Column " + column.name + ": error occurred while decoding column " + std::to_string(index) + ": " +
         std::string(cause);
}

std::optional<std::string> hex_bytes(std::string_view text) {
  if (text.size() < 2 || text[0] != '\\' || text[1] != 'x' || text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve((text.size() - 2) / 2);
  for (std::size_t i = 2; i < text.size(); i += 2) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, v, 16);
    if (ec != std::errc() || end != text.data() + i + 2) return std::nullopt;
    out.push_back(static_cast<char>(v));
  }
  return out;
}

}  // namespace

Cell encode_blob_cell(std::string_view bytes) { return Cell::blob(bytes); }

Result<std::vector<Cell>> postgres_row_cells(std::span<const ColumnInfo> columns, std::span<const RawValue> values,
                                             const std::vector<bool>& binary) {
  std::vector<Cell> cells;
  cells.reserve(values.size());
  for (std::size_t i = 0; i < values.size() && i < columns.size(); ++i) {
    const auto& column = columns[i];
    const auto& value = values[i];
    if (!value) {
      cells.push_back(Cell::null());
      continue;
    }
    const std::string_view type = column.type_name;
    if (i < binary.size() && binary[i]) {
      return fail("Column " + column.name + " has unsupported binary PostgreSQL type " + column.type_name +
                  ". Cast it to text in your query.");
    }
    if (type == "INT2" || type == "INT4" || type == "INT8") {
      if (!parses_as<std::int64_t>(*value)) return fail(decode_failure(column, i, "invalid integer"));
      cells.push_back({Cell::Kind::integer, std::string(*value)});
    } else if (type == "FLOAT4" || type == "FLOAT8") {
      cells.push_back({Cell::Kind::real, std::string(*value)});
    } else if (type == "BYTEA") {
      auto bytes = hex_bytes(*value);
      if (!bytes) return fail("error occurred while decoding column " + std::to_string(i) + ": invalid hex form");
      cells.push_back(encode_blob_cell(*bytes));
    } else {
      cells.push_back(Cell::text(std::string(*value)));
    }
  }
  return cells;
}

Result<std::vector<Cell>> mysql_row_cells(std::span<const ColumnInfo> columns, std::span<const RawValue> values) {
  std::vector<Cell> cells;
  cells.reserve(values.size());
  for (std::size_t i = 0; i < values.size() && i < columns.size(); ++i) {
    const auto& column = columns[i];
    const auto& value = values[i];
    if (!value) {
      cells.push_back(Cell::null());
      continue;
    }
    const std::string_view type = column.type_name;
    if (is_one_of(type, {"TINYINT", "BOOLEAN", "SMALLINT", "MEDIUMINT", "INT", "BIGINT"})) {
      if (!parses_as<std::int64_t>(*value)) return fail(decode_failure(column, i, "invalid integer"));
      cells.push_back({Cell::Kind::integer, std::string(*value)});
    } else if (type.ends_with(" UNSIGNED")) {
      if (!parses_as<std::uint64_t>(*value)) return fail(decode_failure(column, i, "invalid integer"));
      cells.push_back({Cell::Kind::integer, std::string(*value)});
    } else if (type == "FLOAT" || type == "DOUBLE") {
      cells.push_back({Cell::Kind::real, std::string(*value)});
    } else if (is_one_of(type, {"BINARY", "VARBINARY", "BLOB", "TINYBLOB", "MEDIUMBLOB", "LONGBLOB", "BIT",
                                "GEOMETRY"})) {
      cells.push_back(encode_blob_cell(*value));
    } else if (type == "NULL") {
      return fail("Column " + column.name + " has unsupported MySQL type " + column.type_name +
                  ". Cast it to CHAR in your query.");
    } else {
      cells.push_back(Cell::text(std::string(*value)));
    }
  }
  return cells;
}

}  // namespace cvw::remote
