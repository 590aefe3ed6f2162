#pragma once
// The six SQL tools that the local MCP server offers to AI applications, over the sources the
// user exposed. Every tool but get_sql_workspace first checks that its source is exposed; the
// workspace enforces the row grant when a statement runs.
#include <memory>
#include <string>
#include <vector>

#include "engine/execute.hpp"
#include "engine/result_model.hpp"
#include "engine/schema.hpp"
#include "engine/workspace.hpp"
#include "mcp/ports.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace cvw::sql_mcp {

inline constexpr std::size_t kMaxQueryCharacters = 20'000;
inline constexpr const char* kActivityEvent = "sql://external-activity";
inline constexpr const char* kResultEvent = "sql://external-result";
inline constexpr const char* kEventWindow = "main";
inline constexpr const char* kPlanPrefix = "EXPLAIN QUERY PLAN ";

// The six tool records, in their fixed order.
util::Json sql_mcp_tools();

// {id, name, revision, rowsGranted} per record, in the same order.
util::Json list_mcp_sources_json(const std::vector<engine::SourceRecord>& records);

Result<util::Json> schema_to_value(const std::vector<engine::SchemaObject>& listing);
Result<util::Json> query_result_to_value(const engine::ExecuteResult& result);

// The tools over one workspace. `execute` is the run configuration (tests shorten limits).
class SqlTools final : public mcp::McpTools {
 public:
  explicit SqlTools(std::shared_ptr<engine::Workspace> workspace, engine::ExecuteConfig execute = {});
  util::Json list() override;
  util::Json call(const std::string& name, util::Json arguments, const mcp::McpCallContext& context) override;
  std::uint64_t stops() override;
  std::string stopped_text() override;

 private:
  std::shared_ptr<engine::Workspace> workspace_;
  engine::ExecuteConfig execute_;
};

}  // namespace cvw::sql_mcp
