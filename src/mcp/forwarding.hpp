#pragma once
// Drafted queries are not answered by the back end: the call goes to a window's page as
// "mcp://call" and the connection thread waits for the page's answer through mcp_respond.
#include <optional>
#include <string>
#include <string_view>

#include "mcp/ports.hpp"
#include "mcp/server.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace cvw::mcp {

inline constexpr const char* kDefaultWindowLabel = "main";
inline constexpr const char* kUiCallEvent = "mcp://call";
inline constexpr const char* kNoOpenWindow = "Corvelle Works SQL has no open window.";
inline constexpr const char* kUiCallTimedOut =
    "Corvelle Works SQL did not answer in time. The app may be busy; try again.";

// Hands a tool call to the page and answers the page's result, with the window note; never a
// JSON-RPC error.
util::Json forward_ui_call(const McpHost& host, McpServer& server, std::string_view name,
                           util::Json arguments);

// Removes the member "window"; its value when there was one.
std::optional<util::Json> take_window_argument(util::Json& arguments);

// The requested label when that window is open, else "main" when it is; else the tool error's text.
Result<std::string> pick_target_window(ShellPort* shell, const std::optional<std::string>& label);
std::optional<std::string> default_window_label(ShellPort* shell);

// Sends "mcp://call" to the window and waits for the page's answer, or answers a tool error.
util::Json call_ui_tool(const McpHost& host, McpServer& server, const std::string& label,
                        std::string_view name, util::Json arguments);

// Appends the window note to a result whose "content" is an array.
void append_window_note(ShellPort* shell, const std::string& label, util::Json& result);
std::string window_title(ShellPort* shell, std::string_view label);

// Body of the command mcp_respond: delivers the page's answer to the waiting call, if any.
void respond_to_ui_call(McpServer& server, const std::string& id, util::Json result);

}  // namespace cvw::mcp
