#pragma once
// Stand-ins for the shell and the tools in the unit tests of this module.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mcp/ports.hpp"
#include "mcp/tool_result.hpp"

namespace cvw::mcp::testing {

struct Emitted {
  std::string label, event;
  util::Json payload;
};

class FakeShell final : public ShellPort {
 public:
  // Label to title; a window with no title has std::nullopt.
  std::map<std::string, std::optional<std::string>> windows{{"main", "Corvelle Works SQL"}};
  std::optional<std::string> emit_failure;
  // Picks events to refuse: the failure text, or std::nullopt to deliver.
  std::function<std::optional<std::string>(const Emitted&)> refuse;
  // Called after an event was recorded, outside the lock (tests answer forwarded calls here).
  std::function<void(const Emitted&)> on_emit;

  bool has_window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    return windows.count(std::string(label)) > 0;
  }
  std::optional<std::string> window_title(std::string_view label) override {
    std::lock_guard lock(mutex_);
    const auto it = windows.find(std::string(label));
    return it == windows.end() ? std::nullopt : it->second;
  }
  Status emit(std::string_view label, std::string_view event, const util::Json& payload) override {
    Emitted e{std::string(label), std::string(event), payload};
    {
      std::lock_guard lock(mutex_);
      if (emit_failure) return fail(*emit_failure);
      if (refuse) {
        if (auto why = refuse(e)) return fail(*why);
      }
      events_.push_back(e);
    }
    if (on_emit) on_emit(e);
    return {};
  }
  std::vector<Emitted> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<Emitted> events_;
};

// Two tools: "echo" answers its arguments, "hook" runs a test's function.
class FakeTools final : public McpTools {
 public:
  std::function<util::Json(const util::Json&, const McpCallContext&)> hook;
  std::vector<util::Json> calls;

  util::Json list() override {
    return util::Json::array({mcp_tool_definition("echo", "Echoes.", util::Json::object(), {}),
                              mcp_tool_definition("hook", "Runs a hook.", util::Json::object(), {})});
  }
  util::Json call(const std::string& name, util::Json arguments, const McpCallContext& context) override {
    calls.push_back(arguments);
    if (name == "hook" && hook) return hook(arguments, context);
    return mcp_tool_result(arguments);
  }
};

}  // namespace cvw::mcp::testing
