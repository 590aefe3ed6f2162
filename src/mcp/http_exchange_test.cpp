/*
 * Drives the HTTP exchange with scripted bytes instead of a socket and compares whole answers byte
 * for byte, so a changed header, space or JSON member order shows up as a failure. Helpers build a
 * request text, a scripted source feeds it to serve_mcp_exchange in pieces of a chosen size, and a
 * handler that echoes messages shows what reached dispatch. Tables of cases cover the order of the
 * checks, the size limits and the parsing of lengths; further tests cover read errors, the byte
 * bound of a batch's answer and the room that bodies take. Each exchange gets a new source,
 * because a source keeps its position and cannot be replayed.
 */
#include "mcp/http_exchange.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cvw::mcp {
namespace {

// Serves a fixed byte string in chunks of a chosen size, then the end of input or a read error.
class ScriptedSource final : public ByteSource {
 public:
  // The chunk must be at least 1: with 0 the first read would return 0, which the exchange takes
  // for the end of input.
  ScriptedSource(std::string bytes, std::size_t chunk, bool fail_at_end)
      : bytes_(std::move(bytes)), chunk_(chunk), fail_at_end_(fail_at_end) {}
  Result<std::size_t> read(char* buffer, std::size_t n) override {
    if (pos_ == bytes_.size()) {
      // The text never reaches the client. Whatever the error says, the exchange turns a failed
      // read into the plain 400 answer.
      if (fail_at_end_) return fail("Resource temporarily unavailable (os error 11)");
      return 0;
    }
    // Three limits apply: the caller's buffer, the chunk, and what is left. With chunks of 7 and
    // 10 bytes left, the reads return 7, then 3, then the end.
    const std::size_t take = std::min({n, chunk_, bytes_.size() - pos_});
    bytes_.copy(buffer, take, pos_);
    pos_ += take;
    return take;
  }

