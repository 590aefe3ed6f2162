#pragma once
// What both fuzz targets share: a server that is switched on, an echo tool and a draft tool
// whose page never answers (the wait is zero), so every path of the dispatcher can be reached.
#include <cstdint>
#include <memory>
#include <string>

#include "mcp/dispatcher.hpp"
#include "mcp/forwarding.hpp"
#include "mcp/http_exchange.hpp"
#include "mcp/tool_result.hpp"

namespace cvw::mcp::fuzzing {

class QuietShell final : public ShellPort {
 public:
  bool has_window(std::string_view label) override { return label == "main"; }
  std::optional<std::string> window_title(std::string_view) override { return "Corvelle Works SQL"; }
  Status emit(std::string_view, std::string_view, const util::Json& payload) override {
    (void)util::dump_compact(payload);
    return {};
  }
};

class FuzzTools final : public McpTools {
 public:
  util::Json list() override {
    return util::Json::array({mcp_tool_definition("echo", "Echoes.", util::Json::object(), {}),
                              mcp_tool_definition("create_sql_query", "Drafts.", util::Json::object(), {})});
  }
  util::Json call(const std::string& name, util::Json arguments, const McpCallContext& context) override {
    if (name == "create_sql_query") return forward_ui_call(context.host, context.server, name, std::move(arguments));
    return mcp_tool_result(arguments);
  }
};

struct World {
  McpHost host;
  std::shared_ptr<McpServer> server;
  World() {
    host.shell = std::make_shared<QuietShell>();
    host.tools = std::make_shared<FuzzTools>();
    McpConfig config;
    config.ui_call_wait = std::chrono::milliseconds(0);
    server = std::make_shared<McpServer>(config);
    server->generation = 1;
    server->running_generation = 1;
  }
  MessageHandler handler() {
    return [this](util::Json message, bool answer_full) {
      return handle_mcp_message(std::move(message), host, *server, std::nullopt, answer_full);
    };
  }
};

// Serves the input in chunks whose sizes come from a seed, so buffer edges move around.
class ChunkedSource final : public ByteSource {
 public:
  ChunkedSource(const std::uint8_t* data, std::size_t size, std::uint8_t seed)
      : data_(data), size_(size), seed_(seed) {}
  Result<std::size_t> read(char* buffer, std::size_t n) override {
    if (pos_ == size_) return 0;
    seed_ = static_cast<std::uint8_t>(seed_ * 33 + 7);
    const std::size_t chunk = seed_ % 2 ? n : 1 + seed_ % 64;
    const std::size_t take = std::min({n, chunk, size_ - pos_});
    std::copy(data_ + pos_, data_ + pos_ + take, buffer);
    pos_ += take;
    return take;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_, pos_ = 0;
  std::uint8_t seed_;
};

}  // namespace cvw::mcp::fuzzing
