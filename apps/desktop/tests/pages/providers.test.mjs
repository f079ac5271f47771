// The person-mask providers' pure parts: the control's deadline, back-off and cancelling, the
// page's side of the bodies against the shared table that the native codec reads too, and the
// offline worker's network guard.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import path from "node:path";
import { ProviderControl } from "../../../../apps/desktop/ui/engine/providers/control.js";
import { decodeMask, encodeFrame } from "../../../../apps/desktop/ui/engine/providers/protocol.js";
import { BLOCKED, offlineFetch } from "../../../../apps/desktop/ui/engine/offline-fetch.js";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "../../../..");
const bodiesPath = path.join(here, "bodies.json");
const bodies = JSON.parse(readFileSync(bodiesPath, "utf8"));
const tool = process.env.ORVANTA_BODY_CASES ?? path.join(root, "build/apps/desktop/orvanta_body_cases");
const noTool = existsSync(tool) ? false : "the native body codec's tool is not built";

const hex = (bytes) => Buffer.from(bytes).toString("hex");
const unhex = (text) => new Uint8Array(Buffer.from(text, "hex"));

// A clock and timers that the test moves by hand.
function fakeTime() {
  let now = 0;
  let timers = [];
  return {
    now: () => now,
    setTimer(fn, ms) {
      const t = { at: now + ms, fn };
      timers.push(t);
      return t;
    },
    clearTimer(t) {
      timers = timers.filter((x) => x !== t);
    },
    advance(ms) {
      now += ms;
      const due = timers.filter((t) => t.at <= now);
      timers = timers.filter((t) => t.at > now);
      for (const t of due) t.fn();
    },
    get pending() {
      return timers.length;
    },
  };
}

const settle = () => new Promise((resolve) => setImmediate(resolve));

test("a run past its deadline fails, aborts once, and backs off before the next", async () => {
  const time = fakeTime();
  const control = new ProviderControl({ timeoutMs: 100, ...time });
  let aborts = 0;
  const run = control.run(() => new Promise(() => {}), () => (aborts += 1));
  assert.equal(control.busy, true);
  assert.equal(await control.run(async () => "second"), undefined, "one run at a time");
  time.advance(100);
  await assert.rejects(run, { message: "Person mask provider timed out" });
  assert.equal(aborts, 1);
  assert.equal(control.busy, false);
  assert.equal(control.ready, false);
  time.advance(249);
  assert.equal(control.ready, false);
  time.advance(1);
  assert.equal(control.ready, true);
  assert.equal(await control.run(async () => "mask"), "mask");
  assert.equal(control.failures, 0);
  assert.equal(time.pending, 0, "the timer is cleared");
});

test("failures in a row back off 250 ms doubling up to 8000 ms", async () => {
  const time = fakeTime();
  const control = new ProviderControl({ ...time });
  const waits = [];
  for (let i = 0; i < 7; i++) {
    await assert.rejects(control.run(async () => Promise.reject(new Error("no"))), { message: "no" });
    waits.push(control.retryAt - time.now());
    time.advance(control.retryAt - time.now());
  }
  assert.deepEqual(waits, [250, 500, 1000, 2000, 4000, 8000, 8000]);
});

test("a throw while preparing fails the run and frees the control", async () => {
  const control = new ProviderControl(fakeTime());
  await assert.rejects(
    control.run(() => {
      throw new Error("JPEG capture failed");
    }),
    { message: "JPEG capture failed" }
  );
  assert.equal(control.busy, false);
});

test("cancelling during a run makes it give nothing, success or failure", async () => {
  for (const outcome of ["resolve", "reject"]) {
    const control = new ProviderControl(fakeTime());
    let finish;
    const run = control.run(() => new Promise((resolve, reject) => (finish = { resolve, reject })));
    await settle();
    control.cancel();
    assert.equal(control.busy, false, outcome);
    finish[outcome](outcome === "reject" ? new Error("late") : "late mask");
    assert.equal(await run, undefined, outcome);
    assert.equal(control.failures, 0, outcome);
  }
});

