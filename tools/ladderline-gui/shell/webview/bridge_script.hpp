/*
 * JavaScript installed into each page before its own scripts. It gives the page window.__BRIDGE__
 * with invoke and listen, plus a window.__BRIDGE_DISPATCH__ function through which the shell
 * delivers events to the page's listeners.
 */
#pragma once
// The page object installed before any page script runs.

namespace ladderline::webview {

// Name of the script-message handler the page object posts to.
inline constexpr const char* bridge_handler_name = "__bridge";

// The early return stops a second install. invoke posts {cmd, args} to the __bridge handler,
// parses the reply text as JSON and turns errors into plain strings. listen stores the handler
// under a fresh id before asking the shell to subscribe, and drops it again if that fails. The
// unlisten it resolves to sends the unsubscribe only when it really removed the handler, so a
// second call does nothing. dispatch copies the handlers first, so unlistening during delivery
// does not disturb the loop. It logs each handler's exception and carries on with the rest.
inline constexpr const char* bridge_script = R"JS((function () {
  'use strict';
  if (window.__BRIDGE__) return;
  const port = window.webkit.messageHandlers.__bridge;
  const handlers = new Map();
  let nextId = 1;

  function invoke(cmd, args) {
    let sent;
    try {
      sent = port.postMessage({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e && e.message !== undefined ? e.message : e));
    }
    return sent.then(
      function (text) { return JSON.parse(text); },
      function (e) { throw (e && typeof e.message === 'string') ? e.message : String(e); });
  }

  function forget(event, id) {
    const set = handlers.get(event);
    if (!set || !set.delete(id)) return false;
    if (set.size === 0) handlers.delete(event);
    return true;
  }

  function listen(event, handler) {
    event = String(event);
    const id = nextId++;
    if (!handlers.has(event)) handlers.set(event, new Map());
    handlers.get(event).set(id, handler);
    return invoke('shell:event|listen', { event: event }).then(
      function () {
        return function unlisten() {
          if (forget(event, id)) invoke('shell:event|unlisten', { event: event }).catch(function () {});
        };
      },
      function (e) { forget(event, id); throw e; });
  }

  function dispatch(event, payload) {
    const set = handlers.get(event);
    if (!set) return;
    for (const handler of Array.from(set.values())) {
      try {
        handler({ event: event, payload: payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  const bridge = Object.freeze({ invoke: invoke, listen: listen });
  Object.defineProperty(window, '__BRIDGE__', { value: bridge });
  Object.defineProperty(window, '__BRIDGE_DISPATCH__', { value: dispatch });
})();
)JS";

}  // namespace ladderline::webview
