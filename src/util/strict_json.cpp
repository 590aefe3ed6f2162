/*
 * Reads typed values straight from JSON text in one forward pass, without building a tree. A
 * JsonCursor holds the text, the next byte's index and the nesting depth; every decoder takes its
 * value from that shared position and returns the first fault it meets. Containers follow one
 * pattern: enter, ask for the next element or key, decode the value, lower the depth, then run the
 * closing step. Faults about meaning, such as a missing field, start without a position and get
 * one from fix after the closing step, so moving those calls changes the reported column.
 */
#include "util/strict_json.hpp"

#include <cmath>
#include <cstdlib>
#include <vector>

#include "util/json.hpp"
#include "util/utf8.hpp"

namespace cvw::util {
namespace {

// Level 128 is accepted and level 129 refused, because enter increments the depth before
// comparing. Nested values are decoded by recursion, so this limit also bounds stack use for input
// such as a long run of '['.
constexpr std::size_t kMaxDepth = 128;

// The kind says which one of u, i and f holds the value; the other two stay zero. Non-negative
// integers that fit 64 bits use u, negative ones that fit use i, and everything else uses f.
struct Number {
  enum Kind { unsigned_int, signed_int, floating } kind;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

std::string describe(const Number& n) {
  switch (n.kind) {
    case Number::unsigned_int: return "integer `" + std::to_string(n.u) + "`";
    case Number::signed_int: return "integer `" + std::to_string(n.i) + "`";
    case Number::floating: return "floating point `" + float_text(n.f) + "`";
  }
  return {};
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Invalid UTF-8 is replaced first, so the result is valid UTF-8 whatever the input. Bytes from
// 0x80 upward are then copied unchanged, which keeps multi-byte characters whole although the loop
// works byte by byte.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : lossy_utf8(text)) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          const char* hex = "0123456789abcdef";
          out += "\\u{";
          if (c >= 16) out += hex[c >> 4];
          out += hex[c & 15];
          out += "}";
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string float_text(double value) {
  std::string t = format_real(value);
  // The added ".0" keeps a whole floating point number distinct from an integer in a message: 100
  // becomes "100.0", 2.5 stays as it is. Infinities and NaN are excluded, as "inf.0" would make no
  // sense.
  if (std::isfinite(value) && t.find('.') == std::string::npos) t += ".0";
  return t;
}

std::string JsonFault::text() const {
  if (!positioned) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {
JsonFault at_index(std::string_view text, std::size_t i, std::string message) {
  std::size_t start_of_line = 0;
  std::size_t line = 1;
  for (std::size_t k = 0; k < i; ++k) {
    if (text[k] == '\n') {
      start_of_line = k + 1;
      ++line;
    }
  }
  return JsonFault{std::move(message), true, line, i - start_of_line};
}
}  // namespace

JsonFault JsonCursor::error(std::string message) const {
  return at_index(text_, index_, std::move(message));
}
JsonFault JsonCursor::peek_error(std::string message) const {
  // Counts the peeked byte as if it had been consumed, so the column names the offending byte
  // itself. At the end of the text there is no such byte, and the clamp keeps at_index from
  // reading past the end.
  return at_index(text_, std::min(text_.size(), index_ + 1), std::move(message));
}
JsonFault JsonCursor::fix(JsonFault fault) const {
  // A position set deeper down is kept. Each enclosing decoder can therefore call fix as a fault
  // travels outward without moving it from the inner value to the outer one.
  if (fault.positioned) return fault;
  return error(std::move(fault.message));
}

std::optional<char> JsonCursor::peek_ws() {
  while (index_ < text_.size()) {
    const char c = text_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
    ++index_;
  }
  return std::nullopt;
}

DecodeStatus JsonCursor::end() {
  if (peek_ws()) return std::unexpected(peek_error("trailing characters"));
  return {};
}

// The caller has already eaten the first letter, so rest is "ull" for null. Nothing checks what
// follows the word: in "nullx" the 'x' is left for the enclosing container or for end to refuse.
DecodeStatus JsonCursor::parse_ident(std::string_view rest) {
  for (const char expected : rest) {
    if (index_ >= text_.size()) return std::unexpected(error("EOF while parsing a value"));
    // Advancing before the comparison puts the mismatching byte inside the reported column: "nulx"
    // fails at column 4.
    const char next = text_[index_++];
    if (next != expected) return std::unexpected(error("expected ident"));
  }
  return {};
}

Decoded<std::string> JsonCursor::parse_string_body() {
  std::string out;
  // Reads exactly four hex digits into one value and leaves the index after them. It judges digits
  // alone; surrogates are handled by the caller, because they need a second escape.
  auto hex4 = [&]() -> Decoded<unsigned> {
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      if (index_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
      const char c = text_[index_++];
      unsigned d;
      if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
      else return std::unexpected(error("invalid escape"));
      v = v * 16 + d;
    }
    return v;
  };
  // Encodes one code point as UTF-8, six bits for each continuation byte. For U+00E9 (233) the
  // lead is 0xC0 | 3 = 0xC3 and the next byte 0x80 | 41 = 0xA9. Surrogate values must not get
  // here, since they would produce invalid UTF-8.
  auto put = [&](unsigned cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 63)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 63)));
      out.push_back(static_cast<char>(0x80 | (cp & 63)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 63)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 63)));
      out.push_back(static_cast<char>(0x80 | (cp & 63)));
    }
  };
  // Start of the stretch of plain bytes not yet copied. It is flushed in one append at an escape
  // or at the closing quote, and must be reset after each escape, or the escape's source text
  // would be copied too.
  std::size_t run = index_;
  for (;;) {
    if (index_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    const auto c = static_cast<unsigned char>(text_[index_]);
    if (c == '"') {
      out.append(text_.substr(run, index_ - run));
      ++index_;
      break;
    }
    // JSON requires these characters to be escaped, so a raw newline or tab inside a string is a
    // fault.
    if (c < 0x20) {
      ++index_;
      return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c != '\\') {
      ++index_;
      continue;
    }
    out.append(text_.substr(run, index_ - run));
    ++index_;
    if (index_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    const char e = text_[index_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto v = hex4();
        if (!v) return std::unexpected(v.error());
        unsigned cp = *v;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (index_ + 1 >= text_.size() || text_[index_] != '\\' || text_[index_ + 1] != 'u') {
            return std::unexpected(error("unexpected end of hex escape"));
          }
          index_ += 2;
          auto lo = hex4();
          if (!lo) return std::unexpected(lo.error());
          if (*lo < 0xDC00 || *lo > 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
        }
        put(cp);
        break;
      }
      default: return std::unexpected(error("invalid escape"));
    }
    run = index_;
  }
  // Raw bytes are copied unchecked in the loop and validated here in one go. Escapes add complete
  // characters, so they can't repair a broken raw sequence. The fault's column is that of the
  // closing quote, not of the bad byte.
  if (!is_valid_utf8(out)) return std::unexpected(error("invalid unicode code point"));
  return out;
}

