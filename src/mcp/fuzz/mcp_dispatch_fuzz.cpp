// Bytes as the body of a well-formed POST, so the fuzzer spends its time in JSON-RPC dispatch;
// the endpoint's answer is fed to the stdio bridge's reading of answers as well.
#include <cstdint>
#include <string>

#include "mcp/bridge.hpp"
#include "mcp/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static cvw::mcp::fuzzing::World world;
  const std::string body(reinterpret_cast<const char*>(data), size);
  const std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:47824\r\nContent-Length: " +
                              std::to_string(size) + "\r\n\r\n" + body;
  cvw::mcp::fuzzing::ChunkedSource source(reinterpret_cast<const std::uint8_t*>(request.data()), request.size(),
                                          static_cast<std::uint8_t>(size));
  const std::string answer = cvw::mcp::serve_mcp_exchange(source, cvw::mcp::ExchangeOptions{}, world.handler());
  const auto line = cvw::mcp::interpret_bridge_response(answer, body);
  // Whatever the bridge writes is one JSON text on one line.
  if (line && (line->find('\n') != std::string::npos ||
               cvw::util::Json::parse(*line, nullptr, false).is_discarded())) {
    __builtin_trap();
  }
  return 0;
}
