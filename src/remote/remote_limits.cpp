/*
 * Opens, pings, cancels and closes remote links, each step bounded by a Watch. The functions
 * ending in with_timeout turn a configured limit into that Watch and reduce the outcome to a flag
 * or an optional failure text. shutdown_remote_connection builds on them: it cancels through a
 * second session, closes the first, then resets the connection's state whatever the two steps
 * reported.
 */
#include "remote/remote_limits.hpp"

#include <string_view>
#include <utility>
#include <variant>

#include "remote/client_io.hpp"
#include "remote/mysql_link.hpp"
#include "remote/pg_link.hpp"

namespace cvw::remote {

LinkResult<std::unique_ptr<RemoteLink>> open_client_link(const ConnectOptions& options, const Watch& watch) {
  // The clients' own lookups block outside any deadline; ours is bounded by the watch.
  if (!options.socket_path && !options.host_address && options.resolved_addresses.empty() &&
      !is_address(options.host)) {
    auto addresses = resolve_host(options.host, watch);
    if (!addresses) return std::unexpected(std::move(addresses.error()));
    ConnectOptions resolved = options;
    resolved.resolved_addresses = std::move(*addresses);
    // The nested call gets past the lookup because the copy now carries addresses, so a successful
    // resolve_host has to mean a list that is not empty.
    return open_client_link(resolved, watch);
  }
  return options.kind == RemoteKind::mysql ? open_mysql_link(options, watch) : open_postgres_link(options, watch);
}

bool remote_ping_with_timeout(RemoteLink* link, const RemoteLimits& limits) {
  if (!link) return false;
  return link->ping(Watch::within(limits.ping)).has_value();
}

LinkStatus cancel_on_server(const ServerCanceller& canceller, const Watch& watch, const LinkOpener& opener) {
  // The first session is occupied by the statement to be cancelled, hence a new one. Opening,
  // cancelling and closing it share the one deadline in watch.
  auto link = opener(canceller.connect_options, watch);
  if (!link) return std::unexpected(link.error());
  // On a failure below the second session is dropped without a goodbye, by its destructor.
  if (const auto* pg = std::get_if<ServerCanceller::Postgres>(&canceller.server)) {
    auto cancelled = (*link)->query_flag("SELECT pg_cancel_backend($1)", pg->server_session_id, watch);
    if (!cancelled) return std::unexpected(cancelled.error());
    // pg_cancel_backend answers false when it could not signal the process; true means the signal
    // was sent, not that the statement has ended.
    if (!*cancelled) return std::unexpected(LinkError{kBackendGoneSentence});
  } else {
    const auto& my = std::get<ServerCanceller::Mysql>(canceller.server);
    if (auto s = (*link)->execute("KILL QUERY " + std::to_string(my.server_session_id), watch); !s) {
      return std::unexpected(s.error());
    }
  }
  // An error from this goodbye is returned too, so a failure does not prove that the cancel was
  // never sent.
  return (*link)->close(watch);
}

std::optional<std::string> remote_cancel_with_timeout(const ServerCanceller& canceller, const RemoteConfig& config) {
  auto s = cancel_on_server(canceller, Watch::within(config.limits.server_cancel), config.opener);
  if (s) return std::nullopt;
  if (s.error().interrupted()) return kServerCancelTimeoutSentence;
  return std::move(s.error().text);
}

// Takes the link by value, so its destructor runs on return even when the close failed or timed
// out.
std::optional<std::string> remote_close_with_timeout(std::unique_ptr<RemoteLink> link, const RemoteLimits& limits) {
  if (!link) return std::nullopt;
  auto s = link->close(Watch::within(limits.close));
  if (s) return std::nullopt;
  if (s.error().interrupted()) return kCloseTimeoutSentence;
  return std::move(s.error().text);
}

std::string shutdown_remote_connection(ConnectionState& state, bool with_server_cancel, const RemoteConfig& config) {
  std::string notes;
  if (with_server_cancel) {
    // The exchange empties the state's canceller before use, so it serves for one attempt only.
    if (auto canceller = std::exchange(state.canceller, std::nullopt)) {
      if (auto f = remote_cancel_with_timeout(*canceller, config)) notes += " Server cancellation could not be confirmed: " + *f;
    }
  }
  // Comes after the cancel; with the default limits the two steps wait about 5 + 2 = 7 seconds at
  // most.
  if (auto link = std::move(state.link)) {
    if (auto f = remote_close_with_timeout(std::move(link), config.limits)) notes += " Connection shutdown failed: " + *f;
  }
  // Released after the link, whose goodbye may still travel through the tunnel.
  state.tunnel.reset();
  state.canceller.reset();  // wipes its copy of the password
  state.needs_rollback = false;
  state.writable = false;
  state.transaction_open = false;
  ++state.revision;
  return notes;
}

std::string closed_connection_sentence(std::string_view error, std::string_view notes) {
  std::string sentence(error);
  sentence += notes;
  sentence +=
      " Connection closed. Reconnect to continue. Earlier writes may have committed; verify their outcome before "
      "retrying. Transaction: none.";
  return sentence;
}

}  // namespace cvw::remote
