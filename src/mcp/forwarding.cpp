/*
 * Passes a tool call to a window's page and blocks the calling thread until the page answers or
 * the wait runs out. forward_ui_call takes the window choice out of the arguments, picks an open
 * window, lets call_ui_tool send the event and adds the window note to the result.
 * respond_to_ui_call brings the answer in from another thread. The two sides meet in
 * server.pending_calls, which maps call ids to reply senders and is touched here only under its
 * mutex.
 */
#include "mcp/forwarding.hpp"

#include "mcp/tool_result.hpp"

namespace cvw::mcp {

std::optional<util::Json> take_window_argument(util::Json& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  const auto it = arguments.find("window");
  if (it == arguments.end()) return std::nullopt;
  util::Json value = std::move(*it);
  arguments.erase(it);
  return value;
}

std::optional<std::string> default_window_label(ShellPort* shell) {
  if (shell && shell->has_window(kDefaultWindowLabel)) return std::string(kDefaultWindowLabel);
  return std::nullopt;
}

// A label that was asked for is never swapped for "main" when its window is closed, so a call
// cannot land in a window the client did not name.
Result<std::string> pick_target_window(ShellPort* shell, const std::optional<std::string>& label) {
  if (label) {
    if (!shell || !shell->has_window(*label)) {
      return fail("Window " + *label + " is not open. Call list_windows to see the open windows.");
    }
    return *label;
  }
  if (auto main = default_window_label(shell)) return *main;
  return fail(kNoOpenWindow);
}

std::string window_title(ShellPort* shell, std::string_view label) {
  if (!shell) return {};
  return shell->window_title(label).value_or(std::string());
}

util::Json call_ui_tool(const McpHost& host, McpServer& server, const std::string& label,
                        std::string_view name, util::Json arguments) {
  const std::string id = "call-" + std::to_string(server.call_counter.fetch_add(1));
  auto [sender, receiver] = make_reply_channel();
  {
    // The entry exists before the event leaves, so an answer cannot overtake it.
    std::lock_guard lock(server.pending_calls.mutex);
    server.pending_calls.calls.insert_or_assign(id, std::move(sender));
  }
  const util::Json payload{{"arguments", std::move(arguments)}, {"id", id}, {"name", name}};
  // The mutex is free during emit: the page may answer before emit returns, and respond_to_ui_call
  // needs the same mutex.
  const Status sent = host.shell ? host.shell->emit(label, kUiCallEvent, payload)
                                 : Status(fail(kNoOpenWindow));
  auto forget = [&] {
    std::lock_guard lock(server.pending_calls.mutex);
    server.pending_calls.calls.erase(id);
  };
  if (!sent) {
    forget();
    return mcp_tool_error(kNoOpenWindow);
  }
  auto reply = receiver.wait_for(server.config.ui_call_wait);
  // After a time-out this drops the entry, so a late answer finds no sender. After an answer the
  // entry is already gone and the erase does nothing.
  forget();
  if (!reply) return mcp_tool_error(kUiCallTimedOut);
  return std::move(*reply);
}

void append_window_note(ShellPort* shell, const std::string& label, util::Json& result) {
  if (!result.is_object()) return;
  const auto content = result.find("content");
  if (content == result.end() || !content->is_array()) return;
  const std::string note = "Window: " + label + " (" + window_title(shell, label) + "). Pass \"window\": \"" +
                           label + "\" to keep working in this window.";
  content->push_back(util::Json{{"text", note}, {"type", "text"}});
}

util::Json forward_ui_call(const McpHost& host, McpServer& server, std::string_view name,
                           util::Json arguments) {
  if (!arguments.is_object()) arguments = util::Json::object();
  std::optional<std::string> requested;
  // A "window" that is not a string, such as 7, is removed as well but counts as not given, so the
  // choice falls to "main".
  if (auto window = take_window_argument(arguments); window && window->is_string()) {
    requested = window->get<std::string>();
  }
  auto label = pick_target_window(host.shell.get(), requested);
  if (!label) return mcp_tool_error(label.error());
  util::Json result = call_ui_tool(host, server, *label, name, std::move(arguments));
  append_window_note(host.shell.get(), *label, result);
  return result;
}

void respond_to_ui_call(McpServer& server, const std::string& id, util::Json result) {
  std::lock_guard lock(server.pending_calls.mutex);
  const auto it = server.pending_calls.calls.find(id);
  if (it == server.pending_calls.calls.end()) return;
  it->second.send(std::move(result));
  // Erasing under the same lock as the lookup means a second answer with this id finds nothing.
  server.pending_calls.calls.erase(it);
}

}  // namespace cvw::mcp
