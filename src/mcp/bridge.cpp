#include "mcp/bridge.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <exception>
#include <memory>
#include <thread>

#include "mcp/dispatcher.hpp"
#include "mcp/http_exchange.hpp"
#include "mcp/socket.hpp"
#include "mcp/text.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"

extern char** environ;

namespace cvw::mcp {
namespace {

// Nesting is measured on the raw text first, so input that is too deep is never built into a tree.
// The last argument turns parse exceptions off, and bad text then comes back as a discarded value.
std::optional<util::Json> parse_bounded(std::string_view text) {
  if (!util::json_depth_within(text, kMaxJsonDepth)) return std::nullopt;
  util::Json value = util::Json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// The mutex has to cover the whole line with its line feed, since relays finish at the same time
// and one line may take several writes.
struct BridgeOutput {
  std::mutex mutex;
  int fd = 1;
};

struct BridgeState {
  BridgeConfig config;
  LaunchFlag launch;
  BridgeOutput output;
  // Relays still under way, so that the end of input can wait for their answers.
  std::mutex relays_mutex;
  std::condition_variable relays_done;
  std::size_t relays = 0;
};

void relay_bridge_line(const std::string& line, BridgeState& state) {
  // The exchange runs before the output lock is taken, so one slow call does not hold up the
  // answers of others.
  auto answer = forward_mcp_line(line, state.launch, state.config);
  if (!answer) return;
  answer->push_back('\n');
  std::lock_guard lock(state.output.mutex);
  (void)util::write_all(state.output.fd, *answer);
}

// The endpoint's answer, empty when the connection ended without one; std::nullopt when no
// connection was made, so that the caller may start the application and try again.
std::optional<std::string> exchange_once(const std::string& request, const BridgeConfig& config) {
  auto stream = connect_loopback(config.port, config.connect_timeout);
  if (!stream) return std::nullopt;
  // Nothing has been sent yet, so this failure may still count as no connection and be tried
  // again.
  if (!set_receive_timeout(stream->get(), config.read_timeout)) return std::nullopt;
  // From here on the request may have reached the program, and it is never sent twice: a retry
  // could run a tool call again.
  if (!send_all(stream->get(), request)) return std::string();
  // The request asks for Connection: close, so the end of the stream marks the end of the answer.
  // A failed read becomes an empty answer, which is reported as closed and not retried.
  auto answer = receive_all(stream->get());
  return answer ? std::move(*answer) : std::string();
}

struct SpawnActions {
  posix_spawn_file_actions_t value;
  SpawnActions() { posix_spawn_file_actions_init(&value); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&value); }
};

struct SpawnAttributes {
  posix_spawnattr_t value;
  SpawnAttributes() { posix_spawnattr_init(&value); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&value); }
};

}  // namespace

std::string bridge_request(std::string_view line, std::uint16_t port) {
  std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nContent-Type: application/json\r\nAccept: application/json, "
                        "text/event-stream\r\nContent-Length: " +
                        std::to_string(line.size()) + "\r\nConnection: close\r\n\r\n";
  request.append(line);
  return request;
}

std::optional<std::string> bridge_error_answer(std::string_view line, std::string_view message) {
  // The key has to be present, but its value may be anything: an id of null is answered with null.
  // A message without an id is a JSON-RPC notification, which gets no reply.
  auto value = parse_bounded(line);
  if (!value || !value->is_object() || !value->contains("id")) return std::nullopt;
  return util::dump_compact(jsonrpc_error((*value)["id"], kBridgeErrorCode, message));
}

std::optional<std::string> interpret_bridge_response(std::string_view response, std::string_view line) {
  const std::string text = util::lossy_utf8(response);
  // When there is no blank line the position is npos, so the head is the whole text and the body
  // is empty.
  const std::size_t separator = text.find("\r\n\r\n");
  const std::string_view all(text);
  const std::string_view head = all.substr(0, separator);
  const std::string_view body =
      separator == std::string_view::npos ? std::string_view() : all.substr(separator + 4);
  // The second word of the status line is the status: "HTTP/1.1 200 OK" gives 200. A single word
  // such as "garbage" gives none and is reported as closed.
  const auto tokens = split_unicode_whitespace(head);
  const std::string status = tokens.size() >= 2 ? std::string(tokens[1]) : std::string();
  if (status.empty()) return bridge_error_answer(line, kClosedBeforeAnswer);
  if (status == "202") return std::nullopt;
  if (status == "200" || status == "400") {
    // Parsing only decides whether the body may pass. The original text is returned, so key order
    // and number spelling stay as the endpoint wrote them.
    const std::string_view trimmed = trim_unicode(body);
    // Standard output is a JSON-RPC pipe: a text answer ("Bad request") must not reach it.
    if (auto value = parse_bounded(trimmed); value && (value->is_object() || value->is_array())) {
      return std::string(trimmed);
    }
  }
  return bridge_error_answer(line, "Corvelle Works SQL refused the request (HTTP " + status + ").");
}

