#pragma once
// UTF-8 helpers: validation, lossy decoding with U+FFFD, cutting at character boundaries.
#include <cstddef>
#include <string>
#include <string_view>

namespace cvw::util {

bool is_valid_utf8(std::string_view bytes);

// What a byte of 0x80 and above asks of the bytes after it when it starts a character: how many
// continuation bytes follow and the range of the first (the others are 0x80..0xBF). need is 0 for
// a byte that cannot start one.
struct Utf8Lead {
  int need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
};
Utf8Lead utf8_lead(unsigned char c);

// Every invalid sequence becomes U+FFFD, one per maximal invalid subpart (as WHATWG decoders do).
std::string lossy_utf8(std::string_view bytes);

// Appends the lossy decoding of bytes to out.
void append_lossy_utf8(std::string& out, std::string_view bytes);

// The largest n' <= n that does not fall inside a multi-byte character of valid UTF-8 text.
std::size_t utf8_floor_boundary(std::string_view text, std::size_t n);

// True when the text holds only characters with the Unicode White_Space property (or nothing).
bool is_unicode_whitespace_only(std::string_view text);

// Lowers A-Z only; every other byte stays.
std::string ascii_lower(std::string_view text);

}  // namespace cvw::util
