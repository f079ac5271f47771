// lib/store: the saved choices' cleaning field by field, the part-by-part merge, and the one
// write 150 ms after the last change of a burst.
import { test, beforeEach, afterEach, mock } from "node:test";
import assert from "node:assert/strict";
import {
  DEFAULTS,
  STORAGE_KEY,
  clamp,
  createStore,
} from "../../../../apps/desktop/ui/lib/store.js";

// A storage that records its writes; `stored` is the text under the key (or what getItem does).
function memory(stored) {
  const writes = [];
  let text = stored;
  return {
    writes,
    getItem(key) {
      if (typeof text === "function") return text();
      return key === STORAGE_KEY ? text ?? null : null;
    },
    setItem(key, value) {
      writes.push([key, value]);
      text = value;
    },
  };
}

const read = (saved) => createStore(memory(saved === undefined ? undefined : JSON.stringify(saved))).get();

beforeEach(() => mock.timers.enable({ apis: ["setTimeout"] }));
afterEach(() => mock.timers.reset());

test("empty, corrupt or unreadable storage gives the defaults", () => {
  const cases = [
    { name: "nothing stored", storage: memory(undefined) },
    { name: "a lone brace", storage: memory("{") },
    { name: "a number", storage: memory("5") },
    { name: "a list", storage: memory("[1,2]") },
    { name: "null", storage: memory("null") },
    {
      name: "getItem throws",
      storage: memory(() => {
        throw new Error("blocked");
      }),
    },
  ];
  for (const c of cases) assert.deepEqual(createStore(c.storage).get(), DEFAULTS, c.name);
});

test("each field is cleaned as its rule says", () => {
  const cases = [
    // number conversion: text, empty text, null and booleans count; out of range is clamped
    { saved: { zoom: "2" }, field: "zoom", want: 2 },
    { saved: { zoom: 9 }, field: "zoom", want: 4 },
    { saved: { zoom: null }, field: "zoom", want: 1 },
    { saved: { zoom: "" }, field: "zoom", want: 1 },
    { saved: { zoom: "wide" }, field: "zoom", want: 1 },
    { saved: { pan_x: true }, field: "pan_x", want: 1 },
    { saved: { pan_y: -7 }, field: "pan_y", want: -1 },
    { saved: { pan_y: "Infinity" }, field: "pan_y", want: 0 },
    // flags only when exactly true
    { saved: { mirror: 1 }, field: "mirror", want: false },
    { saved: { grid: "true" }, field: "grid", want: false },
    { saved: { autoFrame: true }, field: "autoFrame", want: true },
    { saved: { camera: 42 }, field: "camera", want: "" },
    { saved: { camera: "cam-1" }, field: "camera", want: "cam-1" },
    { saved: { mic: "x" }, field: "mic", want: { deviceId: "" } },
    { saved: { mic: { deviceId: "m1", extra: 1 } }, field: "mic", want: { deviceId: "m1" } },
    { saved: { scenes: "many" }, field: "scenes", want: [] },
  ];
  for (const c of cases) {
    assert.deepEqual(read(c.saved)[c.field], c.want, JSON.stringify(c.saved));
  }
});

test("the cutout takes finite numbers only, while the other numbers convert", () => {
  const cases = [
    {
      saved: { cutoff: -2, softness: 20, steadiness: "oops", quality: "gpu", view: "raw" },
      want: { cutoff: 0, softness: 1, steadiness: 0.5, quality: "balanced", view: "composite" },
    },
    { saved: { cutoff: "0.7" }, want: { cutoff: 0.5 } },
    { saved: { cutoff: null, softness: true }, want: { cutoff: 0.5, softness: 0.5 } },
    { saved: { quality: "accurate", view: "mask" }, want: { quality: "accurate", view: "mask" } },
    { saved: { radius: 22.6 }, want: { radius: 23 } },
    { saved: { radius: null }, want: { radius: 1 } },
    { saved: {}, want: { radius: 12 } },
    { saved: { radius: "30" }, want: { radius: 30 } },
    { saved: { radius: 999 }, want: { radius: 50 } },
    { saved: { mode: "Blur" }, want: { mode: "none" } },
    { saved: { mode: "replace", preset: "nowhere" }, want: { mode: "replace", preset: "nowhere" } },
    { saved: { preset: 3 }, want: { preset: "orvanta" } },
    { saved: { custom: "http://x/y.png" }, want: { custom: null } },
    { saved: { custom: "data:text/html,<b>" }, want: { custom: null } },
    { saved: { custom: "data:image/jpeg;base64,AA" }, want: { custom: "data:image/jpeg;base64,AA" } },
  ];
  for (const c of cases) {
    const background = read({ background: c.saved }).background;
    for (const [k, v] of Object.entries(c.want)) {
      assert.equal(background[k], v, `${JSON.stringify(c.saved)} ${k}`);
    }
  }
  assert.deepEqual(read({ background: "blur" }).background, DEFAULTS.background);
});

test("the appearance converts numbers and stores 0 for what is not a finite number", () => {
  const cases = [
    { saved: { warmth: -3 }, want: { warmth: -1 } },
    { saved: { warmth: "0.25" }, want: { warmth: 0.25 } },
    { saved: { warmth: "cold" }, want: { warmth: 0 } },
    { saved: { smoothing: 4, orvanta_light: -1 }, want: { smoothing: 1, orvanta_light: 0 } },
    { saved: { smoothing: null }, want: { smoothing: 0 } },
    { saved: { low_light: "yes", eye_contact: 1 }, want: { low_light: false, eye_contact: false } },
    { saved: { low_light: true, eye_contact: true }, want: { low_light: true, eye_contact: true } },
  ];
  for (const c of cases) {
    const appearance = read({ appearance: c.saved }).appearance;
    for (const [k, v] of Object.entries(c.want)) assert.equal(appearance[k], v, JSON.stringify(c.saved));
  }
});

