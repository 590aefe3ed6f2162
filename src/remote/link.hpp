#pragma once
// What the remote side needs of a PostgreSQL or MySQL client session. Every call blocks the
// calling worker, but never past its Watch: implementations drive the client's non-blocking API
// with poll(2), waking at least every 50 ms to look at the cancel flag and the deadline, and look
// at them between rows too, which a busy socket may hand over without any wait.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/result_model.hpp"
#include "remote/secret.hpp"
#include "util/result.hpp"

namespace cvw::remote {

enum class RemoteKind { postgres, mysql };

// "postgres" or "mysql"; nothing else names a kind.
std::optional<RemoteKind> remote_kind(std::string_view text);

enum class Stop { none, cancelled, timed_out };

// The deadline and cancel flag a blocking call watches. A call that finishes returns its own
// outcome even when the deadline has passed meanwhile; only a call still waiting gives up.
struct Watch {
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kWakeInterval{50};

  Clock::time_point deadline = Clock::time_point::max();
  const std::atomic<bool>* cancel = nullptr;

  static Watch within(Clock::duration limit, const std::atomic<bool>* cancel = nullptr);
  // The cancel flag is looked at before the deadline.
  Stop stop() const;
  // How long one poll(2) may sleep: the wake interval, or less when the deadline is nearer.
  int poll_timeout_ms() const;
};

// A failed call: the client's error text, or why the call gave up while it was waiting.
struct LinkError {
  std::string text;
  Stop stop = Stop::none;
  bool interrupted() const { return stop != Stop::none; }
};

template <class T>
using LinkResult = std::expected<T, LinkError>;
using LinkStatus = std::expected<void, LinkError>;

// One result column as the server describes it; the type name chooses the cell conversion.
struct ColumnInfo {
  std::string name;
  std::string type_name;
  bool operator==(const ColumnInfo&) const = default;
};

// Receives one run's results in order. A failure ends the run with that sentence; the link then
// discards what the server still sends, so it stays usable for a ping or the next statement.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual Status row(std::vector<engine::Cell> cells) = 0;
  // Asked before each row is converted: a sink that would drop the row says false, and the link
  // neither converts it nor hands it over (a value it cannot convert then fails nothing).
  virtual bool keep_next_row() { return true; }
  // The affected-row count of one finished statement.
  virtual Status affected(std::uint64_t count) = 0;
};

// One open client session. Destroying it drops the network connection without a graceful close.
class RemoteLink {
 public:
  virtual ~RemoteLink() = default;
  virtual RemoteKind kind() const = 0;
  // Prepares sql on the server without running it; empty for a statement without result.
  virtual LinkResult<std::vector<ColumnInfo>> describe(std::string_view sql, const Watch& watch) = 0;
  // Runs sql as text and discards any rows.
  virtual LinkStatus execute(std::string_view sql, const Watch& watch) = 0;
  // Runs sql as text without parameters, handing rows (as cells) and counts to sink.
  virtual LinkStatus stream(std::string_view sql, const Watch& watch, RowSink& sink) = 0;
  // Runs sql with one bound integer parameter and reads the one boolean it returns.
  virtual LinkResult<bool> query_flag(std::string_view sql, std::int64_t parameter, const Watch& watch) = 0;
  // One exchange with the server.
  virtual LinkStatus ping(const Watch& watch) = 0;
  // Graceful close; the session is gone afterwards whatever the outcome.
  virtual LinkStatus close(const Watch& watch) = 0;
  // Around every script: whether the session still has the settings that the statement checks
  // and the row conversion rely on. A link that finds one changed sets it back and fails with
  // changed_setting_sentence; when that fails too, the link is unusable and the run shuts it down.
  virtual LinkStatus before_script(const Watch&) { return {}; }
  virtual LinkStatus after_script(const Watch&) { return {}; }
};

std::string changed_setting_sentence(std::string_view setting);

enum class TlsMode { verify, disabled };

// What a client connects with. A canceller keeps a copy to open its second session; that copy
// is the only place the password stays after a connect returns, and it is wiped with it.
struct ConnectOptions {
  RemoteKind kind = RemoteKind::postgres;
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  Secret password;
  std::string database;
  std::optional<std::string> application_name;
  TlsMode tls = TlsMode::verify;
  std::optional<std::string> ca_file;
  // Replaces host and port when a tunnel is in front of the server.
  std::optional<std::string> socket_path;
  // Where to connect when a TCP tunnel is in front of the server; `host` then stays the name
  // the server's certificate is checked against.
  std::optional<std::string> host_address;
  // The addresses that the connect's bounded lookup found for host, in the resolver's order; empty
  // when host is an address already or a tunnel is in front. The PostgreSQL client tries them in
  // turn with host as the name to verify; the MySQL client, which checks its certificate against
  // the place it connects to, keeps the name.
  std::vector<std::string> resolved_addresses;
};

// What a second session needs to cancel the statement running on the first.
struct ServerCanceller {
  // PostgreSQL's backend pid (signed 32-bit) or MySQL's connection id.
  struct Postgres {
    std::int32_t server_session_id = 0;
  };
  struct Mysql {
    std::uint64_t server_session_id = 0;
  };
  std::variant<Postgres, Mysql> server;
  ConnectOptions connect_options;
};

}  // namespace cvw::remote
