// lib/sync: the picture key, the settings record derived from the choices, and when the record
// and the picture are sent (the 200 ms debounce, the last sent key and its re-sends).
import { test, beforeEach, afterEach, mock } from "node:test";
import assert from "node:assert/strict";
import {
  createSettingsSync,
  pictureHash,
  pictureKey,
  settingsRecord,
} from "../../../../apps/desktop/ui/lib/sync.js";
import { DEFAULTS, mergePatch } from "../../../../apps/desktop/ui/lib/store.js";

beforeEach(() => mock.timers.enable({ apis: ["setTimeout"] }));
afterEach(() => mock.timers.reset());

// Lets the sync's promise chains run.
const settle = () => new Promise((resolve) => setImmediate(resolve));

test("the picture key names the preset or the decoded custom picture", () => {
  const url12 = "data:image/j";
  const long = "data:image/jpeg;base64," + "A".repeat(300);
  const cases = [
    { bg: { preset: "paper" }, decoded: false, want: "window:paper" },
    { bg: { preset: "nowhere" }, decoded: false, want: "window:nowhere" },
    { bg: { preset: "custom", custom: null }, decoded: true, want: "" },
    { bg: { preset: "custom", custom: url12 }, decoded: false, want: "" },
    { bg: { preset: "custom", custom: url12 }, decoded: true, want: "window:custom:12:100" },
    // characters 0, 97, 194 and 291 of the long text: "d", then three "A"s
    { bg: { preset: "custom", custom: long }, decoded: true, want: `window:custom:${long.length}:${((100 * 31 + 65) * 31 + 65) * 31 + 65}` },
  ];
  for (const c of cases) assert.equal(pictureKey(c.bg, c.decoded), c.want, JSON.stringify(c.bg).slice(0, 60));
});

test("the hash wraps to 32 bits and reads unsigned", () => {
  const text = Array.from({ length: 97 * 10 }, (_, i) => (i % 97 === 0 ? "\uffff" : "x")).join("");
  let want = 0n;
  for (let i = 0; i < 10; i++) want = (want * 31n + 0xffffn) % 2n ** 32n;
  assert.equal(pictureHash(text), Number(want));
  assert.equal(pictureHash(""), 0);
});

test("the record follows the choices", () => {
  const on = mergePatch(DEFAULTS, {
    zoom: 2, pan_x: -0.5, pan_y: 0.25, mirror: true, autoFrame: true, showAndTell: true,
    background: { mode: "blur", radius: 20, cutoff: 0.9, softness: 0.1, steadiness: 0.7 },
    appearance: { smoothing: 0.4, eye_contact: true, orvanta_light: 0.6 },
  });
  const cases = [
    {
      name: "faces available",
      s: on, ctx: { autoAvailable: true, key: "" },
      want: { framing: { zoom: 2, pan_x: -0.5, pan_y: 0.25, mirror: true, auto_frame: true, show_and_tell: true }, background: { mode: "blur", radius: 20 } },
    },
    {
      name: "without face finding, auto-frame and show-and-tell are off",
      s: on, ctx: { autoAvailable: false, key: "" },
      want: { framing: { zoom: 2, pan_x: -0.5, pan_y: 0.25, mirror: true, auto_frame: false, show_and_tell: false }, background: { mode: "blur", radius: 20 } },
    },
    {
      name: "replace with a key",
      s: mergePatch(on, { background: { mode: "replace" } }), ctx: { autoAvailable: true, key: "window:paper" },
      want: { background: { mode: "replace", image_path: "window:paper" } },
    },
    {
      name: "replace before the picture is decoded",
      s: mergePatch(on, { background: { mode: "replace" } }), ctx: { autoAvailable: true, key: "" },
      want: { background: { mode: "none" } },
    },
    { name: "none", s: DEFAULTS, ctx: { autoAvailable: true, key: "" }, want: { background: { mode: "none" } } },
  ];
  for (const c of cases) {
    const record = settingsRecord(c.s, c.ctx);
    for (const [k, v] of Object.entries(c.want)) assert.deepEqual(record[k], v, `${c.name}: ${k}`);
  }
  const record = settingsRecord(on, { autoAvailable: false, key: "" });
  assert.deepEqual(Object.keys(record), ["framing", "background", "noise", "output_width", "output_height", "output_fps", "cutout", "appearance"]);
  assert.equal(record.noise, "off");
  assert.deepEqual([record.output_width, record.output_height, record.output_fps], [1280, 720, 30]);
  assert.deepEqual(record.cutout, { cutoff: 0.9, softness: 0.1, steadiness: 0.7 });
  // the saved eye-contact and lighting values go as they are, faces or not
  assert.deepEqual(record.appearance, { smoothing: 0.4, low_light: false, warmth: 0, orvanta_light: 0.6, eye_contact: true });
});

