/*
 * Checks the stdio bridge at two levels. The pure functions are called directly and compared with
 * exact strings, while the relay loop runs as a child process, with the test holding the far ends
 * of its standard input and output pipes. On the network side stands a scripted endpoint, a port
 * with no listener, a listener that takes no connection, a forked program or the real server.
 * Process tests send lines, read answers, then call finish() to close the input and collect the
 * exit status. A launch log in a directory private to each test shows whether the bridge tried to
 * start the application.
 */
#include "mcp/bridge.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "mcp/dispatcher.hpp"
#include "mcp/http_exchange.hpp"
#include "mcp/socket.hpp"
#include "mcp/test_fakes.hpp"
#include "util/crypto.hpp"

extern char** environ;

namespace cvw::mcp {
namespace {

TEST(BridgeRequest, IsByteExact) {
  // The body {"id":1} is 8 bytes long, hence Content-Length: 8; the length counts the body alone,
  // not the blank line before it.
  EXPECT_EQ(bridge_request(R"({"id":1})", 47824),
            "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:47824\r\nContent-Type: application/json\r\nAccept: "
            "application/json, text/event-stream\r\nContent-Length: 8\r\nConnection: close\r\n\r\n{\"id\":1}");
}

TEST(BridgeResponse, BecomesOneJsonLineOrNothing) {
  const std::string request = R"({"id":"r1","method":"ping"})";
  const std::string notification = R"({"method":"notifications/initialized"})";
  // The id is given as raw JSON text, so a string id carries its own quotes ("\"r1\"") and a
  // number does not ("3"). Whole strings are compared, so the key order error, id, jsonrpc is part
  // of what is checked.
  auto refused = [](const char* id, const std::string& status) {
    return std::string(R"({"error":{"code":-32000,"message":"Corvelle Works SQL refused the request (HTTP )") + status +
           R"()."},"id":)" + id + R"(,"jsonrpc":"2.0"})";
  };
  // Expected when the response holds no status, meaning that its head has fewer than two
  // whitespace-separated tokens.
  auto closed = [](const char* id) {
    return std::string(R"({"error":{"code":-32000,"message":"Corvelle Works SQL closed before answering the )"
                       R"(request. Open the app and try again."},"id":)") +
           id + R"(,"jsonrpc":"2.0"})";
  };
  struct Case {
    const char* what;
    std::string response;
    std::string line;
    std::optional<std::string> out;
  };
  // The same response is paired with lines with and without an id, because that decides between an
  // error answer and silence. "garbage" has no blank line, so all of it is the head; it yields one
  // token, hence no status and the closed message. An id of null still counts as an id and is
  // echoed, as is a nested array. In the last case the bad byte follows the status, so replacing
  // it leaves 500 as the second token.
  const std::vector<Case> cases = {
      {"200 body, trimmed", json_answer("200 OK", " {\"id\":\"r1\"}\n"), request, R"({"id":"r1"})"},
      {"200 batch", json_answer("200 OK", R"([{"id":1},{"id":2}])"), request, R"([{"id":1},{"id":2}])"},
      {"202", std::string(kAcceptedAnswer), request, std::nullopt},
      {"400 parse-error envelope", json_answer("400 Bad Request", R"({"error":{"code":-32700}})"), "oops",
       R"({"error":{"code":-32700}})"},
      {"400 text answer, request", text_answer("400 Bad Request", "Bad request"), request, refused("\"r1\"", "400")},
      {"400 text answer, notification", text_answer("400 Bad Request", "Bad request"), notification, std::nullopt},
      {"200 that is not JSON", json_answer("200 OK", ""), request, refused("\"r1\"", "200")},
      {"403", text_answer("403 Forbidden", "Forbidden"), R"({"id":[1,{"a":null}]})", refused("[1,{\"a\":null}]", "403")},
      {"405", std::string(kMethodNotAllowedAnswer), R"({"id":null})", refused("null", "405")},
      {"404 for a notification", text_answer("404 Not Found", "Not found"), notification, std::nullopt},
      {"404 for a line that is not JSON", text_answer("404 Not Found", "Not found"), "not json", std::nullopt},
      {"no status at all", "garbage", R"({"id":3})", closed("3")},
      {"nothing: the program ended", "", R"({"id":"c"})", closed("\"c\"")},
      {"nothing, for a notification", "", notification, std::nullopt},
      {"invalid UTF-8 is replaced", "HTTP/1.1 500 \xff\r\n\r\n", R"({"id":3})", refused("3", "500")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(interpret_bridge_response(c.response, c.line), c.out) << c.what;
  }
}

