// The appearance look and the lighting effect as the page's engine repeats them: the constants,
// the cleaning of the appearance, the low-light gain with its easing, and the light's spot and
// follower, with the native engine's rules.

export const LOOK = Object.freeze({
  smoothRadius: 0.006,
  smoothSigma: Object.freeze([0.02, 0.06]),
  smoothMix: Object.freeze([0.3, 0.85]),
  lightTarget: 0.45,
  lightMaxGain: 2.4,
  lightSeconds: 0.8,
  warmthShift: 0.12,
  // Smoothing above it is on; so is warmth whose size is above it.
  threshold: 0.001,
  // The darkest sampled mean that the gain is asked for.
  darkestMean: 0.02,
});

export const ORVANTA = Object.freeze({
  dim: 0.45,
  lift: 0.7,
  reach: Object.freeze([1.0, 2.0]),
  drop: 0.35,
  falloff: Object.freeze([0.55, 1.35]),
  followSeconds: 0.25,
  fadeSeconds: 0.5,
  lostSeconds: 1.0,
  minFaceShare: 0.45,
  threshold: 0.001,
});

// The light's rules are computed in 32-bit floats, operation by operation as the native engine
// does, so that the preview's spot, presence and gain are the virtual camera's to the bit.
const f = Math.fround;

// The first easing step counts as one frame at 30 per second; no step counts more than this.
const FIRST_STEP = 1 / 30;
const STEP_CAP = 0.5;

export const APPEARANCE_DEFAULTS = Object.freeze({
  smoothing: 0,
  low_light: false,
  warmth: 0,
  orvanta_light: 0,
  eye_contact: false,
});

// A value converted as a number: text holding a number counts, empty text and null count as 0.
function toNumber(value) {
  try {
    return Number(value);
  } catch {
    return NaN; // a symbol, or an object whose conversion throws
  }
}

function bounded(value, low, high) {
  const n = toNumber(value);
  return Number.isFinite(n) ? Math.min(high, Math.max(low, n)) : 0;
}

export function normalizeAppearance(value) {
  const v = value !== null && typeof value === "object" ? value : {};
  return {
    smoothing: bounded(v.smoothing, 0, 1),
    low_light: v.low_light === true,
    warmth: bounded(v.warmth, -1, 1),
    orvanta_light: bounded(v.orvanta_light, 0, 1),
    eye_contact: v.eye_contact === true,
  };
}

export function changesColour(a) {
  return a.smoothing > LOOK.threshold || a.low_light === true || Math.abs(a.warmth) > LOOK.threshold;
}

export function isLookActive(a) {
  return changesColour(a) || a.orvanta_light > ORVANTA.threshold || a.eye_contact === true;
}

// The gain that a sampled mean brightness asks for: 1 from the target on, more for darker
// pictures, never above the maximum. A mean that is not a finite number counts as 0.5.
export function lightGain(mean) {
  const m = Number.isFinite(mean) ? f(Math.min(1, Math.max(f(LOOK.darkestMean), f(mean)))) : 0.5;
  if (m >= f(LOOK.lightTarget)) return 1;
  const gain = f(f(f(LOOK.lightTarget) * f(1 - m)) / f(f(0.55) * m));
  return Math.min(f(LOOK.lightMaxGain), Math.max(1, gain));
}

// 0 and 1 stay; everything between is lifted when the gain is above 1.
export function lightCurve(x, gain) {
  const [a, g] = [f(x), f(gain)];
  return f(f(a * g) / f(1 + f(f(g - 1) * a)));
}

// The seconds one easing step takes at time t (seconds).
function easeStep(clock, t) {
  if (clock === null) return FIRST_STEP;
  return t > clock ? Math.min(t - clock, STEP_CAP) : 0;
}

// The share of the way an eased value moves in dt seconds, as a 32-bit float.
function ease(dt, timeConstant) {
  return f(1 - Math.exp(-dt / timeConstant));
}

// The low-light gain eased towards each frame's target; times in seconds.
export function createLightMeter() {
  let gain = 1;
  let clock = null;
  return {
    update(mean, seconds) {
      const target = lightGain(mean);
      const dt = easeStep(clock, seconds);
      clock = seconds;
      const from = Math.max(gain, 1);
      gain = f(from + (1 - Math.exp(-dt / LOOK.lightSeconds)) * (target - from));
      return gain;
    },
    get gain() {
      return gain;
    },
    reset() {
      gain = 1;
      clock = null;
    },
  };
}

function finiteFace(f) {
  return (
    f !== null &&
    typeof f === "object" &&
    [f.x, f.y, f.width, f.height].every((v) => typeof v === "number" && Number.isFinite(v))
  );
}