// A sync over a state the test changes, a native side that records calls, and pictures that
// encode to their own name's bytes.
function harness({ failPicture = () => false, encodeNothing = false } = {}) {
  const calls = [];
  const page = { s: DEFAULTS, autoAvailable: false, custom: null };
  const sync = createSettingsSync({
    invoke(command, args, options) {
      calls.push({ command, args, key: options?.headers?.key });
      if (command === "set_window_picture" && failPicture()) return Promise.reject(new Error("Could not read"));
      return Promise.resolve(null);
    },
    state: () => page.s,
    context: () => ({
      autoAvailable: page.autoAvailable,
      customDecoded: page.custom !== null,
      picture: (s) => (s.background.preset === "custom" ? page.custom : { name: s.background.preset }),
    }),
    encode: (picture) => (encodeNothing ? null : new TextEncoder().encode(picture.name)),
  });
  const set = (patch) => {
    page.s = mergePatch(page.s, patch);
    sync.schedule();
  };
  return { calls, page, sync, set, kinds: () => calls.map((c) => c.command) };
}

test("a burst of changes sends set_settings once, 200 ms after the last", async () => {
  const h = harness();
  for (let i = 1; i <= 10; i++) {
    h.set({ background: { mode: "blur", radius: i } });
    mock.timers.tick(50);
  }
  await settle();
  assert.deepEqual(h.kinds(), []);
  mock.timers.tick(150);
  await settle();
  assert.deepEqual(h.kinds(), ["set_settings"]);
  assert.deepEqual(h.calls[0].args.settings.background, { mode: "blur", radius: 10 });
});

test("nothing is sent without the bridge", async () => {
  const sync = createSettingsSync({ invoke: null, state: () => DEFAULTS, context: () => ({}), encode: () => null });
  sync.schedule();
  mock.timers.tick(1000);
  sync.run();
  await settle();
  assert.equal(sync.lastSentKey, "");
});

test("the picture follows the record only when its key changes, and again after replace comes back", async () => {
  const h = harness();
  const step = async (patch) => {
    h.set(patch);
    mock.timers.tick(200);
    await settle();
    const sent = h.calls.splice(0);
    return sent.map((c) => (c.command === "set_window_picture" ? `picture ${c.key}` : c.args.settings.background.mode));
  };
  assert.deepEqual(await step({ background: { mode: "replace", preset: "paper" } }), ["replace", "picture window:paper"]);
  assert.deepEqual(await step({ background: { preset: "paper" } }), ["replace"]);
  assert.deepEqual(await step({ background: { preset: "sage" } }), ["replace", "picture window:sage"]);
  assert.deepEqual(await step({ background: { preset: "paper" } }), ["replace", "picture window:paper"]);
  assert.deepEqual(await step({ background: { mode: "blur" } }), ["blur"]);
  assert.deepEqual(await step({ background: { mode: "replace" } }), ["replace", "picture window:paper"]);
});

test("a custom picture is sent once it is decoded, under its key", async () => {
  const url = "data:image/j";
  const h = harness();
  h.set({ background: { mode: "replace", preset: "custom", custom: url } });
  mock.timers.tick(200);
  await settle();
  assert.deepEqual(h.calls.map((c) => c.args?.settings?.background ?? c.key), [{ mode: "none" }]);
  h.calls.length = 0;

  h.page.custom = { name: "mine" };
  h.sync.run(); // as the decoding does
  await settle();
  assert.deepEqual(h.calls.map((c) => c.args?.settings?.background ?? c.key), [
    { mode: "replace", image_path: "window:custom:12:100" },
    "window:custom:12:100",
  ]);
  assert.deepEqual([...h.calls[1].args], [...new TextEncoder().encode("mine")]);
});

test("a failed send or an empty encoding is tried again at the next sync", async () => {
  for (const options of [{ failPicture: (() => { let n = 0; return () => n++ === 0; })() }, { encodeNothing: true }]) {
    const h = harness(options);
    h.set({ background: { mode: "replace", preset: "dusk" } });
    mock.timers.tick(200);
    await settle();
    assert.equal(h.sync.lastSentKey, "");
    h.sync.run();
    await settle();
    const pictures = h.calls.filter((c) => c.command === "set_window_picture").length;
    assert.equal(pictures, options.encodeNothing ? 0 : 2, JSON.stringify(Object.keys(options)));
    if (!options.encodeNothing) assert.equal(h.sync.lastSentKey, "window:dusk");
  }
});

test("a second sync while the picture is encoding does not send it twice", async () => {
  const h = harness();
  h.set({ background: { mode: "replace", preset: "sand" } });
  h.sync.run();
  h.sync.run();
  await settle();
  assert.equal(h.calls.filter((c) => c.command === "set_window_picture").length, 1);
  assert.equal(h.calls.filter((c) => c.command === "set_settings").length, 2);
});
