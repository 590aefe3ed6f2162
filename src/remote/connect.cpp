/*
 * Turns a connect request into a registered database connection, through an SSH tunnel if the
 * profile asks for one. connect_remote validates the request, clears away a closed entry with the
 * same id, starts the tunnel and opens the session. Opening also asks the server for its session
 * id, from which the canceller is built. The connection enters the shared map last, in the
 * callback given to remember_profile, so a failed open registers nothing. Locks on the map and on
 * a connection's state are held briefly and never together here.
 */
#include "remote/connect.hpp"

#include <charconv>
#include <cstdint>
#include <string>
#include <variant>

#include "remote/ssh_tunnel.hpp"
#include "util/crypto.hpp"
#include "util/utf8.hpp"

namespace cvw::remote {

namespace {

constexpr std::size_t kMaxNameBytes = 256;
constexpr std::size_t kMaxHostBytes = 253;
constexpr std::size_t kMaxPasswordBytes = 4096;

// Explicit ranges keep the answer independent of the locale and make every non-ASCII byte fail.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A NUL byte is refused because interfaces taking C strings would cut the name there.
bool valid_name(std::string_view text) {
  return !util::is_unicode_whitespace_only(text) && text.size() <= kMaxNameBytes &&
         text.find('\0') == std::string_view::npos;
}

// A leading '-' is refused because command-line programs take such a word for an option. Later in
// the name it is fine, as in db-admin.
bool valid_ssh_user(std::string_view user) {
  if (user.empty() || user.front() == '-') return false;
  for (char c : user) {
    if (!ascii_alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// Takes the first column of the first row, as the session-id queries return one value.
class FirstValue final : public RowSink {
 public:
  // Keeps the number as text for parse_int. A leading cell of another kind leaves value unset, and
  // success is returned regardless, so the caller has to check value.
  Status row(std::vector<engine::Cell> cells) override {
    if (!value && !cells.empty() && cells.front().kind == engine::Cell::Kind::integer) value = cells.front().value;
    return {};
  }
  Status affected(std::uint64_t) override { return {}; }
  std::optional<std::string> value;
};

// The whole text must be one number within range: "42" parses, while "42x", an empty text, and
// 3000000000 as a 32-bit integer give std::nullopt. A missing text passes through the same way.
template <class Int>
std::optional<Int> parse_int(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  Int v{};
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return v;
}

}  // namespace

// The colon is admitted for IPv6 addresses such as ::1, written without brackets. A URL fails at
// its first slash.
bool valid_host(std::string_view host) {
  if (host.empty() || host.size() > kMaxHostBytes || host.front() == '-') return false;
  for (char c : host) {
    if (!ascii_alnum(c) && c != '.' && c != '-' && c != ':') return false;
  }
  return true;
}

// Returns the sentence for the first rule broken. It has to run before connect_options, which maps
// every kind but "mysql" to PostgreSQL and every tls but "verify" to disabled.
Status validate_connect_request(const ConnectRequest& request) {
  const Profile& p = request.profile;
  if ((p.kind != "postgres" && p.kind != "mysql") || (p.tls != "verify" && p.tls != "disabled")) {
    return fail("Choose PostgreSQL/MySQL and verified TLS or explicitly disabled TLS.");
  }
  if (!valid_name(p.name) || !valid_name(p.username) || !valid_name(p.database)) {
    return fail("Enter a connection name, database, and username (up to 256 characters).");
  }
  if (!valid_host(p.host)) return fail("Enter a hostname or IP address, not a URL or connection string.");
  if (p.port == 0) return fail("Database port must be between 1 and 65535.");
  if (p.ssh) {
    if (!valid_host(p.ssh->host)) return fail("Enter a hostname or IP address, not a URL or connection string.");
    if (p.ssh->port == 0 || !valid_ssh_user(p.ssh->username)) return fail("Enter a valid SSH username and port.");
  }
  if (request.password.size() > kMaxPasswordBytes) return fail("Database password is too long.");
  return {};
}

ConnectOptions connect_options(const Profile& profile, const Secret& password, const OwnedTunnel* tunnel) {
  ConnectOptions o;
  o.kind = profile.kind == "mysql" ? RemoteKind::mysql : RemoteKind::postgres;
  o.host = profile.host;
  o.port = profile.port;
  o.user = profile.username;
  o.password = password;
  o.database = profile.database;
  if (o.kind == RemoteKind::postgres) o.application_name = kApplicationName;
  o.tls = profile.tls == "verify" ? TlsMode::verify : TlsMode::disabled;
  o.ca_file = profile.ca_file;
  if (tunnel && tunnel->local_port()) {
    o.host_address = "127.0.0.1";
    o.port = tunnel->local_port();
  } else if (tunnel) {
    // A tunnel whose local port is 0 is reached through its socket path, and the port stays the
    // profile's.
    o.socket_path = tunnel->socket_path().string();
  }
  return o;
}

// Opens the link, then asks for the session id over that same link, since the id must belong to
// the session that is to be cancelled. Errors get a prefix naming the step that failed.
LinkResult<OpenedConnection> open_remote_connection(const Profile& profile, const Secret& password,
                                                    const OwnedTunnel* tunnel, const Watch& watch,
                                                    const LinkOpener& opener) {
  ConnectOptions options = connect_options(profile, password, tunnel);
  const bool mysql = options.kind == RemoteKind::mysql;
  auto link = opener(options, watch);
  if (!link) {
    LinkError e = std::move(link.error());
    e.text = (mysql ? "MySQL connection failed: " : "PostgreSQL connection failed: ") + e.text;
    return std::unexpected(std::move(e));
  }
  // Closes the link that is already open before reporting, so it must run before link is moved
  // into the result.
  auto cannot_cancel = [&](LinkError e) {
    (*link)->close(watch);
    e.text = (mysql ? "Could not initialize MySQL cancellation: " : "Could not initialize PostgreSQL cancellation: ") +
             e.text;
    return std::unexpected(std::move(e));
  };
  FirstValue id;
  if (auto s = (*link)->stream(mysql ? "SELECT CONNECTION_ID()" : "SELECT pg_backend_pid()", watch, id); !s) {
    return cannot_cancel(std::move(s.error()));
  }
  // The initial value is a placeholder that both branches overwrite. The id types differ: signed
  // 32 bits for PostgreSQL, unsigned 64 for MySQL.
  std::variant<ServerCanceller::Postgres, ServerCanceller::Mysql> server_id{ServerCanceller::Postgres{}};
  if (mysql) {
    auto v = parse_int<std::uint64_t>(id.value);
    // A reply without rows, with a non-integer cell or with an unusable number all end here.
    if (!v) return cannot_cancel(LinkError{"the server did not report its connection id"});
    server_id = ServerCanceller::Mysql{*v};
  } else {
    auto v = parse_int<std::int32_t>(id.value);
    if (!v) return cannot_cancel(LinkError{"the server did not report its backend process id"});
    server_id = ServerCanceller::Postgres{*v};
  }
  // The options are given away only now, after the opener has used them, so the canceller holds
  // the same route and login as the link.
  ServerCanceller canceller{std::move(server_id), std::move(options)};
  return OpenedConnection{std::move(*link), std::move(canceller)};
}

// Reduces a LinkError to a plain failure. An interrupted attempt gets the fixed sentence and loses
// its own text; other errors keep theirs, prefix included.
Result<OpenedConnection> remote_connect_with_timeout(const Profile& profile, const Secret& password,
                                                     const OwnedTunnel* tunnel, const RemoteConfig& config,
                                                     const std::atomic<bool>* cancel) {
  auto opened =
      open_remote_connection(profile, password, tunnel, Watch::within(config.limits.connect, cancel), config.opener);
  if (opened) return std::move(*opened);
  if (opened.error().interrupted()) return fail(kConnectTimeoutSentence);
  return fail(std::move(opened.error().text));
}

Result<engine::SourceRecord> connect_remote(RemoteConnections& remote, const ConnectRequest& request,
                                            const RemoteConfig& config) {
  if (auto s = validate_connect_request(request); !s) return fail(s.error());
  const Profile& profile = request.profile;
  const std::string id = profile_id(profile);

  bool present = false;
  {
    // The map is locked just for this look and released before the calls below work with the same
    // connections.
    auto map = remote.connections.lock();
    if (!map) return fail(kStateUnavailableSentence);
    present = (*map)->contains(id);
  }
  if (present) {
    auto existing = find_remote_connection(remote, id);
    if (!existing) return fail(existing.error());
    bool closed = false;
    {
      // If the state is held elsewhere, this reports busy at once instead of waiting.
      auto state = (*existing)->state.try_lock();
      if (!state) return fail("This connection is busy.");
      // An entry without a link counts as closed and may be replaced. The state lock ends with
      // this block, before disconnect_remote is called.
      closed = !(*state)->link;
    }
    if (!closed) {
      return fail("This connection is already open. Select it in Explorer, or disconnect before connecting again.");
    }
    if (auto s = disconnect_remote(remote, id); !s) return fail(s.error());
  }

  // The tunnel and the session share the connect limit; a failed connect releases the tunnel.
  std::optional<OwnedTunnel> tunnel;
  // A copy, because the connect limit is shortened below and the caller's config must stay as it
  // is.
  RemoteConfig within = config;
  if (profile.ssh) {
    const auto started_at = Watch::Clock::now();
    auto started =
        start_ssh_tunnel(*profile.ssh, profile.host, profile.port, Watch::within(config.limits.connect, &remote.ending));
    if (!started) return fail(started.error());
    tunnel = std::move(*started);
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Watch::Clock::now() - started_at);
    // With a limit of 10000 ms and 3200 ms spent on the tunnel, the session gets 6800 ms. If the
    // tunnel used up everything, 1 ms remains, never zero or a negative time.
    within.limits.connect = std::max(std::chrono::milliseconds(1), config.limits.connect - spent);
  }

  // The tunnel is only lent here. It stays in the local variable, so a failed open drops it on
  // return.
  auto opened =
      remote_connect_with_timeout(profile, request.password, tunnel ? &*tunnel : nullptr, within, &remote.ending);
  if (!opened) return fail(opened.error());

  ConnectionState state;
  // Tunnel and link move into one state, because the link's traffic runs through the tunnel and
  // needs it for as long as it is open.
  state.tunnel = std::move(tunnel);
  state.link = std::move(opened->link);
  state.canceller = std::move(opened->canceller);
  // The random id is new for each connection, so reconnecting the same profile can be told from
  // the earlier session.
  auto connection = std::make_shared<RemoteConnection>(profile, util::random_uuid(), std::move(state));

  engine::SourceRecord record;
  {
    // The record is built before the connection is registered, while no other thread can reach it
    // through the map.
    auto locked = connection->state.lock();
    if (!locked) return fail(kStateUnavailableSentence);
    record = remote_source_record(*connection, **locked);
  }

  // An entry that a concurrent connect registered meanwhile is let go only after every lock.
  std::shared_ptr<RemoteConnection> replaced;
  auto saved = remember_profile(remote, profile, [&]() -> Status {
    auto map = remote.connections.lock();
    if (!map) return fail(kStateUnavailableSentence);
    // For a new id the map first creates an empty entry, so replaced stays null. Otherwise it
    // takes over the old pointer, which keeps that connection from being destroyed under the map
    // lock.
    replaced = std::exchange((**map)[id], connection);
    return {};
  });
  if (!saved) return fail(saved.error());
  return record;
}

// Just raises a flag and takes no state lock here, so it need not wait for whoever holds the
// state. Success means the request was noted, not that anything has stopped yet.
Status cancel_remote(RemoteConnections& remote, std::string_view id) {
  auto connection = find_remote_connection(remote, id);
  if (!connection) return fail(connection.error());
  (*connection)->cancel_requested.exchange(true);
  return {};
}

}  // namespace cvw::remote