Status launch_desktop_app() {
  const std::string exe = executable_path();
  if (exe.empty()) return fail(util::os_error_text(errno));

  SpawnActions actions;
  posix_spawn_file_actions_addopen(&actions.value, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions.value, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions.value, 2, "/dev/null", O_WRONLY, 0);
  SpawnAttributes attributes;
  // An ignored signal stays ignored across exec, and the bridge ignores SIGPIPE. The application
  // would inherit that, so the default is restored and no signal is left blocked.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes.value, &none);
  posix_spawnattr_setsigdefault(&attributes.value, &defaults);
  // The mask and the default set take effect only if their flags are named here. SETSID takes the
  // application out of the bridge's session.
  posix_spawnattr_setflags(&attributes.value,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string arg0 = exe;
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns its error number and does not report it through errno, so rc goes into the
  // message.
  const int rc = posix_spawn(&pid, exe.c_str(), &actions.value, &attributes.value, argv, environ);
  if (rc != 0) return fail(util::os_error_text(rc));
  // Nobody waits for the application; this only keeps it from lingering as a zombie.
  try {
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  } catch (const std::exception&) {
  }
  return {};
}

std::optional<std::string> forward_mcp_line(const std::string& line, LaunchFlag& launch,
                                            const BridgeConfig& config) {
  const auto deadline = std::chrono::steady_clock::now() + config.deadline;
  const std::string request = bridge_request(line, config.port);
  for (;;) {
    // The attempt comes before the deadline check, so even a deadline of zero tries once. With the
    // default 30 s and a pause of 500 ms, a port that refuses at once is tried about 60 times. The
    // deadline limits connecting only; read_timeout bounds the wait for an answer.
    if (auto response = exchange_once(request, config)) return interpret_bridge_response(*response, line);
    if (std::chrono::steady_clock::now() >= deadline) return bridge_error_answer(line, kCannotReach);
    {
      // The lock is held during the start, so other relays wait for it and do not start a second
      // copy. The flag is set first, so a failed start is not repeated either.
      std::lock_guard lock(launch.mutex);
      if (!launch.launched) {
        launch.launched = true;
        // A failed start is not reported: the retries until the deadline tell the story.
        (void)(config.launch ? config.launch() : launch_desktop_app());
      }
    }
    std::this_thread::sleep_for(config.retry_pause);
  }
}

void run_mcp_bridge(int input_fd, int output_fd, BridgeConfig config) {
  auto state = std::make_shared<BridgeState>();
  state->config = std::move(config);
  state->output.fd = output_fd;

  auto start_relay = [&](std::string line) {
    if (trim_unicode(line).empty()) return;
    {
      std::lock_guard lock(state->relays_mutex);
      ++state->relays;
    }
    auto relay = [state](const std::string& text) {
      try {
        relay_bridge_line(text, *state);
      } catch (const std::exception&) {
        // The line goes unanswered; the count below must still come down.
      }
      {
        std::lock_guard lock(state->relays_mutex);
        --state->relays;
      }
      state->relays_done.notify_all();
    };
    try {
      std::thread([relay, line] { relay(line); }).detach();
    } catch (const std::exception&) {
      // No thread to spare: relay this line on the reading thread instead of losing it.
      relay(line);
    }
  };
  // Every line read is answered before the bridge returns, within the end wait.
  auto wait_for_relays = [&] {
    std::unique_lock lock(state->relays_mutex);
    state->relays_done.wait_for(lock, state->config.end_wait, [&] { return state->relays == 0; });
  };

  std::string pending;
  char buffer[8192];
  for (;;) {
    const ssize_t n = read(input_fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    const bool at_end = n <= 0;
    if (!at_end) pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t feed; (feed = pending.find('\n', start)) != std::string::npos; start = feed + 1) {
      std::string line = pending.substr(start, feed - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!util::is_valid_utf8(line)) return wait_for_relays();
      start_relay(std::move(line));
    }
    pending.erase(0, start);
    if (at_end) {
      // A last line without its line feed still counts; a read error ends input as well.
      if (n == 0 && !pending.empty()) {
        if (util::is_valid_utf8(pending)) start_relay(std::move(pending));
      }
      return wait_for_relays();
    }
  }
}

void run_mcp_bridge() {
  // Write failures on a closed standard output are ignored, not fatal.
  signal(SIGPIPE, SIG_IGN);
  run_mcp_bridge(0, 1, BridgeConfig{});
}

}  // namespace cvw::mcp
