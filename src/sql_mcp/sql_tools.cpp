/*
 * Describes the SQL tools and carries out calls to them against the engine's workspace. A call is
 * matched by name: the listing is answered at once, and the rest first have their source argument
 * checked against the exposed sources. Schema and query results are turned into JSON documents,
 * drafts are forwarded to the page, and runs and plans share one path that frames the SQL with
 * activity events before showing its result. Failures come back as tool errors with a sentence for
 * the client. Cancelling and stopping work through a flag and a counter kept in the workspace.
 */
#include "sql_mcp/sql_tools.hpp"

#include <exception>

#include "mcp/forwarding.hpp"
#include "mcp/tool_result.hpp"

namespace cvw::sql_mcp {
namespace {

constexpr const char* kChooseSource = "Choose an exposed source id.";
constexpr const char* kNotExposed = "This source is not exposed. Ask the user to grant access in Connect AI Apps.";
constexpr const char* kQueryTooLong = "AI queries are limited to 20,000 characters.";

util::Json source_property() {
  return {{"description", "An explicit source id returned by get_sql_workspace."}, {"type", "string"}};
}

util::Json query_property() {
  return {{"description", "SQLite SQL. Writes can only be drafted, never executed by these tools."},
          {"maxLength", kMaxQueryCharacters},
          {"type", "string"}};
}

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. For the two
// bytes C3 A9, C3 & C0 is C0 and counts, A9 & C0 is 80 and does not, giving 1.
std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The source argument when it names an exposed source; a listing failure counts as not exposed.
Result<std::string> exposed_source(engine::Workspace& workspace, const util::Json& arguments) {
  const auto it = arguments.find("source");
  if (it == arguments.end() || !it->is_string()) return fail(kChooseSource);
  const std::string id = it->get<std::string>();
  auto exposed = engine::list_local_sources(workspace, true);
  if (!exposed) return fail(kNotExposed);
  for (const auto& record : *exposed) {
    // Ids must match in full; a prefix of an exposed id is refused.
    if (record.id == id) return id;
  }
  return fail(kNotExposed);
}

// A missing window is reported as a failure, so callers handle it like a refused event.
Status emit(const mcp::McpCallContext& context, const char* event, const util::Json& payload) {
  if (!context.host.shell) return fail("the application window is not available");
  return context.host.shell->emit(kEventWindow, event, payload);
}

util::Json activity(bool active, const std::string& source) {
  return {{"active", active}, {"source", source}};
}

// Runs the query, or its plan, between an activity-on and an activity-off event and then shows the
// result. The SQL runs only after the first event was delivered, and the tool returns the result
// only if the other two were as well.
Result<util::Json> run_query(engine::Workspace& workspace, const engine::ExecuteConfig& config,
                             const std::string& source, const util::Json& arguments, bool plan,
                             const mcp::McpCallContext& context) {
  const auto query_member = arguments.find("query");
  // A missing or non-text query becomes empty and is left for the engine to judge.
  const std::string query =
      query_member != arguments.end() && query_member->is_string() ? query_member->get<std::string>() : "";
  // Measured before the plan prefix is added and before any event is sent, so an overlong query
  // leaves no trace in the window.
  if (code_points(query) > kMaxQueryCharacters) return fail(kQueryTooLong);
  const std::string sql = plan ? kPlanPrefix + query : query;

  if (auto shown = emit(context, kActivityEvent, activity(true, source)); !shown) {
    return fail("Could not display external query activity: " + shown.error());
  }
  // A failure is kept here rather than returned, because the activity-off event must be sent
  // first.
  Result<util::Json> outcome = [&]() -> Result<util::Json> {
    auto result = engine::execute_local(workspace, source, sql, 0, true, true, config);
    if (!result) return fail(result.error());
    return query_result_to_value(*result);
  }();
  // If this event fails, its error replaces the outcome, even a successful one.
  if (auto ended = emit(context, kActivityEvent, activity(false, source)); !ended) {
    return fail("Could not update external query activity: " + ended.error());
  }
  if (!outcome) return outcome;
  // For a plan the shown query includes the prefix, as it was run.
  if (auto shown = emit(context, kResultEvent, util::Json{{"query", sql}, {"result", *outcome}, {"source", source}});
      !shown) {
    return fail("Query ran but its result could not be displayed: " + shown.error());
  }
  return outcome;
}

}  // namespace

util::Json sql_mcp_tools() {
  using mcp::mcp_tool_definition;
  const util::Json source_only{{"source", source_property()}};
  const util::Json source_and_query{{"source", source_property()}, {"query", query_property()}};
  return util::Json::array({
      mcp_tool_definition("get_sql_workspace",
                          "List only databases explicitly exposed by the user. No row values or file paths.",
                          util::Json::object(), {}),
      mcp_tool_definition("inspect_sql_schema",
                          "Inspect tables, columns, indexes and relationships for an exposed database.",
                          source_only, {"source"}),
      mcp_tool_definition("create_sql_query",
                          "Create a visible SQL draft for the selected source. Never executes it or overwrites "
                          "an existing query.",
                          source_and_query, {"source", "query"}),
      mcp_tool_definition("run_sql_readonly",
                          "Run one read-only SQLite statement against a row-sharing-enabled source. Returns at "
                          "most 200 rows and 2 MiB, with 10-second timeout. No writes or filesystem access.",
                          source_and_query, {"source", "query"}),
      mcp_tool_definition("explain_sql_query",
                          "Show the query plan for one read-only statement. Requires row-sharing permission "
                          "because plans can contain sensitive literals.",
                          source_and_query, {"source", "query"}),
      mcp_tool_definition("cancel_sql_query",
                          "Cancel the currently running MCP query. Never cancels the user's own work.",
                          source_only, {"source"}),
  });
}

util::Json list_mcp_sources_json(const std::vector<engine::SourceRecord>& records) {
  util::Json items = util::Json::array();
  for (const auto& r : records) {
    items.push_back({{"id", r.id}, {"name", r.name}, {"revision", r.revision}, {"rowsGranted", r.mcp_rows}});
  }
  return items;
}

// An exception while building the document becomes a failed result, so that the client gets a tool
// error.
Result<util::Json> schema_to_value(const std::vector<engine::SchemaObject>& listing) {
  try {
    return engine::schema_listing_document(listing);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<util::Json> query_result_to_value(const engine::ExecuteResult& result) {
  try {
    return engine::execute_result_document(result);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

SqlTools::SqlTools(std::shared_ptr<engine::Workspace> workspace, engine::ExecuteConfig execute)
    : workspace_(std::move(workspace)), execute_(std::move(execute)) {}

util::Json SqlTools::list() { return sql_mcp_tools(); }

std::uint64_t SqlTools::stops() { return workspace_->mcp_stops.load(); }

std::string SqlTools::stopped_text() { return engine::cancelled_ai_run_message(); }

// The source is checked before the other names are compared, so an unknown tool without a valid
// source gets the source sentence, not the unknown-tool one.
util::Json SqlTools::call(const std::string& name, util::Json arguments, const mcp::McpCallContext& context) {
  engine::Workspace& workspace = *workspace_;
  if (name == "get_sql_workspace") {
    auto exposed = engine::list_local_sources(workspace, true);
    if (!exposed) return mcp::mcp_tool_error(exposed.error());
    return mcp::mcp_tool_result(util::Json{{"sources", list_mcp_sources_json(*exposed)}});
  }
  auto source = exposed_source(workspace, arguments);
  if (!source) return mcp::mcp_tool_error(source.error());
  if (name == "inspect_sql_schema") {
    auto listing = engine::local_schema(workspace, *source, true);
    if (!listing) return mcp::mcp_tool_error(listing.error());
    return mcp::mcp_tool_result(schema_to_value(*listing));
  }
  if (name == "create_sql_query") {
    // The arguments can be moved here, since source holds its own copy of the id.
    return mcp::forward_ui_call(context.host, context.server, name, std::move(arguments));
  }
  if (name == "run_sql_readonly" || name == "explain_sql_query") {
    return mcp::mcp_tool_result(
        run_query(workspace, execute_, *source, arguments, name == "explain_sql_query", context));
  }
  if (name == "cancel_sql_query") {
    // Raises the workspace-wide flag and answers without waiting for a query to end, so the reply
    // is the same when none is running.
    workspace.mcp_cancel->exchange(true);
    return mcp::mcp_tool_result(util::Json{{"cancelled", true}});
  }
  return mcp::mcp_tool_error("Unknown tool: " + name);
}

}  // namespace cvw::sql_mcp