namespace {

// After an optional '-' was eaten.
Decoded<Number> parse_number(JsonCursor& c, std::string_view text, std::size_t& index, bool positive) {
  // Steps back over the minus sign so that the slice given to strtod includes it.
  const std::size_t start = index - (positive ? 0 : 1);
  // The end of the text reads as '\0', which matches no part of a number and so stops every scan.
  // A real NUL byte looks the same, which is why the fault paths compare the index with the size
  // to tell the end from a bad byte.
  auto peek = [&]() -> char { return index < text.size() ? text[index] : '\0'; };
  if (!is_digit(peek())) {
    if (index >= text.size()) return std::unexpected(c.error("EOF while parsing a value"));
    ++index;
    return std::unexpected(c.error("invalid number"));
  }
  bool overflow = false;
  std::uint64_t v = 0;
  if (peek() == '0') {
    ++index;
    // A leading zero must stand alone: "0", "0.5" and "0e1" pass, "01" does not.
    if (is_digit(peek())) return std::unexpected(c.peek_error("invalid number"));
  } else {
    while (is_digit(peek())) {
      const auto d = static_cast<std::uint64_t>(peek() - '0');
      // Tests whether v * 10 + d would exceed UINT64_MAX before computing it. With v =
      // 1844674407370955161, d = 5 still fits exactly and d = 6 overflows. After an overflow v is
      // meaningless, but the scan goes on to find the end of the digits.
      if (v > (UINT64_MAX - d) / 10) overflow = true;
      v = v * 10 + d;
      ++index;
    }
  }
  // An integer too large for 64 bits is not refused; it becomes a floating point value, read again
  // from the text.
  bool is_float = overflow;
  if (peek() == '.') {
    ++index;
    if (!is_digit(peek())) {
      if (index >= text.size()) return std::unexpected(c.error("EOF while parsing a value"));
      ++index;
      return std::unexpected(c.error("invalid number"));
    }
    while (is_digit(peek())) ++index;
    is_float = true;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++index;
    if (peek() == '+' || peek() == '-') ++index;
    if (!is_digit(peek())) {
      if (index >= text.size()) return std::unexpected(c.error("EOF while parsing a value"));
      ++index;
      return std::unexpected(c.error("invalid number"));
    }
    while (is_digit(peek())) ++index;
    is_float = true;
  }
  Number n{Number::unsigned_int};
  if (is_float) {
    n.kind = Number::floating;
    // The copy is needed because strtod wants a terminated string, and a string_view has no
    // terminator. A value such as 1e400 comes back infinite and is refused below.
    n.f = std::strtod(std::string(text.substr(start, index - start)).c_str(), nullptr);
    if (!std::isfinite(n.f)) return std::unexpected(c.error("number out of range"));
  } else if (positive) {
    n.u = v;
  } else if (v <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
    n.kind = Number::signed_int;
    // The magnitude of INT64_MIN, 9223372036854775808, does not fit a signed 64-bit integer, so it
    // is mapped directly rather than cast and negated. Larger negative magnitudes fall through to
    // floating point.
    n.i = v == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(v);
  } else {
    n.kind = Number::floating;
    n.f = -static_cast<double>(v);
  }
  return n;
}

}  // namespace