test("a choice saved before the cutout existed keeps its fields and takes the new defaults", () => {
  const s = read({ zoom: 2, mirror: true, background: { mode: "replace", radius: 22, preset: "office" } });
  assert.equal(s.zoom, 2);
  assert.equal(s.mirror, true);
  assert.deepEqual(s.background, {
    cutoff: 0.5, softness: 0.5, steadiness: 0.5, quality: "balanced", view: "composite",
    mode: "replace", radius: 22, preset: "office", custom: null,
  });
});

test("set merges the parts field by field, replaces the rest and drops unknown fields", () => {
  const storage = memory(undefined);
  const store = createStore(storage);
  store.set({ background: { cutoff: 0.9, view: "mask" } });
  store.set({ background: { quality: "accurate" }, zoom: 3, preview: "sample", clip: "blob:x" });
  const s = store.get();
  assert.equal(s.background.cutoff, 0.9);
  assert.equal(s.background.view, "mask");
  assert.equal(s.background.quality, "accurate");
  assert.equal(s.zoom, 3);
  assert.equal("preview" in s, false);
  assert.equal("clip" in s, false);

  mock.timers.tick(150);
  const again = createStore(storage).get();
  assert.equal(again.background.cutoff, 0.9);
  assert.equal(again.background.view, "mask");
  assert.equal(again.background.quality, "accurate");
  assert.equal(again.background.softness, 0.5);
  const saved = JSON.parse(storage.writes.at(-1)[1]);
  assert.deepEqual(Object.keys(saved), Object.keys(DEFAULTS));
  assert.equal(/sample|blob/.test(storage.writes.at(-1)[1]), false);
});

test("set replaces the state object and the scenes list as a whole", () => {
  const store = createStore(memory(undefined));
  const first = store.get();
  store.set({ scenes: [{ id: "a", name: "One", look: {} }, { id: "b", name: "Two", look: {} }] });
  store.set({ scenes: [{ id: "b", name: "Two", look: {} }] });
  assert.notEqual(store.get(), first);
  assert.deepEqual(store.get().scenes.map((s) => s.id), ["b"]);
  assert.deepEqual(first, DEFAULTS);
});

test("values survive a save and a reload", () => {
  const storage = memory(undefined);
  const store = createStore(storage);
  store.set({ appearance: { smoothing: 0.4, warmth: -3 } });
  mock.timers.tick(150);
  const s = createStore(storage).get();
  assert.equal(s.appearance.smoothing, 0.4);
  assert.equal(s.appearance.warmth, -1);
});

test("a burst of changes writes once, 150 ms after the last of them", () => {
  const storage = memory(undefined);
  const store = createStore(storage);
  for (let i = 0; i < 20; i++) {
    store.set({ zoom: 1 + i / 10 });
    mock.timers.tick(5);
  }
  assert.equal(storage.writes.length, 0);
  mock.timers.tick(149 - 5);
  assert.equal(storage.writes.length, 0);
  mock.timers.tick(1);
  assert.equal(storage.writes.length, 1);
  assert.equal(JSON.parse(storage.writes[0][1]).zoom, 2.9);
  mock.timers.tick(1000);
  assert.equal(storage.writes.length, 1);
});

test("a failed write is dropped and the next change tries again", () => {
  let fail = true;
  const writes = [];
  const store = createStore({
    getItem: () => null,
    setItem(key, value) {
      if (fail) throw new Error("QuotaExceededError");
      writes.push(value);
    },
  });
  store.set({ grid: true });
  mock.timers.tick(150);
  assert.equal(store.get().grid, true);
  fail = false;
  store.set({ mirror: true });
  mock.timers.tick(150);
  assert.equal(writes.length, 1);
  assert.equal(JSON.parse(writes[0]).grid, true);
});

test("listeners run at once, in order, once each, and can be removed", () => {
  const store = createStore(memory(undefined));
  const seen = [];
  const a = (s) => seen.push(["a", s.zoom]);
  const b = (s) => seen.push(["b", s.zoom]);
  const stopA = store.subscribe(a);
  store.subscribe(a);
  store.subscribe(b);
  store.set({ zoom: 2 });
  assert.deepEqual(seen, [["a", 2], ["b", 2]]);
  stopA();
  store.set({ zoom: 3 });
  assert.deepEqual(seen.slice(2), [["b", 3]]);
});

test("a listener that sets again sees the newer state before the outer set returns", () => {
  const store = createStore(memory(undefined));
  const zooms = [];
  store.subscribe((s) => {
    zooms.push(s.zoom);
    if (s.zoom === 2) store.set({ zoom: 3 });
  });
  store.set({ zoom: 2 });
  assert.deepEqual(zooms, [2, 3]);
  assert.equal(store.get().zoom, 3);
});

test("clamp converts as a number and gives the fallback unclamped", () => {
  const cases = [
    { args: ["3", 1, 4, 1], want: 3 },
    { args: [null, 1, 4, 2], want: 1 },
    { args: ["", -1, 1, 9], want: 0 },
    { args: [false, 1, 4, 2], want: 1 },
    { args: ["x", 1, 4, 99], want: 99 },
    { args: [undefined, 1, 4, -5], want: -5 },
    { args: [Infinity, 1, 4, 2], want: 2 },
    { args: [Symbol("s"), 1, 4, 2], want: 2 },
    { args: [7, 1, 4, 2], want: 4 },
  ];
  for (const c of cases) assert.equal(clamp(...c.args), c.want, String(c.args[0]?.toString()));
});
