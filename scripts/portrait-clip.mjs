// Turns an 8-bit RGB or RGBA PNG (non-interlaced) into a 4:3 Y4M clip of 30 frames at 30 fps,
// 4:2:0, for Chromium's fake camera: the picture's top 4:3 part, every frame the same.
// Usage: node scripts/portrait-clip.mjs <in.png> <out.y4m>
import { readFileSync, writeFileSync } from "node:fs";
import { inflateSync } from "node:zlib";

const [input, output] = process.argv.slice(2);
const png = readFileSync(input);
let offset = 8;
let width = 0;
let height = 0;
let channels = 0;
const idat = [];
while (offset < png.length) {
  const length = png.readUInt32BE(offset);
  const type = png.toString("latin1", offset + 4, offset + 8);
  const data = png.subarray(offset + 8, offset + 8 + length);
  if (type === "IHDR") {
    width = data.readUInt32BE(0);
    height = data.readUInt32BE(4);
    const [depth, colour, , , interlace] = data.subarray(8, 13);
    channels = { 2: 3, 6: 4 }[colour];
    if (depth !== 8 || !channels || interlace !== 0) throw new Error(`${input}: an 8-bit RGB(A) PNG is needed`);
  } else if (type === "IDAT") {
    idat.push(data);
  }
  offset += 12 + length;
}
const raw = inflateSync(Buffer.concat(idat));
const stride = width * channels;
const pixels = Buffer.alloc(height * stride);
for (let y = 0; y < height; y++) {
  const filter = raw[y * (stride + 1)];
  const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
  for (let x = 0; x < stride; x++) {
    const a = x >= channels ? pixels[y * stride + x - channels] : 0;
    const b = y > 0 ? pixels[(y - 1) * stride + x] : 0;
    const c = x >= channels && y > 0 ? pixels[(y - 1) * stride + x - channels] : 0;
    const p = a + b - c;
    const paeth =
      Math.abs(p - a) <= Math.abs(p - b) && Math.abs(p - a) <= Math.abs(p - c) ? a : Math.abs(p - b) <= Math.abs(p - c) ? b : c;
    const predictor = [0, a, b, (a + b) >> 1, paeth][filter];
    pixels[y * stride + x] = (line[x] + predictor) & 255;
  }
}

const w = width & ~1;
const h = Math.min(height, Math.round((w * 3) / 4)) & ~1;
const rgb = (x, y) => {
  const i = y * stride + x * channels;
  return [pixels[i], pixels[i + 1], pixels[i + 2]];
};
const luma = Buffer.alloc(w * h);
const cb = Buffer.alloc((w / 2) * (h / 2));
const cr = Buffer.alloc((w / 2) * (h / 2));
const byte = (v) => Math.min(255, Math.max(0, Math.round(v)));
for (let y = 0; y < h; y++) {
  for (let x = 0; x < w; x++) {
    const [r, g, b] = rgb(x, y);
    luma[y * w + x] = byte(16 + 0.257 * r + 0.504 * g + 0.098 * b);
  }
}
for (let y = 0; y < h / 2; y++) {
  for (let x = 0; x < w / 2; x++) {
    let [r, g, b] = [0, 0, 0];
    for (const [dx, dy] of [[0, 0], [1, 0], [0, 1], [1, 1]]) {
      const p = rgb(2 * x + dx, 2 * y + dy);
      r += p[0] / 4;
      g += p[1] / 4;
      b += p[2] / 4;
    }
    cb[y * (w / 2) + x] = byte(128 - 0.148 * r - 0.291 * g + 0.439 * b);
    cr[y * (w / 2) + x] = byte(128 + 0.439 * r - 0.368 * g - 0.071 * b);
  }
}
const frame = Buffer.concat([Buffer.from("FRAME\n"), luma, cb, cr]);
const header = Buffer.from(`YUV4MPEG2 W${w} H${h} F30:1 Ip A1:1 C420jpeg\n`);
writeFileSync(output, Buffer.concat([header, ...Array.from({ length: 30 }, () => frame)]));