// The public index() returns a copy. This friend hands out a reference, so that the number reader,
// which is not a member, can move the cursor.
struct JsonCursorAccess {
  static std::size_t& index(JsonCursor& c) { return c.index_; }
};

namespace {

Decoded<Number> number_at(JsonCursor& c) {
  auto& index = JsonCursorAccess::index(c);
  bool positive = true;
  if (index < c.text().size() && c.text()[index] == '-') {
    ++index;
    positive = false;
  }
  return parse_number(c, c.text(), index, positive);
}

// serde_json's SeqAccess::has_next_element
Decoded<bool> has_next_element(JsonCursor& c, bool& first) {
  // Answers false at ']' without eating it, because end_seq consumes the bracket. A comma is taken
  // just between elements: in "[,1]" the first comma is left for the element decoder to refuse,
  // and "[1 2]" fails for want of a comma.
  auto peek = c.peek_ws();
  if (peek == ']') return false;
  if (peek == ',' && !first) {
    c.eat();
    peek = c.peek_ws();
  } else if (peek) {
    if (first) first = false;
    else return std::unexpected(c.peek_error("expected `,` or `]`"));
  } else {
    return std::unexpected(c.peek_error("EOF while parsing a list"));
  }
  if (!peek) return std::unexpected(c.peek_error("EOF while parsing a value"));
  // A ']' here can only follow a comma, as the check at the top has already dealt with an empty or
  // finished array.
  if (*peek == ']') return std::unexpected(c.peek_error("trailing comma"));
  return true;
}

// Also reached when the caller stopped early, after a fault or after the last expected element. In
// the second case a comma followed by another value means too many elements and is reported as
// trailing characters.
DecodeStatus end_seq(JsonCursor& c) {
  const auto peek = c.peek_ws();
  if (peek == ']') {
    c.eat();
    return {};
  }
  if (peek == ',') {
    c.eat();
    if (c.peek_ws() == ']') return std::unexpected(c.peek_error("trailing comma"));
    return std::unexpected(c.peek_error("trailing characters"));
  }
  if (peek) return std::unexpected(c.peek_error("trailing characters"));
  return std::unexpected(c.peek_error("EOF while parsing a list"));
}

// Works like has_next_element, but true also guarantees that the next byte is the key's opening
// quote. That quote is left in place, so the caller must eat it before calling parse_string_body.
Decoded<bool> has_next_key(JsonCursor& c, bool& first) {
  auto peek = c.peek_ws();
  if (peek == '}') return false;
  if (peek == ',' && !first) {
    c.eat();
    peek = c.peek_ws();
  } else if (peek) {
    if (first) first = false;
    else return std::unexpected(c.peek_error("expected `,` or `}`"));
  } else {
    return std::unexpected(c.peek_error("EOF while parsing an object"));
  }
  if (!peek) return std::unexpected(c.peek_error("EOF while parsing a value"));
  if (*peek == '"') return true;
  if (*peek == '}') return std::unexpected(c.peek_error("trailing comma"));
  return std::unexpected(c.peek_error("key must be a string"));
}

DecodeStatus end_map(JsonCursor& c) {
  const auto peek = c.peek_ws();
  if (peek == '}') {
    c.eat();
    return {};
  }
  if (peek == ',') return std::unexpected(c.peek_error("trailing comma"));
  if (peek) return std::unexpected(c.peek_error("trailing characters"));
  return std::unexpected(c.peek_error("EOF while parsing an object"));
}

DecodeStatus object_colon(JsonCursor& c) {
  const auto peek = c.peek_ws();
  if (peek == ':') {
    c.eat();
    return {};
  }
  if (peek) return std::unexpected(c.peek_error("expected `:`"));
  return std::unexpected(c.peek_error("EOF while parsing an object"));
}

DecodeStatus enter(JsonCursor& c) {
  // Checked before the bracket is eaten, so the fault points at the bracket that went too deep.
  // Each successful call must be paired with one decrement of depth before the closing step.
  if (++c.depth > kMaxDepth) return std::unexpected(c.peek_error("recursion limit exceeded"));
  c.eat();
  return {};
}

// The first fault wins; the closing step runs in any case, as it moves the position.
DecodeStatus first_fault(DecodeStatus body, DecodeStatus close) {
  // Both arguments have been evaluated by now, so the closing step has run even if its own fault
  // is dropped. Its movement decides where an unpositioned body fault is placed.
  if (!body) return body;
  return close;
}

// An array whose '[' is next: each element to `element`, then the closing bracket.
DecodeStatus each_element(JsonCursor& c, const std::function<DecodeStatus(JsonCursor&)>& element) {
  if (auto s = enter(c); !s) return s;
  bool first = true;
  DecodeStatus body;
  for (;;) {
    auto more = has_next_element(c, first);
    // Faults leave the loop by break rather than return, so the depth is restored and end_seq
    // still runs.
    if (!more) { body = std::unexpected(more.error()); break; }
    if (!*more) break;
    if (auto s = element(c); !s) { body = s; break; }
  }
  --c.depth;
  return first_fault(body, end_seq(c));
}

}  // namespace

