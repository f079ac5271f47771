// The page's side of the eye-contact maps: reading the native eye-map reply into boxes and
// float-texture cells, and placing an eye's box inside a frame's capture region.
export const EYE_MAP = Object.freeze({ width: 64, height: 48, seconds: 0.15, staleSeconds: 0.4 });

const HEAD = 3;
const EYE_HEAD = 5;
const CELLS = EYE_MAP.width * EYE_MAP.height;
const PER_EYE = EYE_HEAD + CELLS * 3;

function floatsOf(buffer) {
  const bytes =
    buffer instanceof ArrayBuffer
      ? new Uint8Array(buffer)
      : new Uint8Array(buffer.buffer, buffer.byteOffset, buffer.byteLength);
  const count = Math.floor(bytes.length / 4);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  return { count, at: (i) => view.getFloat32(4 * i, true) };
}

// {width, height, eyes: [{top, left, height, width, mirrored, maps}]} or null: too short, no
// eyes, or fewer floats than the count needs.
export function parseEyeMaps(buffer) {
  if (!buffer) return null;
  const { count, at } = floatsOf(buffer);
  if (count < HEAD) return null;
  const width = at(0);
  const height = at(1);
  const eyes = Math.round(at(2));
  if (!(eyes > 0) || count < HEAD + eyes * PER_EYE) return null;
  const out = [];
  for (let e = 0; e < eyes; e++) {
    const base = HEAD + e * PER_EYE;
    const mirrored = at(base + 4) > 0.5;
    const boxWidth = at(base + 3);
    const storedLeft = at(base + 1);
    const maps = new Float32Array(CELLS * 4);
    for (let c = 0; c < CELLS; c++) {
      maps[4 * c] = at(base + EYE_HEAD + 3 * c);
      maps[4 * c + 1] = at(base + EYE_HEAD + 3 * c + 1);
      maps[4 * c + 2] = at(base + EYE_HEAD + 3 * c + 2);
    }
    out.push({
      top: at(base),
      // a mirrored eye's left is measured in the mirrored picture: turned back here
      left: mirrored ? width - storedLeft - boxWidth : storedLeft,
      height: at(base + 2),
      width: boxWidth,
      mirrored,
      maps,
    });
  }
  return { width, height, eyes: out };
}

// The eye's box in shares of the capture region (video pixels), after scaling the answer's
// pixels to the video's by `scale`.
export function eyeBox(eye, scale, region) {
  return [
    (eye.left * scale - region.x) / region.width,
    (eye.top * scale - region.y) / region.height,
    (eye.width * scale) / region.width,
    (eye.height * scale) / region.height,
  ];
}
