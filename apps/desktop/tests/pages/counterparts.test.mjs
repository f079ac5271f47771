// The preview engine's framing crop, auto-frame, show-and-tell and matte filter against the
// native engine: a table of cases printed by the native engine's own functions
// (engine_cases.cpp) must come out of the page's modules too, within 32-bit rounding where the
// page's arithmetic order differs. Two differences are the page's on purpose and marked below:
// show-and-tell's reference face is the first of the tallest faces (the native detector takes
// the last), and the luma grid's size is rounded by the canvas scaler (see delay.test.mjs).
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { fileURLToPath } from "node:url";
import path from "node:path";
import * as engine from "../../../../apps/desktop/ui/engine/orvanta-engine.js";
import { createAutoFramer } from "../../../../apps/desktop/ui/engine/autoframe.js";
import { createShowTell } from "../../../../apps/desktop/ui/engine/showtell.js";
import { createMatteFilter } from "../../../../apps/desktop/ui/engine/matte.js";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../../..");
const tool =
  process.env.ORVANTA_ENGINE_CASES ?? path.join(root, "build/apps/desktop/orvanta_engine_cases");
const skip = existsSync(tool) ? false : "the native table of cases is not built";
const table = skip ? null : JSON.parse(execFileSync(tool, { encoding: "utf8", maxBuffer: 64 << 20 }));

function close(page, native, tolerance, what) {
  assert.ok(Math.abs(page - native) <= tolerance, `${what}: page ${page}, native ${native}`);
}

function sameRect(page, native, tolerance, what) {
  if (native === null) return assert.equal(page, null, what);
  assert.notEqual(page, null, what);
  for (const k of Object.keys(native)) close(page[k], native[k], tolerance, `${what} ${k}`);
}

test("the engine module exports exactly its three names", () => {
  assert.deepEqual(Object.keys(engine).sort(), ["OUTPUT_DEFAULT", "createOrvantaEngine", "cropRect"]);
  assert.deepEqual({ ...engine.OUTPUT_DEFAULT }, { width: 1280, height: 720 });
});

test("cropRect: the worked values and the inputs it cleans", () => {
  const whole = { x: 0, y: 0, width: 1920, height: 1080 };
  const cases = [
    { args: [1920, 1080, 1280, 720, {}], rect: whole },
    { args: [2000, 1000, 1000, 1000, {}], rect: { x: 500, y: 0, width: 1000, height: 1000 } },
    { args: [1920, 1080, 720, 1280, {}], rect: { x: 656.25, y: 0, width: 607.5, height: 1080 } },
    { args: [1920, 1080, 1280, 720, { zoom: 20, pan_x: 4, pan_y: -4 }], rect: { x: 1440, y: 0, width: 480, height: 270 } },
    ...[-1, NaN, Infinity, "2"].map((zoom) => ({ args: [1920, 1080, 1280, 720, { zoom }], rect: whole })),
    { args: [1920, 1080, 1280, 720, { mirror: true }], rect: whole },
    { args: [0, 0, 1280, 720, {}], rect: { x: 0, y: 0, width: 0, height: 0 } },
    { args: [NaN, 1080, 1280, 720, {}], rect: { x: 0, y: 0, width: 0, height: 0 } },
    { args: [640, 480, 0, 0, { zoom: 2 }], rect: { x: 160, y: 120, width: 320, height: 240 } },
    { args: [1920, 1080, 1280, 720, undefined], rect: whole },
  ];
  for (const c of cases) assert.deepEqual(engine.cropRect(...c.args), c.rect, JSON.stringify(c.args));
});

test("cropRect against the native crop", { skip }, () => {
  for (const c of table.crop) {
    const page = engine.cropRect(...c.input, ...c.output, c.framing);
    sameRect(page, c.crop, 1e-3, JSON.stringify(c));
  }
});

test("auto-frame over the native timeline", { skip }, () => {
  const { source, output, start, steps } = table.autoframe;
  const framer = createAutoFramer();
  for (const s of steps) {
    if (s.faces.length) framer.observe(s.faces, source, output, s.seconds);
    framer.setAim(!s.manual, s.focus);
    const f = framer.step(start, source, output, s.seconds);
    const what = `at ${s.seconds} s`;
    close(f.zoom, s.framing.zoom, 2e-4, `${what} zoom`);
    close(f.pan_x, s.framing.pan_x, 2e-4, `${what} pan_x`);
    close(f.pan_y, s.framing.pan_y, 2e-4, `${what} pan_y`);
    assert.equal(f.mirror, s.framing.mirror, what);
    assert.equal(!framer.busy(), s.idle, `${what} idle`);
  }
  // the timeline ends with the framer idle, answering the manual framing exactly
  assert.equal(steps.at(-1).idle, true);
});

test("show-and-tell over the native timelines", { skip }, () => {
  table.showtell.forEach((timeline, n) => {
    const detector = createShowTell();
    for (const s of timeline) {
      detector.observe(s.hands, s.faces, s.seconds);
      // On purpose: the page's reference face is the first of the tallest faces, so its answer
      // is the native detector's over the list with that face moved to the end. Without a tie
      // both are the same.
      sameRect(detector.focus(), s.firstTallestFocus, 1e-6, `timeline ${n} at ${s.seconds} s`);
    }
  });
  // the tie is in the table: there the two detectors part
  const tie = table.showtell[2].at(-1);
  assert.notDeepEqual(tie.focus, tie.firstTallestFocus);
});

test("the matte filter over the native run of masks", { skip }, () => {
  const { width, height, steps } = table.matteFilter;
  let filter = null;
  steps.forEach((s, i) => {
    if (!filter || i === 0) filter = createMatteFilter({ width, height, tuning: {} });
    // the page hands the filter its still time through the tuning's steadiness
    const steadiness = { 20: 0, 80: 0.5, 240: 1 }[s.stillMs];
    filter.setTuning({ steadiness });
    const values = Float32Array.from(s.mask, (b) => b / 255);
    const out = filter.apply(values, s.elapsedMs, i === 0, s.grid);
    s.history.forEach((h, p) => {
      close(filter.history()[p], h, 2e-6, `step ${i} pixel ${p}`);
      assert.equal(out[p], Math.round(h * 255), `step ${i} byte ${p}`);
    });
  });
});
