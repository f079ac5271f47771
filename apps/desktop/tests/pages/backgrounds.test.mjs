// The Replace background's pictures and the away card: presets by id, the size a picture is
// shrunk to, the saved choices kept when the picture does not fit, and the card's geometry.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  PRESETS,
  drawPreset,
  fitWithin,
  keepChoicesWithoutPicture,
  presetById,
} from "../../../../apps/desktop/ui/lib/backgrounds.js";
import { awayCardLayout, paintAwayCard } from "../../../../apps/desktop/ui/lib/away-card.js";
import { DEFAULTS, STORAGE_KEY, mergePatch } from "../../../../apps/desktop/ui/lib/store.js";

test("a preset id that names no preset gives the first", () => {
  assert.equal(presetById("sage").name, "Sage");
  for (const id of ["nowhere", "custom", "", null, undefined]) assert.equal(presetById(id), PRESETS[0]);
});

test("a preset is three fills over the whole area: wash, light pool, darker edges", () => {
  const calls = [];
  const gradient = (kind, args) => {
    const g = { kind, args, stops: [] };
    g.addColorStop = (at, colour) => g.stops.push([at, colour]);
    calls.push(g);
    return g;
  };
  const fills = [];
  const ctx = {
    createLinearGradient: (...a) => gradient("linear", a),
    createRadialGradient: (...a) => gradient("radial", a),
    fillRect: (...a) => fills.push({ style: ctx.fillStyle, rect: a }),
  };
  drawPreset(ctx, 1000, 500, presetById("dusk"));
  assert.deepEqual(fills.map((f) => f.rect), [[0, 0, 1000, 500], [0, 0, 1000, 500], [0, 0, 1000, 500]]);
  assert.deepEqual(fills.map((f) => f.style), calls);
  assert.deepEqual(calls[0].args, [0, 0, 1000, 500]);
  assert.deepEqual(calls[0].stops, [[0, "#3f6072"], [1, "#1b2933"]]);
  assert.deepEqual(calls[1].args, [280, 110, 0, 280, 110, 750]);
  assert.deepEqual(calls[1].stops, [[0, "rgba(255,190,140,0.2)"], [1, "rgba(255,255,255,0)"]]);
  assert.deepEqual(calls[2].args, [500, 250, 225, 500, 250, 750]);
  assert.deepEqual(calls[2].stops, [[0, "rgba(0,0,0,0)"], [1, "rgba(0,0,0,0.28)"]]);
});

test("a picture shrinks to fit both sides within 1920 x 1080 and never grows", () => {
  const cases = [
    { size: [4000, 3000], want: [1440, 1080] },
    { size: [1000, 500], want: [1000, 500] },
    { size: [1920, 1080], want: [1920, 1080] },
    { size: [3840, 1080], want: [1920, 540] },
    // a tall picture is bounded by its height, so its data URL stays small enough to save
    { size: [1000, 4000], want: [270, 1080] },
    { size: [20000, 3], want: [1920, 1] },
    { size: [1, 50000], want: [1, 1080] },
  ];
  for (const { size, want } of cases) {
    assert.deepEqual(fitWithin(...size), { width: want[0], height: want[1] }, size.join(" x "));
  }
});

// Local storage with a quota in characters, as the web view's throws when a write is too large.
function quotaStorage(limit) {
  const items = new Map();
  return {
    items,
    getItem: (key) => (items.has(key) ? items.get(key) : null),
    setItem(key, value) {
      if (String(value).length > limit) throw new Error("QuotaExceededError");
      items.set(key, String(value));
    },
  };
}

test("a refused save keeps the other choices without the picture, and says which went", () => {
  const picture = "data:image/jpeg;base64," + "A".repeat(5000);
  const cases = [
    {
      name: "the picture fits",
      limit: 100_000,
      state: { background: { mode: "replace", preset: "custom", custom: picture } },
      told: [true],
      saved: { mode: "replace", preset: "custom", custom: picture },
    },
    {
      name: "the picture does not fit: the first preset in its place",
      limit: 2000,
      state: { mirror: true, background: { mode: "replace", preset: "custom", custom: picture, radius: 30 } },
      told: [false],
      saved: { mode: "replace", preset: "orvanta", custom: null, radius: 30 },
    },
    {
      name: "a preset is chosen and the unused picture does not fit",
      limit: 2000,
      state: { background: { mode: "replace", preset: "sage", custom: picture } },
      told: [false],
      saved: { mode: "replace", preset: "sage", custom: null },
    },
  ];
  for (const c of cases) {
    const storage = quotaStorage(c.limit);
    const told = [];
    const safe = keepChoicesWithoutPicture(storage, (kept) => told.push(kept));
    const state = mergePatch(DEFAULTS, c.state);
    safe.setItem(STORAGE_KEY, JSON.stringify(state));
    assert.deepEqual(told, c.told, c.name);
    const saved = JSON.parse(safe.getItem(STORAGE_KEY));
    for (const [field, value] of Object.entries(c.saved)) {
      assert.equal(saved.background[field], value, `${c.name}: ${field}`);
    }
    // everything else is saved as it stands
    assert.deepEqual({ ...saved, background: null }, { ...JSON.parse(JSON.stringify(state)), background: null }, c.name);
  }
});

