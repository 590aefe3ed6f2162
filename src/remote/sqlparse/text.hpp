#pragma once
// Small text helpers the two dialects share.
#include <cstddef>
#include <string>
#include <string_view>

namespace cvw::sqlparse {

// "sql parser error: " and the detail.
std::string parser_error(std::string_view detail);
inline constexpr std::string_view recursion_limit_detail = "recursion limit exceeded";

// "line L, column C" of a byte offset, columns counted in characters from 1.
std::string describe_position(std::string_view text, std::size_t offset);

// Offset of the first byte that does not belong to valid UTF-8, or npos.
std::size_t find_invalid_utf8(std::string_view text);

// What every dialect refuses before lexing: a NUL character (libpg_query would read the text
// only up to it) and bytes that are not UTF-8. Empty when the text is fine, else the detail.
std::string check_script_bytes(std::string_view text);

// True when the text holds only characters with the Unicode White_Space property, or nothing.
// Invalid UTF-8 counts as not white space.
bool is_white_space_only(std::string_view text);

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

// At most max_bytes of valid UTF-8 text, cut before a character rather than inside one, and "..."
// when something was cut: for quoting input inside a sentence.
std::string quote_prefix(std::string_view text, std::size_t max_bytes);

// ASCII case-insensitive equality.
bool iequals(std::string_view a, std::string_view b);

}  // namespace cvw::sqlparse
