#include "mcp/server.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "mcp/dispatcher.hpp"
#include "mcp/socket.hpp"
#include "mcp/test_fakes.hpp"

namespace cvw::mcp {
namespace {

using testing::FakeShell;
using testing::FakeTools;

// Port 0 by default, so tests do not compete for a fixed number. The shorter give-up time keeps
// the test of an occupied port brief.
McpConfig test_config(std::uint16_t port = 0) {
  McpConfig c;
  c.port = port;
  c.bind_give_up = std::chrono::milliseconds(300);
  return c;
}

// A port that was free a moment ago.
std::uint16_t free_port() {
  auto listener = listen_loopback(0);
  return listener ? local_port(listener->get()) : 0;
}

// One raw exchange with the endpoint.
std::string http(std::uint16_t port, const std::string& request) {
  auto stream = connect_loopback(port, std::chrono::seconds(5));
  // A failure comes back as text naming its step, so the caller's comparison fails and shows where
  // the exchange broke.
  if (!stream) return "connect: " + stream.error();
  if (auto sent = send_all(stream->get(), request); !sent) return "send: " + sent.error();
  auto answer = receive_all(stream->get());
  return answer ? *answer : "receive: " + answer.error();
}

std::string post(std::uint16_t port, const std::string& body) {
  // The length counts the body's bytes, 24 for {"id":1,"method":"ping"}. Host must carry the
  // listener's own port or the request is refused.
  return http(port, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

std::string body_of(const std::string& answer) {
  const auto at = answer.find("\r\n\r\n");
  // Skips the four bytes of the blank line that ends the head; an answer without one gives an
  // empty body.
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

class Switch : public ::testing::Test {
 protected:
  // The host shares these fakes with the fixture, so a test can set a hook or read recorded calls
  // while server threads use them.
  Switch() {
    host.shell = shell;
    host.tools = tools;
  }
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::shared_ptr<FakeTools> tools = std::make_shared<FakeTools>();
  McpHost host;
};

TEST_F(Switch, GenerationsMoveOncePerChange) {
  auto server = std::make_shared<McpServer>(test_config());
  struct Step {
    bool enabled;
    bool running;
    std::uint64_t generation;
  };
  // Repeating a state must not count: the second switch-on stays at 3 and the second switch-off at
  // 4.
  for (auto [enabled, running, generation] : std::initializer_list<Step>{
           {true, true, 1}, {false, false, 2}, {true, true, 3}, {true, true, 3}, {false, false, 4}, {false, false, 4}}) {
    auto status = set_mcp_enabled(host, server, enabled);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->running, running);
    EXPECT_EQ(server->generation.load(), generation);
    EXPECT_EQ(current_mcp_status(*server).running, running);
  }
}

TEST_F(Switch, StatusNamesTheFixedUrlAndThisExecutable) {
  std::string exe(4096, '\0');
  // Cut to the returned length, as the comparison below would otherwise include the padding zeros.
  exe.resize(static_cast<std::size_t>(readlink("/proc/self/exe", exe.data(), exe.size())));
  for (const bool running : {false, true}) {
    const McpStatus status = mcp_server_status(McpConfig{}, running);
    EXPECT_EQ(status, (McpStatus{running, "http://127.0.0.1:47824/mcp", exe}));
  }
  // Compared as text, because the order of the keys is part of what is checked.
  EXPECT_EQ(util::dump_compact(mcp_status_value(McpStatus{true, "u", "c"})),
            R"({"running":true,"url":"u","command":"c"})");
}

TEST_F(Switch, APortInUseIsRefusedAndNothingChanges) {
  // Stays open to the end of the test, so each bind attempt within the 300 ms fails.
  auto other = listen_loopback(0);
  ASSERT_TRUE(other);
  const std::uint16_t port = local_port(other->get());
  auto server = std::make_shared<McpServer>(test_config(port));
  auto status = set_mcp_enabled(host, server, true);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Port " + std::to_string(port) +
                                " is in use (Address already in use (os error 98)). Quit other copies of "
                                "Corvelle Works SQL and try again.");
  EXPECT_FALSE(current_mcp_status(*server).running);
  // The generation moves only after a successful bind, so a refused switch-on leaves it at its
  // initial 0.
  EXPECT_EQ(server->generation.load(), 0u);
}

TEST_F(Switch, OffAndAtOnceOnAgainTakesThePortBack) {
  // A definite number is needed here: with 0 each round could get a different port and nothing
  // would be taken back.
  const std::uint16_t port = free_port();
  McpConfig config = test_config(port);
  // Room for many of the accept loop's 50 ms pauses, during which the old listener may still be
  // open.
  config.bind_give_up = std::chrono::milliseconds(600);
  auto server = std::make_shared<McpServer>(config);
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(set_mcp_enabled(host, server, true)) << round;
    EXPECT_EQ(body_of(post(port, R"({"id":1,"method":"ping"})")), R"({"id":1,"jsonrpc":"2.0","result":{}})");
    ASSERT_TRUE(set_mcp_enabled(host, server, false));
  }
  // The last accept thread lets the port go within one pause of its loop.
  bool refused = false;
  // Polls up to 200 times with 10 ms between tries, about two seconds of pauses, and stops at the
  // first refused connection.
  for (int i = 0; i < 200 && !refused; ++i) {
    refused = !connect_loopback(port, std::chrono::seconds(1));
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(refused);
}

TEST_F(Switch, ServesHttpOnTheListenersPort) {
  auto server = std::make_shared<McpServer>(test_config());
  ASSERT_TRUE(set_mcp_enabled(host, server, true));
  const std::uint16_t port = server->listening_port.load();
  // The echoed arguments return as JSON text inside a JSON string, hence the escaped quotes in the
  // expected answer.
  EXPECT_EQ(post(port, R"({"id":"x","method":"tools/call","params":{"name":"echo","arguments":{"a":1}}})"),
            json_answer("200 OK",
                        R"({"id":"x","jsonrpc":"2.0","result":{"content":[{"text":"{\"a\":1}","type":"text"}]}})"));
  // The fixed port's Host is not this listener's.
  EXPECT_EQ(http(port, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:47824\r\nContent-Length: 2\r\n\r\n{}"),
            text_answer("403 Forbidden", "Forbidden"));
  ASSERT_TRUE(set_mcp_enabled(host, server, false));
}

// Connection counts, read under their lock.
std::pair<std::uint64_t, std::size_t> accepted_and_taken(McpServer& server) {
  std::lock_guard lock(server.connections.mutex);
  return {server.connections.accepted, server.connections.taken};
}

// Waits, at most 10 s, until `done` holds.
template <class Done>
void wait_until(Done done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// What a client started as the user nobody reads back from the endpoint.
std::string http_as_nobody(std::uint16_t port, const std::string& request) {
  std::string escaped;
  // Line breaks travel as backslash escapes, which printf in the child shell turns back into the
  // real characters.
  for (const char c : request) escaped += c == '\r' ? "\\r" : c == '\n' ? "\\n" : std::string(1, c);
  // bash opens the TCP connection itself through /dev/tcp as descriptor 3. Error output joins the
  // answer, so a client that could not start shows up in the comparison.
  const std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups -- bash -c 'exec 3<>/dev/tcp/127.0.0.1/" +
                              std::to_string(port) + "; printf \"" + escaped + "\" >&3; cat <&3' 2>&1";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

TEST_F(Switch, OnlyTheUserRunningTheProgramIsServed) {
  auto server = std::make_shared<McpServer>(test_config());
  ASSERT_TRUE(set_mcp_enabled(host, server, true));
  const std::uint16_t port = server->listening_port.load();
  auto own = connect_loopback(port, std::chrono::seconds(5));
  ASSERT_TRUE(own);
  // The server's end has an owner once it is accepted.
  wait_until([&] { return accepted_and_taken(*server).first >= 1; });
  EXPECT_EQ(loopback_peer_owner(own->get()), geteuid());
  const std::string ping = R"({"id":1,"method":"ping"})";
  const std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nContent-Length: " + std::to_string(ping.size()) + "\r\n\r\n" + ping;
  EXPECT_EQ(body_of(http(port, request)), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  if (geteuid() != 0) {
    (void)set_mcp_enabled(host, server, false);
    GTEST_SKIP() << "starting a client as another user needs root";
  }
  EXPECT_EQ(http_as_nobody(port, request), text_answer("403 Forbidden", "Forbidden"));
  // A tool call from there is never run.
  tools->calls.clear();
  const std::string call = R"({"id":2,"method":"tools/call","params":{"name":"echo"}})";
  EXPECT_EQ(http_as_nobody(port, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                     "\r\nContent-Length: " + std::to_string(call.size()) + "\r\n\r\n" + call),
            text_answer("403 Forbidden", "Forbidden"));
  EXPECT_TRUE(tools->calls.empty());
  ASSERT_TRUE(set_mcp_enabled(host, server, false));
}

// A child process that becomes the user nobody, sends the request and closes its socket without
// reading; true when all of it was sent.
bool send_as_nobody_and_close(std::uint16_t port, const std::string& request) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
      _exit(2);
    }
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) _exit(3);
    const bool sent = send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    close(fd);
    _exit(sent ? 0 : 4);
  }
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A client that closes its socket while its connection waits for a free slot leaves a socket
// that no process owns, which the kernel reports as root's: a program run as root must not take
// it for its own user's.
TEST_F(Switch, APeerWhoseSocketHasNoOwnerAnyMoreIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "starting a client as another user needs root";
  McpConfig config = test_config();
  config.max_connections = 1;
  config.eviction_grace = std::chrono::minutes(5);
  auto server = std::make_shared<McpServer>(config);
  ASSERT_TRUE(set_mcp_enabled(host, server, true));
  const std::uint16_t port = server->listening_port.load();
  // Holds the only slot until the other client has gone.
  auto holder = connect_loopback(port, std::chrono::seconds(5));
  ASSERT_TRUE(holder);
  ASSERT_TRUE(send_all(holder->get(), "P"));
  wait_until([&] { return accepted_and_taken(*server).first >= 1; });
  ASSERT_EQ(accepted_and_taken(*server), (std::pair<std::uint64_t, std::size_t>{1, 1}));

  tools->calls.clear();
  const std::string call = R"({"id":2,"method":"tools/call","params":{"name":"echo","arguments":{"from":"nobody"}}})";
  EXPECT_TRUE(send_as_nobody_and_close(port, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                                 "\r\nContent-Length: " + std::to_string(call.size()) +
                                                 "\r\n\r\n" + call));
  // Once the close is acknowledged, the kernel keeps the client's end as a socket of no one.
  const auto ownerless = [&] {
    char remote[8];
    std::snprintf(remote, sizeof remote, ":%04X", static_cast<unsigned>(port));
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, rem, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> rem >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (rem.ends_with(remote) && uid == "0" && inode == "0") return true;
    }
    return false;
  };
  wait_until(ownerless);
  ASSERT_TRUE(ownerless());
  holder->reset();
  // The waiting connection is taken and ends.
  wait_until([&] { return accepted_and_taken(*server) == std::pair<std::uint64_t, std::size_t>{2, 0}; });
  ASSERT_EQ(accepted_and_taken(*server), (std::pair<std::uint64_t, std::size_t>{2, 0}));
  EXPECT_TRUE(tools->calls.empty());
  ASSERT_TRUE(set_mcp_enabled(host, server, false));
}

TEST_F(Switch, AToolCallThatSpansARestartIsDiscarded) {
  auto server = std::make_shared<McpServer>(test_config());
  ASSERT_TRUE(set_mcp_enabled(host, server, true));
  const std::uint16_t port = server->listening_port.load();
  // Runs in the middle of the call and moves the generation from 1 to 3, so a server that is
  // running again is still not the one that took the call. The switch locks running_mutex, so the
  // dispatcher must not hold it while a tool runs.
  tools->hook = [&](const util::Json&, const McpCallContext&) {
    (void)set_mcp_enabled(host, server, false);
    (void)set_mcp_enabled(host, server, true);
    return mcp_tool_result(util::Json{{"ran", true}});
  };
  // The answer still arrives on the connection accepted before the restart, as a tool result
  // marked isError instead of the hook's own.
  EXPECT_EQ(body_of(post(port, R"({"id":1,"method":"tools/call","params":{"name":"hook"}})")),
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":")" + std::string(kServerRestarted) +
                R"(","type":"text"}],"isError":true}})");
  ASSERT_TRUE(set_mcp_enabled(host, server, false));
}

