/*
 * Builds the JavaScript that links the page to the shell. The scripts are kept as text; the bridge
 * has two placeholders that are filled in for each token and version. Calls from the page travel
 * through a WebKit message handler and carry the token; events come back through a window property
 * whose name ends in the same token.
 */
#include "shell/bridge_script.hpp"

namespace cvw::shell {
namespace {

// A second run in the same page returns early, because __CVW_NATIVE__ is then set. A reply is a
// JSON pair: [true,5] resolves with 5, [false,"no"] rejects with "no". Each listen call wraps its
// handler in a new function, so one handler registered twice runs twice and each unlisten removes
// only its own entry. emit copies the handlers before calling them, so one may unsubscribe during
// the event; a handler that throws is logged and the rest still run.
constexpr std::string_view kBridge = R"js((() => {
  "use strict";
  if (location.protocol !== "cvw:" || location.host !== "localhost" || window.top !== window) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.cvw;
  if (!channel || window.__CVW_NATIVE__) return;
  const post = channel.postMessage.bind(channel);
  const token = "@TOKEN@";
  const version = @VERSION@;
  const listeners = new Map();
  const dragHandlers = new Set();
  const text = (e) => (typeof e === "string" ? e : e && e.message ? String(e.message) : String(e));
  const isBytes = (v) => v instanceof ArrayBuffer || ArrayBuffer.isView(v);

  function invoke(name, args) {
    let argsJson = null;
    const bytes = isBytes(args);
    if (!bytes) {
      try {
        argsJson = JSON.stringify(args === undefined ? {} : args);
      } catch (e) {
        return Promise.reject(text(e));
      }
      if (argsJson === undefined) argsJson = "{}";
    }
    return post(JSON.stringify([token, String(name), argsJson, bytes])).then(
      (reply) => {
        const [ok, value] = JSON.parse(reply);
        if (ok) return value;
        throw String(value);
      },
      (e) => {
        throw text(e);
      });
  }

  function listen(event, handler) {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    const entry = (e) => handler(e);
    listeners.get(name).add(entry);
    return () => {
      const set = listeners.get(name);
      if (set) set.delete(entry);
    };
  }

  function onDragDrop(handler) {
    const entry = (e) => handler(e);
    dragHandlers.add(entry);
    return () => dragHandlers.delete(entry);
  }

  function emit(kind, name, payloadJson) {
    const payload = JSON.parse(payloadJson);
    const targets = kind === "drag" ? [...dragHandlers] : [...(listeners.get(name) || [])];
    for (const target of targets) {
      try {
        target(payload);
      } catch (e) {
        console.error(e);
      }
    }
    return targets.length;
  }

  const hidden = { writable: false, configurable: false, enumerable: false };
  Object.defineProperty(window, "__cvw_emit_" + token, { value: emit, ...hidden });
  Object.defineProperty(window, "__CVW_NATIVE__", {
    value: Object.freeze({ invoke, listen, version: () => version, onDragDrop }),
    ...hidden,
  });
})();
)js";

// Does nothing unless the cvwTest message handler is registered. A missing argument is sent as
// null, so close() posts ["close",null].
constexpr std::string_view kTestHooks = R"js((() => {
  "use strict";
  if (location.protocol !== "cvw:" || window.top !== window) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.cvwTest;
  if (!channel) return;
  const call = (kind, arg) =>
    channel.postMessage(JSON.stringify([kind, arg === undefined ? null : arg])).then((r) => JSON.parse(r));
  Object.defineProperty(window, "__CVW_E2E__", {
    value: Object.freeze({
      menu: (id) => call("menu", id),
      drop: (paths) => call("drop", paths),
      close: () => call("close"),
      window: () => call("window"),
      rightClick: (x, y) => call("rightClick", [x, y]),
      contextMenu: () => call("contextMenu"),
      minimize: () => call("minimize"),
      restore: () => call("restore"),
    }),
  });
})();
)js";

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// expanded again: "a" to "aa" turns "aba" into "aabaa". The pattern must not be empty, or the loop
// would not end.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

// Nothing is escaped here. The token lands inside a quoted literal, so it must hold no quote,
// backslash or line break; the version lands bare and must bring its own quotes.
std::string bridge_script(std::string_view token, std::string_view version_json) {
  std::string script(kBridge);
  replace_all(script, "@TOKEN@", token);
  replace_all(script, "@VERSION@", version_json);
  return script;
}

// Must spell the same prefix as the defineProperty call in kBridge, or events find no receiver.
std::string emit_property(std::string_view token) { return "__cvw_emit_" + std::string(token); }

std::string test_hooks_script() { return std::string(kTestHooks); }

}  // namespace cvw::shell
