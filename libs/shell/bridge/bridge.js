// The bridge the shell puts into every page it serves, before any other script: one WebSocket
// to the shell, request ids, JSON and raw bodies, and events for the page's listeners.
//
// How this window proves who it is: the shell opens the page at an address whose fragment is a
// single-use ticket ("#<ticket>"). This script reads the fragment and erases it from the address
// before any page script runs, and sends the ticket as the socket's first message; the shell
// spends it and answers with a session secret for this window. The secret is kept in
// sessionStorage (this window only, gone with it) so that a reload can come back, and the shell
// replaces it with a fresh one at every connection.
(() => {
  "use strict";
  if (globalThis.__ORVANTA__) return;

  const SESSION_KEY = "orvanta:shell-session";
  const encoder = new TextEncoder();
  const decoder = new TextDecoder();

  let ticket = null;
  if (location.hash.length > 1) {
    ticket = location.hash.slice(1);
    history.replaceState(history.state, "", location.pathname + location.search);
  }

  let socket = null;
  let ready = null; // a promise of an admitted socket
  let nextId = 1;
  const pending = new Map(); // request id -> { resolve, reject }
  const handlers = new Map(); // listener id -> handler

  function storedSession() {
    try {
      return sessionStorage.getItem(SESSION_KEY);
    } catch {
      return null;
    }
  }
  function storeSession(secret) {
    try {
      sessionStorage.setItem(SESSION_KEY, secret);
    } catch {
      // without storage a reload cannot come back; this load still works
    }
  }

  function failAll(sentence) {
    for (const { reject } of pending.values()) reject(new Error(sentence));
    pending.clear();
  }

  function settle(id, fn) {
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    fn(p);
  }

  function onText(text) {
    let message;
    try {
      message = JSON.parse(text);
    } catch {
      return;
    }
    if (typeof message.event === "string") {
      const handler = handlers.get(message.id);
      if (handler) {
        try {
          handler({ event: message.event, payload: message.payload, id: message.id });
        } catch (e) {
          console.error(e);
        }
      }
      return;
    }
    if (typeof message.reply !== "number") return;
    if (typeof message.error === "string") {
      settle(message.reply, (p) => p.reject(new Error(message.error)));
    } else {
      settle(message.reply, (p) => p.resolve(message.ok === undefined ? null : message.ok));
    }
  }

  // A raw reply: a 4-byte little-endian header length, the header's JSON ({"reply": id}), then
  // the bytes.
  function onBinary(buffer) {
    if (buffer.byteLength < 4) return;
    const length = new DataView(buffer).getUint32(0, true);
    if (4 + length > buffer.byteLength) return;
    let header;
    try {
      header = JSON.parse(decoder.decode(new Uint8Array(buffer, 4, length)));
    } catch {
      return;
    }
    settle(header.reply, (p) => p.resolve(buffer.slice(4 + length)));
  }

  function connect() {
    if (ready) return ready;
    const secret = ticket ? { ticket } : storedSession() ? { session: storedSession() } : null;
    ticket = null; // a ticket is good for one try
    if (!secret) {
      ready = Promise.reject(new Error("This window has no key to the app."));
      ready.catch(() => {});
      return ready;
    }
    ready = new Promise((resolve, reject) => {
      let admitted = false;
      const ws = new WebSocket(`ws://${location.host}/__orvanta/ipc`);
      ws.binaryType = "arraybuffer";
      ws.onopen = () => ws.send(JSON.stringify({ hello: secret }));
      ws.onmessage = (e) => {
        if (!admitted) {
          let message = null;
          try {
            message = JSON.parse(e.data);
          } catch {}
          if (message && message.welcome && typeof message.welcome.session === "string") {
            admitted = true;
            storeSession(message.welcome.session);
            socket = ws;
            resolve(ws);
          }
          return;
        }
        if (typeof e.data === "string") onText(e.data);
        else onBinary(e.data);
      };
      ws.onclose = () => {
        if (socket === ws) socket = null;
        if (!admitted) {
          reject(new Error("The app refused this window."));
        } else {
          ready = null; // the next call connects again with the session secret
          failAll("The connection to the app was lost.");
          handlers.clear();
        }
      };
    });
    ready.catch(() => {});
    return ready;
  }

  function isBytes(value) {
    return value instanceof ArrayBuffer || ArrayBuffer.isView(value);
  }

  function frame(id, command, args, headers) {
    if (!isBytes(args)) {
      return JSON.stringify({ id, cmd: command, args: args ?? {}, headers });
    }
    const bytes =
      args instanceof ArrayBuffer
        ? new Uint8Array(args)
        : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
    // A raw call: a 4-byte little-endian header length, the header's JSON, then the bytes.
    const header = encoder.encode(JSON.stringify({ id, cmd: command, headers }));
    const out = new Uint8Array(4 + header.length + bytes.length);
    new DataView(out.buffer).setUint32(0, header.length, true);
    out.set(header, 4);
    out.set(bytes, 4 + header.length);
    return out.buffer;
  }

  function invoke(command, args, options) {
    return connect().then(
      (ws) =>
        new Promise((resolve, reject) => {
          const id = nextId++;
          const headers = {};
          for (const [k, v] of Object.entries((options && options.headers) || {})) {
            headers[k] = String(v);
          }
          pending.set(id, { resolve, reject });
          try {
            ws.send(frame(id, String(command), args, headers));
          } catch (e) {
            pending.delete(id);
            reject(e instanceof Error ? e : new Error(String(e)));
          }
        })
    );
  }

  async function listen(event, handler) {
    const id = await invoke("shell:event.listen", { event });
    handlers.set(id, handler);
    return () => {
      if (!handlers.delete(id)) return Promise.resolve();
      return invoke("shell:event.unlisten", { id }).then(
        () => undefined,
        () => undefined
      );
    };
  }

  Object.defineProperty(globalThis, "__ORVANTA__", {
    value: Object.freeze({
      core: Object.freeze({ invoke }),
      event: Object.freeze({ listen }),
    }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
  // Connect at once, so the ticket is spent before any page script could look for it.
  connect();
})();