test("the deadline may be lowered between runs", async () => {
  const time = fakeTime();
  const control = new ProviderControl({ timeoutMs: 15000, ...time });
  control.timeoutMs = 2000;
  const run = control.run(() => new Promise(() => {}));
  time.advance(2000);
  await assert.rejects(run, { message: "Person mask provider timed out" });
});

test("request bodies are written as the shared table has them", () => {
  for (const c of bodies.requests.filter((c) => c.frame)) {
    const { id, jpeg, quality, epoch } = c.frame;
    assert.equal(hex(encodeFrame(id, unhex(jpeg), quality, epoch)), c.hex, c.name);
  }
  // the defaults: balanced, epoch 0
  assert.equal(hex(encodeFrame(9, unhex("ffd8"))), bodies.requests[0].hex);
});

test("reply bodies are read as the shared table has them", () => {
  const cases = [
    ...bodies.replies.flatMap((r) => r.page.map((p) => ({ name: r.name, hex: r.hex, ...p }))),
    ...bodies.pageOnly,
  ];
  for (const c of cases) {
    const body = unhex(c.hex);
    if (c.error) {
      assert.throws(() => decodeMask(body, c.expectedId), { message: c.error }, c.name);
      continue;
    }
    const got = decodeMask(body.buffer, c.expectedId);
    assert.deepEqual({ ...got, alpha: hex(got.alpha) }, c.mask, c.name);
  }
});

test("the native codec reads and writes the same table", { skip: noTool }, () => {
  const native = JSON.parse(execFileSync(tool, [bodiesPath], { encoding: "utf8" }));
  bodies.requests.forEach((c, i) => assert.deepEqual(native.requests[i], c.native, c.name));
  bodies.replies.forEach((c, i) => assert.equal(native.replies[i], c.hex, c.name));
});

test("the offline worker's guard lets its own origin through and nothing else", async () => {
  const cases = [
    { base: "http://127.0.0.1:4178/engine/providers/mediapipe-worker.js", url: "/engine/vendor/selfie_segmenter.tflite", allowed: true },
    { base: "http://127.0.0.1:4178/engine/providers/mediapipe-worker.js", url: "../vendor/wasm/x.wasm", allowed: true },
    // another service on the same loopback host, on another port
    { base: "http://127.0.0.1:4178/engine/providers/mediapipe-worker.js", url: "http://127.0.0.1:9222/json", allowed: false },
    { base: "http://127.0.0.1:4178/engine/providers/mediapipe-worker.js", url: "http://127.0.0.1/", allowed: false },
    { base: "http://127.0.0.1:4178/w.js", url: "https://play.googleapis.com/log", allowed: false },
    { base: "http://127.0.0.1:4178/w.js", url: "https://127.0.0.1:4178/x", allowed: false },
    { base: "orvanta://localhost/engine/w.js", url: "orvanta://localhost/engine/vendor/m.tflite", allowed: true },
    { base: "orvanta://localhost/engine/w.js", url: "orvanta://elsewhere/m.tflite", allowed: false },
    { base: "orvanta://localhost/engine/w.js", url: "http://localhost/m.tflite", allowed: false },
    { base: "http://127.0.0.1:4178/w.js", url: new Request("http://example.com/"), allowed: false },
    { base: "http://127.0.0.1:4178/w.js", url: new Request("http://127.0.0.1:4178/a"), allowed: true },
  ];
  for (const c of cases) {
    const seen = [];
    const guarded = offlineFetch(c.base, async (...args) => {
      seen.push(args);
      return "answered";
    });
    const what = `${c.url?.url ?? c.url} from ${c.base}`;
    if (c.allowed) {
      assert.equal(await guarded(c.url, { method: "GET" }), "answered", what);
      assert.deepEqual(seen, [[c.url, { method: "GET" }]], what);
    } else {
      await assert.rejects(guarded(c.url), (e) => e instanceof TypeError && e.message === BLOCKED, what);
      assert.equal(seen.length, 0, what);
    }
  }
});
