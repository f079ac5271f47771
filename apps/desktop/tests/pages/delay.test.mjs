// The delay line's pure parts: the frame ring's depth, pinning and release, the media clock, the
// luma grid's size and grey levels, and the support pass over the offline segmenter's masks.
import { test } from "node:test";
import assert from "node:assert/strict";
import { FrameRing } from "../../../../apps/desktop/ui/engine/frame-ring.js";
import { MediaClock } from "../../../../apps/desktop/ui/engine/media-clock.js";
import {
  createMatteFilter,
  grey,
  gridFromPixels,
  lumaGridSize,
} from "../../../../apps/desktop/ui/engine/matte.js";

// A frame whose image and bitmap count their closes.
function frame(closes) {
  const closer = (what) => ({ close: () => closes.push(what) });
  const record = {};
  record.image = closer("image");
  record.bitmap = closer("bitmap");
  return record;
}

test("a pinned frame stays while newer ones push the oldest out, and each closes once", () => {
  const ring = new FrameRing({ maxDepth: 3 });
  const closes = [];
  const first = ring.add(frame(closes));
  ring.pin(first.id);
  for (let i = 0; i < 9; i++) ring.add(frame(closes));
  assert.equal(ring.size, 3);
  assert.ok(ring.frames.has(first.id), "the frame on display is kept");
  assert.equal(closes.length, 2 * 7, "seven frames let go, image and bitmap each");
  ring.clear();
  ring.clear();
  assert.equal(closes.length, 2 * 10, "every frame closed exactly once");
  assert.equal(ring.size, 0);
  assert.equal(ring.pinned, null);
});

test("the ring holds between three frames and its depth plus one", () => {
  const cases = [
    { latency: 0, held: 3 },
    { latency: 65, held: 4 }, // depth 3
    { latency: 200, held: 8 },
    { latency: 10_000, held: 12 },
  ];
  for (const c of cases) {
    const ring = new FrameRing();
    ring.observeLatency(c.latency);
    for (let i = 0; i < 20; i++) ring.add({});
    assert.equal(ring.size, c.held, `latency ${c.latency}`);
  }
  const ring = new FrameRing();
  ring.observeLatency(65);
  assert.equal(ring.depth, 3);
});

test("masks align only with a held frame of the ring's epoch", () => {
  const ring = new FrameRing();
  assert.equal(ring.latest(0), null, "an empty ring");
  const a = ring.add({});
  const b = ring.add({});
  assert.equal(ring.latest(a.id), b);
  assert.equal(ring.latest(b.id), null);
  assert.equal(ring.align({ id: a.id, epoch: a.epoch }), a);
  assert.equal(ring.align({ id: a.id, epoch: a.epoch + 1 }), null);
  assert.equal(ring.align({ id: 99, epoch: a.epoch }), null);
  ring.clear();
  assert.equal(ring.align({ id: a.id, epoch: a.epoch }), null, "after a clear");
  const c = ring.add({});
  assert.ok(c.id > b.id, "ids are never reused");
  assert.equal(c.epoch, a.epoch + 1);
});

test("the media clock rises one step per new frame", () => {
  const cases = [
    {
      name: "a camera reporting media time 0 with a rising frame count",
      frames: Array.from({ length: 30 }, (_, i) => [1000 + (i * 1000) / 30, { mediaTime: 0, presentedFrames: i }, 0]),
      last: 29 / 30,
      count: 30,
    },
    {
      name: "a clip looping back to 0 still rises",
      frames: [
        [0, { mediaTime: 9.9, presentedFrames: 1 }, 9.9],
        [40, { mediaTime: 9.94, presentedFrames: 2 }, 9.94],
        [80, { mediaTime: 0, presentedFrames: 3 }, 0],
      ],
      last: 9.94 + 0.04,
      count: 3,
    },
    {
      name: "the same frame seen again gives nothing",
      frames: [
        [0, { mediaTime: 1, presentedFrames: 5 }, 1],
        [16, { mediaTime: 1, presentedFrames: 5 }, 1],
      ],
      last: 1,
      count: 1,
    },
    {
      name: "without frame metadata the video's time stands in",
      frames: [
        [0, undefined, 2],
        [33, undefined, 2.033],
        [66, undefined, NaN],
      ],
      last: 2.033,
      count: 2,
    },
    {
      name: "a seek forward steps by the wall time, at least a millisecond",
      frames: [
        [100, { mediaTime: 1, presentedFrames: 1 }, 1],
        [100, { mediaTime: 30, presentedFrames: 2 }, 30],
      ],
      last: 1.001,
      count: 2,
    },
  ];
  for (const c of cases) {
    const clock = new MediaClock();
    const times = c.frames.map(([t, m, current]) => clock.advance(t, m, current)).filter((v) => v !== null);
    assert.equal(times.length, c.count, c.name);
    assert.ok(Math.abs(times.at(-1) - c.last) < 1e-9, `${c.name}: ${times.at(-1)}`);
    for (let i = 1; i < times.length; i++) assert.ok(times[i] > times[i - 1], c.name);
  }
  const clock = new MediaClock();
  clock.advance(0, { mediaTime: 5, presentedFrames: 1 }, 5);
  clock.reset();
  assert.equal(clock.advance(10, { mediaTime: 7, presentedFrames: 1 }, 7), 7, "after reset, the raw time");
});

