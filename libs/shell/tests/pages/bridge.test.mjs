// lib/bridge in a plain runtime and over stand-in bridges: what a page sees with and without
// the shell.
import { test, afterEach } from "node:test";
import assert from "node:assert/strict";
import { hasBackend, invoke, listen } from "../../../../apps/desktop/ui/lib/bridge.js";

afterEach(() => {
  delete globalThis.__ORVANTA__;
});

test("outside the app: no backend, every invoke rejects, every listen is a no-op", async () => {
  assert.equal(hasBackend(), false);
  for (const args of [undefined, {}, new Uint8Array([1, 2])]) {
    await assert.rejects(invoke("app_version", args), (e) => {
      assert.ok(e instanceof Error);
      assert.equal(e.message, "Not running inside the app.");
      return true;
    });
  }
  const unlisten = await listen("camera-extension", () => assert.fail("no event comes"));
  assert.equal(typeof unlisten, "function");
  assert.equal(unlisten(), undefined);
});

test("hasBackend needs the bridge and its command part", () => {
  const cases = [
    { name: "an empty object", bridge: {}, want: false },
    { name: "a command part without invoke", bridge: { core: {} }, want: false },
    { name: "invoke that is not a function", bridge: { core: { invoke: 1 } }, want: false },
    { name: "the command part alone", bridge: { core: { invoke() {} } }, want: true },
    {
      name: "both parts",
      bridge: { core: { invoke() {} }, event: { listen() {} } },
      want: true,
    },
  ];
  for (const c of cases) {
    globalThis.__ORVANTA__ = c.bridge;
    assert.equal(hasBackend(), c.want, c.name);
  }
});

test("invoke passes the bridge's call and its answer through unchanged", async () => {
  const seen = [];
  const answer = Promise.resolve(new ArrayBuffer(3));
  const failure = Promise.reject(new Error("set_away_card needs the PNG bytes"));
  failure.catch(() => {});
  globalThis.__ORVANTA__ = {
    core: {
      invoke(command, args, options) {
        seen.push([command, args, options]);
        return command === "fail" ? failure : answer;
      },
    },
  };
  const body = new Uint8Array([9, 8, 7]);
  const options = { headers: { key: "window:3" } };
  assert.equal(invoke("set_window_picture", body, options), answer);
  assert.equal(invoke("fail"), failure);
  assert.deepEqual(seen, [
    ["set_window_picture", body, options],
    ["fail", undefined, undefined],
  ]);
  assert.equal(seen[0][1], body);
});

test("listen answers the bridge's unlisten, or a no-op whenever the bridge cannot listen", async () => {
  const unlistenFromBridge = () => "removed";
  const cases = [
    { name: "no event part", event: undefined, want: "noop" },
    { name: "no listen operation", event: {}, want: "noop" },
    { name: "listen throws", event: { listen: () => { throw new Error("x"); } }, want: "noop" },
    { name: "listen rejects", event: { listen: () => Promise.reject(new Error("x")) }, want: "noop" },
    { name: "listen answers no function", event: { listen: async () => 7 }, want: "noop" },
    { name: "listen answers its unlisten", event: { listen: async () => unlistenFromBridge }, want: "bridge" },
  ];
  for (const c of cases) {
    globalThis.__ORVANTA__ = { core: { invoke() {} }, event: c.event };
    const unlisten = await listen("ping", () => {});
    assert.equal(typeof unlisten, "function", c.name);
    if (c.want === "bridge") assert.equal(unlisten, unlistenFromBridge, c.name);
    else assert.equal(unlisten(), undefined, c.name);
  }
});

test("the handler given to listen is the one the bridge receives", async () => {
  let registered;
  globalThis.__ORVANTA__ = {
    core: { invoke() {} },
    event: { listen: async (name, handler) => { registered = [name, handler]; return () => {}; } },
  };
  const handler = () => {};
  await listen("camera-extension", handler);
  assert.deepEqual(registered, ["camera-extension", handler]);
});
