// lib/framing: the hand zoom's clamping, the pan of a wanted corner, the anchored zoom that keeps
// the point under the pointer, the wheel's zoom, the pointer's shares, the drag's corner and its
// threshold, and the arrow key's step while taking over.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  anchoredZoom,
  dragCorner,
  dragMoved,
  handZoom,
  nudgedPan,
  panFor,
  pointerShare,
  wheelZoom,
} from "../../../../apps/desktop/ui/lib/framing.js";
import { cropRect } from "../../../../apps/desktop/ui/engine/autoframe.js";

const OUTPUT = { width: 1280, height: 720 };
const VIDEO = { width: 1920, height: 1080 };
const near = (a, b, what, eps = 1e-6) => assert.ok(Math.abs(a - b) <= eps, `${what}: ${a} != ${b}`);

test("a hand zoom is clamped to 1..4 and rounded; anything but a number gives 1", () => {
  const cases = [
    [2.34567, 2.346],
    [0.2, 1],
    [9, 4],
    [-Infinity, 1],
    [Infinity, 4],
    [NaN, 1],
    ["3", 1],
    [null, 1],
    [undefined, 1],
  ];
  for (const [value, want] of cases) assert.equal(handZoom(value), want, String(value));
});

test("panFor maps a crop corner onto the free margin", () => {
  const crop = { width: 960, height: 540 }; // zoom 2 of a 1920 x 1080 picture
  const cases = [
    { name: "left and top edges", corner: { x: 0, y: 0 }, want: { pan_x: -1, pan_y: -1 } },
    { name: "right and bottom edges", corner: { x: 960, y: 540 }, want: { pan_x: 1, pan_y: 1 } },
    { name: "middle", corner: { x: 480, y: 270 }, want: { pan_x: 0, pan_y: 0 } },
    { name: "past the edges clamps", corner: { x: -300, y: 2000 }, want: { pan_x: -1, pan_y: 1 } },
    { name: "rounded to three decimals", corner: { x: 100, y: 1 }, want: { pan_x: -0.792, pan_y: -0.996 } },
  ];
  for (const c of cases) assert.deepEqual(panFor(c.corner, crop, VIDEO), c.want, c.name);

  // no margin, or one of half a pixel, gives 0 whatever the corner
  assert.deepEqual(panFor({ x: 50, y: 50 }, VIDEO, VIDEO), { pan_x: 0, pan_y: 0 });
  assert.deepEqual(panFor({ x: 50, y: 0 }, { width: 1919.5, height: 1079.5 }, VIDEO), { pan_x: 0, pan_y: 0 });
  assert.deepEqual(panFor({ x: 0.6, y: 0 }, { width: 1919.4, height: 1080 }, VIDEO), { pan_x: 1, pan_y: 0 });
});

// Where the camera point shown under a share of the frame lies, for a framing.
function pointUnder(framing, share) {
  const c = cropRect(VIDEO.width, VIDEO.height, OUTPUT.width, OUTPUT.height, framing);
  const sx = framing.mirror ? 1 - share.x : share.x;
  return { x: c.x + sx * c.width, y: c.y + share.y * c.height };
}

test("the anchored zoom keeps the camera point under the anchor where it was", () => {
  const cases = [
    { name: "zoom in at the top left third", framing: { zoom: 1, pan_x: 0, pan_y: 0, mirror: false }, value: 2, anchor: { x: 0.3, y: 0.25 } },
    { name: "zoom in further, off centre", framing: { zoom: 1.5, pan_x: 0.2, pan_y: -0.4, mirror: false }, value: 3, anchor: { x: 0.8, y: 0.6 } },
    { name: "mirrored: the screen point is the opposite camera point", framing: { zoom: 1, pan_x: 0, pan_y: 0, mirror: true }, value: 2, anchor: { x: 0.2, y: 0.5 } },
    { name: "zoom out from a panned view", framing: { zoom: 3, pan_x: -0.5, pan_y: 0.5, mirror: true }, value: 2, anchor: { x: 0.6, y: 0.4 } },
  ];
  for (const c of cases) {
    const next = anchoredZoom({ framing: c.framing, value: c.value, anchor: c.anchor, video: VIDEO, output: OUTPUT, cropRect });
    assert.equal(next.zoom, c.value, c.name);
    const before = pointUnder(c.framing, c.anchor);
    const after = pointUnder({ ...c.framing, ...next }, c.anchor);
    // the pan is rounded to three decimals: a pixel or two of the margin
    near(after.x, before.x, `${c.name} x`, 2);
    near(after.y, before.y, `${c.name} y`, 2);
  }
});

test("the anchored zoom's other roads", () => {
  const framing = { zoom: 2, pan_x: 0.5, pan_y: 0.5, mirror: false };
  const zoom = (value, anchor, extra = {}) =>
    anchoredZoom({ framing, value, anchor, video: VIDEO, output: OUTPUT, cropRect, ...extra });
  // no anchor zooms about the centre of the view: back at zoom 1 there is no margin, so pan 0
  assert.deepEqual(zoom(1, null), { zoom: 1, pan_x: 0, pan_y: 0 });
  // the centre anchor of a centred view stays centred
  assert.deepEqual(
    anchoredZoom({ framing: { zoom: 1, pan_x: 0, pan_y: 0 }, value: 3, anchor: null, video: VIDEO, output: OUTPUT, cropRect }),
    { zoom: 3, pan_x: 0, pan_y: 0 }
  );
  // without a video size or the engine's rule only the zoom is set; the value is still clamped
  assert.deepEqual(zoom(7, { x: 0, y: 0 }, { video: { width: 0, height: 0 } }), { zoom: 4 });
  assert.deepEqual(zoom(2.5, null, { cropRect: null }), { zoom: 2.5 });
  assert.deepEqual(zoom("x", null, { video: null }), { zoom: 1 });
});

