// Raw bytes as one HTTP request to the endpoint's exchange, answered through the dispatcher.
#include <cstdint>

#include "mcp/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static cvw::mcp::fuzzing::World world;
  if (size == 0) return 0;
  cvw::mcp::fuzzing::ChunkedSource source(data + 1, size - 1, data[0]);
  const std::string answer = cvw::mcp::serve_mcp_exchange(source, cvw::mcp::ExchangeOptions{}, world.handler());
  if (answer.compare(0, 9, "HTTP/1.1 ") != 0) __builtin_trap();
  return 0;
}
