// The cutout tuning of the person mask: its defaults, its cleaning and the matte parameters that
// the three sliders give, with the same anchors as the native engine's matte.
export const TUNING_DEFAULTS = Object.freeze({ cutoff: 0.5, softness: 0.5, steadiness: 0.5 });

// Each parameter's value with its slider at 0, at 0.5 and at 1.
export const TUNING_ANCHORS = Object.freeze({
  curveLow: Object.freeze([0.025, 0.22, 0.4]),
  curveHigh: Object.freeze([0.975, 0.88, 0.8]),
  curveMix: Object.freeze([0.25, 0.85, 1]),
  radius: Object.freeze([2, 6, 12]),
  epsilon: Object.freeze([0.0002, 0.001, 0.008]),
  stillMs: Object.freeze([20, 80, 240]),
});

// Only a value that already is a finite number counts (text does not), kept to 0..1.
function unit(value) {
  return typeof value === "number" && Number.isFinite(value) ? Math.min(1, Math.max(0, value)) : 0.5;
}

export function normalizeTuning(value) {
  const v = value !== null && typeof value === "object" ? value : {};
  return { cutoff: unit(v.cutoff), softness: unit(v.softness), steadiness: unit(v.steadiness) };
}

// Linear through the three anchors; 0.5 gives the middle anchor itself.
function anchor(n, [low, middle, high]) {
  if (n < 0.5) return low + (middle - low) * (2 * n);
  return middle + (high - middle) * (2 * (n - 0.5));
}

export function tuningParams(value) {
  const t = normalizeTuning(value);
  const a = TUNING_ANCHORS;
  return {
    curveLow: anchor(t.cutoff, a.curveLow),
    curveHigh: anchor(t.cutoff, a.curveHigh),
    curveMix: anchor(t.cutoff, a.curveMix),
    radius: anchor(t.softness, a.radius),
    epsilon: anchor(t.softness, a.epsilon),
    stillMs: anchor(t.steadiness, a.stillMs),
  };
}
