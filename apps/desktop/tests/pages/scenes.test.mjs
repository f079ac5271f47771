// lib/scenes: cleaning stored lists, comparing looks, adding and removing, the patch that puts a
// scene back, and the words that describe a look.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  MAX_SCENES,
  activeScene,
  addScene,
  cleanScenes,
  describeLook,
  lookOf,
  newSceneId,
  removeScene,
  sameLook,
  sceneBoard,
  scenePatch,
} from "../../../../apps/desktop/ui/lib/scenes.js";
import { DEFAULTS, mergePatch } from "../../../../apps/desktop/ui/lib/store.js";

// A saved-choices state: the defaults with some fields changed.
function state(patch = {}) {
  return mergePatch(DEFAULTS, patch);
}

test("cleanScenes keeps valid entries once each and cleans their looks", () => {
  const raw = [
    { id: "a", name: "  Client call ", look: { background: { mode: "weird", radius: 900 }, appearance: { smoothing: 4 } } },
    { id: "a", name: "Same id", look: {} },
    { id: "", name: "No id", look: {} },
    { id: "c", name: "   ", look: {} },
    null,
    "text",
    { id: 5, name: "Number id" },
  ];
  const cleaned = cleanScenes(raw);
  assert.equal(cleaned.length, 1);
  assert.equal(cleaned[0].id, "a");
  assert.equal(cleaned[0].name, "Client call");
  assert.deepEqual(cleaned[0].look.background, { mode: "none", radius: 50, preset: "orvanta" });
  assert.equal(cleaned[0].look.appearance.smoothing, 1);
  assert.equal(cleaned[0].look.autoFrame, false);

  for (const notAList of [null, {}, "s", 3, { 0: raw[0], length: 1 }]) {
    assert.deepEqual(cleanScenes(notAList), [], JSON.stringify(notAList));
  }
});

test("a skipped entry does not take its id, and taking stops at twelve", () => {
  const cleaned = cleanScenes([
    { id: "x", name: "", look: {} },
    { id: "x", name: "Kept", look: {} },
  ]);
  assert.deepEqual(cleaned.map((s) => s.name), ["Kept"]);

  const many = Array.from({ length: 15 }, (_, i) => ({ id: `s${i}`, name: `N${i}`, look: {} }));
  assert.deepEqual(cleanScenes(many).map((s) => s.id), many.slice(0, MAX_SCENES).map((s) => s.id));
});

test("names are cut to forty characters, counted as characters and not code units", () => {
  const cases = [
    { name: "a".repeat(41), want: "a".repeat(40) },
    { name: "😀".repeat(40), want: "😀".repeat(40) },
    { name: "😀".repeat(41), want: "😀".repeat(40) },
    { name: 7, want: null },
  ];
  for (const c of cases) {
    const cleaned = cleanScenes([{ id: "i", name: c.name, look: {} }]);
    assert.equal(cleaned[0]?.name ?? null, c.want, String(c.name));
  }
});

test("look radius: rounded, then bounded; what does not convert gives 12", () => {
  const cases = [
    { radius: null, want: 1 },
    { radius: 0.4, want: 1 },
    { radius: "22.5", want: 23 },
    { radius: 51, want: 50 },
    { radius: "wide", want: 12 },
    { radius: undefined, want: 12 },
  ];
  for (const c of cases) {
    const [scene] = cleanScenes([{ id: "i", name: "n", look: { background: { radius: c.radius } } }]);
    assert.equal(scene.look.background.radius, c.want, String(c.radius));
  }
});

test("sameLook: the fields each mode uses, and appearance to two decimals", () => {
  const blur = (radius, extra = {}) => ({ background: { mode: "blur", radius, preset: "paper" }, ...extra });
  const cases = [
    { name: "blur radius differs", a: blur(10), b: blur(11), want: false },
    { name: "blur preset ignored", a: blur(10), b: { background: { mode: "blur", radius: 10, preset: "sage" } }, want: true },
    { name: "none ignores radius and preset", a: { background: { mode: "none", radius: 3, preset: "x" } }, b: { background: { mode: "none", radius: 40 } }, want: true },
    { name: "replace preset differs", a: { background: { mode: "replace", preset: "paper" } }, b: { background: { mode: "replace", preset: "sage" } }, want: false },
    { name: "replace radius ignored", a: { background: { mode: "replace", preset: "paper", radius: 2 } }, b: { background: { mode: "replace", preset: "paper", radius: 20 } }, want: true },
    { name: "warmth 0.401 matches 0.4", a: { appearance: { warmth: 0.4 } }, b: { appearance: { warmth: 0.401 } }, want: true },
    { name: "warmth 0.41 does not", a: { appearance: { warmth: 0.4 } }, b: { appearance: { warmth: 0.41 } }, want: false },
    { name: "auto-frame counts", a: blur(10), b: blur(10, { autoFrame: true }), want: false },
    { name: "eye contact counts", a: {}, b: { appearance: { eye_contact: true } }, want: false },
    { name: "both cleaned first", a: { background: { mode: "odd" } }, b: null, want: true },
  ];
  for (const c of cases) assert.equal(sameLook(c.a, c.b), c.want, c.name);
});

