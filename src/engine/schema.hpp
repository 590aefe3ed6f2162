#pragma once
// The schema listing of a source: its tables and views with columns, indexes and foreign keys.
// Remote inspection fills the same records.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/workspace.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace cvw::engine {

inline constexpr std::size_t kMaxSchemaObjects = 2000;

struct SchemaColumn {
  std::string name;
  std::string data_type;  // as declared, "" when none
  bool not_null = false;
  std::optional<std::string> default_value;  // SQL text of the default
  bool primary_key = false;
  bool operator==(const SchemaColumn&) const = default;
};

struct SchemaObject {
  std::string name;
  std::optional<std::string> namespace_name;  // never set for local objects
  std::string kind;                            // "table" or "view" locally
  std::string ddl;
  std::vector<SchemaColumn> columns;
  std::vector<std::pair<std::string, bool>> indexes;      // name, unique
  std::vector<std::array<std::string, 3>> foreign_keys;  // from column, table, to column ("")
  bool operator==(const SchemaObject&) const = default;
};

// Lists source `id`; `ai` listings need the schema grant before and after.
Result<std::vector<SchemaObject>> local_schema(Workspace& workspace, std::string_view id, bool ai);

// "name" with every inner quotation mark doubled.
std::string quote_identifier(std::string_view name);

// Compact text in declared member order (the reply to the page).
std::string schema_object_json(const SchemaObject& object);
std::string schema_listing_json(const std::vector<SchemaObject>& listing);
// Sorted-key documents for AI applications.
util::Json schema_object_document(const SchemaObject& object);
util::Json schema_listing_document(const std::vector<SchemaObject>& listing);

}  // namespace cvw::engine