 private:
  std::string bytes_;
  std::size_t chunk_, pos_ = 0;
  bool fail_at_end_;
};

// Answers every request with {"echo": message}; notifications get nothing.
std::optional<util::Json> echo(util::Json message, bool = false) {
  // Not only notifications end here: a bare number, a string or an array inside a batch is no
  // object, so it yields no envelope either. If nothing in the request yields one, the answer is
  // 202 with an empty body.
  if (!message.is_object() || !message.contains("id")) return std::nullopt;
  return util::Json{{"echo", std::move(message)}};
}

// The default chunk is larger than the reader's 8192-byte buffer, so the buffer alone limits each
// read.
std::string exchange(const std::string& request, std::size_t chunk = 1 << 20, bool fail_at_end = false) {
  ScriptedSource source(request, chunk, fail_at_end);
  // Only the port is set. Without a room, bodies are read unbounded by other connections, and
  // without an arrived callback that step is skipped.
  return serve_mcp_exchange(source, ExchangeOptions{47824}, echo);
}

// Content-Length is computed from the body and comes last, after the given headers. Each header
// line passed in must therefore bring its own line ending, and passing an empty string leaves Host
// out altogether.
std::string post(const std::string& body, const std::string& headers = "Host: 127.0.0.1:47824\r\n",
                 const std::string& target = "/mcp", const std::string& method = "POST") {
  return method + " " + target + " HTTP/1.1\r\n" + headers + "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string kBadRequest = text_answer("400 Bad Request", "Bad request");
const std::string kForbidden = text_answer("403 Forbidden", "Forbidden");
const std::string kNotFound = text_answer("404 Not Found", "Not found");
// Written out as text rather than built with parse_error_envelope, so that a change to that
// function is noticed here.
const std::string kParseError = json_answer(
    "400 Bad Request", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
// The members stand in alphabetical order without spaces because the text is parsed and dumped
// again before it is compared.
const std::string kRequest = R"({"id":1,"jsonrpc":"2.0","method":"ping"})";
// Must stay below kRequest: these constants are initialised in the order they are written, and
// this one reads the other.
const std::string kEchoed = json_answer("200 OK", R"({"echo":)" + kRequest + "}");

// Unlike post, this lets the announced length disagree with the body, or be no number at all.
std::string with_length(const std::string& value, const std::string& body) {
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:47824\r\nContent-Length: " + value + "\r\n\r\n" + body;
}

TEST(HttpExchange, FixedAnswersAreByteExact) {
  // The two fixed answers are string constants with a hand-written Content-Length of 0, so their
  // total size is checked directly.
  EXPECT_EQ(kMethodNotAllowedAnswer.size(), 86u);
  EXPECT_EQ(kAcceptedAnswer.size(), 63u);
  EXPECT_EQ(kForbidden,
            "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\nForbidden");
}

TEST(HttpExchange, AnswersEachRequestAsTheRulesSay) {
  struct Case {
    const char* what;
    std::string request;
    std::string answer;
  };
  // Headers are stored by name, and a repeated name overwrites the earlier value. These 200 lines
  // add one entry, far below the limit on names.
  const std::string many_same = [] {
    std::string h = "Host: 127.0.0.1:47824\r\n";
    for (int i = 0; i < 200; ++i) h += "X-Same: " + std::to_string(i) + "\r\n";
    return h;
  }();
  // The limit is tested before a line is stored and only when more than 100 names are already
  // there. The 101st name still gets in; Content-Length then finds 101 stored and is refused.
  const std::string names_101 = [] {
    std::string h = "Host: 127.0.0.1:47824\r\n";
    for (int i = 0; i < 100; ++i) h += "X-" + std::to_string(i) + ": v\r\n";
    return h;  // 101 names with Host, and Content-Length would be the 102nd
  }();
  // The excess of 10 is more than the one byte that read_line allows beyond the limit for the line
  // feed.
  const std::string long_line(kMaxLineBytes + 10, 'a');
  // n notifications whose commas, brackets and strings are not elements of the batch.
  auto batch = [](int n) {
    std::string text = "[ ";
    // Only the commas between messages sit at depth 1 outside a string, so 101 messages give 100
    // counted commas and a count of 101. A counter that ignored strings or nesting would refuse
    // the batch of 100 too.
    for (int i = 0; i < n; ++i) text += std::string(i ? ", " : "") + R"({"method":"n","params":[1,{"a":"],["},"x,y"]})";
    return text + " ]";
  };
  const std::string batch_too_large = json_answer(
      "400 Bad Request", R"({"error":{"code":-32600,"message":"A batch may hold at most 100 messages. Send the rest )"
                         R"(in further requests."},"id":null,"jsonrpc":"2.0"})");
  // The expected answers fix the order of the checks: body size, then Host and Origin, then path,
  // then method, and JSON last. A request with two things wrong shows which comes first, such as
  // GET on /other, which gets 404 and not 405. A length that counts as 0 leaves the body unread,
  // and the empty text then fails as JSON, hence the parse error. Input that ends after the Host
  // line also gives that answer, since an empty line at the end of input closes the headers.
  const std::vector<Case> cases = {
      {"valid request", post(kRequest), kEchoed},
      {"no Host header", post(kRequest, ""), kForbidden},
      {"no header lines at all", "POST /mcp HTTP/1.1\r\n\r\n", kForbidden},
      {"Host localhost", post(kRequest, "Host: localhost:47824\r\n"), kEchoed},
      {"Host in capitals", post(kRequest, "Host: LOCALHOST:47824\r\n"), kForbidden},
      {"Host without port", post(kRequest, "Host: 127.0.0.1\r\n"), kForbidden},
      {"Host IPv6 loopback", post(kRequest, "Host: [::1]:47824\r\n"), kForbidden},
      {"Host other port", post(kRequest, "Host: 127.0.0.1:47825\r\n"), kForbidden},
      {"header names are case-insensitive, values trimmed", post(kRequest, "hOsT:   127.0.0.1:47824  \r\n"), kEchoed},
      {"Origin http", post(kRequest, "Host: 127.0.0.1:47824\r\nOrigin: http://example.com\r\n"), kForbidden},
      {"Origin HTTP in capitals", post(kRequest, "Host: 127.0.0.1:47824\r\nOrigin: HTTP://EXAMPLE.COM\r\n"), kForbidden},
      {"Origin https", post(kRequest, "Host: 127.0.0.1:47824\r\nOrigin: https://example.com\r\n"), kForbidden},
      {"Origin null (sandboxed frames, local files)", post(kRequest, "Host: 127.0.0.1:47824\r\nOrigin: null\r\n"), kForbidden},
      {"Origin empty", post(kRequest, "Host: 127.0.0.1:47824\r\nOrigin:\r\n"), kEchoed},
      {"Origin of an app scheme", post(kRequest, "Host: 127.0.0.1:47824\r\nOrigin: vscode-webview://x\r\n"), kEchoed},
      {"GET on /mcp", post("", "Host: 127.0.0.1:47824\r\n", "/mcp", "GET"), std::string(kMethodNotAllowedAnswer)},
      {"lower-case post", post(kRequest, "Host: 127.0.0.1:47824\r\n", "/mcp", "post"), std::string(kMethodNotAllowedAnswer)},
      {"GET elsewhere: path before method", post("", "Host: 127.0.0.1:47824\r\n", "/other", "GET"), kNotFound},
      {"Host is checked before the path", post("", "", "/other", "GET"), kForbidden},
      {"query string is cut off", post(kRequest, "Host: 127.0.0.1:47824\r\n", "/mcp?session=1"), kEchoed},
      {"trailing slash", post(kRequest, "Host: 127.0.0.1:47824\r\n", "/mcp/"), kNotFound},
      {"path case", post(kRequest, "Host: 127.0.0.1:47824\r\n", "/MCP"), kNotFound},
      {"Content-Length with plus", with_length("+" + std::to_string(kRequest.size()), kRequest), kEchoed},
      {"Content-Length with letters counts as 0", with_length("12abc", kRequest), kParseError},
      {"Content-Length negative counts as 0", with_length("-5", kRequest), kParseError},
      {"Content-Length lone plus counts as 0", with_length("+", kRequest), kParseError},
      {"Content-Length beyond 64 bits counts as 0", with_length("18446744073709551616", kRequest), kParseError},
      {"Content-Length missing", "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:47824\r\n\r\n" + kRequest, kParseError},
      {"Content-Length above 8 MiB", with_length("8388609", ""), kBadRequest},
      {"oversize is answered before Origin", "POST /mcp HTTP/1.1\r\nHost: evil\r\nOrigin: http://evil\r\nContent-Length: 9437184\r\n\r\n", kBadRequest},
      {"body shorter than announced", with_length("100", kRequest), kBadRequest},
      {"bytes after the body are not read", with_length(std::to_string(kRequest.size()), kRequest + "GARBAGE"), kEchoed},
      {"200 lines of one header name", post(kRequest, many_same), kEchoed},
      {"102 distinct names", post(kRequest, names_101), kBadRequest},
      {"header line without colon is skipped", post(kRequest, "Host: 127.0.0.1:47824\r\nno colon here\r\n"), kEchoed},
      {"a line of blanks ends the headers", "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:47824\r\nContent-Length: " + std::to_string(kRequest.size()) + "\r\n   \r\n" + kRequest, kEchoed},
      {"bare line feeds", "POST /mcp HTTP/1.1\nHost: 127.0.0.1:47824\nContent-Length: " + std::to_string(kRequest.size()) + "\n\n" + kRequest, kEchoed},
      {"empty batch", post("[]"), std::string(kAcceptedAnswer)},
      {"empty batch with blanks", post("[ \n ]"), std::string(kAcceptedAnswer)},
      {"batch of 100", post(batch(100)), std::string(kAcceptedAnswer)},
      {"batch of 101: one error, nothing handled", post(batch(101)), batch_too_large},
      {"a large batch that is not JSON is a parse error", post(batch(101) + "x"), kParseError},
      {"batch of notifications", post(R"([{"method":"a"},{"method":"b"}])"), std::string(kAcceptedAnswer)},
      {"mixed batch keeps request order", post(R"([{"id":2,"method":"a"},{"method":"n"},{"id":1,"method":"b"}])"),
       json_answer("200 OK", R"([{"echo":{"id":2,"method":"a"}},{"echo":{"id":1,"method":"b"}}])")},
      {"notification", post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"), std::string(kAcceptedAnswer)},
      {"bare string", post(R"("hello")"), std::string(kAcceptedAnswer)},
      {"bare number", post("42"), std::string(kAcceptedAnswer)},
      {"white space around JSON", post("  \r\n" + kRequest + " \n"), kEchoed},
      {"byte-order mark before the JSON value", post("\xEF\xBB\xBF" + kRequest), kParseError},
      {"something after the JSON value", post(kRequest + " x"), kParseError},
      {"not JSON", post("{oops"), kParseError},
      {"empty body", post(""), kParseError},
      {"invalid UTF-8 inside a JSON string", post("{\"id\":\"\xff\",\"method\":\"a\"}"), kParseError},
      {"nesting too deep for a thread's stack", post(std::string(100000, '[') + std::string(100000, ']')), kParseError},
      {"moderate nesting passes", post(std::string(100, '[') + std::string(100, ']')), std::string(kAcceptedAnswer)},
      {"connection that sends nothing", "", kBadRequest},
      {"request line with one token", "POST\r\nHost: 127.0.0.1:47824\r\n\r\n", kBadRequest},
      {"request line not UTF-8", "POST /mc\xc3\x28 HTTP/1.1\r\nHost: 127.0.0.1:47824\r\n\r\n", kBadRequest},
      {"header line not UTF-8", post(kRequest, "Host: 127.0.0.1:47824\r\nX: \xff\r\n"), kBadRequest},
      {"request line too long", "POST /" + long_line + " HTTP/1.1\r\n\r\n", kBadRequest},
      {"header line too long", post(kRequest, "Host: 127.0.0.1:47824\r\nX: " + long_line + "\r\n"), kBadRequest},
      {"headers end at end of input", "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:47824", kParseError},
  };
  // Chunks of 7 put buffer edges inside names, line endings and JSON, so the reader has to join
  // lines over several reads. The large chunk has the head and the start of the body arrive in one
  // read, so the body must be taken from the buffer first.
  for (const std::size_t chunk : {std::size_t{1} << 20, std::size_t{7}}) {
    for (const auto& c : cases) {
      EXPECT_EQ(exchange(c.request, chunk), c.answer) << c.what << " (chunks of " << chunk << ")";
    }
  }
}

TEST(HttpExchange, BodyLimitIsInclusive) {
  // 8 MiB of white space around a bare number: accepted, and a message without id.
  std::string body(kMaxBodyBytes, ' ');
  // One digit followed by blanks is valid JSON of exactly 8388608 bytes. One byte more is refused
  // by its header alone, as the 8388609 row of the table above shows.
  body[0] = '1';
  EXPECT_EQ(exchange(post(body)), std::string(kAcceptedAnswer));
}

TEST(HttpExchange, ReadFailuresAreBadRequests) {
  struct Case {
    const char* what;
    std::string request;
  };
  // An error must not pass for the end of input. With a clean end, the second request would count
  // as complete with an empty body and get the JSON parse error; with a failed read it gets the
  // plain 400.
  for (const auto& c : std::initializer_list<Case>{
           {"time-out before anything arrives", ""},
           {"time-out inside the headers", "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:47824\r\n"},
           {"time-out inside the body", with_length("100", kRequest)},
       }) {
    EXPECT_EQ(exchange(c.request, 1 << 20, true), kBadRequest) << c.what;
  }
}

TEST(HttpExchange, HostNamesTheListenersPort) {
  // The port comes from the options and is not fixed: the same Host form that passes on 47824
  // passes here only because both sides say 5000.
  ScriptedSource source(post(kRequest, "Host: localhost:5000\r\n"), 1 << 20, false);
  EXPECT_EQ(serve_mcp_exchange(source, ExchangeOptions{5000}, echo), kEchoed);
}

// Each message of a batch learns whether the answer built so far has passed its bound.
TEST(HttpExchange, ABatchsAnswerIsBoundedInBytes) {
  const std::string filler(3 * 1024 * 1024, 'x');
  std::vector<bool> full;
  // Records the flag of each call, so the test sees both how many messages were handled and when
  // the bound was noticed.
  const MessageHandler large = [&](util::Json message, bool answer_full) -> std::optional<util::Json> {
    full.push_back(answer_full);
    if (answer_full) return util::Json{{"id", message["id"]}, {"refused", true}};
    return util::Json{{"id", message["id"]}, {"text", filler}};
  };
  std::string batch = "[";
  for (int i = 1; i <= 5; ++i) batch += (i > 1 ? "," : "") + std::string(R"({"id":)") + std::to_string(i) + "}";
  batch += "]";
  ScriptedSource source(post(batch), 1 << 20, false);
  const std::string answer = serve_mcp_exchange(source, ExchangeOptions{47824}, large);
  // 3 MiB each: the third envelope takes the answer past 8 MiB.
  EXPECT_EQ(full, (std::vector<bool>{false, false, false, true, true}));
  const util::Json envelopes = util::Json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
  // Messages past the bound still get an envelope each, so the client finds an answer for every
  // id.
  ASSERT_EQ(envelopes.size(), 5u);
  EXPECT_EQ(envelopes[3], (util::Json{{"id", 4}, {"refused", true}}));
  // The bound can be overshot by the one envelope that crosses it, which is why a whole filler is
  // added to the limit; 1024 covers the headers and the small envelopes.
  EXPECT_LT(answer.size(), kMaxBatchAnswerBytes + filler.size() + 1024);
  // A single message is never refused so.
  full.clear();
  ScriptedSource single(post(R"({"id":1})"), 1 << 20, false);
  (void)serve_mcp_exchange(single, ExchangeOptions{47824}, large);
  EXPECT_EQ(full, std::vector<bool>{false});
}

// Room for bodies, granted or not, as the test says; it records what the exchange takes.
class FakeRoom final : public BodyRoom {
 public:
  explicit FakeRoom(bool grant) : grant_(grant) {}
  bool take(std::size_t n) override {
    // Recorded before the decision, so that a refused request for room is listed as well.
    taken.push_back(n);
    if (!grant_) return false;
    held += n;
    return true;
  }
  // Giving back more than was taken would wrap this unsigned count to a huge number, and the check
  // for 0 at the end would fail.
  void give_back(std::size_t n) override { held -= n; }
  std::vector<std::size_t> taken;
  std::size_t held = 0;

