#pragma once
// Decoding a command's arguments by name from the page's JSON object. Every failure is the
// sentence the page sees: "invalid args `{key}` for command `{command}`: {reason}".
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace cvw::app {

// Nesting allowed in a page's argument object; deeper text is refused before it is parsed.
inline constexpr std::size_t kMaxArgumentDepth = 128;

class CommandArgs {
 public:
  CommandArgs(std::string command, std::string_view args_json, bool bytes_payload);

  Result<std::string> string(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::uint64_t> unsigned_integer(std::string_view key) const;
  // An absent key or null is none.
  Result<std::optional<std::string>> optional_string(std::string_view key) const;
  // Any value, null included; only the key must be present.
  Result<util::Json> any(std::string_view key) const;
  // The value under key for decoders of structured arguments (missing key and bytes refused).
  Result<const util::Json*> value(std::string_view key) const;

  // "invalid args `{key}` for command `{command}`: {reason}"
  std::string invalid(std::string_view key, std::string_view reason) const;
  const std::string& command() const { return command_; }

  // A shared object that was never registered.
  template <class T>
  Result<std::shared_ptr<T>> shared(std::string_view param, const std::shared_ptr<T>& object) const {
    if (!object) return fail(unmanaged(param));
    return object;
  }
  std::string unmanaged(std::string_view param) const;

 private:
  // The value under key, nullptr when absent; fails for a bytes payload or unparsable text.
  Result<const util::Json*> lookup(std::string_view key) const;

  std::string command_;
  bool bytes_ = false;
  util::Json args_;
  std::optional<std::string> parse_fault_;
};

// How a JSON value reads in a type mismatch: "integer `5`", "string \"x\"", "null", "map"...
std::string describe_json_value(const util::Json& value);

}  // namespace cvw::app
