/*
 * Checks, repairs and measures UTF-8 held in byte strings, with small text helpers beside it.
 * Validation and lossy conversion both step through valid_sequence, which takes its byte ranges
 * from utf8_lead, so they agree on what is valid. ASCII bytes bypass that path for speed.
 */
#include "util/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace cvw::util {

// A need of zero marks a byte that can't start a multi-byte sequence, such as 0xC0, 0xC1 or 0xF5.
// The bounds lo and hi apply to the second byte alone: 0xE0 0x9F 0xBF would be an overlong U+07FF,
// so after 0xE0 the range starts at 0xA0.
Utf8Lead utf8_lead(unsigned char c) {
  Utf8Lead lead;
  if (c >= 0xC2 && c <= 0xDF) {
    lead.need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    lead.need = 2;
    if (c == 0xE0) lead.lo = 0xA0;  // no overlong forms
    if (c == 0xED) lead.hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    lead.need = 3;
    if (c == 0xF0) lead.lo = 0x90;
    if (c == 0xF4) lead.hi = 0x8F;  // nothing above U+10FFFF
  }
  return lead;
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence starting at i, or 0 with `skip` set to the invalid subpart length.
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& skip) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  skip = 1;
  if (c < 0x80) return 1;
  // Binds by position, so the members of Utf8Lead must stay in the order need, lo, hi.
  const auto [lead_need, lo, hi] = utf8_lead(c);
  if (lead_need == 0) return 0;
  const auto need = static_cast<std::size_t>(lead_need);
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) break;
    const unsigned char n = b(i + k);
    const unsigned char l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
    if (n < l || n > h) break;
  }
  if (k == need + 1) return need + 1;
  // Covers the bytes accepted before the break. In E2 82 41 the third byte fails at k = 2, so two
  // bytes are skipped and the 'A' survives.
  skip = k;
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0, skip = 0;
  while (i < bytes.size()) {
    if (i + 8 <= bytes.size()) {
      // Eight ASCII bytes at a time.
      std::uint64_t x;
      std::memcpy(&x, bytes.data() + i, 8);
      // A set top bit in some byte means the block is not pure ASCII. The test works for either
      // byte order, and memcpy permits unaligned positions.
      if ((x & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = valid_sequence(bytes, i, skip);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void append_lossy_utf8(std::string& out, std::string_view bytes) {
  std::size_t i = 0, run = 0, skip = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = valid_sequence(bytes, i, skip);
    if (n) {
      i += n;
      continue;
    }
    // Copies the valid bytes waiting since run, then puts one replacement for the whole invalid
    // part. The input must not be a view into out, as appending may move its storage.
    out.append(bytes.substr(run, i - run));
    out.append(kReplacement);
    i += skip;
    run = i;
  }
  out.append(bytes.substr(run));
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_lossy_utf8(out, bytes);
  return out;
}

std::size_t utf8_floor_boundary(std::string_view text, std::size_t n) {
  // Also ensures that text[n] below is within the text. For a two-byte character and n = 1, the
  // loop steps back to 0 rather than split it.
  if (n >= text.size()) return text.size();
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

bool is_unicode_whitespace_only(std::string_view t) {
  // Empty text gives true. Each multi-byte branch checks the remaining length before reading on,
  // and an unlisted character such as U+200B gives false.
  std::size_t i = 0;
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(t[k]); };
  while (i < t.size()) {
    const unsigned char c = b(i);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
      ++i;
    } else if (c == 0xC2 && i + 1 < t.size() && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) {
      i += 2;
    } else if (c == 0xE1 && i + 2 < t.size() && b(i + 1) == 0x9A && b(i + 2) == 0x80) {
      i += 3;  // U+1680
    } else if (c == 0xE2 && i + 2 < t.size() && b(i + 1) == 0x80 &&
               (b(i + 2) <= 0x8A || b(i + 2) == 0xA8 || b(i + 2) == 0xA9 || b(i + 2) == 0xAF) &&
               b(i + 2) >= 0x80) {
      i += 3;  // U+2000..200A, U+2028, U+2029, U+202F
    } else if (c == 0xE2 && i + 2 < t.size() && b(i + 1) == 0x81 && b(i + 2) == 0x9F) {
      i += 3;  // U+205F
    } else if (c == 0xE3 && i + 2 < t.size() && b(i + 1) == 0x80 && b(i + 2) == 0x80) {
      i += 3;  // U+3000
    } else {
      return false;
    }
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  // Only A to Z change, whatever the locale. Bytes of multi-byte characters lie outside that
  // range, so length and UTF-8 validity are kept.
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace cvw::util