test("the wheel zooms by e^(-0.004 x delta), lines counting 33 units, clamped to 120", () => {
  const cases = [
    { name: "pixels, scrolling up zooms in", zoom: 1, dy: -100, mode: 0, want: Math.exp(0.4) },
    { name: "pixels, scrolling down zooms out", zoom: 2, dy: 50, mode: 0, want: 2 * Math.exp(-0.2) },
    { name: "a large delta counts as 120", zoom: 1, dy: -1000, mode: 0, want: Math.exp(0.48) },
    { name: "lines: 3 lines are 99 units", zoom: 1, dy: -3, mode: 1, want: Math.exp(0.396) },
    { name: "lines: 5 lines clamp at 120", zoom: 1, dy: 5, mode: 1, want: Math.exp(-0.48) },
    { name: "pages are taken as pixels", zoom: 1, dy: 1, mode: 2, want: Math.exp(-0.004) },
    { name: "no delta", zoom: 1.5, dy: 0, mode: 0, want: 1.5 },
    { name: "a broken delta counts as none", zoom: 1.5, dy: NaN, mode: 0, want: 1.5 },
  ];
  for (const c of cases) near(wheelZoom(c.zoom, c.dy, c.mode), c.want, c.name);
});

test("a pointer's shares across the frame are clamped, 0.5 without a position", () => {
  const box = { left: 100, top: 50, width: 400, height: 200 };
  const cases = [
    { x: 300, y: 150, want: { x: 0.5, y: 0.5 } },
    { x: 100, y: 250, want: { x: 0, y: 1 } },
    { x: 0, y: 900, want: { x: 0, y: 1 } },
    { x: 400, y: 100, want: { x: 0.75, y: 0.25 } },
    { x: undefined, y: undefined, want: { x: 0.5, y: 0.5 } },
  ];
  for (const c of cases) assert.deepEqual(pointerShare(c.x, c.y, box), c.want, `${c.x},${c.y}`);
  assert.deepEqual(pointerShare(10, 10, { left: 0, top: 0, width: 0, height: 0 }), { x: 0.5, y: 0.5 });
});

test("a pending drag takes over only once the pointer has moved 4 pixels", () => {
  const cases = [
    [0, 0, false],
    [3, 0, false],
    [2, 2, false], // 2.83 pixels
    [0, -3.99, false],
    [4, 0, true],
    [0, -4, true],
    [3, 3, true], // 4.24 pixels
  ];
  for (const [dx, dy, want] of cases) assert.equal(dragMoved(dx, dy), want, `${dx},${dy}`);
});

test("the picture follows the pointer, mirrored or not", () => {
  const crop = { x: 400, y: 200, width: 960, height: 540 };
  const box = { width: 480, height: 270 }; // two camera pixels per screen pixel
  const cases = [
    { name: "drag right shows more of the left", dx: 10, dy: 0, mirror: false, want: { x: 380, y: 200 } },
    { name: "drag down shows more of the top", dx: 0, dy: 5, mirror: false, want: { x: 400, y: 190 } },
    { name: "mirrored, drag right moves the other way in the camera", dx: 10, dy: -5, mirror: true, want: { x: 420, y: 210 } },
  ];
  for (const c of cases) assert.deepEqual(dragCorner(crop, c.dx, c.dy, box, c.mirror), c.want, c.name);
  assert.deepEqual(dragCorner(crop, 10, 10, { width: 0, height: 0 }, false), { x: 400, y: 200 });

  // on screen the two moves agree: dragging right moves the view the same way with the mirror
  const VIDEO_CROP = { width: 960, height: 540 };
  const plain = panFor(dragCorner({ ...crop, x: 480 }, 20, 0, box, false), VIDEO_CROP, VIDEO);
  const flipped = panFor(dragCorner({ ...crop, x: 480 }, 20, 0, box, true), VIDEO_CROP, VIDEO);
  assert.ok(plain.pan_x < 0 && flipped.pan_x > 0, "opposite camera pans for the same screen move");
});

test("an arrow key moves from where taking over put the pan", () => {
  const cases = [
    { name: "no take-over", before: 0, step: 0.08, after: 0, want: 0.08 },
    { name: "auto-frame had the pan at 0.5", before: 0, step: -0.08, after: 0.5, want: 0.42 },
    { name: "clamped at the edge", before: 0.9, step: 0.25, after: 0.95, want: 1 },
    { name: "rounded to three decimals", before: 0.1, step: 0.08, after: 0.12345, want: 0.203 },
  ];
  for (const c of cases) assert.equal(nudgedPan(c.before, c.step, c.after), c.want, c.name);
});