test("addScene trims, replaces a name regardless of case, puts the new scene last, keeps twelve", () => {
  const s = state({ background: { mode: "blur", radius: 20 } });
  let list = addScene([], " Client call ", s, "s1");
  assert.deepEqual(list.map((x) => x.name), ["Client call"]);
  assert.equal(activeScene(list, state({ background: { mode: "blur", radius: 20 }, zoom: 3, pan_x: 1, mirror: true, camera: "other" })), "s1");

  list = addScene(list, "Standup", s, "s2");
  list = addScene(list, "standup", state(), "s3");
  assert.deepEqual(list.map((x) => [x.id, x.name]), [["s1", "Client call"], ["s3", "standup"]]);

  assert.equal(addScene(list, "    ", s, "s4"), list);
  assert.equal(addScene(list, null, s, "s4"), list);

  let many = [];
  for (let i = 0; i < 20; i++) many = addScene(many, `Scene ${i}`, s, `id${i}`);
  assert.deepEqual(many.map((x) => x.id), Array.from({ length: 12 }, (_, i) => `id${i + 8}`));
});

test("turning auto-frame on leaves the saved scene", () => {
  const s = state({ appearance: { smoothing: 0.4 } });
  const list = addScene([], "Look", s, "a");
  assert.equal(activeScene(list, s), "a");
  assert.equal(activeScene(list, mergePatch(s, { autoFrame: true })), null);
  assert.deepEqual(removeScene(list, "a"), []);
  assert.deepEqual(removeScene(list, "b"), list);
});

test("a scene's patch leaves framing, cutout, quality, view and the custom picture alone", () => {
  const before = state({
    zoom: 2.5, pan_x: 0.3, mirror: true,
    background: { cutoff: 0.8, quality: "accurate", view: "mask", custom: "data:image/jpeg;base64,AA", mode: "none" },
  });
  const scene = addScene([], "Paper", state({ background: { mode: "replace", preset: "paper", radius: 7 }, autoFrame: true, appearance: { warmth: 0.3 } }), "p")[0];
  const after = mergePatch(before, scenePatch(scene));
  assert.equal(after.zoom, 2.5);
  assert.equal(after.pan_x, 0.3);
  assert.equal(after.mirror, true);
  assert.equal(after.background.cutoff, 0.8);
  assert.equal(after.background.quality, "accurate");
  assert.equal(after.background.view, "mask");
  assert.equal(after.background.custom, "data:image/jpeg;base64,AA");
  assert.equal(after.background.mode, "replace");
  assert.equal(after.background.preset, "paper");
  assert.equal(after.background.radius, 7);
  assert.equal(after.autoFrame, true);
  assert.equal(after.appearance.warmth, 0.3);
  assert.equal(activeScene([scene], after), "p");
});

test("describeLook names the parts in order", () => {
  const cases = [
    { look: {}, want: "Plain camera" },
    { look: { background: { mode: "blur" }, appearance: { smoothing: 0.4 }, autoFrame: true }, want: "Blur · Touch up 40% · Auto-frame" },
    { look: { background: { mode: "replace" }, appearance: { smoothing: 0.001, orvanta_light: 0.5, low_light: true, warmth: -0.2, eye_contact: true } }, want: "Picture · Orvanta Light · Low light · Cooler · Eye contact" },
    { look: { appearance: { warmth: 0.0011 } }, want: "Warmer" },
    { look: { appearance: { warmth: 0.001, orvanta_light: 0.001 } }, want: "Plain camera" },
  ];
  for (const c of cases) assert.equal(describeLook(c.look), c.want, JSON.stringify(c.look));
});

test("the board lists ids and names in order with the active id", () => {
  const list = addScene(addScene([], "One", state(), "a"), "Two", state({ grid: true, background: { mode: "blur" } }), "b");
  assert.deepEqual(sceneBoard(list, activeScene(list, state({ background: { mode: "blur" } }))), {
    scenes: [{ id: "a", name: "One" }, { id: "b", name: "Two" }],
    active: "b",
  });
  assert.deepEqual(sceneBoard([], null), { scenes: [], active: null });
  assert.deepEqual(lookOf(state()), { background: { mode: "none", radius: 12, preset: "orvanta" }, appearance: DEFAULTS.appearance, autoFrame: false });
});

test("a new id is time in base 36 and never one that is taken", () => {
  assert.equal(newSceneId([], 36 ** 2), "s100");
  assert.equal(newSceneId([{ id: "s100" }, { id: "s101" }], 36 ** 2), "s102");
});
