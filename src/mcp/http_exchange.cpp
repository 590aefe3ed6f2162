#include "mcp/http_exchange.hpp"

#include <limits>
#include <map>

#include "mcp/text.hpp"
#include "util/utf8.hpp"

namespace cvw::mcp {
namespace {

constexpr std::string_view kBadRequest = "400 Bad Request";

std::string bad_request() { return text_answer(kBadRequest, "Bad request"); }

// Reads lines and then the body through one buffer, as a client's bytes arrive.
class RequestReader {
 public:
  explicit RequestReader(ByteSource& in) : in_(in) {}

  enum class LineFault { read, too_long, not_utf8 };

  // One line up to and including its line feed; empty at the end of input.
  std::expected<std::string, LineFault> read_line(std::size_t max_bytes) {
    std::string line;
    for (;;) {
      if (pos_ == len_) {
        auto got = in_.read(buffer_, sizeof buffer_);
        if (!got) return std::unexpected(LineFault::read);
        if (*got == 0) break;
        pos_ = 0;
        len_ = *got;
      }
      const std::string_view pending(buffer_ + pos_, len_ - pos_);
      const std::size_t feed = pending.find('\n');
      const std::size_t take = feed == std::string_view::npos ? pending.size() : feed + 1;
      if (line.size() + take > max_bytes + 1) return std::unexpected(LineFault::too_long);
      line.append(pending.substr(0, take));
      pos_ += take;
      if (feed != std::string_view::npos) break;
    }
    if (!util::is_valid_utf8(line)) return std::unexpected(LineFault::not_utf8);
    return line;
  }

  // Whether a byte is ready to be read: in the buffer, or read into it now.
  bool await_byte() {
    if (pos_ < len_) return true;
    auto got = in_.read(buffer_, sizeof buffer_);
    if (!got || *got == 0) return false;
    pos_ = 0;
    len_ = *got;
    return true;
  }

  // Exactly n bytes, first from the buffer, then from the source. Unless room was taken for
  // all of them, the text grows with the bytes that arrive, never ahead of them to what the
  // client announced.
  bool read_exact(std::string& out, std::size_t n, bool room_taken) {
    const std::size_t buffered = std::min(n, len_ - pos_);
    if (room_taken) out.reserve(n);
    out.assign(buffer_ + pos_, buffered);
    pos_ += buffered;
    while (out.size() < n) {
      auto got = in_.read(buffer_, std::min(sizeof buffer_, n - out.size()));
      if (!got || *got == 0) return false;
      out.append(buffer_, *got);
    }
    pos_ = len_ = 0;
    return true;
  }

 private:
  ByteSource& in_;
  char buffer_[kReadBufferBytes];
  std::size_t pos_ = 0, len_ = 0;
};

// The number of elements of a JSON text that is known to be valid and an array at the top.
std::size_t array_elements(std::string_view json) {
  std::size_t depth = 0, commas = 0;
  bool in_string = false, empty = true;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 1) {
      ++commas;
    }
    if (depth >= 1 && !(depth == 1 && (c == '[' || c == ' ' || c == '\t' || c == '\r' || c == '\n'))) empty = false;
  }
  return empty ? 0 : commas + 1;
}

// A body's share of the room, given back when it goes.
class RoomHold {
 public:
  explicit RoomHold(BodyRoom* room) : room_(room) {}
  RoomHold(const RoomHold&) = delete;
  RoomHold& operator=(const RoomHold&) = delete;
  ~RoomHold() { release(); }
  bool take(std::size_t n) {
    if (!room_) return true;
    if (!room_->take(n)) return false;
    held_ = n;
    return true;
  }
  void release() {
    if (room_ && held_) room_->give_back(held_);
    held_ = 0;
  }

 private:
  BodyRoom* room_;
  std::size_t held_ = 0;
};

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool host_acceptable(const std::map<std::string, std::string>& headers, std::uint16_t port) {
  const auto host = headers.find("host");
  if (host == headers.end()) return false;
  const std::string suffix = ":" + std::to_string(port);
  return host->second == "127.0.0.1" + suffix || host->second == "localhost" + suffix;
}

// Browsers send an http(s) origin from web pages and "null" from sandboxed frames and local
// files; MCP clients send none.
bool origin_acceptable(const std::map<std::string, std::string>& headers) {
  const auto origin = headers.find("origin");
  if (origin == headers.end() || origin->second.empty()) return true;
  const std::string lowered = util::ascii_lower(origin->second);
  return !starts_with(lowered, "http://") && !starts_with(lowered, "https://") && lowered != "null";
}

}  // namespace

