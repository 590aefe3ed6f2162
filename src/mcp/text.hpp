#pragma once
// Text rules of the HTTP exchange and the bridge: white space is Unicode's White_Space, as the
// clients that speak to us trim it.
#include <string>
#include <string_view>
#include <vector>

namespace cvw::mcp {

// The text without leading and trailing White_Space characters. Input must be valid UTF-8.
std::string_view trim_unicode(std::string_view text);

// The text split at runs of White_Space, empty pieces dropped. Input must be valid UTF-8.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

}  // namespace cvw::mcp