TEST(BridgeErrorAnswer, NeedsAJsonObjectWithAnId) {
  EXPECT_EQ(bridge_error_answer(R"({"id":5,"method":"x"})", "m"),
            R"({"error":{"code":-32000,"message":"m"},"id":5,"jsonrpc":"2.0"})");
  // One line for each way to have no usable id: an object without the key, an array, text that is
  // not JSON, a truncated object that does contain "id", and a bare number.
  for (const char* line : {R"({"method":"x"})", "[1]", "nope", "{\"id\":1", "5"}) {
    EXPECT_EQ(bridge_error_answer(line, "m"), std::nullopt) << line;
  }
}

// A scripted endpoint on a free loopback port: each request body is answered by `answer`.
class StubEndpoint {
 public:
  // Port 0 lets the kernel pick a free port, which is read back afterwards. The thread starts last
  // because loop() uses the listener at once.
  explicit StubEndpoint(std::function<std::string(const std::string&)> answer) : answer_(std::move(answer)) {
    auto listener = listen_loopback(0);
    listener_ = std::move(*listener);
    port_ = local_port(listener_.get());
    thread_ = std::thread([this] { loop(); });
  }
  // stop_ is set before the shutdown, so that when the blocked accept4 fails, loop() goes back to
  // its condition and finds it true. The join must finish before the members used by the thread
  // are destroyed.
  ~StubEndpoint() {
    stop_ = true;
    shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  int served() const { return served_.load(); }

 private:
  // Serves one connection at a time, so a slow answer delays the next caller.
  void loop() {
    while (!stop_) {
      util::UniqueFd stream(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!stream) continue;
      std::string request;
      char buffer[4096];
      std::size_t expected = std::string::npos;
      // A request can arrive in several pieces. The total stays unknown until the head is
      // complete, then becomes head + 4 + Content-Length: a head of 150 bytes with an 8-byte body
      // makes 162. The 16 below is the length of "Content-Length: ". If the peer stops early, the
      // loop ends with what has arrived.
      while (expected == std::string::npos || request.size() < expected) {
        const ssize_t n = recv(stream.get(), buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
        const auto end = request.find("\r\n\r\n");
        const auto length = request.find("Content-Length: ");
        if (end != std::string::npos && length != std::string::npos) {
          expected = end + 4 + std::stoul(request.substr(length + 16));
        }
      }
      const auto end = request.find("\r\n\r\n");
      (void)send_all(stream.get(), answer_(end == std::string::npos ? "" : request.substr(end + 4)));
      // Counted after the answer is sent and before the stream goes out of scope, so a test that
      // sees the count knows that the answer has been written.
      ++served_;
    }
  }
  std::function<std::string(const std::string&)> answer_;
  util::UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
  std::thread thread_;
};

// The bridge as a child process with pipes on its standard input and output.
class BridgeProcess {
 public:
  BridgeProcess(std::uint16_t port, int deadline_ms, const std::filesystem::path& launch_log,
                std::string exe = CVW_BRIDGE_PROBE, std::optional<int> end_wait_ms = std::nullopt) {
    int in[2], out[2];
    // Close-on-exec keeps the child from inheriting the original four descriptors; the dup2 copies
    // on 0 and 1 do survive. If the child kept the write end of its own input, it would not see
    // the input end when the test closes its side.
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string port_text = std::to_string(port), deadline = std::to_string(deadline_ms);
    std::string retry = "50", end_wait = end_wait_ms ? std::to_string(*end_wait_ms) : "";
    // The arguments are port, deadline, retry pause and, optionally, end wait. Without an end wait
    // the fourth is a null pointer, which ends the list there.
    char* argv[] = {exe.data(), const_cast<char*>(port_text.c_str()), const_cast<char*>(deadline.c_str()),
                    retry.data(), end_wait_ms ? end_wait.data() : nullptr, nullptr};
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.push_back("CVW_PROBE_LAUNCH_LOG=" + launch_log.string());
    // Pointers are taken only once env_text is complete, since a later push_back could move the
    // strings and leave them dangling.
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, env.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up the child's ends. While it held out[1] itself, reading the output would
    // not reach an end after the child exits.
    close(in[0]);
    close(out[1]);
    input_ = util::UniqueFd(in[1]);
    output_ = util::UniqueFd(out[0]);
  }
  ~BridgeProcess() {
    // Skipped once finish() has reaped the child and set pid_ to -1; kill(-1) would signal every
    // process the user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  void send(const std::string& text) { ASSERT_TRUE(util::write_all(input_.get(), text)); }
  // The next output line; std::nullopt when the output ended or nothing came for a long while.
  std::optional<std::string> line() {
    for (;;) {
      // The buffer is searched before reading, because one read may bring more than one line: from
      // "a\nbc" this returns "a" and keeps "bc" for the next call.
      if (const auto feed = buffered_.find('\n'); feed != std::string::npos) {
        std::string line = buffered_.substr(0, feed);
        buffered_.erase(0, feed + 1);
        return line;
      }
      pollfd p{output_.get(), POLLIN, 0};
      // The 60 seconds apply to each wait for data, not to the whole line.
      if (poll(&p, 1, 60'000) <= 0) return std::nullopt;
      char buffer[4096];
      const ssize_t n = read(output_.get(), buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      buffered_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // Closes standard input; returns the exit status and whatever was still written.
  std::pair<int, std::string> finish() {
    // This is the end of input for the bridge, which then waits for its relays and returns. The
    // output is read to its end before waitpid, so that a child blocked on a full pipe can still
    // finish.
    input_.reset();
    std::string rest = buffered_;
    while (auto l = line()) rest += *l + "\n";
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return {status, rest};
  }

 private:
  pid_t pid_ = -1;
  util::UniqueFd input_, output_;
  std::string buffered_;
};

// Gives each test a directory of its own under a random name, so launch logs do not mix between
// tests.
class Bridge : public ::testing::Test {
 protected:
  Bridge() : dir(std::filesystem::temp_directory_path() / ("cvw-bridge-" + util::random_uuid())) {
    std::filesystem::create_directories(dir);
  }
  ~Bridge() override { std::filesystem::remove_all(dir); }
  // A log that was not created reads as an empty list, which is how tests assert that nothing was
  // started.
  std::vector<std::string> launches() {
    std::vector<std::string> lines;
    std::ifstream in(dir / "launches");
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  std::filesystem::path dir;
};

// Binds a free port to learn its number, then releases it. Connections there are refused as long
// as no other program takes the port meanwhile.
std::uint16_t closed_port() {
  auto listener = listen_loopback(0);
  return local_port(listener->get());  // closed again when the listener goes
}

TEST_F(Bridge, RelaysLinesToTheEndpoint) {
  StubEndpoint stub([](const std::string& body) {
    if (body.find("\"id\"") == std::string::npos) return std::string(kAcceptedAnswer);
    if (body.find("refuse") != std::string::npos) return text_answer("403 Forbidden", "Forbidden");
    return json_answer("200 OK", "{\"echo\":" + body + "}");
  });
  BridgeProcess bridge(stub.port(), 5000, dir / "launches");
  // Three blank lines: empty, spaces, and a tab once the carriage return is dropped. None may
  // reach the endpoint, which the served counts below confirm.
  bridge.send("\n   \n\t\r\n");
  bridge.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\r\n");
  // A notification produces no output line to wait for, so the count is polled instead, for up to
  // 6000 × 5 ms = 30 s. Each line is relayed on its own thread, so without this wait the next
  // request could overtake it.
  for (int i = 0; i < 6000 && stub.served() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(stub.served(), 1);
  bridge.send(R"({"id":1,"method":"ping"})" "\r\n");
  EXPECT_EQ(bridge.line(), R"({"echo":{"id":1,"method":"ping"}})");
  bridge.send(R"({"id":"two","method":"refuse"})" "\n");
  EXPECT_EQ(bridge.line(),
            R"({"error":{"code":-32000,"message":"Corvelle Works SQL refused the request (HTTP 403)."},"id":"two","jsonrpc":"2.0"})");
  auto [status, rest] = bridge.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(rest, "");
  // The notification, the ping and the refused call.
  EXPECT_EQ(stub.served(), 3);
  EXPECT_TRUE(launches().empty());
}

TEST_F(Bridge, InvalidUtf8EndsTheBridge) {
  StubEndpoint stub([](const std::string&) { return std::string(kAcceptedAnswer); });
  BridgeProcess bridge(stub.port(), 5000, dir / "launches");
  // No relay is under way, so the bridge's wait at the end returns at once.
  bridge.send("\xff\xfe\n");
  EXPECT_EQ(bridge.line(), std::nullopt);  // output ends: the process is gone
  auto [status, rest] = bridge.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(Bridge, UnreachableEndpointStartsTheAppOnceAndAnswersRequests) {
  // With a 400 ms deadline and a 50 ms pause, each line is tried several times. The deadline is
  // checked after a failed attempt: at 390 ms the relay still pauses, tries once more at about 440
  // ms and only then answers.
  BridgeProcess bridge(closed_port(), 400, dir / "launches");
  bridge.send(R"({"method":"notifications/initialized"})" "\n" "not json\n");
  bridge.send(R"({"id":null,"method":"ping"})" "\n");
  const std::string cannot_reach =
      R"({"error":{"code":-32000,"message":"Can't reach Corvelle Works SQL. Open the app and turn on Connect AI Apps."},"id":)";
  // Three lines were sent but one answer is due: the notification has no id and the second line is
  // not JSON. The null id counts as present.
  EXPECT_EQ(bridge.line(), cannot_reach + R"(null,"jsonrpc":"2.0"})");
  bridge.send(R"({"id":2,"method":"ping"})" "\n");
  EXPECT_EQ(bridge.line(), cannot_reach + R"(2,"jsonrpc":"2.0"})");
  auto [status, rest] = bridge.finish();
  EXPECT_EQ(rest, "");
  // Started once, detached from the AI application's pipes.
  for (int i = 0; i < 500 && launches().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Four lines went unanswered by an endpoint, yet there is one entry, because all relays of a
  // bridge share one launch flag.
  EXPECT_EQ(launches(), std::vector<std::string>{"launched handles=devnull session=new"});
}

TEST_F(Bridge, AfterAnUpdateReplacedTheExecutableItStartsTheInstalledFile) {
  const auto installed = dir / "corvelle-works-sql";
  std::filesystem::copy_file(CVW_BRIDGE_PROBE, installed);
  // The bridge has to be running from the first file before the rename, so that its own executable
  // is the one replaced. On Linux, /proc/self/exe then reads with " (deleted)" appended, which is
  // not a path that can be started.
  BridgeProcess bridge(closed_port(), 400, dir / "launches", installed.string());
  // An update writes the new file beside the old one and renames it over the installed path.
  std::filesystem::copy_file(CVW_BRIDGE_PROBE, dir / "update.tmp");
  // A rename within one directory swaps the file in one step; opening a running executable for
  // writing would fail with ETXTBSY.
  std::filesystem::rename(dir / "update.tmp", installed);
  bridge.send(R"({"id":1,"method":"ping"})" "\n");
  // The text does not matter here. The launch comes after the first failed attempt and before the
  // deadline's answer, so once a line arrives the launch has been tried.
  EXPECT_TRUE(bridge.line());
  for (int i = 0; i < 500 && launches().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(launches(), std::vector<std::string>{"launched handles=devnull session=new"});
}

// The program is killed while it holds the call: the bridge says so once and neither sends the
// line again nor starts the application.
TEST_F(Bridge, AProgramKilledDuringTheCallIsReportedAsClosed) {
  auto listener = listen_loopback(0);
  ASSERT_TRUE(listener);
  const std::uint16_t port = local_port(listener->get());
  int took[2];
  ASSERT_EQ(pipe2(took, O_CLOEXEC), 0);
  // The child inherits the listener, since close-on-exec acts on exec and not on fork.
  const pid_t program = fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    // The stand-in program: takes the connection, reads a little of the call, never answers.
    const int stream = accept(listener->get(), nullptr, nullptr);
    char buffer[16];
    if (stream >= 0 && recv(stream, buffer, sizeof buffer, 0) > 0) (void)!write(took[1], "x", 1);
    // Keeps the child out of the rest of the test until it is killed.
    for (;;) pause();
  }
  // With the parent's write end closed, the read below returns 0 instead of blocking if the child
  // dies without writing.
  close(took[1]);
  // Leaves the child as the only holder of the port. After the kill nothing listens there, so a
  // second attempt by the bridge would be refused and show up as a launch.
  listener.value().reset();
  BridgeProcess bridge(port, 5000, dir / "launches");
  bridge.send(R"({"id":7,"method":"tools/call","params":{"name":"run_sql_readonly"}})" "\n");
  char got = 0;
  // The byte proves that part of the call has reached the program, so the kill cannot come before
  // the request.
  EXPECT_EQ(read(took[0], &got, 1), 1);
  close(took[0]);
  // The kernel closes the connection, possibly with a reset because most of the request was left
  // unread. exchange_once turns a failed receive and an empty one alike into an empty answer,
  // which is reported as closed.
  kill(program, SIGKILL);
  waitpid(program, nullptr, 0);
  EXPECT_EQ(bridge.line(),
            R"({"error":{"code":-32000,"message":"Corvelle Works SQL closed before answering the request. Open the )"
            R"(app and try again."},"id":7,"jsonrpc":"2.0"})");
  auto [status, rest] = bridge.finish();
  EXPECT_EQ(rest, "");
  EXPECT_TRUE(launches().empty());
}

TEST_F(Bridge, SpeaksToTheRealServer) {
  auto tools = std::make_shared<testing::FakeTools>();
  McpHost host;
  host.tools = tools;
  McpConfig config;
  config.port = 0;
  auto server = std::make_shared<McpServer>(config);
  ASSERT_TRUE(set_mcp_enabled(host, server, true));
  // The configured port is 0, so the real one must be read from the server after it is enabled.
  BridgeProcess bridge(server->listening_port.load(), 5000, dir / "launches");
  bridge.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})" "\n");
  auto init = bridge.line();
  ASSERT_TRUE(init);
  EXPECT_EQ(util::Json::parse(*init)["result"]["protocolVersion"], "2024-11-05");
  bridge.send("not json\n");
  // The code is the server's -32700, not the bridge's -32000: a JSON object under status 200 or
  // 400 passes through unchanged.
  EXPECT_EQ(bridge.line(), R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})");
  // A batch is one input line and comes back as one output line holding an array.
  bridge.send(R"([{"id":"a","method":"ping"},{"id":"b","method":"tools/call","params":{"name":"echo","arguments":{"q":1}}}])" "\n");
  EXPECT_EQ(bridge.line(),
            R"([{"id":"a","jsonrpc":"2.0","result":{}},{"id":"b","jsonrpc":"2.0","result":{"content":[{"text":"{\"q\":1}","type":"text"}]}}])");
  auto [status, rest] = bridge.finish();
  EXPECT_EQ(rest, "");
  ASSERT_TRUE(set_mcp_enabled(host, server, false));
}

// An AI application that writes one request and closes its end at once, as in
// `printf '...\n' | corvelle-works-sql --mcp`, still reads the answer.
TEST_F(Bridge, InputThatEndsRightAfterARequestIsStillAnswered) {
  auto tools = std::make_shared<testing::FakeTools>();
  McpHost host;
  host.tools = tools;
  McpConfig config;
  config.port = 0;
  auto server = std::make_shared<McpServer>(config);
  ASSERT_TRUE(set_mcp_enabled(host, server, true));
  const std::uint16_t port = server->listening_port.load();
  for (const std::string line : {R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
                                 R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"}) {
    // The expected answer comes from calling the handler directly, so the test checks the
    // transport and not the wording of the answer.
    const std::string answer = util::dump_compact(*handle_mcp_message(util::Json::parse(line), host, *server));
    int answered = 0;
    // Repeated because the outcome would depend on timing: if the bridge did not wait for its
    // relays, the process could exit before the detached thread had written, but not on every run.
    for (int run = 0; run < 50; ++run) {
      BridgeProcess bridge(port, 5000, dir / "launches");
      bridge.send(line + "\n");
      auto [status, rest] = bridge.finish();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      answered += rest == answer + "\n";
    }
    EXPECT_EQ(answered, 50) << line;
  }
  ASSERT_TRUE(set_mcp_enabled(host, server, false));
}

// Waiting for answers at the end of input has a bound of its own: a call that is never answered
// does not keep the bridge alive.
TEST_F(Bridge, AtTheEndOfInputItWaitsForAnswersOnlyWithinItsBound) {
  // Connections complete in the listener's queue and are never taken, so no answer comes.
  auto listener = listen_loopback(0);
  ASSERT_TRUE(listener);
  // The last argument limits the end wait to 300 ms. The relay is connected and blocked in its
  // read, so that wait is what lets the process leave.
  BridgeProcess bridge(local_port(listener->get()), 5000, dir / "launches", CVW_BRIDGE_PROBE, 300);
  bridge.send(R"({"id":1,"method":"ping"})" "\n");
  const auto start = std::chrono::steady_clock::now();
  auto [status, rest] = bridge.finish();
  // Far above the 300 ms to allow for a slow machine, yet far below the 190 s default read
  // timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(rest, "");
}

}  // namespace
}  // namespace cvw::mcp
