// engine/tuning and engine/look against the native engine: a table of cases printed by the
// native engine's own functions (engine_cases.cpp) must come out of the page's modules too,
// exactly where the page computes in 32-bit floats as the native engine does (the constants, the
// low-light gain and curve, the light's spot and follower), within one 32-bit step of the
// native value where the page computes in doubles (the matte parameters and the smoothing).
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { fileURLToPath } from "node:url";
import path from "node:path";
import { TUNING_DEFAULTS, tuningParams } from "../../../../apps/desktop/ui/engine/tuning.js";
import {
  LOOK,
  ORVANTA,
  createLightMeter,
  createOrvantaLight,
  lightCurve,
  lightGain,
  lookParams,
  spotFor,
  spotInOutput,
} from "../../../../apps/desktop/ui/engine/look.js";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../../..");
const tool =
  process.env.ORVANTA_ENGINE_CASES ?? path.join(root, "build/apps/desktop/orvanta_engine_cases");
const skip = existsSync(tool) ? false : "the native table of cases is not built";
const table = skip ? null : JSON.parse(execFileSync(tool, { encoding: "utf8" }));

// The distance from a 32-bit float to the next one away from zero.
function step32(value) {
  const f = new Float32Array([Math.abs(value)]);
  const bits = new Uint32Array(f.buffer);
  const at = f[0];
  bits[0] += 1;
  return f[0] - at;
}

// The page's double may differ from the native float by at most one 32-bit step.
function near(page, native, what) {
  assert.ok(
    Math.abs(page - native) <= step32(native),
    `${what}: page ${page}, native ${native} (${(Math.abs(page - native) / step32(native)).toFixed(2)} steps)`
  );
}

function sameSpot(page, native, what) {
  if (native === null) return assert.equal(page, null, what);
  assert.notEqual(page, null, what);
  for (const k of ["cx", "cy", "rx", "ry"]) assert.equal(page[k], native[k], `${what} ${k}`);
}

const f32 = Math.fround;

test("the constants are the native engine's", { skip }, () => {
  const { look, orvanta, tuningDefaults } = table.constants;
  assert.equal(f32(LOOK.threshold), look.threshold);
  assert.equal(f32(LOOK.lightTarget), look.lightTarget);
  assert.equal(f32(LOOK.lightMaxGain), look.lightMaxGain);
  assert.equal(LOOK.lightSeconds, look.lightSeconds);
  assert.equal(f32(LOOK.warmthShift), look.warmthShift);
  for (const k of ["dim", "lift", "drop", "minFaceShare", "threshold"]) {
    assert.equal(f32(ORVANTA[k]), orvanta[k], k);
  }
  for (const k of ["followSeconds", "fadeSeconds", "lostSeconds"]) assert.equal(ORVANTA[k], orvanta[k], k);
  assert.deepEqual(ORVANTA.reach.map(f32), orvanta.reach);
  assert.deepEqual(ORVANTA.falloff.map(f32), orvanta.falloff);
  assert.deepEqual({ ...TUNING_DEFAULTS }, tuningDefaults);
});

test("matte parameters from the cutout sliders", { skip }, () => {
  for (const c of table.matte) {
    const page = tuningParams(c.cutout);
    for (const k of Object.keys(c.params)) near(page[k], c.params[k], `${JSON.stringify(c.cutout)} ${k}`);
  }
  // 0.5 gives the middle anchors themselves, exactly
  const middle = table.matte.find((c) => c.cutout.cutoff === 0.5 && c.cutout.softness === 0.5 && c.cutout.steadiness === 0.5);
  const page = tuningParams(TUNING_DEFAULTS);
  for (const k of Object.keys(middle.params)) assert.equal(f32(page[k]), middle.params[k], k);
  assert.equal(page.epsilon, 0.001);
});

test("the low-light gain and curve", { skip }, () => {
  for (const c of table.gain) assert.equal(lightGain(c.mean), c.gain, `gain at ${c.mean}`);
  for (const c of table.curve) assert.equal(lightCurve(c.x, c.gain), c.value, `curve ${c.x} at ${c.gain}`);
  assert.equal(lightGain(NaN), 1);
});

test("the smoothing's epsilon and mix, and its box radius for a frame height", { skip }, () => {
  for (const c of table.smooth) {
    const p = lookParams({ smoothing: c.smoothing }, 1, null);
    near(p.epsilon, c.epsilon, `epsilon at ${c.smoothing}`);
    near(p.mix, c.mix, `mix at ${c.smoothing}`);
    assert.equal(Math.max(1, Math.round(LOOK.smoothRadius * c.height)), c.radius, `radius at ${c.height}`);
  }
});

test("the eased gain over a run of frames", { skip }, () => {
  const meter = createLightMeter();
  for (const c of table.meter) {
    if (!c.lowLight) {
      meter.reset();
      assert.equal(meter.gain, c.gain);
      continue;
    }
    assert.equal(meter.update(c.mean, c.seconds), c.gain, `gain at ${c.seconds} s`);
  }
});

test("the light's spot for a sighting and in output pixels", { skip }, () => {
  for (const c of table.spot) {
    sameSpot(spotFor(c.faces, c.aspect), c.spot, `${JSON.stringify(c.faces)} at ${c.aspect}`);
  }
  for (const c of table.spotInOutput) {
    sameSpot(spotInOutput(c.spot, c.camera, c.crop, c.output, c.mirror), c.result, JSON.stringify(c.crop));
  }
});

test("the light's follower over a timeline", { skip }, () => {
  const follower = createOrvantaLight();
  for (const c of table.follower) {
    if (c.observe) {
      follower.observe(c.observe, c.aspect, c.seconds);
      continue;
    }
    const got = follower.step(c.step);
    sameSpot(got?.spot ?? null, c.spot, `spot at ${c.step} s`);
    assert.equal(got?.presence ?? 0, c.presence, `presence at ${c.step} s`);
  }
});
