/*
 * Reads typed values from the JSON arguments of one command and words the error when one does not
 * fit. The constructor does not report a bad payload itself: it records the fault, and lookup
 * returns it when a getter first asks for a key, so a command that reads no arguments never meets
 * it. The getters go through value, which makes a missing key an error, except optional_string,
 * which calls lookup directly and accepts one.
 */
#include "app/args.hpp"


#include "util/strict_json.hpp"

namespace cvw::app {

// Scalars are shown with their value, so -3 gives "integer `-3`", while arrays and objects are
// named by kind only, which keeps the message short.
std::string describe_json_value(const util::Json& value) {
  switch (value.type()) {
    case util::Json::value_t::null: return "null";
    case util::Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case util::Json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case util::Json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case util::Json::value_t::number_float: return "floating point `" + util::float_text(value.get<double>()) + "`";
    case util::Json::value_t::string: return "string " + util::debug_quoted(value.get<std::string>());
    case util::Json::value_t::array: return "sequence";
    case util::Json::value_t::object: return "map";
    default: return "value";
  }
}

CommandArgs::CommandArgs(std::string command, std::string_view args_json, bool bytes_payload)
    : command_(std::move(command)), bytes_(bytes_payload) {
  if (bytes_) return;
  // The depth is measured on the raw text first, so arguments nested too deeply are never parsed.
  if (!util::json_depth_within(args_json, kMaxArgumentDepth)) {
    parse_fault_ = "recursion limit exceeded";
    return;
  }
  // The last argument turns exceptions off; bad JSON then comes back as a discarded value, which
  // the next line tests.
  args_ = util::Json::parse(args_json, nullptr, false);
  if (args_.is_discarded()) parse_fault_ = "the arguments are not valid JSON";
}

std::string CommandArgs::invalid(std::string_view key, std::string_view reason) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(reason);
}

std::string CommandArgs::unmanaged(std::string_view param) const {
  return "state not managed for field `" + std::string(param) + "` on command `" + command_ +
         "`. You must call `.manage()` before using this command";
}

// There are three outcomes: a failure for an unusable payload, a null pointer when the key is
// absent or the arguments are not an object, and otherwise a pointer into args_, which must not be
// used after this object is gone. A key whose value is JSON null gives a real pointer.
Result<const util::Json*> CommandArgs::lookup(std::string_view key) const {
  if (bytes_) {
    return fail(invalid(key, "command " + command_ + " expected a value for key " + std::string(key) +
                                 " but the IPC call used a bytes payload"));
  }
  if (parse_fault_) return fail(invalid(key, *parse_fault_));
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  if (it == args_.end()) return nullptr;
  return &*it;
}

// JSON null counts as present here, so string() reports it as a wrong type and not as a missing
// key.
Result<const util::Json*> CommandArgs::value(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return v;
  if (!*v) return fail(invalid(key, "command " + command_ + " missing required key " + std::string(key)));
  return v;
}

Result<std::string> CommandArgs::string(std::string_view key) const {
  auto v = value(key);
  if (!v) return fail(v.error());
  if (!(*v)->is_string()) return fail(invalid(key, "invalid type: " + describe_json_value(**v) + ", expected a string"));
  return (*v)->get<std::string>();
}

Result<bool> CommandArgs::boolean(std::string_view key) const {
  auto v = value(key);
  if (!v) return fail(v.error());
  if (!(*v)->is_boolean()) return fail(invalid(key, "invalid type: " + describe_json_value(**v) + ", expected a boolean"));
  return (*v)->get<bool>();
}

Result<std::uint64_t> CommandArgs::unsigned_integer(std::string_view key) const {
  auto v = value(key);
  if (!v) return fail(v.error());
  const util::Json& j = **v;
  // The parser stores integers from zero up as unsigned, so 7 is returned here. -7 reaches the
  // next test and is an invalid value, while 7.0 is a floating point number and an invalid type.
  // This test must come first because is_number_integer is also true for unsigned numbers.
  if (j.is_number_unsigned()) return j.get<std::uint64_t>();
  if (j.is_number_integer()) {
    return fail(invalid(key, "invalid value: " + describe_json_value(j) + ", expected u64"));
  }
  return fail(invalid(key, "invalid type: " + describe_json_value(j) + ", expected u64"));
}

Result<std::optional<std::string>> CommandArgs::optional_string(std::string_view key) const {
  auto v = lookup(key);
  if (!v) return fail(v.error());
  // A missing key and JSON null both give an empty optional, while an empty string gives one that
  // is set.
  if (!*v || (*v)->is_null()) return std::optional<std::string>();
  if (!(*v)->is_string()) return fail(invalid(key, "invalid type: " + describe_json_value(**v) + ", expected a string"));
  return std::optional<std::string>((*v)->get<std::string>());
}

// Returns a copy of whatever is there, JSON null included, so the result may outlive this object.
Result<util::Json> CommandArgs::any(std::string_view key) const {
  auto v = value(key);
  if (!v) return fail(v.error());
  return **v;
}

}  // namespace cvw::app
