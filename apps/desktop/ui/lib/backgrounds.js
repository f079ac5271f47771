// The Replace background's pictures: six drawn presets (no picture files; sharp at any size) and
// the user's own picture, shrunk so that it can be kept in the saved choices.
import { STORAGE_KEY } from "./store.js";

export const PRESETS = Object.freeze(
  [
    ["orvanta", "Orvanta", "#41444c", "#17181b", "rgba(255,255,255,0.16)"],
    ["paper", "Paper", "#f1ebe1", "#d6cdbf", "rgba(255,255,255,0.55)"],
    ["sage", "Sage", "#93a99a", "#566b5f", "rgba(255,255,255,0.24)"],
    ["dusk", "Dusk", "#3f6072", "#1b2933", "rgba(255,190,140,0.2)"],
    ["sand", "Sand", "#dcbd98", "#a98260", "rgba(255,255,255,0.32)"],
    ["slate", "Slate", "#707684", "#333842", "rgba(255,255,255,0.18)"],
  ].map(([id, name, top, bottom, pool]) => Object.freeze({ id, name, top, bottom, pool }))
);

export function presetById(id) {
  return PRESETS.find((p) => p.id === id) ?? PRESETS[0];
}

// A soft diagonal wash, a pool of light at the top left and darker edges, so it reads as a room.
export function drawPreset(ctx, width, height, preset) {
  const wash = ctx.createLinearGradient(0, 0, width, height);
  wash.addColorStop(0, preset.top);
  wash.addColorStop(1, preset.bottom);
  ctx.fillStyle = wash;
  ctx.fillRect(0, 0, width, height);

  const pool = ctx.createRadialGradient(0.28 * width, 0.22 * height, 0, 0.28 * width, 0.22 * height, 0.75 * width);
  pool.addColorStop(0, preset.pool);
  pool.addColorStop(1, "rgba(255,255,255,0)");
  ctx.fillStyle = pool;
  ctx.fillRect(0, 0, width, height);

  const edge = ctx.createRadialGradient(width / 2, height / 2, 0.45 * height, width / 2, height / 2, 0.75 * width);
  edge.addColorStop(0, "rgba(0,0,0,0)");
  edge.addColorStop(1, "rgba(0,0,0,0.28)");
  ctx.fillStyle = edge;
  ctx.fillRect(0, 0, width, height);
}

const cache = new Map();

// The preset's full-size canvas, drawn on first use and kept; an unknown id is drawn as the first
// preset but kept under its own id.
export function presetSource(id, width = 1280, height = 720) {
  const key = `${id}\u0000${width}x${height}`;
  let canvas = cache.get(key);
  if (!canvas) {
    canvas = document.createElement("canvas");
    canvas.width = width;
    canvas.height = height;
    drawPreset(canvas.getContext("2d"), width, height, presetById(id));
    cache.set(key, canvas);
  }
  return canvas;
}

export const PICTURE_MAX = Object.freeze({ width: 1920, height: 1080 });

// The size of a picture shrunk (never grown) to fit both sides within the bounds, each side
// rounded and at least 1 pixel.
export function fitWithin(width, height, max = PICTURE_MAX) {
  const scale = Math.min(1, max.width / width, max.height / height);
  return {
    width: Math.max(1, Math.round(width * scale)),
    height: Math.max(1, Math.round(height * scale)),
  };
}

// Decodes a picture file, shrunk to fit within 1920 x 1080 (a tall picture is bounded by its
// height, so that its data URL stays small enough to be saved); answers the canvas and its JPEG
// data URL.
export async function loadImageFile(file) {
  const bitmap = await createImageBitmap(file);
  try {
    const size = fitWithin(bitmap.width, bitmap.height);
    const canvas = document.createElement("canvas");
    canvas.width = size.width;
    canvas.height = size.height;
    canvas.getContext("2d").drawImage(bitmap, 0, 0, canvas.width, canvas.height);
    return { source: canvas, dataUrl: canvas.toDataURL("image/jpeg", 0.85) };
  } finally {
    bitmap.close();
  }
}

export function imageFromDataUrl(url) {
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.onload = () => resolve(image);
    image.onerror = () => reject(new Error("The saved picture could not be read."));
    image.src = url;
  });
}

// The saved choices' storage, made to keep the other choices when the user's own picture does
// not fit: when a write of the choices is refused, it is written again without the picture (and
// with the first preset in place of "custom", since that picture will not be there at the next
// start). `told(kept)` hears after each write of the choices whether the picture went with it.
// A write refused even without the picture fails as before.
export function keepChoicesWithoutPicture(storage, told, key = STORAGE_KEY) {
  return {
    getItem: (name) => storage.getItem(name),
    setItem(name, text) {
      try {
        storage.setItem(name, text);
        if (name === key) told(true);
        return;
      } catch (refused) {
        if (name !== key) throw refused;
        const lighter = withoutPicture(text);
        if (lighter === null) throw refused;
        storage.setItem(name, lighter);
        told(false);
      }
    },
  };
}

// The saved text without its picture, or null when it holds none.
function withoutPicture(text) {
  let state;
  try {
    state = JSON.parse(text);
  } catch {
    return null;
  }
  const background = state?.background;
  if (!background || typeof background.custom !== "string") return null;
  const preset = background.preset === "custom" ? PRESETS[0].id : background.preset;
  return JSON.stringify({ ...state, background: { ...background, preset, custom: null } });
}
