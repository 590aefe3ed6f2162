// Many AI clients at once on loopback against the real server, tools and workspace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include "engine/run_fixture.hpp"
#include "engine/source_ops.hpp"
#include "mcp/dispatcher.hpp"
#include "mcp/http_exchange.hpp"
#include "mcp/server.hpp"
#include "mcp/socket.hpp"
#include "mcp/test_fakes.hpp"
#include "mcp/tool_result.hpp"
#include "sql_mcp/sql_tools.hpp"
#include "util/files.hpp"
#include "util/memory.hpp"

namespace cvw::sql_mcp {
namespace {

// Failures come back as text with a prefix such as "connect: ", so a caller needs no separate
// error path: result_of finds no status line in it and gives null, and a comparison with an
// expected answer simply fails.
std::string raw_exchange(std::uint16_t port, const std::string& request) {
  auto stream = mcp::connect_loopback(port, std::chrono::seconds(30));
  if (!stream) return "connect: " + stream.error();
  if (auto sent = mcp::send_all(stream->get(), request); !sent) return "send: " + sent.error();
  auto answer = mcp::receive_all(stream->get());
  return answer ? *answer : "receive: " + answer.error();
}

// Content-Length is taken from body.size(), so it counts bytes and fits whatever body the caller
// passes.
std::string post(std::uint16_t port, const std::string& body) {
  return raw_exchange(port, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body);
}

// The real tools over f's workspace, served on a free loopback port; null when the server does
// not start.
std::shared_ptr<mcp::McpServer> serve_tools(mcp::McpHost& host, engine::run_testing::Fixture& f) {
  host.shell = std::make_shared<mcp::testing::FakeShell>();
  // The inner shared_ptr is empty and only lends its lack of ownership: the result points at f's
  // workspace but never deletes it. The fixture must therefore outlive the host, which is why
  // callers declare f before host.
  host.tools = std::make_shared<SqlTools>(std::shared_ptr<engine::Workspace>(std::shared_ptr<engine::Workspace>{}, &f.ws()));
  mcp::McpConfig config;
  // Port 0 lets the system pick a free port, so callers must read the real one from listening_port
  // after the server has been enabled.
  config.port = 0;
  auto server = std::make_shared<mcp::McpServer>(config);
  if (!mcp::set_mcp_enabled(host, server, true)) return nullptr;
  return server;
}

// The JSON-RPC result of a 200 answer, or null.
util::Json result_of(const std::string& answer) {
  // The whole status line is compared, so any other status, and the failure texts of raw_exchange,
  // end here as null.
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  if (answer.compare(0, ok.size(), ok) != 0) return nullptr;
  // The body starts 4 bytes after the blank line is found. With exceptions switched off, malformed
  // JSON gives a discarded value, which is not an object and so ends as null below.
  const auto body = util::Json::parse(answer.substr(answer.find("\r\n\r\n") + 4), nullptr, false);
  return body.is_object() && body.contains("result") ? body["result"] : util::Json();
}

// Each of 200 threads makes four rounds of one listing and one query, and a part of them adds
// broken requests. Threads only record what they saw; the expectations run on the main thread
// after the join.
TEST(McpLoad, TwoHundredClientsAreAllAnsweredAndTheServerGoesOn) {
  engine::run_testing::Fixture f;
  // The table holds 1 to 500, so the sum the clients ask for is 500 * 501 / 2 = 125250.
  const std::string db = f.open_db("load.sqlite",
                                   "CREATE TABLE t(n INTEGER);"
                                   "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n+1 FROM s WHERE n < 500) "
                                   "INSERT INTO t SELECT n FROM s;",
                                   false);
  ASSERT_TRUE(engine::grant_ai_access(f.ws(), db, true, true));
  mcp::McpHost host;
  auto server = serve_tools(host, f);
  ASSERT_TRUE(server);
  const std::uint16_t port = server->listening_port.load();

  const std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  const std::string run =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"run_sql_readonly","arguments":{"source":")" +
      db + R"(","query":"SELECT sum(n) FROM t"}}})";
  const std::string bad_request = mcp::text_answer("400 Bad Request", "Bad request");
  // Must match the tool's refusal word for word, because the clients tell a refused query from a
  // real failure by comparing this text.
  const std::string gate = "Another MCP query is running. Cancel it or wait for completion.";

  constexpr int kClients = 200;
  // Every thread counts down and waits here, so the first requests leave together once the last
  // thread has started. The count must equal the number of threads or they would wait forever.
  std::latch start(kClients);
  std::atomic<int> correct{0}, ran{0}, refused{0};
  // One slot per client: each thread writes only its own string, so no lock is needed, and the
  // main thread reads them after the join.
  std::vector<std::string> wrong(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      start.arrive_and_wait();
      // Counts a good outcome, and keeps only the first bad one, since later failures of the same
      // client are often a result of it.
      auto check = [&](bool good, const std::string& what) {
        if (good) {
          ++correct;
        } else if (wrong[c].empty()) {
          wrong[c] = what;
        }
      };
      for (int round = 0; round < 4; ++round) {
        const util::Json tools = result_of(post(port, list));
        check(tools.is_object() && tools["tools"].size() == 6, "tools/list");
        const util::Json result = result_of(post(port, run));
        const std::string text = result.is_object() ? result["content"][0]["text"].get<std::string>() : "";
        // The order of the conditions matters: the text is parsed as JSON only when the tool
        // reported no error, as a refusal is a plain sentence that would make parse throw.
        if (result.is_object() && !result.contains("isError") &&
            util::Json::parse(text)["sets"][0]["rows"][0][0]["value"] == "125250") {
          ++ran;
          check(true, "");
        } else if (result.is_object() && text == gate) {
          // A refusal by the gate is as correct as a result, because which queries overlap depends
          // on timing. Both are counted apart so that the test can check that some really ran.
          ++refused;
          check(true, "");
        } else {
          check(false, "run_sql_readonly: " + text);
        }
        // Rounds are 0 to 3, so clients whose number ends in 0 to 3 do this once each: client 23
        // in round 3, client 27 never. That makes 80 clients with two checks each.
        if (c % 10 == round) {
          check(raw_exchange(port, "GARBAGE\r\n\r\n") == bad_request, "malformed");
          // Announces 9 MiB, above the 8 MiB a body may have, and sends no body, so the refusal
          // has to come from the head alone.
          check(raw_exchange(port, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                   "\r\nContent-Length: 9437184\r\n\r\n") == bad_request,
                "oversized");
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(wrong[c], "") << "client " << c;
  // Two checks in each of four rounds give 200 * 8 = 1600, and the broken requests add 2 * 80 =
  // 160, so 1760 in all. A change to the rounds or to the selection above must be carried over
  // here.
  EXPECT_EQ(correct.load(), kClients * 8 + 2 * (kClients * 4 / 10));
  EXPECT_GT(ran.load(), 0);
  EXPECT_EQ(ran.load() + refused.load(), kClients * 4);

  // A ping after the load shows that the server still answers; its result is an empty object.
  EXPECT_EQ(result_of(post(port, R"({"jsonrpc":"2.0","id":9,"method":"ping"})")), util::Json::object());
  ASSERT_TRUE(mcp::set_mcp_enabled(host, server, false));
}

// The server with the real tools in a process of its own, so that its descriptors and memory can
// be read from outside and its descriptor limit set apart from the test's. On request it does
// what the page's "create database" does and answers the outcome.
class ServerProcess {
 public:
  static constexpr const char* kOneRow = "CREATE TABLE t(n INTEGER); INSERT INTO t VALUES (1);";

  // The database behind the server is made by `script`.
  explicit ServerProcess(rlim_t descriptor_limit = 0, const std::string& script = kOneRow) {
    // Two pipes join the processes: `up` carries the port and then the outcome lines to the test,
    // `down` carries one-letter commands to the server. If anything fails, port_ stays 0, which
    // the tests check first.
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(up[0]);
      close(down[1]);
      // The server's locals are destroyed when serve returns; _exit then skips the exit handlers
      // and stream flushing that the child copied from the test process.
      _exit(serve(descriptor_limit, script, up[1], down[0]));
    }
    // The parent must close its copy of the child's writing end. Otherwise a child that fails
    // before it sends the port would leave the read below waiting instead of seeing the end of the
    // pipe.
    close(up[1]);
    close(down[0]);
    from_ = util::UniqueFd(up[0]);
    to_ = util::UniqueFd(down[1]);
    std::uint16_t port = 0;
    // Blocks until the child has its server listening, so a constructed object with a port other
    // than 0 can be used at once.
    if (pid_ > 0 && read(from_.get(), &port, sizeof port) == sizeof port) port_ = port;
  }
  ~ServerProcess() {
    // Without a child there is nothing to stop, and waitpid with -1 would wait for any other child
    // of the test process.
    if (pid_ <= 0) return;
    (void)!write(to_.get(), "q", 1);
    int status = 0;
    // Waits until the server has shut down and collects the child, so none is left as a zombie and
    // the next test starts without it.
    waitpid(pid_, &status, 0);
  }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

  // "ok" or the failure sentence of creating one more database.
  std::string create_database() {
    // One command gets one line back, so calls must not overlap. If the server ends meanwhile, the
    // line stays empty or cut short and does not equal "ok".
    if (write(to_.get(), "c", 1) != 1) return "no server";
    std::string line;
    char c = 0;
    while (read(from_.get(), &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  std::size_t descriptors() const {
    std::size_t n = 0;
    std::error_code ec;
    // Counts from outside, so the handle used for reading the directory belongs to the test and is
    // not in the number. The error_code forms keep a vanished process from throwing; the count
    // then just stops.
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      ++n;
    }
    return n;
  }
  // Peak resident memory in KiB since the last reset.
  long peak_kib() const { return status_kib("VmHWM:"); }
  // Resident memory in KiB now.
  long resident_kib() const { return status_kib("VmRSS:"); }
  // Writing 5 to clear_refs makes Linux set the peak back to the current resident size, so
  // peak_kib read right afterwards serves as the starting value.
  void reset_peak() const { std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5"; }

 private:
  long status_kib(const std::string& field) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      // For a line like "VmRSS:    1234 kB" stol skips the blanks and stops at the unit, giving
      // 1234.
      if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
    }
    // Reached when the process is gone or its status has no such field.
    return -1;
  }

  // Runs in the child. Each setup step has its own exit code from 3 to 7, and the port is sent
  // only after all of them worked.
  static int serve(rlim_t descriptor_limit, const std::string& script, int up, int down) {
    util::map_large_blocks_apart();  // as the program's entry does
    // Zero keeps the inherited limit. Otherwise only the soft limit changes, and it is capped at
    // the hard one, which it may not exceed. It is set before the workspace and server open
    // anything.
    if (descriptor_limit) {
      rlimit limit{};
      getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = std::min(descriptor_limit, limit.rlim_max);
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
    }
    engine::run_testing::Fixture f;
    const std::string db = f.open_db("load.sqlite", script, false);
    if (!engine::grant_ai_access(f.ws(), db, true, true)) return 4;
    mcp::McpHost host;
    auto server = serve_tools(host, f);
    if (!server) return 5;
    const std::uint16_t port = server->listening_port.load();
    if (write(up, &port, sizeof port) != sizeof port) return 6;
    int created = 0;
    // Leaves the loop on "q" and also when the pipe ends, so the server does not outlive a test
    // process that died.
    for (char c = 0; read(down, &c, 1) == 1 && c != 'q';) {
      // The counter gives each database a new name, new-1.sqlite, new-2.sqlite and so on, so
      // repeated requests do not collide on a file.
      auto record = engine::create_database(f.ws(), f.path("new-" + std::to_string(++created) + ".sqlite"));
      const std::string line = (record ? std::string("ok") : record.error()) + "\n";
      if (!util::write_all(up, line)) return 7;
    }
    (void)mcp::set_mcp_enabled(host, server, false);
    return 0;
  }

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  util::UniqueFd from_, to_;
};

// Opens n loopback connections and sends `bytes` on each.
std::vector<util::UniqueFd> open_idle(std::uint16_t port, int n, const std::string& bytes) {
  // The connections stay open only as long as the caller keeps the vector. On the first failure
  // the function stops and returns fewer than n, so callers check the size.
  std::vector<util::UniqueFd> streams;
  for (int i = 0; i < n; ++i) {
    auto stream = mcp::connect_loopback(port, std::chrono::seconds(10));
    if (!stream) break;
    if (!mcp::send_all(stream->get(), bytes)) break;
    streams.push_back(std::move(*stream));
  }
  return streams;
}

// A ping that is answered, with its time in milliseconds; -1 when it is not.
long timed_ping(std::uint16_t port) {
  // The clock starts before connecting, so the time includes any wait for the server to take the
  // connection.
  const auto start = std::chrono::steady_clock::now();
  auto stream = mcp::connect_loopback(port, std::chrono::seconds(60));
  if (!stream) return -1;
  (void)mcp::set_receive_timeout(stream->get(), std::chrono::seconds(60));
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  if (!mcp::send_all(stream->get(), "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body)) {
    return -1;
  }
  auto answer = mcp::receive_all(stream->get());
  if (!answer || result_of(*answer) != util::Json::object()) return -1;
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

TEST(McpLoad, IdleConnectionsLeaveRoomForClientsAndThePage) {
  // This side needs a descriptor per idle connection.
  ASSERT_TRUE(util::raise_descriptor_limit());
  rlimit own{};
  getrlimit(RLIMIT_NOFILE, &own);
  // The 1,100 idle connections all live in this process; the remaining 200 leave room for its
  // pipes, files and the pings.
  if (own.rlim_cur < 1'300) GTEST_SKIP() << "the descriptor limit is too low for 1,100 connections";
  // The server's limit is below the 1,100 connections to come, so it cannot hold them all even if
  // it tried.
  ServerProcess server(1'024);
  ASSERT_NE(server.port(), 0);
  const std::size_t idle_descriptors = server.descriptors();

  // 1,100 clients that each send one byte and then nothing.
  auto idle = open_idle(server.port(), 1'100, "P");
  ASSERT_EQ(idle.size(), 1'100u);
  // Gives the server time to deal with the flood before its descriptors are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(1'500));
  const std::size_t held = server.descriptors();
  // Growth is bound to the configured number of connections, not to the number of clients; the 4
  // is slack for other descriptors.
  EXPECT_LE(held, idle_descriptors + mcp::McpConfig{}.max_connections + 4);
  // Creating a database needs free descriptors in the server, so this shows that idle clients have
  // not used them up.
  EXPECT_EQ(server.create_database(), "ok");
  // Answered within the bridge's deadline, behind every idle connection that came first.
  const long waited = timed_ping(server.port());
  EXPECT_GE(waited, 0);
  EXPECT_LT(waited, 30'000);
  EXPECT_EQ(server.create_database(), "ok");
  std::printf("descriptors: %zu idle, %zu under 1,100 idle connections; a ping waited %ld ms\n", idle_descriptors,
              held, waited);

  // Closes all idle connections at once; the server must then still answer and create files.
  idle.clear();
  EXPECT_GE(timed_ping(server.port()), 0);
  EXPECT_EQ(server.create_database(), "ok");
}

TEST(McpLoad, PeakMemoryStaysBoundedWhateverClientsAnnounce) {
  ServerProcess server;
  ASSERT_NE(server.port(), 0);
  const std::string port = std::to_string(server.port());
  constexpr long kBoundKib = 64 * 1024;

  // 200 heads that announce the largest body and send none of it.
  server.reset_peak();
  // Read directly after the reset, so it is the resident size at that moment and later peaks can
  // be measured against it.
  const long before_heads = server.peak_kib();
  {
    // If the announced sizes were reserved at once, this would take 200 * 8 MiB = 1600 MiB, far
    // over the 64 MiB bound. The inner scope closes the connections before the batch is measured.
    auto heads = open_idle(server.port(), 200,
                           "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nContent-Length: 8388608\r\n\r\n");
    ASSERT_EQ(heads.size(), 200u);
    std::this_thread::sleep_for(std::chrono::milliseconds(1'500));
  }
  const long heads_peak = server.peak_kib() - before_heads;
  EXPECT_LT(heads_peak, kBoundKib);

  // 30,000 calls of tools/list in one batch (about 1.3 MB).
  server.reset_peak();
  const long before_batch = server.peak_kib();
  std::string batch = "[";
  for (int i = 0; i < 30'000; ++i) {
    batch += (i ? "," : "") + std::string(R"({"jsonrpc":"2.0","id":)") + std::to_string(i) + R"(,"method":"tools/list"})";
  }
  batch += "]";
  const std::string answer = post(server.port(), batch);
  // The batch is refused as a whole with a single error object, -32600 being JSON-RPC's code for
  // an invalid request, instead of one answer per call.
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 400 Bad Request");
  const auto body = util::Json::parse(answer.substr(answer.find("\r\n\r\n") + 4), nullptr, false);
  EXPECT_EQ(body.value("error", util::Json::object()).value("code", 0), -32600);
  const long batch_peak = server.peak_kib() - before_batch;
  EXPECT_LT(batch_peak, kBoundKib);
  std::printf("peak memory growth: %ld KiB for 200 heads of 8 MiB, %ld KiB for a 30,000-call batch\n", heads_peak,
              batch_peak);
}

// The resident memory of the server once it has settled after a load: the lowest of a few
// readings, taken until it is within `near` of where it started.
long settled_kib(const ServerProcess& server, long start_kib, long near_kib) {
  long lowest = server.resident_kib();
  // Polls every 100 ms for at most 5 seconds, as memory is handed back with some delay. With a
  // start of 40,000 KiB and near_kib of 32,768 it stops at the first reading of 72,768 or less. It
  // does not fail by itself; callers compare the result with their own bound.
  for (int i = 0; i < 50 && lowest - start_kib > near_kib; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    lowest = std::min(lowest, server.resident_kib());
  }
  return lowest;
}

TEST(McpLoad, TwoHundredLargeBodiesAtOnceStayWithinTheBodyBudget) {
  ServerProcess server;
  ASSERT_NE(server.port(), 0);
  const std::uint16_t port = server.port();
  std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")";
  // Pads the body to exactly the largest allowed size: the 3 taken off are the closing quote and
  // two braces appended after the padding.
  body += std::string(mcp::kMaxBodyBytes - body.size() - 3, 'x') + "\"}}";
  ASSERT_EQ(body.size(), mcp::kMaxBodyBytes);
  const std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;
  const long start = server.resident_kib();
  server.reset_peak();

  constexpr int kClients = 200;
  std::latch go(kClients);
  // The three outcomes allowed for a client. Anything else is written to its slot in `wrong` and
  // is missing from the sum checked below.
  std::atomic<int> answered{0}, busy{0}, pushed_out{0};
  std::vector<std::string> wrong(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      go.arrive_and_wait();
      auto stream = mcp::connect_loopback(port, std::chrono::seconds(60));
      if (!stream) return void(wrong[c] = "connect: " + stream.error());
      (void)mcp::set_receive_timeout(stream->get(), std::chrono::seconds(120));
      // Keeps the bytes queued in the kernel for 200 senders small; the server reads as before.
      const int send_buffer = 256 * 1024;
      setsockopt(stream->get(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
      // With every slot taken, a newcomer pushes out a connection that is slow to send its
      // request, as the sending threads of a busy machine can be: it is closed without answer.
      const auto closed = [](const std::string& error) {
        // The numbers at the end of the message are Linux's ECONNRESET (104) and EPIPE (32), the
        // two ways a connection closed by the peer shows up here.
        return error.ends_with("(os error 104)") || error.ends_with("(os error 32)");
      };
      if (auto sent = mcp::send_all(stream->get(), request); !sent) {
        if (closed(sent.error())) return void(++pushed_out);
        return void(wrong[c] = "send: " + sent.error());
      }
      auto answer = mcp::receive_all(stream->get());
      if (!answer) {
        if (closed(answer.error())) return void(++pushed_out);
        return void(wrong[c] = "receive: " + answer.error());
      }
      if (answer->starts_with("HTTP/1.1 503 ")) {
        ++busy;
      } else if (answer->empty()) {
        // A connection closed in an orderly way before any answer gives no error but an empty
        // text, so it is counted with the pushed-out ones.
        ++pushed_out;
      } else if (result_of(*answer) == util::Json::object()) {
        ++answered;
      } else {
        wrong[c] = answer->substr(0, 200);
      }
    });
  }
  for (auto& t : clients) t.join();
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(wrong[c], "") << "client " << c;
  EXPECT_EQ(answered.load() + busy.load() + pushed_out.load(), kClients);
  EXPECT_GT(answered.load(), 0);
  // The peak is a high-water mark, so it can be read after the clients are done and still covers
  // the moment of highest load.
  const long peak = server.peak_kib();
  // Everything the bodies took is handed back once the connections have closed.
  const long settled = settled_kib(server, start, 32 * 1024);
  std::printf("200 bodies of 8 MiB: %d answered, %d busy, %d pushed out; resident %ld MiB before, peak %ld MiB, "
              "%ld MiB after\n",
              answered.load(), busy.load(), pushed_out.load(), start / 1024, peak / 1024, settled / 1024);
  // Generous bounds: without a budget the peak passed 2.5 GiB and 2.4 GiB stayed.
  EXPECT_LT(peak - start, 640 * 1024);
  EXPECT_LT(settled - start, 128 * 1024);
  EXPECT_EQ(result_of(post(port, R"({"jsonrpc":"2.0","id":9,"method":"ping"})")), util::Json::object());
}

// A schema whose listing is close to the tool answer's limit of 4 MiB.
std::string large_schema_script() {
  // A single transaction spares a commit per table. The script makes 1,000 tables of 26 columns,
  // so the listing covers 26,000 columns, and the long names bring it to the size wanted.
  std::string script = "BEGIN;";
  for (int t = 0; t < 1000; ++t) {
    script += "CREATE TABLE warehouse_table_" + std::to_string(t) + "(";
    for (int c = 0; c < 26; ++c) {
      script += (c ? ", " : "") + std::string("a_rather_long_column_name_") + std::to_string(c) + " TEXT";
    }
    script += ");";
  }
  return script + "COMMIT;";
}

TEST(McpLoad, AHundredCallSchemaBatchIsBoundedInBytes) {
  ServerProcess server(0, large_schema_script());
  ASSERT_NE(server.port(), 0);
  const std::uint16_t port = server.port();
  const util::Json listing =
      result_of(post(port, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_sql_workspace"}})"));
  ASSERT_TRUE(listing.is_object());
  // The tool's answer is JSON carried as a string inside the JSON-RPC result, so it is parsed a
  // second time. The id has to be asked for because the database was opened in the child process.
  const std::string db = util::Json::parse(listing["content"][0]["text"].get<std::string>())["sources"][0]["id"];
  // The text ends right after "id": so that a number and a closing brace complete it, as in call +
  // "7}".
  const std::string call =
      R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"inspect_sql_schema","arguments":{"source":")" + db +
      R"("}},"id":)";
  const util::Json one = result_of(post(port, call + "0}"));
  ASSERT_TRUE(one.is_object());
  ASSERT_FALSE(one.contains("isError")) << one.dump();
  const std::size_t schema_bytes = one["content"][0]["text"].get<std::string>().size();
  // Guards the test's premise: 100 such answers would come to over 350 MB, so the batch has to
  // meet its limit.
  EXPECT_GT(schema_bytes, 3'500'000u);

  std::string batch = "[";
  for (int i = 1; i <= 100; ++i) batch += (i > 1 ? "," : "") + call + std::to_string(i) + "}";
  batch += "]";
  const long start = server.resident_kib();
  server.reset_peak();
  const std::string answer = post(port, batch);
  const long peak = server.peak_kib();
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 200);
  const util::Json envelopes = util::Json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
  // Calls that were not run are answered too, each with its own envelope.
  ASSERT_EQ(envelopes.size(), 100u);
  std::size_t ran = 0;
  for (const auto& envelope : envelopes) {
    if (envelope["result"] == mcp::mcp_tool_error(mcp::kBatchAnswerTooLarge)) continue;
    EXPECT_EQ(envelope["result"], one) << envelope["id"] << " after the calls that were not run";
    // Ids start at 1, so the calls that ran must be 1, 2, 3 without a gap. If 3 were refused and 4
    // ran, ran + 1 would be 3 and not match.
    EXPECT_EQ(ran + 1, envelope["id"]) << "the calls that ran come first";
    ++ran;
  }
  EXPECT_GE(ran, 1u);
  // Checks the size of the whole HTTP answer, head and envelopes included, and so allows twice the
  // constant.
  EXPECT_LT(answer.size(), 2 * mcp::kMaxBatchAnswerBytes);
  const long settled = settled_kib(server, start, 16 * 1024);
  std::printf("100-call schema batch (%zu-byte schema): %zu calls ran, answer %zu bytes; resident %ld MiB before, "
              "peak %ld MiB, %ld MiB after\n",
              schema_bytes, ran, answer.size(), start / 1024, peak / 1024, settled / 1024);
  // Generous bounds: unbounded, the answer was 434 MB and the peak 860 MiB.
  EXPECT_LT(peak - start, 256 * 1024);
  EXPECT_LT(settled - start, 64 * 1024);
}

}  // namespace
}  // namespace cvw::sql_mcp
