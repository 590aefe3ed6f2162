/*
 * Writes JSON values, strings and floating-point numbers as text, and measures JSON text without
 * building it. The two length functions predict what append_json_string would produce, so their
 * escape rules must stay in step with it. They share plain_prefix, which skips plain text eight
 * bytes at a time before a loop looks at single bytes. Real numbers go through format_floating and
 * positional, which avoid exponent notation.
 */
#include "util/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "util/utf8.hpp"

namespace cvw::util {

// An indent of -1 keeps everything on one line. The replace handler turns invalid UTF-8 into
// U+FFFD where the default would throw.
std::string dump_compact(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string dump_compact(const OrderedJson& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {
constexpr char kHex[] = "0123456789abcdef";

inline bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

std::string positional(bool negative, const char* digits, std::size_t nd, int exponent) {
  // digits d1 d2 ... dn mean d1.d2...dn x 10^exponent
  std::string out;
  if (negative) out.push_back('-');
  // The value is below 1: "125" with exponent -2 gets one zero after the point, "0.0125".
  if (exponent < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits, nd);
  } else if (static_cast<std::size_t>(exponent) + 1 >= nd) {
    // The digits end at or before the units place: "125" with exponent 4 is padded with two zeros
    // to "12500".
    out.append(digits, nd);
    out.append(static_cast<std::size_t>(exponent) + 1 - nd, '0');
  } else {
    // The point falls inside the digits: "125" with exponent 1 gives "12.5".
    out.append(digits, static_cast<std::size_t>(exponent) + 1);
    out.push_back('.');
    out.append(digits + exponent + 1, nd - static_cast<std::size_t>(exponent) - 1);
  }
  return out;
}

template <class F>
std::string format_floating(F value) {
  // NaN and the infinities come out as words, which are not JSON numbers.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // -0.0 compares equal to 0, so only signbit can tell them apart.
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  char buf[64];
  // Gives the fewest digits that read back as the same F, so a float 0.1 stays "0.1"; widening it
  // to double first would expose extra digits.
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  // buf: [-]d[.ddd]e(+|-)xx
  const char* p = buf;
  const bool negative = *p == '-';
  if (negative) ++p;
  char digits[32];
  std::size_t nd = 0;
  while (p < r.ptr && *p != 'e') {
    if (*p != '.') digits[nd++] = *p;
    ++p;
  }
  int exponent = 0;
  // from_chars accepts a minus but no plus, so the plus is stepped over: "e+05" gives 5, "e-07"
  // gives -7.
  std::from_chars(p + 1 + (p[1] == '+'), r.ptr, exponent);
  return positional(negative, digits, nd, exponent);
}
}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  // run is where the text not yet copied starts, so plain stretches are appended whole.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!needs_escape(c)) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, 6);
      }
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_json_string(out, text);
  return out;
}

namespace {
// Where the first block of eight bytes starts that holds a byte needing an escape, or (with
// non_ascii) one of 0x80 and above: most text is plain and is passed over eight bytes at a time.
std::size_t plain_prefix(std::string_view text, bool non_ascii) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = ones * 0x80;
  // Non-zero exactly when some byte of v is zero. A borrow can flag a wrong byte only above a true
  // one, so the yes-or-no answer holds. XOR with a repeated character turns matches into zero
  // bytes.
  const auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  const std::uint64_t high_mask = non_ascii ? highs : 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t x;
    std::memcpy(&x, text.data() + i, 8);
    // Subtracting 0x20 sets the top bit of smaller bytes: 0x0A becomes 0xEA, while 'A' becomes
    // 0x21. ~x rules out bytes that had the top bit already.
    const std::uint64_t below_space = (x - ones * 0x20) & ~x & highs;
    if (((x & high_mask) | below_space | has_zero(x ^ (ones * '"')) | has_zero(x ^ (ones * '\\'))) != 0) break;
  }
  // A tail shorter than eight bytes is left to the caller's loop.
  return i;
}
}  // namespace

std::optional<std::size_t> valid_json_string_length(std::string_view text) {
  std::size_t n = text.size() + 2;
  bool ascii = true;
  // The skipped prefix adds one per byte, already counted in n.
  for (const char ch : text.substr(plain_prefix(text, true))) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      ascii = false;
    } else if (needs_escape(c)) {
      n += c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r' ? 1 : 5;
    }
  }
  // The UTF-8 check covers the whole text, but runs only when a byte of 0x80 or above was seen.
  if (!ascii && !is_valid_utf8(text)) return std::nullopt;
  return n;
}

std::size_t json_string_length(std::string_view text) {
  std::size_t n = text.size() + 2;
  for (const char ch : text.substr(plain_prefix(text, false))) {
    const auto c = static_cast<unsigned char>(ch);
    if (!needs_escape(c)) continue;
    switch (c) {
      case '"': case '\\': case '\b': case '\t': case '\n': case '\f': case '\r': n += 1; break;
      default: n += 5;
    }
  }
  return n;
}

std::string format_real(double value) { return format_floating(value); }
std::string format_real32(float value) { return format_floating(value); }
void append_real(std::string& out, double value) { out.append(format_floating(value)); }

// Counts brackets outside strings without checking that they match or that the text is JSON.
// "[[1]]" passes with max_depth 2 and fails with 1.
bool json_depth_within(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The depth > 0 test keeps a stray closing bracket from wrapping the unsigned count.
      --depth;
    }
  }
  return true;
}

}  // namespace cvw::util
