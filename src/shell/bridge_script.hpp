#pragma once
// The scripts the shell injects into the page at document start (top frame of our own origin).
//
// window.__CVW_NATIVE__:
//   invoke(name, args) -> Promise: resolves with the command's JSON value, rejects with its error
//                         sentence (a plain string). args is an object (default {}).
//   listen(event, handler) -> unlisten(): handler(payload) for every event of that name.
//   version() -> "0.1.4": the application's version.
//   onDragDrop(handler) -> unlisten(): handler({type, paths, position}) with type "enter", "over",
//                         "drop" or "leave"; paths (local paths) come with "enter" and "drop",
//                         position {x, y} with all but "leave".
#include <string>
#include <string_view>

namespace cvw::shell {

inline constexpr const char* kBridgeHandler = "cvw";
inline constexpr const char* kTestHandler = "cvwTest";

// token: the secret that proves a message came from this script; version: a JSON string literal.
std::string bridge_script(std::string_view token, std::string_view version_json);

// The name under which the bridge receives events: window[emit_property(token)](channel, name,
// payload_json), channel "event" or "drag".
std::string emit_property(std::string_view token);

// Test builds only: window.__CVW_E2E__ with menu(id), drop(paths), close() and window(), which
// reach the shell's own handlers as a menu choice, a file drop or a close request would.
std::string test_hooks_script();

}  // namespace cvw::shell
