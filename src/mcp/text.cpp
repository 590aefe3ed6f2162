/*
 * Trims and splits UTF-8 text at Unicode white space, moving by whole characters so that no
 * multi-byte character is cut. The results are views into the caller's text, which must outlive
 * them.
 */
#include "mcp/text.hpp"

#include <cstdint>

namespace cvw::mcp {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the character that starts at i (valid UTF-8 assumed) and its length.
char32_t decode_at(std::string_view t, std::size_t i, std::size_t& length) {
  const auto b = static_cast<unsigned char>(t[i]);
  auto cont = [&](std::size_t k) {
    // A byte past the end counts as 0, so a character cut short is decoded without reading outside
    // the view.
    return i + k < t.size() ? static_cast<char32_t>(static_cast<unsigned char>(t[i + k]) & 0x3F) : 0;
  };
  if (b < 0x80) {
    length = 1;
    return b;
  }
  if (b < 0xE0) {
    length = 2;
    return (static_cast<char32_t>(b & 0x1F) << 6) | cont(1);
  }
  if (b < 0xF0) {
    length = 3;
    // For example, E3 80 80 gives 3 << 12 with two zero parts, 0x3000, which is_white_space
    // accepts.
    return (static_cast<char32_t>(b & 0x0F) << 12) | (cont(1) << 6) | cont(2);
  }
  length = 4;
  return (static_cast<char32_t>(b & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
}

// Start of the character that ends just before position end.
std::size_t previous_start(std::string_view t, std::size_t end) {
  // Needs end > 0. Bytes of the form 10xxxxxx continue a character, so the search steps back over
  // them to its first byte.
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0, end = text.size(), length = 0;
  while (begin < end && is_white_space(decode_at(text, begin, length))) begin += length;
  // If the text is all white space, begin has already reached end and the result is empty.
  while (end > begin) {
    const std::size_t start = previous_start(text, end);
    if (!is_white_space(decode_at(text, start, length))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0, start = 0, length = 0;
  bool in_piece = false;
  while (i < text.size()) {
    const bool white = is_white_space(decode_at(text, i, length));
    if (white && in_piece) {
      pieces.push_back(text.substr(start, i - start));
      in_piece = false;
    } else if (!white && !in_piece) {
      start = i;
      in_piece = true;
    }
    i += length;
  }
  // A piece that runs to the end has no white space after it to close it: "a  b" yields "a" in the
  // loop and "b" here.
  if (in_piece) pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace cvw::mcp
