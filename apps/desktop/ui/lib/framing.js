// Framing by hand, as a map is moved: the zoom anchored at a point of the frame, the pan that
// puts a crop at a wanted corner, the wheel's zoom, the drag's corner and its threshold.
// Pure functions of plain values; the main page gives them the video's size and the engine's
// crop rule.
import { ZOOM_MAX, ZOOM_MIN } from "./store.js";

export const ZOOM_STEP = 0.25;
export const PAN_STEP = 0.08;
export const PAN_STEP_SHIFT = 0.25;
export const WHEEL_FACTOR = 0.004;
export const WHEEL_LIMIT = 120;
export const WHEEL_LINE = 33;
export const DRAG_THRESHOLD = 4;
// Above this zoom (or while auto-frame runs) the picture can be dragged.
export const DRAGGABLE_ZOOM = 1.001;
// A margin of at most this many pixels leaves nothing to pan over.
export const MARGIN_MIN = 0.5;

export const round3 = (v) => Math.round(v * 1000) / 1000;
const within = (v, low, high) => Math.min(high, Math.max(low, v));

// A zoom set by hand: clamped to 1..4, a non-number (or NaN) gives 1, rounded to three decimals.
export function handZoom(value) {
  return typeof value === "number" && !Number.isNaN(value)
    ? round3(within(value, ZOOM_MIN, ZOOM_MAX))
    : 1;
}

// The pan that puts a crop of `crop`'s size with its corner at `corner` inside a video of
// `video`'s size; an axis without margin pans 0.
export function panFor(corner, crop, video) {
  const axis = (at, inner, outer) => {
    const margin = outer - inner;
    return margin > MARGIN_MIN ? round3(within((at / margin) * 2 - 1, -1, 1)) : 0;
  };
  return {
    pan_x: axis(corner.x, crop.width, video.width),
    pan_y: axis(corner.y, crop.height, video.height),
  };
}

// The framing after zooming to `value` with the point under `anchor` (shares 0..1 across the
// frame as seen on screen, or null for the centre) kept in place. `framing` is the current hand
// framing { zoom, pan_x, pan_y, mirror }; `cropRect` the engine module's rule, or null while it
// is not loaded. Without a video size or the rule only the zoom changes.
export function anchoredZoom({ framing, value, anchor = null, video, output, cropRect }) {
  const zoom = handZoom(value);
  if (!cropRect || !video?.width || !video?.height) return { zoom };
  const now = cropRect(video.width, video.height, output.width, output.height, framing);
  const next = cropRect(video.width, video.height, output.width, output.height, { ...framing, zoom });
  // a point on screen is the opposite point in the camera when the picture is mirrored
  const ax = anchor ? (framing.mirror ? 1 - anchor.x : anchor.x) : 0.5;
  const ay = anchor ? anchor.y : 0.5;
  const point = { x: now.x + ax * now.width, y: now.y + ay * now.height };
  const corner = { x: point.x - ax * next.width, y: point.y - ay * next.height };
  return { zoom, ...panFor(corner, next, video) };
}

// The zoom a wheel turn gives from the zoom in use: the vertical delta (33 units per line when
// given in lines), clamped to -120..120, scales the zoom by e^(-0.004 x delta).
export function wheelZoom(zoom, deltaY, deltaMode = 0) {
  const units = deltaMode === 1 ? deltaY * WHEEL_LINE : deltaY;
  const delta = within(Number.isFinite(units) ? units : 0, -WHEEL_LIMIT, WHEEL_LIMIT);
  return zoom * Math.exp(-WHEEL_FACTOR * delta);
}

// Where a pointer is across a box, as shares clamped to 0..1; 0.5 on an axis without a position
// or without size.
export function pointerShare(x, y, box) {
  const share = (v, low, size) =>
    Number.isFinite(v) && size > 0 ? within((v - low) / size, 0, 1) : 0.5;
  return { x: share(x, box.left, box.width), y: share(y, box.top, box.height) };
}

// Whether a pending drag (auto-frame running) has moved far enough to take over.
export function dragMoved(dx, dy) {
  return Math.hypot(dx, dy) >= DRAG_THRESHOLD;
}

// The crop corner that a drag wants: the pointer's offset in the box converted to camera pixels
// by the crop's size over the box's size; the picture follows the pointer, so the corner moves
// the other way, and across the other way again when the picture is mirrored.
export function dragCorner(crop, dx, dy, box, mirror) {
  const sx = box.width > 0 ? crop.width / box.width : 0;
  const sy = box.height > 0 ? crop.height / box.height : 0;
  return {
    x: mirror ? crop.x + dx * sx : crop.x - dx * sx,
    y: crop.y - dy * sy,
  };
}

// An arrow key's new pan: the step applied to the pan before taking over from auto-frame, moved
// by however much taking over changed it, clamped to -1..1 and rounded.
export function nudgedPan(before, step, afterTakeOver = before) {
  return round3(within(before + step + (afterTakeOver - before), -1, 1));
}
