#pragma once
// The records by which tools are listed and the two forms of a tool result.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace cvw::mcp {

// Larger tool texts are refused as a whole, never cut.
inline constexpr std::size_t kMaxToolTextBytes = 4'194'304;
inline constexpr const char* kToolResponseTooLarge =
    "Tool response is too large. Request a narrower schema or query.";

// One record of "tools/list"; only create_sql_query is not read-only.
util::Json mcp_tool_definition(std::string_view name, std::string_view description,
                               util::Json properties, const std::vector<std::string>& required);

// {content: [{text: sentence, type: "text"}], isError: true}
util::Json mcp_tool_error(std::string_view sentence);

// A value becomes {content: [{text: its compact JSON, type: "text"}]} (or the too-large error);
// a failure sentence becomes the error form.
util::Json mcp_tool_result(const Result<util::Json>& outcome);

}  // namespace cvw::mcp
