// Scenes: whole looks saved under a name (background, appearance, auto-frame) and the board of
// their names that the menu-bar panel shows; cleaning, comparing, adding, removing, describing.
import { normalizeAppearance } from "../engine/look.js";

export const MAX_SCENES = 12;
export const MAX_NAME = 40;

export const MODES = ["none", "blur", "replace"];

export function isObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

// Number(value), or NaN where the conversion itself throws (a symbol, a hostile valueOf).
export function toNumber(value) {
  try {
    return Number(value);
  } catch {
    return NaN;
  }
}

// Trimmed and cut to MAX_NAME characters (code points, as the native board counts them).
function cleanName(value) {
  if (typeof value !== "string") return "";
  return Array.from(value.trim()).slice(0, MAX_NAME).join("").trim();
}

function cleanRadius(value) {
  const n = Math.round(toNumber(value));
  return Number.isFinite(n) ? Math.min(50, Math.max(1, n)) : 12;
}

export function cleanLook(raw) {
  const look = isObject(raw) ? raw : {};
  const bg = isObject(look.background) ? look.background : {};
  return {
    background: {
      mode: MODES.includes(bg.mode) ? bg.mode : "none",
      radius: cleanRadius(bg.radius),
      preset: typeof bg.preset === "string" ? bg.preset : "orvanta",
    },
    appearance: normalizeAppearance(look.appearance),
    autoFrame: look.autoFrame === true,
  };
}

export function cleanScenes(raw) {
  if (!Array.isArray(raw)) return [];
  const out = [];
  const taken = new Set();
  for (const entry of raw) {
    if (out.length >= MAX_SCENES) break;
    if (!isObject(entry)) continue;
    const { id } = entry;
    if (typeof id !== "string" || id === "" || taken.has(id)) continue;
    const name = cleanName(entry.name);
    if (name === "") continue;
    taken.add(id);
    out.push({ id, name, look: cleanLook(entry.look) });
  }
  return out;
}

export function lookOf(state) {
  const s = isObject(state) ? state : {};
  return cleanLook({ background: s.background, appearance: s.appearance, autoFrame: s.autoFrame });
}

const hundredths = (v) => Math.round(v * 100);

export function sameLook(a, b) {
  const x = cleanLook(a);
  const y = cleanLook(b);
  if (x.background.mode !== y.background.mode || x.autoFrame !== y.autoFrame) return false;
  if (x.background.mode === "blur" && x.background.radius !== y.background.radius) return false;
  if (x.background.mode === "replace" && x.background.preset !== y.background.preset) return false;
  return Object.keys(x.appearance).every((k) => {
    const p = x.appearance[k];
    const q = y.appearance[k];
    return typeof p === "number" ? hundredths(p) === hundredths(q) : p === q;
  });
}

export function activeScene(scenes, state) {
  const look = lookOf(state);
  const found = (Array.isArray(scenes) ? scenes : []).find((s) => sameLook(s.look, look));
  return found ? found.id : null;
}

export function addScene(scenes, name, state, id) {
  const clean = cleanName(name == null ? "" : String(name));
  const list = Array.isArray(scenes) ? scenes : [];
  if (clean === "") return list;
  const lower = clean.toLowerCase();
  const kept = list.filter((s) => s.name.toLowerCase() !== lower);
  kept.push({ id, name: clean, look: lookOf(state) });
  return kept.slice(-MAX_SCENES);
}

export function removeScene(scenes, id) {
  return (Array.isArray(scenes) ? scenes : []).filter((s) => s.id !== id);
}

export function scenePatch(scene) {
  const look = cleanLook(scene?.look);
  return {
    background: { ...look.background },
    appearance: { ...look.appearance },
    autoFrame: look.autoFrame,
  };
}

const percent = (v) => `${Math.round(v * 100)}%`;

export function describeLook(look) {
  const l = cleanLook(look);
  const a = l.appearance;
  const parts = [];
  if (l.background.mode === "blur") parts.push("Blur");
  if (l.background.mode === "replace") parts.push("Picture");
  if (a.smoothing > 0.001) parts.push(`Touch up ${percent(a.smoothing)}`);
  if (a.orvanta_light > 0.001) parts.push("Orvanta Light");
  if (a.low_light) parts.push("Low light");
  if (Math.abs(a.warmth) > 0.001) parts.push(a.warmth > 0 ? "Warmer" : "Cooler");
  if (a.eye_contact) parts.push("Eye contact");
  if (l.autoFrame) parts.push("Auto-frame");
  return parts.length ? parts.join(" · ") : "Plain camera";
}

// The board the native side keeps for the panel: names in list order and the active id.
export function sceneBoard(scenes, active) {
  return { scenes: scenes.map(({ id, name }) => ({ id, name })), active: active ?? null };
}

// A new scene's id: "s" and the time in milliseconds in base 36, moved on while it is taken.
export function newSceneId(scenes, now = Date.now()) {
  const taken = new Set(scenes.map((s) => s.id));
  let t = now;
  while (taken.has(`s${t.toString(36)}`)) t += 1;
  return `s${t.toString(36)}`;
}
