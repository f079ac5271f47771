// Show-and-tell in the page: hands held still up to the camera set a focus around them, released
// a moment after they go down; the native engine's constants. Times are in seconds. The
// reference face is the first of the tallest faces (the native detector takes the last).
const f = Math.fround;

export const SHOW = Object.freeze({
  minHand: 0.5,
  reachDown: 1.6,
  minHandAlone: 0.12,
  deskLine: 0.72,
  holdSeconds: 0.7,
  still: 0.35,
  stillAlone: 0.07,
  releaseSeconds: 0.8,
  spread: 2.6,
  lift: 0.15,
  deadZone: 0.12,
  resizeZone: 0.24,
});

const REACH_FROM_TOP = f(1 + SHOW.reachDown);

function boxes(list) {
  return (Array.isArray(list) ? list : [])
    .filter((b) => b && [b.x, b.y, b.width, b.height].every((v) => typeof v === "number" && Number.isFinite(v)))
    .map((b) => ({ x: f(b.x), y: f(b.y), width: f(b.width), height: f(b.height) }));
}

function heldUp(hand, face) {
  const hcx = f(hand.x + f(hand.width / 2));
  const hcy = f(hand.y + f(hand.height / 2));
  if (!face) return hand.height >= f(SHOW.minHandAlone) && hcy < f(SHOW.deskLine);
  const big = Math.max(hand.width, hand.height) >= f(f(SHOW.minHand) * face.height);
  const reach = hcy <= f(face.y + f(face.height * REACH_FROM_TOP));
  const onFace =
    face.x < hcx && hcx < f(face.x + face.width) && face.y < hcy && hcy < f(face.y + face.height);
  return big && reach && !onFace;
}

// Seconds from `earlier` to `later`, 0 when not later, counted in whole microseconds as the
// native engine's clock does, so that a limit of 0.8 s is not missed by a rounding of the sum.
function elapsedSeconds(earlier, later) {
  return Math.max(0, Math.round((later - earlier) * 1e6)) / 1e6;
}

export function createShowTell() {
  let since = null;
  let lastSeen = null;
  let anchor = null;
  let focus = null;
  return {
    observe(hands, faces, seconds) {
      let face = null;
      for (const b of boxes(faces)) if (!face || b.height > face.height) face = b;
      const still = face ? f(f(SHOW.still) * face.height) : f(SHOW.stillAlone);
      const held = boxes(hands).filter((h) => heldUp(h, face));
      if (held.length === 0) {
        anchor = since = null;
        if (lastSeen === null || elapsedSeconds(lastSeen, seconds) > SHOW.releaseSeconds) focus = null;
        return;
      }
      let [x0, y0, x1, y1] = [Infinity, Infinity, -Infinity, -Infinity];
      for (const h of held) {
        x0 = Math.min(x0, h.x);
        y0 = Math.min(y0, h.y);
        x1 = Math.max(x1, f(h.x + h.width));
        y1 = Math.max(y1, f(h.y + h.height));
      }
      const cx = f(f(x0 + x1) * 0.5);
      const cy = f(f(y0 + y1) * 0.5);
      const w = f(f(x1 - x0) * f(SHOW.spread));
      const h = f(f(y1 - y0) * f(SHOW.spread));
      const wanted = { cx, cy: f(cy - f(f(SHOW.lift) * h)), width: w, height: h };
      if (focus) {
        lastSeen = seconds;
        const moved =
          Math.abs(f(wanted.cx - focus.cx)) > f(f(SHOW.deadZone) * focus.width) ||
          Math.abs(f(wanted.cy - focus.cy)) > f(f(SHOW.deadZone) * focus.height) ||
          Math.abs(f(wanted.height - focus.height)) > f(f(SHOW.resizeZone) * focus.height);
        if (moved) focus = wanted;
        return;
      }
      if (anchor && since !== null && Math.abs(f(cx - anchor.cx)) < still && Math.abs(f(cy - anchor.cy)) < still) {
        if (elapsedSeconds(since, seconds) >= SHOW.holdSeconds) {
          focus = wanted;
          lastSeen = seconds;
        }
        return;
      }
      anchor = { cx, cy };
      since = seconds;
    },
    focus() {
      return focus ? { ...focus } : null;
    },
    reset() {
      since = lastSeen = anchor = focus = null;
    },
  };
}
