#pragma once
// JSON helpers. Replies to the page and files on disk keep declared member order (OrderedJson);
// documents for AI applications have sorted keys (Json). Untrusted text is depth-checked before
// it is parsed, because copying and dumping recurse.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace cvw::util {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact text; invalid UTF-8 in strings becomes U+FFFD.
std::string dump_compact(const Json& value);
std::string dump_compact(const OrderedJson& value);

// Appends text as a JSON string: quotation mark, backslash and characters below U+0020 escaped
// (\b \t \n \f \r, others \u00xx), everything else as its UTF-8 bytes. Input must be valid UTF-8.
void append_json_string(std::string& out, std::string_view text);
std::string json_string(std::string_view text);
// Length of append_json_string's output without building it.
std::size_t json_string_length(std::string_view text);
// json_string_length of text that is valid UTF-8, found in one pass; std::nullopt otherwise.
std::optional<std::size_t> valid_json_string_length(std::string_view text);

// Shortest round-trip decimal text of a number, positional (no exponent), no trailing ".0";
// -0 as "-0", infinities as "inf"/"-inf", NaN as "NaN".
std::string format_real(double value);
std::string format_real32(float value);
void append_real(std::string& out, double value);

// True when arrays and objects nest at most max_depth levels (strings are skipped).
bool json_depth_within(std::string_view text, std::size_t max_depth);

}  // namespace cvw::util
