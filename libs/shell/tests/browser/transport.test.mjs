// The pages against the real native process: commands, raw bodies, events, who may connect,
// what the content policy blocks, and which window may drag.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  MAX_BODY,
  call,
  foreignServer,
  haveTools,
  launchBrowser,
  openWindow,
  request,
  startHost,
} from "./harness.mjs";

const skip = haveTools() ? false : "the test host or Chromium is not built or installed";
let browser;

before(async () => {
  if (!skip) browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// A host and a fresh browser context for one test, both closed after it.
async function withHost(fn) {
  const host = await startHost();
  const context = await browser.newContext();
  try {
    await fn(host, context);
  } finally {
    await context.close();
    await host.stop();
  }
}

test("a page calls commands through lib/bridge and each call names its window", { skip }, () =>
  withHost(async (host, context) => {
    const main = await openWindow(context, host.addresses.main);
    const panel = await openWindow(context, host.addresses.panel);
    // The main page's module has run its start-up with the bridge there.
    await main.waitForFunction(() => document.documentElement.dataset.ready === "true");
    assert.equal(await main.evaluate(async () => (await import("/lib/bridge.js")).hasBackend()), true);
    // The ticket is gone from the address before the page's own scripts ran.
    assert.equal(new URL(main.url()).hash, "");

    const args = { a: [1, "x", null], nested: { b: true } };
    assert.deepEqual(await call(main, "echo", args, { headers: { key: "window:1" } }), {
      ok: { args, headers: { key: "window:1" }, window: "main" },
    });
    assert.deepEqual((await call(panel, "echo", {})).ok.window, "panel");
    assert.deepEqual(await call(main, "Echo", {}), { error: "Command Echo not found" });
  })
);

test("raw bodies round-trip and the size cap refuses one byte over", { skip }, () =>
  withHost(async (host, context) => {
    const main = await openWindow(context, host.addresses.main);
    const results = await main.evaluate(async (max) => {
      const bridge = await import("/lib/bridge.js");
      const pattern = (n) => {
        const bytes = new Uint8Array(n);
        for (let i = 0; i < n; i++) bytes[i] = (i * 7 + (i >> 11)) & 0xff;
        return bytes;
      };
      const same = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);
      const out = {};
      for (const [name, n, asBuffer] of [
        ["three MiB", 3 * 1024 * 1024, false],
        ["empty", 0, false],
        ["an ArrayBuffer", 1000, true],
        ["the cap", max, false],
        ["one byte over", max + 1, false],
      ]) {
        const sent = pattern(n);
        try {
          const reply = await bridge.invoke("echo_bytes", asBuffer ? sent.buffer : sent);
          out[name] = reply instanceof ArrayBuffer && same(new Uint8Array(reply), sent);
        } catch (e) {
          out[name] = e.message;
        }
      }
      return out;
    }, MAX_BODY);
    assert.deepEqual(results, {
      "three MiB": true,
      empty: true,
      "an ArrayBuffer": true,
      "the cap": true,
      "one byte over": `The request is larger than ${MAX_BODY} bytes.`,
    });
    // The socket is still good after the refusal.
    assert.equal((await call(main, "echo", {})).ok.window, "main");
  })
);

test("an event to one window reaches that window and not the other", { skip }, () =>
  withHost(async (host, context) => {
    const pages = {
      main: await openWindow(context, host.addresses.main),
      panel: await openWindow(context, host.addresses.panel),
    };
    for (const page of Object.values(pages)) {
      await page.evaluate(async () => {
        const bridge = await import("/lib/bridge.js");
        globalThis.received = [];
        globalThis.unlisten = await bridge.listen("ping", (e) => globalThis.received.push(e));
      });
    }
    const got = (label) => pages[label].evaluate(() => globalThis.received);
    assert.deepEqual(
      await call(pages.main, "emit_to", { window: "panel", event: "ping", payload: { n: 1 } }),
      { ok: null }
    );
    assert.deepEqual(
      await call(pages.main, "emit_to", { window: "main", event: "ping", payload: { n: 2 } }),
      { ok: null }
    );
    await pages.panel.waitForFunction(() => globalThis.received.length === 1);
    await pages.main.waitForFunction(() => globalThis.received.length === 1);
    const [toPanel] = await got("panel");
    const [toMain] = await got("main");
    assert.equal(toPanel.event, "ping");
    assert.deepEqual(toPanel.payload, { n: 1 });
    assert.equal(typeof toPanel.id, "number");
    assert.deepEqual(toMain.payload, { n: 2 });

    // Once unlistened, the panel hears nothing more; a later event to the main window still
    // arrives there, after anything that could have been sent to the panel before it.
    await pages.panel.evaluate(() => globalThis.unlisten());
    await call(pages.main, "emit_to", { window: "panel", event: "ping", payload: { n: 3 } });
    await call(pages.main, "emit_to", { window: "main", event: "ping", payload: { n: 4 } });
    await pages.main.waitForFunction(() => globalThis.received.length === 2);
    await call(pages.panel, "echo", {}); // a round trip on the panel's socket
    assert.equal((await got("panel")).length, 1);
  })
);

test("requests naming another host are refused", { skip }, () =>
  withHost(async (host) => {
    const cases = [
      { host: `127.0.0.1:${host.port}`, status: 200 },
      { host: `localhost:${host.port}`, status: 403 },
      { host: "127.0.0.1", status: 403 },
      { host: `evil.example:${host.port}`, status: 403 },
      { host: `127.0.0.1:${host.port}.evil.example`, status: 403 },
    ];
    for (const c of cases) {
      const res = await request(host.port, "/index.html", { Host: c.host });
      assert.equal(res.status, c.status, c.host);
      assert.ok(res.headers["content-security-policy"], c.host);
      assert.equal(res.headers["access-control-allow-origin"], undefined, c.host);
    }
  })
);

test("a page of another origin cannot reach the app, even holding a window's ticket", { skip }, () =>
  withHost(async (host, context) => {
    const ticket = new URL(host.addresses.panel).hash.slice(1);
    const foreign = await foreignServer(`<!doctype html><script>
      globalThis.outcome = new Promise((resolve) => {
        const ws = new WebSocket("ws://127.0.0.1:${host.port}/__orvanta/ipc");
        ws.onopen = () => { ws.send(JSON.stringify({ hello: { ticket: "${ticket}" } })); };
        ws.onmessage = () => resolve("admitted");
        ws.onclose = () => resolve("refused");
      });
      globalThis.read = fetch("http://127.0.0.1:${host.port}/index.html")
        .then((r) => r.text()).then(() => "read", () => "blocked");
    </script>`);
    try {
      const page = await context.newPage();
      await page.goto(foreign.origin + "/");
      assert.equal(await page.evaluate(() => globalThis.outcome), "refused");
      assert.equal(await page.evaluate(() => globalThis.read), "blocked");
      // The refused attempt did not spend the ticket: the panel still opens with it.
      const panel = await openWindow(context, host.addresses.panel);
      assert.equal((await call(panel, "echo", {})).ok.window, "panel");
    } finally {
      await foreign.close();
    }
  })
);

test("a socket without a good secret is closed, and a spent ticket does not open again", { skip }, () =>
  withHost(async (host, context) => {
    const main = await openWindow(context, host.addresses.main);
    assert.equal((await call(main, "echo", {})).ok.window, "main");
    const outcomes = await main.evaluate(async () => {
      const attempt = (first) =>
        new Promise((resolve) => {
          const ws = new WebSocket(`ws://${location.host}/__orvanta/ipc`);
          ws.onopen = () => ws.send(first);
          ws.onmessage = (e) => resolve(`answered ${e.data}`);
          ws.onclose = (e) => resolve(e.code);
        });
      return {
        call: await attempt(JSON.stringify({ id: 1, cmd: "echo", args: {} })),
        noKey: await attempt(JSON.stringify({ hello: {} })),
        wrongTicket: await attempt(JSON.stringify({ hello: { ticket: "0".repeat(64) } })),
        wrongSession: await attempt(JSON.stringify({ hello: { session: "0".repeat(64) } })),
        garbage: await attempt("not json"),
      };
    });
    assert.deepEqual(outcomes, {
      call: 1008,
      noKey: 1008,
      wrongTicket: 1008,
      wrongSession: 1008,
      garbage: 1008,
    });
    // The same address again: its ticket was spent by the first load.
    const replay = await openWindow(context, host.addresses.main);
    assert.deepEqual(await call(replay, "echo", {}), { error: "The app refused this window." });
  })
);

test("a reload comes back with the window's session, and the old session is no longer good", { skip }, () =>
  withHost(async (host, context) => {
    const main = await openWindow(context, host.addresses.main);
    assert.equal((await call(main, "echo", {})).ok.window, "main");
    const old = await main.evaluate(() => sessionStorage.getItem("orvanta:shell-session"));
    await main.reload();
    await main.waitForFunction(() => globalThis.__ORVANTA__ !== undefined);
    assert.equal((await call(main, "echo", {})).ok.window, "main");
    const fresh = await main.evaluate(() => sessionStorage.getItem("orvanta:shell-session"));
    assert.notEqual(fresh, old);
    const reuse = await main.evaluate(
      (session) =>
        new Promise((resolve) => {
          const ws = new WebSocket(`ws://${location.host}/__orvanta/ipc`);
          ws.onopen = () => ws.send(JSON.stringify({ hello: { session } }));
          ws.onmessage = () => resolve("admitted");
          ws.onclose = (e) => resolve(e.code);
        }),
      old
    );
    assert.equal(reuse, 1008);
  })
);

test("the content policy blocks remote addresses and allows data: pictures", { skip }, () =>
  withHost(async (host, context) => {
    const foreign = await foreignServer("<!doctype html>");
    try {
      const main = await openWindow(context, host.addresses.main);
      const seen = await main.evaluate(async (foreignOrigin) => {
        const violations = [];
        document.addEventListener("securitypolicyviolation", (e) =>
          violations.push(e.effectiveDirective)
        );
        const fetched = await fetch("http://example.invalid/").then(
          () => "fetched",
          () => "blocked"
        );
        const load = (src) =>
          new Promise((resolve) => {
            const img = new Image();
            img.onload = () => resolve("loaded");
            img.onerror = () => resolve("blocked");
            img.src = src;
          });
        const remoteImage = await load(foreignOrigin + "/picture.png");
        const dataImage = await load(
          "data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7"
        );
        await new Promise((r) => setTimeout(r, 0));
        return { fetched, remoteImage, dataImage, violations };
      }, foreign.origin);
      assert.equal(seen.fetched, "blocked");
      assert.equal(seen.remoteImage, "blocked");
      assert.equal(seen.dataImage, "loaded");
      assert.ok(seen.violations.includes("connect-src"), JSON.stringify(seen.violations));
      assert.ok(seen.violations.includes("img-src"), JSON.stringify(seen.violations));
      assert.deepEqual(foreign.requests, []); // the picture was never asked for
    } finally {
      await foreign.close();
    }
  })
);

test("the panel is refused the window drag that the main window may start", { skip }, () =>
  withHost(async (host, context) => {
    const main = await openWindow(context, host.addresses.main);
    const panel = await openWindow(context, host.addresses.panel);
    assert.deepEqual(await call(main, "shell:window.start_dragging", {}), { ok: null });
    assert.deepEqual(await call(panel, "shell:window.start_dragging", {}), {
      error: "Command shell:window.start_dragging is not allowed in the window panel",
    });
    assert.deepEqual(await call(main, "drags", { window: "main" }), { ok: 1 });
    assert.deepEqual(await call(main, "drags", { window: "panel" }), { ok: 0 });
    // Both may listen to events.
    const unlisten = await panel.evaluate(async () => {
      const bridge = await import("/lib/bridge.js");
      return typeof (await bridge.listen("anything", () => {}));
    });
    assert.equal(unlisten, "function");
  })
);
