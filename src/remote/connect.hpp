#pragma once
// Turning a ConnectRequest into an open remote source: the checks of the request, the session
// opened under the connect limit, the server-side session id a later cancel needs, the saved
// profile and the registered connection. Also the cancel request of `sql_cancel`.
#include <memory>
#include <string_view>
#include <utility>

#include "engine/workspace.hpp"
#include "remote/link.hpp"
#include "remote/profile.hpp"
#include "remote/registry.hpp"
#include "remote/remote_limits.hpp"
#include "remote/tunnel.hpp"
#include "util/result.hpp"

namespace cvw::remote {

inline constexpr const char* kApplicationName = "Corvelle Works SQL";

// 1 to 253 bytes of ASCII letters, digits, ".", "-" and ":", not starting with "-": a host name
// or an IP address, never a URL or a connection string.
bool valid_host(std::string_view host);

// Kind and TLS value, the three names, host, port, the SSH settings and the password length, in
// that order; the first failing check gives its sentence. Nothing is trimmed or rewritten.
Status validate_connect_request(const ConnectRequest& request);

// The client options of a profile; the PostgreSQL ones carry the application name.
ConnectOptions connect_options(const Profile& profile, const Secret& password, const OwnedTunnel* tunnel);

struct OpenedConnection {
  std::unique_ptr<RemoteLink> link;
  ServerCanceller canceller;
};

// Opens the session and reads its server-side id. The error text is the user's sentence; it is
// marked interrupted when the watch ran out.
LinkResult<OpenedConnection> open_remote_connection(const Profile& profile, const Secret& password,
                                                    const OwnedTunnel* tunnel, const Watch& watch,
                                                    const LinkOpener& opener);

// open_remote_connection under the connect limit; a raised cancel flag ends it early.
Result<OpenedConnection> remote_connect_with_timeout(const Profile& profile, const Secret& password,
                                                     const OwnedTunnel* tunnel, const RemoteConfig& config = {},
                                                     const std::atomic<bool>* cancel = nullptr);

// The body of `sql_connect`: checks, opens, saves the profile first in "connections.json" and
// registers the connection; answers its source record (read-only, revision 0, a new session).
// The end of the application (remote.ending) stops a connect that still waits.
Result<engine::SourceRecord> connect_remote(RemoteConnections& remote, const ConnectRequest& request,
                                            const RemoteConfig& config = {});

// The remote branch of `sql_cancel`: raises the connection's cancel flag without any lock, so it
// reaches a running statement; the run notices within 50 ms.
Status cancel_remote(RemoteConnections& remote, std::string_view id);

}  // namespace cvw::remote