TEST_F(Switch, ARequestMustArriveWholeWithinItsDeadline) {
  McpConfig config = test_config();
  // Only this limit is shortened; the read time-out keeps its 30 seconds and so cannot be what
  // ends the request.
  config.request_deadline = std::chrono::milliseconds(300);
  auto server = std::make_shared<McpServer>(config);
  ASSERT_TRUE(set_mcp_enabled(host, server, true));
  auto stream = connect_loopback(server->listening_port.load(), std::chrono::seconds(5));
  ASSERT_TRUE(stream);
  // One byte every 50 ms never runs into a read time-out, but the request never ends either.
  std::atomic<bool> answered{false};
  std::thread trickle([&] {
    // Bounded at 200 bytes, about ten seconds, in case no answer comes; a failed send also ends
    // it.
    for (int i = 0; i < 200 && !answered; ++i) {
      if (!send_all(stream->get(), "P")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  auto answer = receive_all(stream->get());
  answered = true;
  // Joined before the assertion, which returns on failure: destroying a thread that is still
  // joinable would terminate the program.
  trickle.join();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, text_answer("400 Bad Request", "Bad request"));
  // Five seconds lies well above the 300 ms deadline and well below the ten seconds of trickling,
  // so a pass means the server ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_TRUE(set_mcp_enabled(host, server, false));
}

// The budget's bytes held at once, read under its lock.
std::size_t body_bytes_held(McpServer& server) {
  std::lock_guard lock(server.bodies.mutex);
  return server.bodies.held;
}

// A client whose head is sent at once and whose body follows when the test says.
struct SlowClient {
  SlowClient(std::uint16_t port, const std::string& body) : body(body) {
    auto connected = connect_loopback(port, std::chrono::seconds(5));
    if (connected) stream = std::move(*connected);
    (void)set_receive_timeout(stream.get(), std::chrono::seconds(30));
    (void)send_all(stream.get(), "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  }
  void send_body(std::size_t from, std::size_t to) { (void)send_all(stream.get(), body.substr(from, to - from)); }
  // The status line of the answer.
  std::string status() {
    auto answer = receive_all(stream.get());
    return answer ? answer->substr(0, answer->find("\r\n")) : "receive: " + answer.error();
  }
  bool answered_within(std::chrono::milliseconds wait) {
    pollfd p{stream.get(), POLLIN, 0};
    return poll(&p, 1, static_cast<int>(wait.count())) > 0;
  }
  std::string body;
  util::UniqueFd stream;
};

// A 1,000-byte ping: the whole budget of the servers below.
std::string padded_ping(int id) {
  std::string ping = R"({"id":)" + std::to_string(id) + R"(,"method":"ping"})";
  return ping + std::string(1000 - ping.size(), ' ');
}

TEST_F(Switch, ABodyThatFindsNoRoomWaitsForItWithinItsDeadline) {
  McpConfig config = test_config();
  config.body_budget = 1000;
  config.request_deadline = std::chrono::milliseconds(3000);
  auto server = std::make_shared<McpServer>(config);
  ASSERT_TRUE(set_mcp_enabled(host, server, true));
  const std::uint16_t port = server->listening_port.load();

  // The holder sends the first bytes of its body and then stalls, holding the whole budget. It
  // comes well after the waiter, so that the waiter's deadline is the first to pass.
  SlowClient waiter(port, padded_ping(1));
  wait_until([&] { return accepted_and_taken(*server).first >= 1; });
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  SlowClient holder(port, padded_ping(2));
  holder.send_body(0, 10);
  wait_until([&] { return body_bytes_held(*server) == 1000; });
  ASSERT_EQ(body_bytes_held(*server), 1000u);
  waiter.send_body(0, 1000);
  EXPECT_EQ(waiter.status(), "HTTP/1.1 503 Service Unavailable");
  // The holder's own deadline ends it, and the room is there again.
  EXPECT_EQ(holder.status(), "HTTP/1.1 400 Bad Request");
  wait_until([&] { return body_bytes_held(*server) == 0; });
  EXPECT_EQ(body_bytes_held(*server), 0u);
  EXPECT_EQ(body_of(post(port, padded_ping(3))), R"({"id":3,"jsonrpc":"2.0","result":{}})");

  // A body that can never fit is answered so at once.
  SlowClient too_large(port, padded_ping(4) + " ");
  too_large.send_body(0, 1001);
  EXPECT_EQ(too_large.status(), "HTTP/1.1 503 Service Unavailable");
  ASSERT_TRUE(set_mcp_enabled(host, server, false));
}

// While a body waits for room, its client is not the slow one: a newcomer that needs a slot
// pushes out the connection that stalls inside its body, not the one that waits.
TEST_F(Switch, ABodyWaitingForRoomIsNotPushedOut) {
  McpConfig config = test_config();
  config.body_budget = 1000;
  config.max_connections = 2;
  config.eviction_grace = std::chrono::milliseconds(200);
  auto server = std::make_shared<McpServer>(config);
  ASSERT_TRUE(set_mcp_enabled(host, server, true));
  const std::uint16_t port = server->listening_port.load();

  SlowClient waiter(port, padded_ping(1));
  SlowClient holder(port, padded_ping(2));
  holder.send_body(0, 10);
  wait_until([&] { return body_bytes_held(*server) == 1000; });
  ASSERT_EQ(body_bytes_held(*server), 1000u);
  waiter.send_body(0, 1000);
  EXPECT_FALSE(waiter.answered_within(std::chrono::milliseconds(300)));
  // Both slots are taken: the newcomer's connection waits for one.
  EXPECT_EQ(body_of(post(port, R"({"id":3,"method":"ping"})")), R"({"id":3,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(holder.status(), "") << "pushed out: closed";
  EXPECT_EQ(waiter.status(), "HTTP/1.1 200 OK");
  ASSERT_TRUE(set_mcp_enabled(host, server, false));
}

TEST_F(Switch, AnOversizedBodyStillGetsItsAnswer) {
  auto server = std::make_shared<McpServer>(test_config());
  ASSERT_TRUE(set_mcp_enabled(host, server, true));
  const std::uint16_t port = server->listening_port.load();
  auto stream = connect_loopback(port, std::chrono::seconds(5));
  ASSERT_TRUE(stream);
  // 9 MiB, or 9437184 bytes, more than the endpoint accepts.
  const std::string body(9 * 1024 * 1024, ' ');
  // Sent from a second thread because so large a send can block until the other side reads, while
  // this thread must be free to receive. The result is ignored, since the server may close before
  // taking it all.
  std::thread writer([&] {
    (void)send_all(stream->get(), "POST /mcp HTTP/1.1\r\nHost: evil\r\nOrigin: http://evil\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  auto answer = receive_all(stream->get());
  writer.join();
  ASSERT_TRUE(answer) << answer.error();
  // The foreign Host and Origin would earn a 403, so the 400 shows that the size is judged first.
  EXPECT_EQ(*answer, text_answer("400 Bad Request", "Bad request"));
  ASSERT_TRUE(set_mcp_enabled(host, server, false));
}

}  // namespace
}  // namespace cvw::mcp
