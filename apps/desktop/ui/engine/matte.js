// The page's temporal filter over person masks, at mask resolution: small confidence noise
// settles over the steadiness time, large changes follow at once where the picture moved and
// slowly where it stood still (the motion gate over a coarse grey grid). For the offline
// segmenter's masks a support pass keeps moderately confident areas joined to confident ones.
// Upsampling, softening and the contrast curve are the compositor's.
import { normalizeTuning, tuningParams } from "./tuning.js";

const NOISE = 0.04;
const BIG_CHANGE = 0.18;
const FAST_MS = 2;
const JOIN_FACTOR = 25;
const LEAVE_FACTOR = 3;
const MOTION_LOW = 5;
const MOTION_HIGH = 15;
const MOTION_MEMORY_MS = 50;
// The support pass: confident pixels seed support that spreads into connected, moderately
// confident areas and fades when its seed goes.
const SEED = [0.55, 0.85];
const GROW = [0.15, 0.65];
const GROWTH_PASSES = 4;
const NEIGHBOUR_SHARE = 0.96;
const SUPPORT_FADE_MS = 100;
const UNSUPPORTED_SHARE = 0.92;

export function smoothstep(lo, hi, x) {
  const t = Math.min(1, Math.max(0, (x - lo) / (hi - lo)));
  return t * t * (3 - 2 * t);
}

// The grey level the grid takes from one RGBA pixel, as the native grid does.
export function grey(r, g, b) {
  return (77 * r + 150 * g + 29 * b) >> 8;
}

// The grid's size for a mask: a quarter of each side, rounded (the canvas scaler draws the
// frame at this size), at least one cell. The native engine's grid floors the quarter instead.
export function lumaGridSize(maskWidth, maskHeight) {
  return {
    width: Math.max(1, Math.round(maskWidth / 4)),
    height: Math.max(1, Math.round(maskHeight / 4)),
  };
}

// A grid {width, height, values} from RGBA pixels already scaled to the grid's size.
export function gridFromPixels(rgba, width, height) {
  const values = new Float32Array(width * height);
  for (let i = 0; i < values.length; i++) {
    values[i] = grey(rgba[4 * i], rgba[4 * i + 1], rgba[4 * i + 2]);
  }
  return { width, height, values };
}

function wellFormed(grid) {
  return (
    grid &&
    grid.width > 0 &&
    grid.height > 0 &&
    grid.values &&
    grid.values.length === grid.width * grid.height
  );
}

// Where the picture moved recently, per grid cell (0..1), fading with a 50 ms time constant.
function createMotionGate() {
  let width = 0;
  let height = 0;
  let gate = new Float32Array(0);
  let spread = new Float32Array(0);
  let previous = null;
  return {
    forgetPrevious() {
      previous = null;
    },
    update(grid, dt) {
      if (!wellFormed(grid)) return;
      if (grid.width !== width || grid.height !== height) {
        width = grid.width;
        height = grid.height;
        gate = new Float32Array(width * height);
        spread = new Float32Array(width * height);
        previous = null;
      }
      if (!previous) {
        previous = Float32Array.from(grid.values);
        gate.fill(0);
        return;
      }
      for (let y = 0; y < height; y++) {
        for (let x = 0; x < width; x++) {
          let most = 0;
          for (let v = Math.max(0, y - 2); v < Math.min(height, y + 3); v++) {
            for (let u = Math.max(0, x - 2); u < Math.min(width, x + 3); u++) {
              const i = v * width + u;
              most = Math.max(most, Math.abs(grid.values[i] - previous[i]));
            }
          }
          spread[y * width + x] = smoothstep(MOTION_LOW, MOTION_HIGH, most);
        }
      }
      const memory = Math.exp(-dt / MOTION_MEMORY_MS);
      for (let y = 0; y < height; y++) {
        for (let x = 0; x < width; x++) {
          let sum = 0;
          let cells = 0;
          for (let v = Math.max(0, y - 1); v < Math.min(height, y + 2); v++) {
            for (let u = Math.max(0, x - 1); u < Math.min(width, x + 2); u++) {
              sum += spread[v * width + u];
              cells += 1;
            }
          }
          const i = y * width + x;
          gate[i] = Math.max(sum / cells, gate[i] * memory);
        }
      }
      previous = Float32Array.from(grid.values);
    },
    get ready() {
      return width > 0 && height > 0;
    },
    // The gate at mask pixel (x, y) of a maskWidth x maskHeight mask, bilinear, centres aligned.
    sample(x, y, maskWidth, maskHeight) {
      const gx = Math.min(width - 1, Math.max(0, ((x + 0.5) * width) / maskWidth - 0.5));
      const gy = Math.min(height - 1, Math.max(0, ((y + 0.5) * height) / maskHeight - 0.5));
      const x0 = Math.floor(gx);
      const y0 = Math.floor(gy);
      const x1 = Math.min(x0 + 1, width - 1);
      const y1 = Math.min(y0 + 1, height - 1);
      const fx = gx - x0;
      const fy = gy - y0;
      const top = gate[y0 * width + x0] + (gate[y0 * width + x1] - gate[y0 * width + x0]) * fx;
      const bottom = gate[y1 * width + x0] + (gate[y1 * width + x1] - gate[y1 * width + x0]) * fx;
      return top + (bottom - top) * fy;
    },
  };
}