 private:
  bool grant_;
};

// The room a body takes, and when the connection learns that its request is in: from then on
// the time is the server's, and the connection is not pushed out for newcomers.
TEST(HttpExchange, BodiesTakeRoomOnceTheyArriveAndGiveItBackBeforeTheyAreHandled) {
  const std::string busy = text_answer("503 Service Unavailable", "Server busy");
  struct Case {
    const char* what;
    std::string request;
    bool grant;
    std::string answer;
    // The amounts asked for, in order; empty when the exchange must answer without asking.
    std::vector<std::size_t> taken;
    bool arrived;  // the whole request was read
  };
  // Room is asked for the announced length, not for the bytes that came: the body cut short asks
  // for 100 although fewer arrive. A row can have arrived set and still be refused, because Host
  // is checked only after the whole request is in.
  const std::vector<Case> cases = {
      {"room for the body", post(kRequest), true, kEchoed, {kRequest.size()}, true},
      {"no room within the deadline", post(kRequest), false, busy, {kRequest.size()}, false},
      {"no body takes no room", with_length("0", ""), true, kParseError, {}, true},
      {"an oversized body takes none", with_length("8388609", ""), true, kBadRequest, {}, false},
      {"a body that never starts takes none", with_length("100", ""), true, kBadRequest, {}, false},
      {"a body cut short gives its room back", with_length("100", kRequest), true, kBadRequest, {100}, false},
      {"checks after the body", post(kRequest, "Host: 127.0.0.1:1\r\n"), true, kForbidden, {kRequest.size()}, true},
  };
  for (const std::size_t chunk : {std::size_t{1} << 20, std::size_t{7}}) {
    for (const auto& c : cases) {
      FakeRoom room(c.grant);
      // Stays empty when the handler is not called. In this table only the first row reaches it;
      // the others pass the last check through value_or(0).
      std::optional<std::size_t> held_while_handled;
      const MessageHandler handler = [&](util::Json message, bool answer_full) {
        held_while_handled = room.held;
        return echo(std::move(message), answer_full);
      };
      ScriptedSource source(c.request, chunk, false);
      int arrived = 0;
      // The callback counts instead of setting a flag, so a second call would be noticed too.
      EXPECT_EQ(serve_mcp_exchange(source, ExchangeOptions{47824, &room, [&] { ++arrived; }}, handler), c.answer)
          << c.what;
      EXPECT_EQ(arrived, c.arrived ? 1 : 0) << c.what;
      EXPECT_EQ(room.taken, c.taken) << c.what;
      // Holds on every way out, the early returns included, because the exchange's hold gives its
      // share back when it is destroyed.
      EXPECT_EQ(room.held, 0u) << c.what;
      EXPECT_EQ(held_while_handled.value_or(0), 0u) << c.what;
    }
  }
}

TEST(ContentLength, ReadsOnlyPlainDecimal) {
  struct Case {
    const char* text;
    std::uint64_t value;
  };
  // The largest 64-bit value and its successor differ only in the last digit. Before it n is
  // 1844674407370955161; for digit 5 the bound (max - 5) / 10 is the same number, so it fits,
  // while for digit 6 it is one less and the result is 0. A single plus is dropped, so "++1" still
  // begins with a character that is no digit.
  for (auto [text, value] : std::initializer_list<Case>{{"0", 0},
                                                       {"12", 12},
                                                       {"+12", 12},
                                                       {"007", 7},
                                                       {"18446744073709551615", 18446744073709551615u},
                                                       {"18446744073709551616", 0},
                                                       {"", 0},
                                                       {"+", 0},
                                                       {"-", 0},
                                                       {"-1", 0},
                                                       {"++1", 0},
                                                       {"1 2", 0},
                                                       {"0x10", 0}}) {
    EXPECT_EQ(content_length_value(text), value) << text;
  }
}

}  // namespace
}  // namespace cvw::mcp