test("the luma grid is a rounded quarter of the mask, grey as the native grid weighs it", () => {
  const sizes = [
    { mask: [256, 256], grid: [64, 64] },
    { mask: [4, 4], grid: [1, 1] },
    { mask: [7, 5], grid: [2, 1] }, // rounded where the native grid floors: 1 x 1 there
    { mask: [1, 1], grid: [1, 1] },
    { mask: [10, 6], grid: [3, 2] }, // 2.5 and 1.5 round up
  ];
  for (const s of sizes) {
    const g = lumaGridSize(...s.mask);
    assert.deepEqual([g.width, g.height], s.grid, `mask ${s.mask}`);
  }
  assert.equal(grey(255, 255, 255), 255);
  assert.equal(grey(255, 0, 0), 76);
  assert.equal(grey(0, 255, 0), 149);
  assert.equal(grey(0, 0, 255), 28);
  const grid = gridFromPixels(new Uint8ClampedArray([10, 20, 30, 255, 200, 100, 0, 255]), 2, 1);
  assert.deepEqual([...grid.values], [grey(10, 20, 30), grey(200, 100, 0)]);
});

test("the support pass keeps uncertain pixels joined to confident ones", () => {
  const cases = [
    { name: "a confident pixel lends support to its uncertain neighbour", size: [2, 1], values: [1, 0.5], hysteresis: true, out: [255, 125] },
    { name: "a lone uncertain pixel is shown at 92 %", size: [1, 1], values: [0.5], hysteresis: true, out: [117] },
    { name: "native masks have no support pass", size: [1, 1], values: [0.5], hysteresis: false, out: [128] },
    { name: "support spreads four pixels and no further", size: [6, 1], values: [1, 0.5, 0.5, 0.5, 0.5, 0.5], hysteresis: true, out: null },
  ];
  for (const c of cases) {
    const filter = createMatteFilter({ width: c.size[0], height: c.size[1], hysteresis: c.hysteresis });
    const out = filter.apply(Float32Array.from(c.values), 33.333, true, null);
    if (c.out) {
      assert.deepEqual([...out], c.out, c.name);
      continue;
    }
    // 0.5 seeds nothing; the confident pixel's support reaches pixels 1 to 4 only
    assert.equal(out[5], 117, c.name);
    for (let i = 1; i <= 4; i++) assert.ok(out[i] > 117, `${c.name}: pixel ${i} is ${out[i]}`);
  }
});

test("support fades over about 100 ms once its seed goes", () => {
  const filter = createMatteFilter({ width: 2, height: 1, hysteresis: true });
  filter.apply(Float32Array.from([1, 0.5]), 33.333, true, null);
  // The seed goes to background at once (a large change without a grid follows within
  // milliseconds); the second pixel's value stays 0.5 and its support only fades.
  const later = filter.apply(Float32Array.from([0, 0.5]), 100, false, null);
  assert.equal(later[0], 0);
  const expected = Math.round(0.5 * (0.92 + 0.08 * 0.75264 * Math.exp(-1)) * 255);
  assert.ok(Math.abs(later[1] - expected) <= 1, `${later[1]} against ${expected}`);
});
