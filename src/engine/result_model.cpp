/*
 * Turns cells, result sets and whole runs into JSON, either as text appended straight to a string
 * or as a document tree. Cells hold their numbers as text, so a 64-bit integer keeps its digits in
 * readers that parse numbers as doubles. The text writers nest, from execute_result_json through
 * append_result_set_json to append_cell_json, and all append to one string. The length functions
 * predict the output of the text writers, so a change to the format must be made in both.
 */
#include "engine/result_model.hpp"

#include "util/crypto.hpp"

namespace cvw::engine {

Cell Cell::real(double v) { return {Kind::real, util::format_real(v)}; }
// Formatted as a float, 0.1f gives 0.1; widened to double first it would give 0.10000000149011612.
Cell Cell::real32(float v) { return {Kind::real, util::format_real32(v)}; }
// The value holds the encoded text, so its size is the base64 length and not the byte count.
Cell Cell::blob(std::string_view bytes) { return {Kind::blob, util::base64_encode(bytes)}; }

std::string_view cell_kind_name(Cell::Kind kind) {
  switch (kind) {
    case Cell::Kind::null: return "null";
    case Cell::Kind::integer: return "integer";
    case Cell::Kind::real: return "real";
    case Cell::Kind::text: return "text";
    case Cell::Kind::blob: return "blob";
  }
  // Reached only by a value outside the enumerators.
  return "null";
}

namespace {
// One literal per kind: the writer runs for every cell of every reply.
constexpr std::string_view kCellPrefix[] = {
    R"({"kind":"null","value":null})",
    R"({"kind":"integer","value":")",
    R"({"kind":"real","value":")",
    R"({"kind":"text","value":)",
    R"({"kind":"blob","value":")",
};
}  // namespace

void append_cell_json(std::string& out, const Cell& cell) {
  // The enumerator is the index, so the table must keep the order of Cell::Kind. The entry for
  // null is already a complete object. The prefix for text stops before the opening quote because
  // append_json_string adds its own.
  out.append(kCellPrefix[static_cast<int>(cell.kind)]);
  switch (cell.kind) {
    case Cell::Kind::null:
      return;
    case Cell::Kind::text:
      util::append_json_string(out, cell.value);
      out.push_back('}');
      return;
    default:
      // Digits, signs, "inf"/"NaN" and base64 never need escaping.
      out.append(cell.value);
      out.append("\"}");
  }
}

std::string cell_json(const Cell& cell) {
  std::string out;
  append_cell_json(out, cell);
  return out;
}

// The 20 is the fixed text: 9 characters up to the kind, 10 from its closing quote to the value,
// and the final brace. Integer 42 gives 20 + 7 for the name + 2 digits + 2 quotes = 31.
std::size_t cell_json_length(const Cell& cell) {
  // {"kind":"<kind>","value":<value>}
  const std::size_t frame = 20 + cell_kind_name(cell.kind).size();
  switch (cell.kind) {
    case Cell::Kind::null: return frame + 4;
    case Cell::Kind::text: return frame + util::json_string_length(cell.value);
    default: return frame + cell.value.size() + 2;
  }
}

std::size_t columns_json_length(const std::vector<std::string>& columns) {
  // Two brackets plus the commas between names. The test for empty keeps 0 - 1 from wrapping to a
  // huge size. For a and b"c the sum is 2 + 1 + 3 + 6 = 12.
  std::size_t n = 2 + (columns.empty() ? 0 : columns.size() - 1);
  for (const auto& c : columns) n += util::json_string_length(c);
  return n;
}

namespace {
void append_bool(std::string& out, bool v) { out.append(v ? "true" : "false"); }
}  // namespace

// Adds to whatever out already holds, so sets can be written in place inside a larger reply.
void append_result_set_json(std::string& out, const ResultSet& set) {
  out.append("{\"sql\":");
  util::append_json_string(out, set.sql);
  out.append(",\"columns\":[");
  for (std::size_t i = 0; i < set.columns.size(); ++i) {
    if (i) out.push_back(',');
    util::append_json_string(out, set.columns[i]);
  }
  out.append("],\"rows\":[");
  for (std::size_t r = 0; r < set.rows.size(); ++r) {
    if (r) out.push_back(',');
    out.push_back('[');
    const auto& row = set.rows[r];
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i) out.push_back(',');
      append_cell_json(out, row[i]);
    }
    out.push_back(']');
  }
  out.append("],\"truncated\":");
  append_bool(out, set.truncated);
  out.append(",\"truncatedCells\":");
  append_bool(out, set.truncated_cells);
  out.append(",\"affected\":");
  out.append(std::to_string(set.affected));
  out.append(",\"readonly\":");
  append_bool(out, set.readonly);
  out.push_back('}');
}

std::string result_set_json(const ResultSet& set) {
  std::string out;
  append_result_set_json(out, set);
  return out;
}

std::string execute_result_json(const ExecuteResult& result) {
  // Reserve roughly what the reply takes, so a 2 MiB answer is not copied while it grows.
  std::size_t estimate = 64;
  for (const auto& set : result.sets) {
    estimate += 128 + set.sql.size();
    for (const auto& c : set.columns) estimate += c.size() + 3;
    for (const auto& row : set.rows) {
      // Two brackets per row. The 30 per cell fits an integer: 20 fixed characters, 7 for the
      // kind, 2 quotes and a comma. Escapes are not counted; a low estimate only means that the
      // string grows once more.
      estimate += 2 + row.size() * 30;
      for (const auto& cell : row) estimate += cell.value.size();
    }
  }
  std::string out;
  out.reserve(estimate);
  out.append("{\"sets\":[");
  for (std::size_t i = 0; i < result.sets.size(); ++i) {
    if (i) out.push_back(',');
    append_result_set_json(out, result.sets[i]);
  }
  out.append("],\"elapsedMs\":");
  out.append(std::to_string(result.elapsed_ms));
  out.append(",\"autocommit\":");
  append_bool(out, result.autocommit);
  out.append(",\"revision\":");
  out.append(std::to_string(result.revision));
  out.push_back('}');
  return out;
}

util::Json cell_document(const Cell& cell) {
  util::Json doc = util::Json::object();
  doc["kind"] = std::string(cell_kind_name(cell.kind));
  // NULL becomes a JSON null here, so it stays distinct from empty text.
  doc["value"] = cell.kind == Cell::Kind::null ? util::Json(nullptr) : util::Json(cell.value);
  return doc;
}

util::Json result_set_document(const ResultSet& set) {
  util::Json doc = util::Json::object();
  doc["sql"] = set.sql;
  doc["columns"] = set.columns;
  util::Json rows = util::Json::array();
  for (const auto& row : set.rows) {
    util::Json r = util::Json::array();
    for (const auto& cell : row) r.push_back(cell_document(cell));
    rows.push_back(std::move(r));
  }
  doc["rows"] = std::move(rows);
  doc["truncated"] = set.truncated;
  doc["truncatedCells"] = set.truncated_cells;
  doc["affected"] = set.affected;
  doc["readonly"] = set.readonly;
  return doc;
}

// The member names must match those of execute_result_json. The order of the assignments does not
// matter, since the document sorts its keys.
util::Json execute_result_document(const ExecuteResult& result) {
  util::Json doc = util::Json::object();
  util::Json sets = util::Json::array();
  for (const auto& s : result.sets) sets.push_back(result_set_document(s));
  doc["sets"] = std::move(sets);
  doc["elapsedMs"] = result.elapsed_ms;
  doc["autocommit"] = result.autocommit;
  doc["revision"] = result.revision;
  return doc;
}

}  // namespace cvw::engine
