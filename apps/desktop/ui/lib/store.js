// The main window's saved choices: one state object, cleaned on every read and change, kept in
// local storage under "orvanta:v2" 150 ms after the last change.
import { normalizeTuning } from "../engine/tuning.js";
import { APPEARANCE_DEFAULTS, normalizeAppearance } from "../engine/look.js";
import { MODES, cleanScenes, isObject, toNumber } from "./scenes.js";

export const STORAGE_KEY = "orvanta:v2";
export const SAVE_DELAY_MS = 150;
export const ZOOM_MIN = 1;
export const ZOOM_MAX = 4;
export const BLUR_MIN = 1;
export const BLUR_MAX = 50;

export const DEFAULTS = Object.freeze({
  camera: "",
  zoom: 1,
  pan_x: 0,
  pan_y: 0,
  mirror: false,
  grid: false,
  autoFrame: false,
  showAndTell: false,
  scenes: Object.freeze([]),
  appearance: APPEARANCE_DEFAULTS,
  background: Object.freeze({
    cutoff: 0.5,
    softness: 0.5,
    steadiness: 0.5,
    quality: "balanced",
    view: "composite",
    mode: "none",
    radius: 12,
    preset: "orvanta",
    custom: null,
  }),
  mic: Object.freeze({ deviceId: "" }),
});


// Number conversion of the value, a finite number clamped to low..high; anything else gives the
// fallback as it is.
export function clamp(value, low, high, fallback) {
  const n = toNumber(value);
  return Number.isFinite(n) ? Math.min(high, Math.max(low, n)) : fallback;
}

function cleanBackground(raw) {
  const b = isObject(raw) ? raw : {};
  return Object.freeze({
    ...normalizeTuning(b),
    quality: b.quality === "accurate" ? "accurate" : "balanced",
    view: b.view === "mask" ? "mask" : "composite",
    mode: MODES.includes(b.mode) ? b.mode : "none",
    radius: Math.round(clamp(b.radius, BLUR_MIN, BLUR_MAX, 12)),
    preset: typeof b.preset === "string" ? b.preset : "orvanta",
    custom: typeof b.custom === "string" && b.custom.startsWith("data:image/") ? b.custom : null,
  });
}

function freezeScenes(list) {
  for (const s of list) {
    Object.freeze(s.look.background);
    Object.freeze(s.look.appearance);
    Object.freeze(s.look);
    Object.freeze(s);
  }
  return Object.freeze(list);
}

// A new state from the known fields alone, each cleaned.
export function cleanState(raw) {
  const s = isObject(raw) ? raw : {};
  const mic = isObject(s.mic) ? s.mic : {};
  return Object.freeze({
    camera: typeof s.camera === "string" ? s.camera : "",
    zoom: clamp(s.zoom, ZOOM_MIN, ZOOM_MAX, 1),
    pan_x: clamp(s.pan_x, -1, 1, 0),
    pan_y: clamp(s.pan_y, -1, 1, 0),
    mirror: s.mirror === true,
    grid: s.grid === true,
    autoFrame: s.autoFrame === true,
    showAndTell: s.showAndTell === true,
    scenes: freezeScenes(cleanScenes(s.scenes)),
    appearance: Object.freeze(normalizeAppearance(s.appearance)),
    background: cleanBackground(s.background),
    mic: Object.freeze({ deviceId: typeof mic.deviceId === "string" ? mic.deviceId : "" }),
  });
}

const PARTS = ["appearance", "background", "mic"];

// The state with a patch merged in: top-level fields replace, the parts merge field by field.
export function mergePatch(state, patch) {
  const p = isObject(patch) ? patch : {};
  const next = { ...state, ...p };
  for (const part of PARTS) {
    next[part] = isObject(p[part]) ? { ...state[part], ...p[part] } : state[part];
  }
  return cleanState(next);
}

// Storage that keeps nothing, for a web view whose local storage cannot be reached.
const NO_STORAGE = Object.freeze({ getItem: () => null, setItem() {} });

function defaultStorage() {
  try {
    const storage = globalThis.localStorage;
    return storage ?? NO_STORAGE;
  } catch {
    return NO_STORAGE;
  }
}

function read(storage) {
  try {
    return JSON.parse(storage.getItem(STORAGE_KEY) ?? "null");
  } catch {
    return null;
  }
}

export function createStore(storage = defaultStorage()) {
  let state = cleanState(read(storage));
  let pending = null;
  const listeners = [];

  function save() {
    pending = null;
    try {
      storage.setItem(STORAGE_KEY, JSON.stringify(state));
    } catch {
      // storage full or blocked: the choices hold until the page closes; the next save retries
    }
  }

  return {
    get: () => state,
    set(patch) {
      state = mergePatch(state, patch);
      if (pending !== null) clearTimeout(pending);
      pending = setTimeout(save, SAVE_DELAY_MS);
      const now = state;
      for (const listener of [...listeners]) listener(now);
    },
    subscribe(listener) {
      if (!listeners.includes(listener)) listeners.push(listener);
      return () => {
        const at = listeners.indexOf(listener);
        if (at >= 0) listeners.splice(at, 1);
      };
    },
  };
}
