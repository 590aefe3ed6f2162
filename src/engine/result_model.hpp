#pragma once
// The result of one run of SQL: cells, result sets and the run, with their two JSON forms: the
// compact text in declared member order (replies to the page, and the unit of the byte budget)
// and the sorted-key document handed to AI applications.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace cvw::engine {

struct Cell {
  enum class Kind { null, integer, real, text, blob };
  Kind kind = Kind::null;
  std::string value;  // empty and unused for null

  static Cell null() { return {}; }
  static Cell integer(std::int64_t v) { return {Kind::integer, std::to_string(v)}; }
  static Cell unsigned_integer(std::uint64_t v) { return {Kind::integer, std::to_string(v)}; }
  static Cell real(double v);
  static Cell real32(float v);
  static Cell text(std::string v) { return {Kind::text, std::move(v)}; }
  // Encodes the bytes (or the prefix a producer chose) in standard base64.
  static Cell blob(std::string_view bytes);
  bool operator==(const Cell&) const = default;
};

std::string_view cell_kind_name(Cell::Kind kind);

struct ResultSet {
  std::string sql;
  std::vector<std::string> columns;
  std::vector<std::vector<Cell>> rows;
  bool truncated = false;
  bool truncated_cells = false;
  std::uint64_t affected = 0;
  bool readonly = false;
};

struct ExecuteResult {
  std::vector<ResultSet> sets;
  std::uint64_t elapsed_ms = 0;
  bool autocommit = true;
  std::uint64_t revision = 0;
};

std::string cell_json(const Cell& cell);
void append_cell_json(std::string& out, const Cell& cell);
// Length of cell_json(cell), without building it.
std::size_t cell_json_length(const Cell& cell);
// Length of the compact JSON text of a list of column names.
std::size_t columns_json_length(const std::vector<std::string>& columns);

std::string result_set_json(const ResultSet& set);
void append_result_set_json(std::string& out, const ResultSet& set);
std::string execute_result_json(const ExecuteResult& result);

// Sorted-key documents.
util::Json cell_document(const Cell& cell);
util::Json result_set_document(const ResultSet& set);
util::Json execute_result_document(const ExecuteResult& result);

}  // namespace cvw::engine
