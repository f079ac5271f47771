// The pages' one way to the native side: the shell's bridge when the page runs inside the app,
// and answers that let the page run in a plain browser when it does not.
const NOT_IN_APP = "Not running inside the app.";

function shellBridge() {
  return globalThis.__ORVANTA__;
}

function nothing() {}

// True only when the shell's bridge and its command part are there.
export function hasBackend() {
  const bridge = shellBridge();
  return Boolean(bridge && bridge.core && typeof bridge.core.invoke === "function");
}

// The bridge's invoke, passed through unchanged; outside the app, a rejection.
export function invoke(command, args, options) {
  if (!hasBackend()) return Promise.reject(new Error(NOT_IN_APP));
  return shellBridge().core.invoke(command, args, options);
}

// A promise of the function that removes the handler; never rejects.
export function listen(name, handler) {
  const events = shellBridge()?.event;
  if (!events || typeof events.listen !== "function") return Promise.resolve(nothing);
  try {
    return Promise.resolve(events.listen(name, handler)).then(
      (unlisten) => (typeof unlisten === "function" ? unlisten : nothing),
      () => nothing
    );
  } catch {
    return Promise.resolve(nothing);
  }
}
