/*
 * Answers one parsed JSON-RPC message: handle_mcp_message drops what is not a request, picks a
 * branch by method name and wraps the branch's result with the caller's id. Failures leave in two
 * ways: an unknown method or tool returns an error envelope at once, while a tool call that is
 * refused, throws or is overtaken by a switch becomes an ordinary result holding an error text.
 * The small lookups in front treat a missing or wrongly typed member as absent, so malformed
 * params need no separate checks.
 */
#include "mcp/dispatcher.hpp"

#include <exception>

#include "mcp/tool_result.hpp"

namespace cvw::mcp {
namespace {

const util::Json* member(const util::Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  // Points into object, so the result is good only while object lives unchanged.
  return it == object.end() ? nullptr : &*it;
}

std::string string_member(const util::Json& object, const char* name) {
  const util::Json* value = member(object, name);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace

util::Json jsonrpc_error(util::Json id, int code, std::string_view message) {
  return util::Json{{"error", {{"code", code}, {"message", message}}}, {"id", std::move(id)}, {"jsonrpc", "2.0"}};
}

util::Json initialize_result(const util::Json& params, std::string_view version) {
  std::string protocol = string_member(params, "protocolVersion");
  if (protocol != "2025-06-18" && protocol != "2025-03-26" && protocol != "2024-11-05") {
    protocol = kDefaultProtocolVersion;
  }
  return util::Json{{"capabilities", {{"tools", {{"listChanged", false}}}}},
                    {"instructions", kInstructions},
                    {"protocolVersion", protocol},
                    {"serverInfo", {{"name", kServerName}, {"title", kServerTitle}, {"version", version}}}};
}

std::optional<util::Json> handle_mcp_message(util::Json message, const McpHost& host, McpServer& server,
                                             std::optional<std::uint64_t> stops_mark, bool batch_answer_full) {
  // An id of null counts as present, so such a message is answered.
  if (!message.is_object() || !message.contains("id") || !message.contains("method")) return std::nullopt;
  util::Json id = std::move(message["id"]);
  const std::string method = string_member(message, "method");
  const util::Json* params_member = member(message, "params");
  const util::Json params = params_member ? *params_member : util::Json();

  const auto snapshot = running_snapshot(server);
  util::Json result;
  if (method == "initialize") {
    result = initialize_result(params, host.version);
  } else if (method == "ping") {
    result = util::Json::object();
  } else if (method == "tools/list") {
    result = util::Json{{"tools", host.tools ? host.tools->list() : util::Json::array()}};
  } else if (method == "tools/call") {
    if (!snapshot) {
      result = mcp_tool_error(kServerDisabled);
    } else {
      const std::string name = string_member(params, "name");
      const util::Json tools = host.tools ? host.tools->list() : util::Json::array();
      bool known = false;
      for (const auto& tool : tools) known = known || string_member(tool, "name") == name;
      // Without host.tools the list is empty and every name ends here, which is why the code below
      // uses host.tools unchecked.
      if (!known) return jsonrpc_error(std::move(id), -32602, "Unknown tool: " + name);
      const util::Json* arguments_member = member(params, "arguments");
      util::Json arguments = arguments_member && arguments_member->is_object() ? *arguments_member
                                                                               : util::Json::object();
      // With a mark of 3 and stops() now at 4 the call is not run; this text also wins over the
      // full batch's.
      if (stops_mark && host.tools->stops() != *stops_mark) {
        result = mcp_tool_error(host.tools->stopped_text());
      } else if (batch_answer_full) {
        result = mcp_tool_error(kBatchAnswerTooLarge);
      } else {
        try {
          result = host.tools->call(name, std::move(arguments), McpCallContext{host, server});
        } catch (const std::exception& e) {
          // A tool must always answer something readable; a fault inside it is that answer.
          result = mcp_tool_error(std::string("The tool failed: ") + e.what());
        }
        // Compares the snapshots themselves, not just whether the server is on, so off and on
        // again during the call also discards the result. Standing after the catch, it replaces a
        // failure text too.
        if (running_snapshot(server) != snapshot) result = mcp_tool_error(kServerRestarted);
      }
    }
  } else {
    return jsonrpc_error(std::move(id), -32601, "Method not found: " + method);
  }
  return util::Json{{"id", std::move(id)}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

}  // namespace cvw::mcp