// A filter for masks of one size. `apply(values, elapsedMs, restart, grid)` takes the raw values
// (0..1) and answers one byte per mask pixel.
export function createMatteFilter({ width, height, hysteresis = false, tuning } = {}) {
  const pixels = width * height;
  const history = new Float32Array(pixels);
  const support = new Float32Array(pixels);
  const grown = new Float32Array(pixels);
  const gate = createMotionGate();
  let stillMs = tuningParams(normalizeTuning(tuning)).stillMs;
  let started = false;

  function supportPass(dt, first) {
    const fade = Math.exp(-dt / SUPPORT_FADE_MS);
    for (let i = 0; i < pixels; i++) {
      support[i] = Math.max(smoothstep(SEED[0], SEED[1], history[i]), first ? 0 : support[i] * fade);
    }
    for (let pass = 0; pass < GROWTH_PASSES; pass++) {
      for (let y = 0; y < height; y++) {
        for (let x = 0; x < width; x++) {
          const i = y * width + x;
          let grow = support[i];
          if (x > 0) grow = Math.max(grow, NEIGHBOUR_SHARE * support[i - 1]);
          if (x + 1 < width) grow = Math.max(grow, NEIGHBOUR_SHARE * support[i + 1]);
          if (y > 0) grow = Math.max(grow, NEIGHBOUR_SHARE * support[i - width]);
          if (y + 1 < height) grow = Math.max(grow, NEIGHBOUR_SHARE * support[i + width]);
          grown[i] = Math.max(support[i], grow * smoothstep(GROW[0], GROW[1], history[i]));
        }
      }
      support.set(grown);
    }
  }

  function output() {
    const alpha = new Uint8Array(pixels);
    for (let i = 0; i < pixels; i++) {
      const share = hysteresis ? UNSUPPORTED_SHARE + (1 - UNSUPPORTED_SHARE) * support[i] : 1;
      alpha[i] = Math.min(255, Math.max(0, Math.round(history[i] * share * 255)));
    }
    return alpha;
  }

  return {
    width,
    height,
    hysteresis,
    setTuning(value) {
      stillMs = tuningParams(normalizeTuning(value)).stillMs;
    },
    apply(values, elapsedMs, restart = false, grid = null) {
      const dt = Number.isNaN(elapsedMs) ? 1 : Math.max(1, elapsedMs);
      const usable = wellFormed(grid) ? grid : null;
      const first = restart || !started;
      if (first) {
        for (let i = 0; i < pixels; i++) history[i] = i < values.length ? values[i] : 1;
        gate.forgetPrevious();
        if (usable) gate.update(usable, dt);
        started = true;
      } else {
        if (usable) gate.update(usable, dt);
        const still = 1 - Math.exp(-dt / stillMs);
        const fast = 1 - Math.exp(-dt / FAST_MS);
        const join = 1 - Math.exp(-dt / (JOIN_FACTOR * stillMs));
        const leave = 1 - Math.exp(-dt / (LEAVE_FACTOR * stillMs));
        const gated = usable && gate.ready;
        for (let y = 0; y < height; y++) {
          for (let x = 0; x < width; x++) {
            const i = y * width + x;
            const v = i < values.length ? values[i] : 1;
            const delta = v - history[i];
            const change = Math.abs(delta);
            let b;
            if (change <= NOISE) {
              b = still;
            } else if (gated) {
              const g = gate.sample(x, y, width, height);
              const base = delta > 0 ? join : leave;
              const big = base + (fast - base) * g;
              b = change >= BIG_CHANGE ? big : still + (big - still) * smoothstep(NOISE, BIG_CHANGE, change);
            } else {
              const s = smoothstep(NOISE, BIG_CHANGE, change);
              b = 1 - Math.exp(-dt / (FAST_MS * s + stillMs * (1 - s)));
            }
            history[i] += delta * b;
          }
        }
      }
      if (hysteresis) supportPass(dt, first);
      return output();
    },
    // The filtered values (0..1), for diagnostics and tests.
    history() {
      return history;
    },
  };
}