std::string http_answer(std::string_view status, std::string_view content_type, std::string_view body) {
  std::string out;
  out.reserve(body.size() + 128);
  out.append("HTTP/1.1 ").append(status);
  out.append("\r\nContent-Type: ").append(content_type);
  out.append("\r\nContent-Length: ").append(std::to_string(body.size()));
  out.append("\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n");
  out.append(body);
  return out;
}

std::string json_answer(std::string_view status, std::string_view body) {
  return http_answer(status, "application/json", body);
}

std::string text_answer(std::string_view status, std::string_view body) {
  return http_answer(status, "text/plain", body);
}

util::Json parse_error_envelope() {
  return util::Json{{"error", {{"code", -32700}, {"message", "Parse error"}}},
                    {"id", nullptr},
                    {"jsonrpc", "2.0"}};
}

util::Json batch_too_large_envelope() {
  return util::Json{{"error", {{"code", -32600}, {"message", kBatchTooLarge}}}, {"id", nullptr}, {"jsonrpc", "2.0"}};
}

std::uint64_t content_length_value(std::string_view value) {
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return 0;
  std::uint64_t n = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    n = n * 10 + digit;
  }
  return n;
}

std::string serve_mcp_exchange(ByteSource& in, const ExchangeOptions& options,
                               const MessageHandler& handle) {
  RequestReader reader(in);

  auto request_line = reader.read_line(kMaxLineBytes);
  if (!request_line) return bad_request();
  const auto tokens = split_unicode_whitespace(*request_line);
  if (tokens.size() < 2) return bad_request();
  const std::string method(tokens[0]);
  const std::string_view target = tokens[1];
  const std::string path(target.substr(0, target.find('?')));

  std::map<std::string, std::string> headers;
  for (;;) {
    auto line = reader.read_line(kMaxLineBytes);
    if (!line) return bad_request();
    if (trim_unicode(*line).empty()) break;
    if (headers.size() > kMaxHeaderNames) return bad_request();
    const std::string_view text = *line;
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) continue;
    headers[util::ascii_lower(trim_unicode(text.substr(0, colon)))] =
        std::string(trim_unicode(text.substr(colon + 1)));
  }

  const auto length_header = headers.find("content-length");
  const std::uint64_t length =
      length_header == headers.end() ? 0 : content_length_value(length_header->second);
  if (length > kMaxBodyBytes) return bad_request();
  std::string body;
  RoomHold hold(options.room);
  if (length > 0) {
    // Room is taken when the body starts to arrive: a head that announces a body and sends
    // nothing holds none.
    if (!reader.await_byte()) return bad_request();
    if (!hold.take(static_cast<std::size_t>(length))) return text_answer("503 Service Unavailable", "Server busy");
    if (!reader.read_exact(body, static_cast<std::size_t>(length), options.room != nullptr)) return bad_request();
  }
  if (options.arrived) options.arrived();

  if (!host_acceptable(headers, options.port) || !origin_acceptable(headers)) {
    return text_answer("403 Forbidden", "Forbidden");
  }
  if (path != "/mcp") return text_answer("404 Not Found", "Not found");
  if (method != "POST") return std::string(kMethodNotAllowedAnswer);

  // The parser skips a leading byte-order mark, but only white space may surround the value.
  // A text is checked whole before a value is built from it, so that an oversized batch costs
  // no memory beyond its bytes.
  const bool parsable = !body.starts_with("\xEF\xBB\xBF") && util::json_depth_within(body, kMaxJsonDepth) &&
                        util::Json::accept(body);
  if (!parsable) return json_answer(kBadRequest, util::dump_compact(parse_error_envelope()));
  const bool batch = trim_unicode(body).starts_with('[');
  if (batch && array_elements(body) > kMaxBatchMessages) {
    return json_answer(kBadRequest, util::dump_compact(batch_too_large_envelope()));
  }
  util::Json message = util::Json::parse(body, nullptr, false);
  body = std::string();
  // The messages are handled without the room: a call may wait minutes for the page.
  hold.release();

  if (message.is_array()) {
    // Each envelope is written out as it comes, so that the batch's values are never held twice.
    std::string envelopes;
    for (auto& element : message) {
      auto envelope = handle(std::move(element), envelopes.size() > kMaxBatchAnswerBytes);
      if (!envelope) continue;
      envelopes.push_back(envelopes.empty() ? '[' : ',');
      envelopes.append(util::dump_compact(*envelope));
    }
    if (envelopes.empty()) return std::string(kAcceptedAnswer);
    envelopes.push_back(']');
    return json_answer("200 OK", envelopes);
  }
  auto envelope = handle(std::move(message), false);
  if (!envelope) return std::string(kAcceptedAnswer);
  return json_answer("200 OK", util::dump_compact(*envelope));
}

}  // namespace cvw::mcp