// Scalars are consumed to describe them, while '[' and '{' are only peeked at, so the position a
// later fix assigns is after a wrong scalar but before a wrong container. If the scalar is itself
// malformed, its syntax fault is returned instead of the type fault.
JsonFault JsonCursor::invalid_type(std::string_view expected) {
  const auto peek = peek_ws();
  if (!peek) return peek_error("EOF while parsing a value");
  std::string found;
  switch (*peek) {
    case 'n':
      eat();
      if (auto s = parse_ident("ull"); !s) return s.error();
      found = "null";
      break;
    case 't':
      eat();
      if (auto s = parse_ident("rue"); !s) return s.error();
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      if (auto s = parse_ident("alse"); !s) return s.error();
      found = "boolean `false`";
      break;
    case '"': {
      eat();
      auto s = parse_string_body();
      if (!s) return s.error();
      found = "string " + debug_quoted(*s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (*peek == '-' || is_digit(*peek)) {
        auto n = number_at(*this);
        if (!n) return n.error();
        found = describe(*n);
      } else {
        return peek_error("expected value");
      }
  }
  return JsonFault{"invalid type: " + found + ", expected " + std::string(expected)};
}

// Checks an ignored value as strictly as a wanted one, including escapes, UTF-8 and depth, so
// broken JSON under an unknown key still fails. Repeated keys inside it are not noticed, since no
// names are kept.
DecodeStatus JsonCursor::skip_value() {
  const auto peek = peek_ws();
  if (!peek) return std::unexpected(peek_error("EOF while parsing a value"));
  switch (*peek) {
    case 'n': eat(); return parse_ident("ull");
    case 't': eat(); return parse_ident("rue");
    case 'f': eat(); return parse_ident("alse");
    case '"': {
      eat();
      auto s = parse_string_body();
      if (!s) return std::unexpected(s.error());
      return {};
    }
    case '[':
      return each_element(*this, [](JsonCursor& c) { return c.skip_value(); });
    case '{': {
      if (auto s = enter(*this); !s) return s;
      bool first = true;
      DecodeStatus body;
      for (;;) {
        auto more = has_next_key(*this, first);
        if (!more) { body = std::unexpected(more.error()); break; }
        if (!*more) break;
        eat();
        if (auto k = parse_string_body(); !k) { body = std::unexpected(k.error()); break; }
        if (auto s = object_colon(*this); !s) { body = s; break; }
        if (auto s = skip_value(); !s) { body = s; break; }
      }
      --depth;
      return first_fault(body, end_map(*this));
    }
    default:
      if (*peek == '-' || is_digit(*peek)) {
        auto n = number_at(*this);
        if (!n) return std::unexpected(n.error());
        return {};
      }
      return std::unexpected(peek_error("expected value"));
  }
}

Decoded<std::string> decode_string(JsonCursor& c, std::string_view expected) {
  const auto peek = c.peek_ws();
  if (!peek) return std::unexpected(c.peek_error("EOF while parsing a value"));
  if (*peek == '"') {
    c.eat();
    return c.parse_string_body();
  }
  return std::unexpected(c.fix(c.invalid_type(expected)));
}

Decoded<bool> decode_null(JsonCursor& c) {
  // Without a leading 'n' only whitespace has been consumed, so the caller can go on to decode
  // another type. With one, the value must be null; there is no way back.
  if (c.peek_ws() != 'n') return false;
  c.eat();
  if (auto s = c.parse_ident("ull"); !s) return std::unexpected(s.error());
  return true;
}

Decoded<std::optional<std::string>> decode_optional_string(JsonCursor& c, std::string_view expected) {
  auto null = decode_null(c);
  if (!null) return std::unexpected(null.error());
  if (*null) return std::optional<std::string>{};
  auto s = decode_string(c, expected);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

Decoded<std::uint16_t> decode_u16(JsonCursor& c) {
  const auto peek = c.peek_ws();
  if (!peek) return std::unexpected(c.peek_error("EOF while parsing a value"));
  if (*peek != '-' && !is_digit(*peek)) return std::unexpected(c.fix(c.invalid_type("u16")));
  auto n = number_at(c);
  if (!n) return std::unexpected(n.error());
  // The kind is judged as well as the size: 65536 and -1 are invalid values, whereas 1.0 and 1e3
  // are an invalid type although they are whole numbers.
  switch (n->kind) {
    case Number::unsigned_int:
      if (n->u <= 65535) return static_cast<std::uint16_t>(n->u);
      return std::unexpected(c.error("invalid value: " + describe(*n) + ", expected u16"));
    case Number::signed_int:
      return std::unexpected(c.error("invalid value: " + describe(*n) + ", expected u16"));
    case Number::floating:
      return std::unexpected(c.error("invalid type: " + describe(*n) + ", expected u16"));
  }
  return 0;
}

DecodeStatus decode_seq(JsonCursor& c, const std::function<DecodeStatus(JsonCursor&)>& element,
                        std::string_view expected) {
  const auto peek = c.peek_ws();
  if (!peek) return std::unexpected(c.peek_error("EOF while parsing a value"));
  if (*peek != '[') return std::unexpected(c.fix(c.invalid_type(expected)));
  auto result = each_element(c, element);
  // Gives a position to a plain fault returned by the element callback. The callback must consume
  // exactly one value, or the next has_next_element call will not find its comma or bracket.
  if (!result) return std::unexpected(c.fix(result.error()));
  return {};
}

DecodeStatus decode_struct(JsonCursor& c, std::string_view name, std::span<StructField> fields) {
  const auto peek = c.peek_ws();
  if (!peek) return std::unexpected(c.peek_error("EOF while parsing a value"));
  DecodeStatus result;
  if (*peek == '[') {
    if (auto s = enter(c); !s) return s;
    bool first = true;
    DecodeStatus body;
    // In array form the optional flag is not consulted, so each field needs a value. With two
    // fields, "[1]" stops at i = 1 and reports invalid length 1; a third value is left for end_seq
    // to refuse.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      auto more = has_next_element(c, first);
      if (!more) { body = std::unexpected(more.error()); break; }
      if (!*more) {
        body = std::unexpected(JsonFault{"invalid length " + std::to_string(i) + ", expected struct " +
                                         std::string(name) + " with " + std::to_string(fields.size()) +
                                         (fields.size() == 1 ? " element" : " elements")});
        break;
      }
      if (auto s = fields[i].read(c); !s) { body = s; break; }
    }
    --c.depth;
    result = first_fault(body, end_seq(c));
  } else if (*peek == '{') {
    if (auto s = enter(c); !s) return s;
    bool first = true;
    // Tracks fields by their index. Unknown keys have no entry, so they may repeat without a
    // fault.
    std::vector<bool> seen(fields.size(), false);
    DecodeStatus body;
    for (;;) {
      auto more = has_next_key(c, first);
      if (!more) { body = std::unexpected(more.error()); break; }
      if (!*more) break;
      c.eat();
      auto key = c.parse_string_body();
      if (!key) { body = std::unexpected(key.error()); break; }
      // Ends equal to fields.size() when the key matches no field, and that value must be tested
      // before it is used as an index.
      std::size_t k = 0;
      while (k < fields.size() && fields[k].name != *key) ++k;
      if (k < fields.size() && seen[k]) {
        // Has no position yet. In {"a":1,"a":2} the cursor is after the second key; end_map then
        // meets ':' and consumes nothing, so fix reports column 10.
        body = std::unexpected(JsonFault{"duplicate field `" + *key + "`"});
        break;
      }
      if (auto s = object_colon(c); !s) { body = s; break; }
      if (k == fields.size()) {
        if (auto s = c.skip_value(); !s) { body = s; break; }
        continue;
      }
      seen[k] = true;
      if (auto s = fields[k].read(c); !s) { body = s; break; }
    }
    // Missing fields are looked for only after the object was read without a fault, and the first
    // in field order is reported. For "{}" end_map then eats the brace, so the fault lands at
    // column 2.
    if (body) {
      for (std::size_t k = 0; k < fields.size(); ++k) {
        if (!seen[k] && !fields[k].optional) {
          body = std::unexpected(JsonFault{"missing field `" + std::string(fields[k].name) + "`"});
          break;
        }
      }
    }
    --c.depth;
    result = first_fault(body, end_map(c));
  } else {
    return std::unexpected(c.fix(c.invalid_type("struct " + std::string(name))));
  }
  if (!result) return std::unexpected(c.fix(result.error()));
  return {};
}

DecodeStatus decode_document(std::string_view text,
                             const std::function<DecodeStatus(JsonCursor&)>& value) {
  // The cursor keeps a view of the text, so the text must outlive the call. A fault without a
  // position from the callback is passed on as it is; end runs only after success.
  JsonCursor c(text);
  if (auto s = value(c); !s) return s;
  return c.end();
}

}  // namespace cvw::util
