#pragma once
// One HTTP/1.1 exchange of the MCP endpoint, as a pure function over a byte source: read one
// request, check sizes, Host, Origin, path and method, parse the body, hand each JSON-RPC
// message to the dispatcher and build the one answer. Sockets and threads sit around it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace cvw::mcp {

inline constexpr std::size_t kReadBufferBytes = 8192;
inline constexpr std::size_t kMaxBodyBytes = 8'388'608;
inline constexpr std::size_t kMaxHeaderNames = 100;  // a line is refused when more are stored
// Request and header lines are bounded so that a client cannot grow a line without end.
inline constexpr std::size_t kMaxLineBytes = 65'536;
// Copying and dumping JSON recurse: deeper bodies are refused before they are parsed.
inline constexpr std::size_t kMaxJsonDepth = 128;
// A batch's answer is bounded through the number of its messages, and in bytes: once it holds
// more than kMaxBatchAnswerBytes, its remaining tool calls are answered without being run.
inline constexpr std::size_t kMaxBatchMessages = 100;
inline constexpr std::size_t kMaxBatchAnswerBytes = 8'388'608;
inline constexpr const char* kBatchTooLarge = "A batch may hold at most 100 messages. Send the rest in further requests.";

inline constexpr std::string_view kMethodNotAllowedAnswer =
    "HTTP/1.1 405 Method Not Allowed\r\nAllow: POST\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kAcceptedAnswer =
    "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Where request bytes come from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to n bytes into buffer; 0 at the end of input; an error (a time-out too) as its text.
  virtual Result<std::size_t> read(char* buffer, std::size_t n) = 0;
};

// Handles one JSON-RPC message: an envelope, or nothing for a notification. `answer_full` says
// that the answer of the message's batch has passed kMaxBatchAnswerBytes.
using MessageHandler = std::function<std::optional<util::Json>(util::Json message, bool answer_full)>;

// Room for the request bodies that all connections hold at once.
class BodyRoom {
 public:
  virtual ~BodyRoom() = default;
  // Room for n more bytes, waiting for it within the request's deadline; false when none came.
  virtual bool take(std::size_t n) = 0;
  virtual void give_back(std::size_t n) = 0;
};

struct ExchangeOptions {
  // The port that the Host header must name.
  std::uint16_t port = 47824;
  // Where a body takes its room once its first bytes have arrived; none means unbounded.
  BodyRoom* room = nullptr;
  // Called once the whole request has been read.
  std::function<void()> arrived;
};

// Reads one request from in and answers it; the result is every byte to write back.
std::string serve_mcp_exchange(ByteSource& in, const ExchangeOptions& options,
                               const MessageHandler& handle);

// "HTTP/1.1 {status}\r\nContent-Type: ...\r\nContent-Length: ...\r\nCache-Control: no-store\r\n
// Connection: close\r\n\r\n{body}".
std::string http_answer(std::string_view status, std::string_view content_type, std::string_view body);
std::string json_answer(std::string_view status, std::string_view body);
std::string text_answer(std::string_view status, std::string_view body);

// The JSON-RPC parse-error envelope (id null, -32700).
util::Json parse_error_envelope();
// The envelope that answers a batch of more than kMaxBatchMessages (id null, -32600).
util::Json batch_too_large_envelope();

// The value of a Content-Length header: optional "+", digits, within 64 bits; anything else 0.
std::uint64_t content_length_value(std::string_view value);

}  // namespace cvw::mcp