function finiteSpot(s) {
  return [s.cx, s.cy, s.rx, s.ry].every(Number.isFinite);
}

// The one spot that lights the faces of a sighting (aspect = camera width / height), in shares
// of the camera picture; faces lower than a share of the biggest do not widen it. Null without
// a usable face or a positive aspect.
export function spotFor(faces, aspect) {
  const usable = (Array.isArray(faces) ? faces.filter(finiteFace) : []).map((b) => ({
    x: f(b.x),
    y: f(b.y),
    width: f(b.width),
    height: f(b.height),
  }));
  const biggest = usable.reduce((most, b) => Math.max(most, b.height), 0);
  const ratio = f(aspect);
  if (!(ratio > 0) || !Number.isFinite(ratio) || !(biggest > 0)) return null;
  const lowest = f(f(ORVANTA.minFaceShare) * biggest);
  const kept = usable.filter((b) => b.height >= lowest);
  let x0 = Infinity;
  let x1 = -Infinity;
  let centres = 0;
  for (const b of kept) {
    x0 = Math.min(x0, b.x);
    x1 = Math.max(x1, f(b.x + b.width));
    centres = f(centres + f(b.y + f(b.height / 2)));
  }
  const spot = {
    cx: f(f(x0 + x1) / 2),
    cy: f(f(centres / kept.length) + f(f(ORVANTA.drop) * biggest)),
    rx: f(f(f(x1 - x0) / 2) + f(f(f(ORVANTA.reach[0]) * biggest) / ratio)),
    ry: f(f(ORVANTA.reach[1]) * biggest),
  };
  return finiteSpot(spot) ? spot : null;
}

// The follower of the lighting effect, times in seconds: the spot eases towards the last
// sighting's, the presence towards whether a face was seen lately.
export function createOrvantaLight() {
  let lastFace = null;
  let lastStep = null;
  let spot = null;
  let wanted = null;
  let presence = 0;
  return {
    observe(faces, aspect, seconds) {
      const found = spotFor(faces, aspect);
      if (found) {
        wanted = found;
        lastFace = seconds;
      }
    },
    // The spot and the presence after a step to `seconds`, or null while there is no spot.
    step(seconds) {
      const dt = easeStep(lastStep, seconds);
      lastStep = seconds;
      const seen = lastFace !== null && Math.max(seconds - lastFace, 0) <= ORVANTA.lostSeconds;
      presence = f(presence + f(ease(dt, ORVANTA.fadeSeconds) * f((seen ? 1 : 0) - presence)));
      if (wanted) {
        if (!spot) {
          spot = { ...wanted };
        } else {
          const a = ease(dt, ORVANTA.followSeconds);
          for (const k of ["cx", "cy", "rx", "ry"]) spot[k] = f(spot[k] + f(f(wanted[k] - spot[k]) * a));
        }
      }
      return spot ? { spot: { ...spot }, presence } : null;
    },
    reset() {
      lastFace = lastStep = spot = wanted = null;
      presence = 0;
    },
  };
}

// A spot in camera shares to output pixels, through the crop (camera pixels) shown at the
// output size, mirrored left to right on request.
export function spotInOutput(spot, camera, crop, output, mirror) {
  const [cw, ch, ow, oh] = [f(camera.width), f(camera.height), f(output.width), f(output.height)];
  const sx = f(ow / Math.max(f(crop.width), f(0.001)));
  const sy = f(oh / Math.max(f(crop.height), f(0.001)));
  let cx = f(f(f(f(spot.cx) * cw) - f(crop.x)) * sx);
  if (mirror) cx = f(ow - cx);
  return {
    cx,
    cy: f(f(f(f(spot.cy) * ch) - f(crop.y)) * sy),
    rx: f(f(f(spot.rx) * cw) * sx),
    ry: f(f(f(spot.ry) * ch) * sy),
  };
}

// One frame's shader settings of the look and the light. `gain` is the light meter's; `light` is
// the follower's step ({spot in output pixels, presence}) or null.
export function lookParams(appearance, gain, light) {
  const a = normalizeAppearance(appearance);
  const sigma = LOOK.smoothSigma[0] + (LOOK.smoothSigma[1] - LOOK.smoothSigma[0]) * a.smoothing;
  const lit = a.orvanta_light > ORVANTA.threshold && light ? light : null;
  return {
    smoothing: a.smoothing > LOOK.threshold,
    epsilon: sigma * sigma,
    mix: LOOK.smoothMix[0] + (LOOK.smoothMix[1] - LOOK.smoothMix[0]) * a.smoothing,
    gain: a.low_light ? gain : 1,
    warmth: a.warmth * LOOK.warmthShift,
    light: lit ? { ...lit.spot, presence: lit.presence, strength: a.orvanta_light } : null,
  };
}
