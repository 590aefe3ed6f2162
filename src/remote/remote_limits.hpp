#pragma once
// The time limit of every remote operation; the race of a script against its deadline and the
// user's cancel; the ping after a failure; the server-side cancel through a second session; and
// the shutdown of a connection that can no longer be trusted. Each call blocks the calling worker
// until it ends; the links wake every 50 ms to look at the cancel flag and the deadline.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "remote/link.hpp"
#include "remote/registry.hpp"
#include "util/result.hpp"

namespace cvw::remote {

inline constexpr const char* kConnectTimeoutSentence =
    "Database connection timed out. Check the host, network, TLS, and SSH destination.";
inline constexpr const char* kQueryCancelledSentence = "Query cancelled.";
inline constexpr const char* kQueryTimeoutSentence = "Remote query exceeded the 120-second limit.";
inline constexpr const char* kServerCancelTimeoutSentence = "Server cancellation timed out.";
inline constexpr const char* kCloseTimeoutSentence = "Closing the connection timed out.";
inline constexpr const char* kBackendGoneSentence = "The original PostgreSQL backend no longer exists.";

// Fixed in production; tests shorten them.
struct RemoteLimits {
  std::chrono::milliseconds connect{15'000};
  std::chrono::milliseconds schema{15'000};
  std::chrono::milliseconds query{120'000};
  std::chrono::milliseconds ping{2'000};
  std::chrono::milliseconds server_cancel{5'000};
  std::chrono::milliseconds close{2'000};
};

// Opens a client session from options; the error is the client's own text.
using LinkOpener = std::function<LinkResult<std::unique_ptr<RemoteLink>>(const ConnectOptions&, const Watch&)>;

// The PostgreSQL or the MySQL client, by the options' kind.
LinkResult<std::unique_ptr<RemoteLink>> open_client_link(const ConnectOptions& options, const Watch& watch);

// What remote operations run with: the fixed limits and the real clients, unless a test says else.
struct RemoteConfig {
  RemoteLimits limits;
  LinkOpener opener = open_client_link;
};

// The outcome of a script raced against its deadline and the cancel flag. An interrupted outcome
// (cancelled or over the limit) means the statement may still run on the server.
template <class T>
struct QueryOutcome {
  Result<T> result;
  bool interrupted = false;
};

// Runs a whole script under the query limit, watching cancel every 50 ms. A run that finishes
// gives its own outcome even when the flag or the deadline came meanwhile.
template <class T>
QueryOutcome<T> remote_query_with_deadline(const std::function<LinkResult<T>(const Watch&)>& run,
                                           const std::atomic<bool>& cancel, const RemoteLimits& limits = {}) {
  const Watch watch = Watch::within(limits.query, &cancel);
  auto outcome = run(watch);
  if (outcome) return {std::move(*outcome), false};
  switch (outcome.error().stop) {
    case Stop::cancelled: return {fail(kQueryCancelledSentence), true};
    case Stop::timed_out: return {fail(kQueryTimeoutSentence), true};
    case Stop::none: break;
  }
  return {fail(std::move(outcome.error().text)), false};
}

// Runs a schema query under the schema limit: std::nullopt when the limit ran out.
template <class T>
std::optional<Result<T>> remote_schema_with_timeout(const std::function<LinkResult<T>(const Watch&)>& run,
                                                    const RemoteLimits& limits = {}) {
  const Watch watch = Watch::within(limits.schema);
  // A limit already spent sends nothing: a quick server must not make the limit depend on timing.
  if (watch.stop() != Stop::none) return std::nullopt;
  auto outcome = run(watch);
  if (outcome) return Result<T>(std::move(*outcome));
  if (outcome.error().interrupted()) return std::nullopt;
  return Result<T>(fail(std::move(outcome.error().text)));
}

// One exchange within the ping limit. A closed link, any error and the time-out all mean dead.
bool remote_ping_with_timeout(RemoteLink* link, const RemoteLimits& limits = {});

// Cancels the canceller's running statement from a second session (pg_cancel_backend or
// KILL QUERY). Success, or the client's text, the vanished backend, or the time-out.
LinkStatus cancel_on_server(const ServerCanceller& canceller, const Watch& watch, const LinkOpener& opener);
// cancel_on_server within the server-cancel limit: std::nullopt on success, else the failure text.
std::optional<std::string> remote_cancel_with_timeout(const ServerCanceller& canceller, const RemoteConfig& config = {});

// Graceful close within the close limit; the link is gone afterwards either way.
std::optional<std::string> remote_close_with_timeout(std::unique_ptr<RemoteLink> link, const RemoteLimits& limits = {});

// Ends the connection's server link (after a server-side cancel when asked) and leaves the state
// closed: no link, tunnel or canceller, read-only, no transaction, revision raised. Never fails;
// the notes (each beginning with a blank, empty when all went well) follow the caller's sentence.
// The caller holds the state lock.
std::string shutdown_remote_connection(ConnectionState& state, bool with_server_cancel,
                                       const RemoteConfig& config = {});

// The form in which a run's failure reaches the user once its connection was shut down.
std::string closed_connection_sentence(std::string_view error, std::string_view notes);

}  // namespace cvw::remote