test("a save refused even without a picture, or without one to leave out, fails as before", () => {
  const told = [];
  const tiny = keepChoicesWithoutPicture(quotaStorage(10), (kept) => told.push(kept));
  assert.throws(() => tiny.setItem(STORAGE_KEY, JSON.stringify(DEFAULTS)), /Quota/);
  const withPicture = mergePatch(DEFAULTS, { background: { custom: "data:image/png;base64,AAAA" } });
  assert.throws(() => tiny.setItem(STORAGE_KEY, JSON.stringify(withPicture)), /Quota/);
  // another key is no saved-choices text: passed through as it is
  assert.throws(() => tiny.setItem("orvanta.meeting-camera", "a long camera name"), /Quota/);
  assert.deepEqual(told, []);
});

test("the away card's lengths and font sizes scale with its height", () => {
  const base = awayCardLayout(1280, 720);
  assert.deepEqual(base.mark, { x: 640, y: 290, radius: 54, fill: "rgba(255,255,255,0.14)" });
  // the bars end 10 left of the centre and start 10 right of it, centred on the mark
  assert.deepEqual(
    base.bars.map((b) => [b.x, b.y, b.width, b.height, b.radius]),
    [[618, 269, 12, 42, 4], [650, 269, 12, 42, 4]]
  );
  assert.deepEqual([base.title.x, base.title.y, base.line.x, base.line.y], [640, 394, 640, 458]);
  assert.match(base.title.font, /^700 64px -apple-system, "SF Pro Display", "Helvetica Neue", sans-serif$/);
  assert.match(base.line.font, /^500 26px /);
  assert.equal(base.title.shadow.blur, 18);

  const big = awayCardLayout(1920, 1080);
  assert.deepEqual(big.mark, { ...base.mark, x: 960, y: 435, radius: 81 });
  assert.deepEqual(
    big.bars.map((b) => [b.x, b.y, b.width, b.height, b.radius]),
    [[927, 403.5, 18, 63, 6], [975, 403.5, 18, 63, 6]]
  );
  assert.deepEqual([big.title.y, big.line.y], [591, 687]);
  assert.match(big.title.font, /^700 96px /);
  assert.match(big.line.font, /^500 39px /);
  assert.equal(big.title.shadow.blur, 27);
});

test("the card paints the mark, two bars, the title with its shadow and the line without", () => {
  const ops = [];
  const ctx = new Proxy(
    {},
    {
      get: (target, name) =>
        name in target ? target[name] : (...args) => ops.push({ op: name, args, fill: target.fillStyle, shadow: target.shadowBlur ?? 0, font: target.font }),
      set: (target, name, value) => ((target[name] = value), true),
    }
  );
  paintAwayCard(ctx, 1280, 720);
  const drawn = ops.filter((o) => o.op === "fill" || o.op === "fillText");
  assert.deepEqual(
    drawn.map((o) => [o.op, o.fill, o.shadow, o.args[0] ?? null]),
    [
      ["fill", "rgba(255,255,255,0.14)", 0, null],
      ["fill", "#ffffff", 0, null],
      ["fill", "#ffffff", 0, null],
      ["fillText", "#ffffff", 18, "Be right back"],
      ["fillText", "rgba(255,255,255,0.72)", 0, "I will be back in a moment"],
    ]
  );
  assert.deepEqual(drawn[3].args.slice(1), [640, 394]);
  assert.deepEqual(drawn[4].args.slice(1), [640, 458]);
  assert.equal(ctx.textAlign, "center");
  assert.equal(ctx.textBaseline, "middle");
  // nothing paints the whole area: the rest stays transparent
  assert.equal(ops.some((o) => o.op === "fillRect"), false);
});
