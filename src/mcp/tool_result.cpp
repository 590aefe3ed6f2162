/*
 * Builds the JSON records that describe a tool and that carry its answer. Failures and oversized
 * answers both go through mcp_tool_error, so isError appears only on those.
 */
#include "mcp/tool_result.hpp"

namespace cvw::mcp {

util::Json mcp_tool_definition(std::string_view name, std::string_view description,
                               util::Json properties, const std::vector<std::string>& required) {
  // Anything but an object, null for instance, becomes an empty object, so the schema's
  // "properties" keeps its required type.
  if (!properties.is_object()) properties = util::Json::object();
  return util::Json{
      {"annotations",
       {{"destructiveHint", false}, {"openWorldHint", false}, {"readOnlyHint", name != "create_sql_query"}}},
      {"description", description},
      {"inputSchema",
       {{"additionalProperties", false},
        {"properties", std::move(properties)},
        {"required", required},
        {"type", "object"}}},
      {"name", name}};
}

util::Json mcp_tool_error(std::string_view sentence) {
  return util::Json{{"content", util::Json::array({util::Json{{"text", sentence}, {"type", "text"}}})},
                    {"isError", true}};
}

util::Json mcp_tool_result(const Result<util::Json>& outcome) {
  if (!outcome) return mcp_tool_error(outcome.error());
  std::string text = util::dump_compact(*outcome);
  // The size is that of the compact JSON before it is embedded as a string, where escaping can
  // lengthen it again.
  if (text.size() > kMaxToolTextBytes) return mcp_tool_error(kToolResponseTooLarge);
  return util::Json{
      {"content", util::Json::array({util::Json{{"text", std::move(text)}, {"type", "text"}}})}};
}

}  // namespace cvw::mcp
