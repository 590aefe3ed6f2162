// libFuzzer target of the PostgreSQL wrapper: the nesting guards around libpg_query, the mapping
// of its tree, the checked rendering and the policy. A rendering must parse to the same tree as
// the statement it came from (locations aside), whichever way it was made.
#include <pg_query.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "remote/sqlparse/fuzz/fuzz_common.hpp"

using namespace cvw::sqlparse;
using json = nlohmann::json;

namespace {

// The same rule as the parser's own comparison, written again on purpose: the check should not
// lean on the code it checks.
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

// The statements of a script as libpg_query's trees, locations stripped.
json trees(const std::string& sql) {
  PgQueryParseResult result = pg_query_parse(sql.c_str());
  json out = json::array();
  if (result.error == nullptr) {
    json tree = json::parse(result.parse_tree);
    for (json& raw : tree["stmts"]) {
      strip_locations(raw["stmt"]);
      out.push_back(std::move(raw["stmt"]));
    }
  }
  pg_query_free_parse_result(result);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view sql(reinterpret_cast<const char*>(data), size);
  auto statements = fuzz::check_parse(sql, Dialect::postgres);
  if (statements) {
    // Inputs are small (libFuzzer's -max_len), so the trees are shallow enough for this stack.
    json original = trees(std::string(sql));
    if (original.size() != statements->size()) fuzz::failure("statement count differs", sql);
    for (std::size_t i = 0; i < statements->size(); ++i) {
      json rendered = trees((*statements)[i].sql);
      if (rendered.size() != 1 || rendered[0] != original[i]) {
        fuzz::failure("rendering changes the tree", (*statements)[i].sql, original[i].dump());
      }
    }
  }
  fuzz::check_policy(sql, Dialect::postgres);
  return 0;
}
