#pragma once
// The tables and views of a remote database with their columns, from one information-schema
// query under the schema limit. Indexes, keys and full definitions are not inspected.
#include <string>
#include <string_view>
#include <vector>

#include "engine/schema.hpp"
#include "remote/link.hpp"
#include "remote/registry.hpp"
#include "remote/remote_limits.hpp"
#include "util/result.hpp"

namespace cvw::remote {

inline constexpr const char* kRemoteSchemaNote =
    "Column metadata from information_schema. Use database catalog queries for full DDL, indexes, and relationships.";

// The seven select expressions, each converted to utf8mb4 for MySQL.
std::vector<std::string> schema_select_columns(const std::vector<std::string>& expressions, bool mysql);

// The information-schema query whose rows a listing gives, with a key subquery per column: too
// slow for a medium database, kept as the reference the faster query is tested against.
std::string information_schema_listing_query(bool mysql);

// The one query of an inspection in the dialect of the profile's kind: the same rows, fields and
// order as information_schema_listing_query, from a join instead of a subquery per column.
std::string remote_schema_query(bool mysql);

// Runs the query on the link and groups its rows into objects.
LinkResult<std::vector<engine::SchemaObject>> inspect_remote_schema(RemoteLink& link, std::string_view query,
                                                                    const Watch& watch);

// The body of `sql_schema` for remote ids.
Result<std::vector<engine::SchemaObject>> remote_schema(RemoteConnections& remote, std::string_view id,
                                                        const RemoteConfig& config = {});

}  // namespace cvw::remote
