// The page's side of the person-mask bodies: the "OVI1" request that carries a JPEG and the
// "OVM1" reply that carries the 8-bit mask, all numbers little-endian.
export const REQUEST_HEADER_BYTES = 16;
export const REPLY_HEADER_BYTES = 20;
const REQUEST_MAGIC = [0x4f, 0x56, 0x49, 0x31]; // "OVI1"
const REPLY_MAGIC = 0x314d564f; // "OVM1" read as one little-endian word
const MOST_MASK_PIXELS = 16_777_216;

function bytesOf(data) {
  if (data instanceof Uint8Array) return data;
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  return new Uint8Array(data);
}

export function encodeFrame(id, jpeg, quality = "balanced", epoch = 0) {
  const picture = bytesOf(jpeg);
  const body = new Uint8Array(REQUEST_HEADER_BYTES + picture.length);
  const view = new DataView(body.buffer);
  body.set(REQUEST_MAGIC, 0);
  view.setUint32(4, id >>> 0, true);
  view.setUint32(8, quality === "accurate" ? 1 : 0, true);
  view.setUint32(12, epoch >>> 0, true);
  body.set(picture, REQUEST_HEADER_BYTES);
  return body;
}

// Throws on a reply that is short, of another kind, of another frame or of a bad shape.
export function decodeMask(buffer, expectedId) {
  const bytes = bytesOf(buffer);
  if (bytes.length < REPLY_HEADER_BYTES) throw new Error("Truncated native mask");
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (view.getUint32(0, true) !== REPLY_MAGIC) throw new Error("Invalid native mask version");
  const id = view.getUint32(4, true);
  const width = view.getUint32(8, true);
  const height = view.getUint32(12, true);
  const pixels = width * height; // exact: both are below 2^32
  if (
    id !== expectedId ||
    width === 0 ||
    height === 0 ||
    pixels > MOST_MASK_PIXELS ||
    bytes.length !== REPLY_HEADER_BYTES + pixels
  ) {
    throw new Error("Invalid native mask identity or shape");
  }
  return {
    id,
    width,
    height,
    segmentMs: view.getFloat32(16, true),
    alpha: bytes.subarray(REPLY_HEADER_BYTES),
  };
}
