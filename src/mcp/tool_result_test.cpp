/*
 * Pins the exact serialized form of tool results and the size limit on both sides of its boundary.
 */
#include "mcp/tool_result.hpp"

#include <gtest/gtest.h>

namespace cvw::mcp {
namespace {

TEST(ToolResult, WrapsValuesAsCompactTextUpTo4MiB) {
  // The keys come out sorted, and the newline is escaped twice because the value's JSON is itself
  // a string inside JSON.
  EXPECT_EQ(util::dump_compact(mcp_tool_result(util::Json{{"b", "\xc3\xa9\n"}, {"a", 1}})),
            R"({"content":[{"text":"{\"a\":1,\"b\":\"é\\n\"}","type":"text"}]})");
  EXPECT_EQ(util::dump_compact(mcp_tool_result(fail("No."))),
            R"({"content":[{"text":"No.","type":"text"}],"isError":true})");
  // A JSON string's text is its characters and two quotation marks.
  const util::Json at_limit = std::string(kMaxToolTextBytes - 2, 'x');
  // 4,194,303 characters and two quotation marks make 4,194,305 bytes, one over the limit.
  const util::Json past_limit = std::string(kMaxToolTextBytes - 1, 'x');
  EXPECT_FALSE(mcp_tool_result(at_limit).contains("isError"));
  EXPECT_EQ(mcp_tool_result(at_limit)["content"][0]["text"].get<std::string>().size(), kMaxToolTextBytes);
  EXPECT_EQ(mcp_tool_result(past_limit), mcp_tool_error(kToolResponseTooLarge));
}

}  // namespace
}  // namespace cvw::mcp
