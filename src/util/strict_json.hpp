#pragma once
// A strict, typed JSON reader for records that must be decoded exactly: a key given twice is a
// fault, unknown keys are skipped, and faults are described the way serde_json words them
// ("missing field `tls` at line 1 column 80"), because those texts reach users and files.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace cvw::util {

struct JsonFault {
  std::string message;
  bool positioned = false;
  std::size_t line = 0, column = 0;
  // The message with " at line L column C" when it has a position.
  std::string text() const;
};

template <class T>
using Decoded = std::expected<T, JsonFault>;
using DecodeStatus = std::expected<void, JsonFault>;

// Pull reader over one JSON text. Decoders below consume one value each.
class JsonCursor {
 public:
  explicit JsonCursor(std::string_view text) : text_(text) {}

  // Skips JSON whitespace, then peeks.
  std::optional<char> peek_ws();
  void eat() { ++index_; }

  JsonFault error(std::string message) const;       // at the last consumed byte
  JsonFault peek_error(std::string message) const;  // at the next byte
  // Gives an unpositioned fault the current position.
  JsonFault fix(JsonFault fault) const;

  // After the top-level value: only whitespace may follow.
  DecodeStatus end();

  Decoded<std::string> parse_string_body();  // after the opening quote was eaten
  DecodeStatus parse_ident(std::string_view rest);
  // Describes the value at the cursor for "invalid type: {found}, expected {expected}".
  JsonFault invalid_type(std::string_view expected);
  DecodeStatus skip_value();

  std::size_t depth = 0;

 private:
  std::string_view text_;
  std::size_t index_ = 0;
  friend struct JsonCursorAccess;

 public:
  std::string_view text() const { return text_; }
  std::size_t index() const { return index_; }
};

// Typed value decoders.
Decoded<std::string> decode_string(JsonCursor& c, std::string_view expected = "a string");
// null gives std::nullopt.
Decoded<std::optional<std::string>> decode_optional_string(JsonCursor& c,
                                                           std::string_view expected = "a string");
Decoded<std::uint16_t> decode_u16(JsonCursor& c);
// A JSON array; each element decoded by element(c).
DecodeStatus decode_seq(JsonCursor& c, const std::function<DecodeStatus(JsonCursor&)>& element,
                        std::string_view expected = "a sequence");
// Consumes null and gives true when the next value is null.
Decoded<bool> decode_null(JsonCursor& c);

// One field of a struct: `read` decodes its value; optional fields may be missing.
struct StructField {
  std::string_view name;
  bool optional = false;
  std::function<DecodeStatus(JsonCursor&)> read;
};

// A struct given as an object (keys matched exactly, unknown ones skipped, duplicates refused,
// missing required ones refused) or as an array of all its values in field order.
DecodeStatus decode_struct(JsonCursor& c, std::string_view name, std::span<StructField> fields);

// How the reader quotes values in its descriptions: a string in Rust's debug form, a floating
// point number with at least one decimal.
std::string debug_quoted(std::string_view text);
std::string float_text(double value);

// Decodes one whole text: the value, then nothing but whitespace.
DecodeStatus decode_document(std::string_view text,
                             const std::function<DecodeStatus(JsonCursor&)>& value);

}  // namespace cvw::util
