// The main window's page: builds the controls, repaints the whole page from the saved choices on
// every change, drives the preview engine when there is one, and sends the native side the
// settings record and the replacement picture so that the virtual camera shows what the preview
// shows.
import { hasBackend, invoke, listen } from "./lib/bridge.js";
import { BLUR_MAX, BLUR_MIN, ZOOM_MAX, ZOOM_MIN, clamp, createStore } from "./lib/store.js";
import {
  activeScene,
  addScene,
  describeLook,
  lookOf,
  newSceneId,
  removeScene,
  sceneBoard,
  scenePatch,
} from "./lib/scenes.js";
import { OUTPUT, createSettingsSync } from "./lib/sync.js";
import { createPageStack } from "./lib/pages.js";
import { initWindow } from "./lib/window.js";
import {
  PRESETS,
  drawPreset,
  fitWithin,
  imageFromDataUrl,
  keepChoicesWithoutPicture,
  loadImageFile,
  presetSource,
} from "./lib/backgrounds.js";
import { DISCONNECTED, createCamera, describeFormat, deviceEntries } from "./lib/camera.js";
import { createMic, meterView } from "./lib/mic.js";
import { createPreviewSources, sampleSize, secondsLeft } from "./lib/preview-source.js";
import { drawAwayCard } from "./lib/away-card.js";
import {
  DRAGGABLE_ZOOM,
  ZOOM_STEP,
  anchoredZoom,
  dragCorner,
  dragMoved,
  nudgedPan,
  panFor as framingPan,
  pointerShare,
  wheelZoom,
} from "./lib/framing.js";
import { focusKind, keyAction } from "./lib/keyboard.js";
import { bindOpenAtLogin, createMeetings } from "./lib/meetings.js";
import { bindUpdates } from "./lib/updates.js";

const $ = (id) => document.getElementById(id);
const backend = hasBackend();
const call = backend ? invoke : null;

// ---- page state beside the saved choices ----

const output = { width: OUTPUT.width, height: OUTPUT.height };
let autoAvailable = false;
let autoZoom = 1;
let nativeQuality = false;
let customPicture = null;
let away = false;
let windowHidden = false;
let showing = false;

// The live parts, exported for the page's other modules and for tests.
export let engine = null;
export let engineModule = null;
export let sources = null;

// ---- start-up: chrome, store, repaint ----

initWindow({ button: $("fullscreen-button") });
export const store = createStore(pictureSafeStorage());

const sync = createSettingsSync({
  invoke: call,
  state: () => store.get(),
  context: () => ({
    autoAvailable,
    customDecoded: customPicture !== null,
    picture: backgroundPicture,
  }),
  encode: encodeJpeg,
});

const PAGES = ["root", "camera", "mic", "scenes", "appearance", "samples", "advanced", "settings"];
const pages = createPageStack(PAGES);

store.subscribe(repaint);

// ---- small helpers ----

const round3 = (v) => Math.round(v * 1000) / 1000;
const percent = (v) => `${Math.round(v * 100)}%`;

function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

function setPressed(el, on) {
  el.setAttribute("aria-pressed", on ? "true" : "false");
}

function setChecked(el, on) {
  el.setAttribute("aria-checked", on ? "true" : "false");
}

// A slider shows its value and paints its filled share of the range; the Warmth slider is filled
// from the middle to the value.
function paintSlider(el, value, spoken) {
  if (document.activeElement !== el || Number(el.value) !== value) el.value = String(value);
  const min = Number(el.min);
  const max = Number(el.max);
  const share = max > min ? (Number(el.value) - min) / (max - min) : 0;
  if (el.classList.contains("from-middle")) {
    el.style.setProperty("--from", `${Math.min(share, 0.5) * 100}%`);
    el.style.setProperty("--to", `${Math.max(share, 0.5) * 100}%`);
  } else {
    el.style.setProperty("--from", "0%");
    el.style.setProperty("--to", `${share * 100}%`);
  }
  if (spoken !== undefined) el.setAttribute("aria-valuetext", spoken);
}

// ---- the repaint ----

let lastBoard = null;
let scenesKey = null;

export function repaint(s = store.get()) {
  const autoRuns = s.autoFrame && autoAvailable;

  // 1. zoom
  const zoom = autoRuns ? autoZoom : s.zoom;
  $("zoom-out").disabled = !autoRuns && zoom <= ZOOM_MIN;
  $("zoom-in").disabled = !autoRuns && zoom >= ZOOM_MAX;
  paintSlider(
    $("zoom-slider"),
    zoom,
    `${zoom.toFixed(2)} times${autoRuns ? ", set by auto-frame" : ""}`
  );
  setText($("zoom-readout"), `${zoom.toFixed(1)}×`);
  setText($("zoom-chip"), `${zoom.toFixed(1)}×`);
  $("zoom-chip").hidden = autoRuns || zoom <= 1.001;
  $("frame").classList.toggle("draggable", autoRuns || zoom > 1.001);

  // 2. auto-frame and the smart camera
  $("auto-toggle").hidden = !autoAvailable;
  setPressed($("auto-toggle"), autoRuns);
  $("auto-chip").hidden = !autoRuns;
  $("showing-chip").hidden = !(showing && engine);
  $("smart-section").hidden = !autoAvailable;
  $("showtell-switch").checked = s.showAndTell;
  $("eyes-switch").checked = s.appearance.eye_contact;

  // 3. appearance
  paintAppearance(s.appearance);

  // 4. scenes, away
  paintScenes(s);
  setPressed($("away-button"), away);
  $("away-chip").hidden = !away;

  // 5. mirror and grid
  setPressed($("mirror-toggle"), s.mirror);
  setPressed($("grid-toggle"), s.grid);
  $("grid-overlay").hidden = !s.grid;

  // 6. background
  paintBackground(s.background);

  // 7. the engine
  if (engine) {
    engine.setAppearance(s.appearance);
    engine.setShowAndTell(s.showAndTell && autoAvailable);
    engine.setTuning(s.background);
    engine.setQuality(s.background.quality);
    engine.setView(s.background.view);
    engine.setFraming({ zoom: s.zoom, pan_x: s.pan_x, pan_y: s.pan_y, mirror: s.mirror, auto: autoRuns });
    engine.setBackground({
      mode: s.background.mode,
      radius: s.background.radius,
      image: s.background.mode === "replace" ? backgroundPicture(s) : undefined,
    });
  }

  // 8. the settings sync
  sync.schedule();
}

function paintAppearance(a) {
  const touch = a.smoothing > 0.001 ? percent(a.smoothing) : "Off";
  paintSlider($("touchup-slider"), Math.round(a.smoothing * 100), touch);
  setText($("touchup-readout"), touch);
  $("lowlight-switch").checked = a.low_light;

  $("light-field").hidden = !autoAvailable;
  const light = a.orvanta_light > 0.001 ? percent(a.orvanta_light) : "Off";
  paintSlider($("light-slider"), Math.round(a.orvanta_light * 100), light);
  setText($("light-readout"), light);

  const size = Math.abs(a.warmth);
  const neutral = size < 0.005;
  const sign = a.warmth > 0 ? "+" : "\u2212";
  paintSlider(
    $("warmth-slider"),
    Math.round(a.warmth * 100),
    neutral ? "Neutral" : `${a.warmth > 0 ? "Warmer" : "Cooler"} ${percent(size)}`
  );
  setText($("warmth-readout"), neutral ? "0" : `${sign}${Math.round(size * 100)}`);

  $("appearance-reset").disabled = !(
    a.smoothing > 0.001 ||
    a.low_light ||
    size > 0.001 ||
    a.orvanta_light > 0.001
  );
  const parts = [];
  if (a.smoothing > 0.001) parts.push(`Touch up ${percent(a.smoothing)}`);
  if (a.orvanta_light > 0.001) parts.push("Orvanta Light");
  if (a.low_light) parts.push("Low light");
  if (size > 0.001) parts.push(a.warmth > 0 ? "Warmer" : "Cooler");
  setText($("appearance-summary"), parts.length ? parts.join(" · ") : "Off");
}

function paintBackground(b) {
  for (const el of $("mode-choice").querySelectorAll("[data-mode]")) {
    const on = el.dataset.mode === b.mode;
    setChecked(el, on);
    el.tabIndex = on ? 0 : -1;
  }
  const none = b.mode === "none";
  $("advanced-row").disabled = none;
  const custom =
    [b.cutoff, b.softness, b.steadiness].some((v) => Math.abs(v - 0.5) > 0.005) ||
    b.quality !== "balanced" ||
    b.view === "mask";
  setText(
    $("advanced-summary"),
    none ? "Turn on Blur or Replace first" : custom ? "Cutout: custom" : "Cutout: default"
  );
  if (none && pages.top() === "advanced") back();

  for (const key of ["cutoff", "softness", "steadiness"]) {
    const value = Math.round(b[key] * 100);
    paintSlider($(`${key}-slider`), value, `${value} percent`);
  }
  $("mask-switch").checked = b.view === "mask";
  for (const el of $("quality-choice").querySelectorAll("[data-quality]")) {
    const on = el.dataset.quality === b.quality;
    setChecked(el, on);
    el.disabled = !nativeQuality;
    el.tabIndex = on ? 0 : -1;
  }
  setText(
    $("quality-hint"),
    nativeQuality
      ? "Accurate follows hair and hands more closely, but uses more power."
      : "Quality needs Apple Vision, which is not running on this Mac."
  );

  $("blur-field").hidden = b.mode !== "blur";
  paintSlider($("strength-slider"), b.radius);
  setText($("strength-readout"), String(b.radius));

  $("replace-field").hidden = b.mode !== "replace";
  const tiles = swatchTiles();
  const chosen = tiles.find((t) => t.dataset.preset === b.preset);
  for (const t of tiles) {
    setChecked(t, t === chosen);
    // one Tab stop: the chosen swatch, or the first while none is chosen
    t.tabIndex = t === (chosen ?? tiles[0]) ? 0 : -1;
  }
}

// ---- scenes ----

function paintScenes(s) {
  const active = activeScene(s.scenes, s);
  const activeName = s.scenes.find((x) => x.id === active)?.name ?? null;
  setText(
    $("scenes-summary"),
    activeName ?? (s.scenes.length ? "Custom look" : "None saved")
  );
  setText(
    $("scene-now"),
    `Now: ${describeLook(lookOf(s))}${activeName ? ` · saved as ${activeName}` : ""}`
  );

  const list = $("scene-list");
  list.hidden = s.scenes.length === 0;
  const key = JSON.stringify([s.scenes, active]);
  if (key !== scenesKey) {
    scenesKey = key;
    rebuildSceneList(list, s.scenes, active);
  }
  $("scene-save").disabled = $("scene-name").value.trim() === "";

  const board = JSON.stringify(sceneBoard(s.scenes, active));
  if (backend && board !== lastBoard) {
    lastBoard = board;
    invoke("publish_scenes", { board: JSON.parse(board) }).catch(() => {});
  }
}

function rebuildSceneList(list, scenes, active) {
  const focused = document.activeElement?.closest?.(".scene-row")?.dataset.scene ?? null;
  const rows = scenes.map((scene, i) => {
    const row = document.createElement("div");
    row.className = "scene-row";
    row.dataset.scene = scene.id;

    const pick = document.createElement("button");
    pick.type = "button";
    pick.className = "scene-pick";
    pick.setAttribute("role", "radio");
    setChecked(pick, scene.id === active);
    const name = document.createElement("strong");
    name.className = "scene-name";
    name.textContent = scene.name;
    const what = document.createElement("span");
    what.className = "scene-look";
    what.textContent = describeLook(scene.look);
    const text = document.createElement("span");
    text.className = "scene-text";
    text.append(name, what);
    pick.append(text);
    if (i < 9) {
      const keys = document.createElement("kbd");
      keys.className = "scene-keys";
      keys.textContent = `⌘${i + 1}`;
      pick.append(keys);
    }
    pick.addEventListener("click", () => applyScene(scene.id));

    const remove = document.createElement("button");
    remove.type = "button";
    remove.className = "scene-delete";
    remove.setAttribute("aria-label", `Delete ${scene.name}`);
    remove.title = "Delete scene";
    remove.textContent = "×";
    remove.addEventListener("click", () => {
      store.set({ scenes: removeScene(store.get().scenes, scene.id) });
    });

    row.append(pick, remove);
    return row;
  });
  list.replaceChildren(...rows);
  if (focused !== null) {
    const again = [...list.children].find((r) => r.dataset.scene === focused);
    again?.querySelector(".scene-pick").focus({ preventScroll: true });
  }
}

export function applyScene(id) {
  const s = store.get();
  const scene = s.scenes.find((x) => x.id === id);
  if (!scene) return;
  const patch = scenePatch(scene);
  if (patch.background.preset === "custom" && !s.background.custom) patch.background.preset = "orvanta";
  store.set(patch);
}

function bindScenes() {
  const field = $("scene-name");
  field.addEventListener("input", () => {
    $("scene-save").disabled = field.value.trim() === "";
  });
  $("scene-form").addEventListener("submit", (e) => {
    e.preventDefault();
    const name = field.value;
    if (name.trim() === "") return;
    const s = store.get();
    field.value = "";
    $("scene-save").disabled = true;
    store.set({ scenes: addScene(s.scenes, name, s, newSceneId(s.scenes)) });
  });
  if (backend) listen("apply-scene", (e) => applyScene(e?.payload));
}

// ---- the background picture and the swatches ----

function backgroundPicture(s) {
  if (s.background.preset === "custom") return customPicture;
  return presetSource(s.background.preset, output.width, output.height);
}

// The picture for the native side as JPEG bytes, no larger than 1920 x 1080.
async function encodeJpeg(picture) {
  const width = picture.naturalWidth || picture.width;
  const height = picture.naturalHeight || picture.height;
  if (!width || !height) return null;
  const size = fitWithin(width, height);
  const canvas = document.createElement("canvas");
  canvas.width = size.width;
  canvas.height = size.height;
  canvas.getContext("2d").drawImage(picture, 0, 0, canvas.width, canvas.height);
  const blob = await new Promise((resolve) => canvas.toBlob(resolve, "image/jpeg", 0.92));
  return blob ? new Uint8Array(await blob.arrayBuffer()) : null;
}

// The saved choices' local storage, keeping the other choices when the picture does not fit; a
// line in the Replace field says so while it does not. Without local storage, the store's own.
function pictureSafeStorage() {
  let storage = null;
  try {
    storage = globalThis.localStorage ?? null;
  } catch {
    storage = null;
  }
  if (!storage) return undefined;
  return keepChoicesWithoutPicture(storage, (kept) => {
    $("picture-note").hidden = kept;
  });
}

function swatchTiles() {
  return [...$("swatches").querySelectorAll("[role=radio]")];
}

function swatchTile(id, label) {
  const tile = document.createElement("button");
  tile.type = "button";
  tile.className = "swatch";
  tile.dataset.preset = id;
  tile.setAttribute("role", "radio");
  tile.setAttribute("aria-label", label);
  tile.title = label;
  tile.addEventListener("click", () => store.set({ background: { preset: id } }));
  return tile;
}

function buildSwatches() {
  const box = $("swatches");
  for (const preset of PRESETS) {
    const tile = swatchTile(preset.id, preset.name);
    const canvas = document.createElement("canvas");
    canvas.width = 160;
    canvas.height = 90;
    drawPreset(canvas.getContext("2d"), 160, 90, preset);
    tile.append(canvas);
    box.append(tile);
  }
  const choose = document.createElement("button");
  choose.type = "button";
  choose.className = "swatch swatch-choose";
  choose.id = "swatch-choose";
  choose.title = "Use your own picture";
  const plus = document.createElement("span");
  plus.className = "plus";
  plus.setAttribute("aria-hidden", "true");
  plus.textContent = "+";
  const words = document.createElement("span");
  words.textContent = "Choose…";
  choose.append(plus, words);
  choose.addEventListener("click", () => $("picture-file").click());
  box.append(choose);

  box.addEventListener("keydown", (e) => {
    const tiles = swatchTiles();
    const at = tiles.indexOf(e.target);
    if (at < 0) return;
    let to = null;
    if (e.key === "ArrowLeft" || e.key === "ArrowUp") to = (at - 1 + tiles.length) % tiles.length;
    else if (e.key === "ArrowRight" || e.key === "ArrowDown") to = (at + 1) % tiles.length;
    else if (e.key === "Home") to = 0;
    else if (e.key === "End") to = tiles.length - 1;
    if (to === null) return;
    e.preventDefault();
    e.stopPropagation();
    tiles[to].click();
    tiles[to].focus();
  });

  $("picture-file").addEventListener("change", async (e) => {
    const input = e.target;
    const file = input.files?.[0];
    input.value = ""; // the same file may be chosen again
    if (!file) return;
    try {
      const { source, dataUrl } = await loadImageFile(file);
      customPicture = source;
      addCustomSwatch(dataUrl);
      showProblem("");
      store.set({ background: { mode: "replace", preset: "custom", custom: dataUrl } });
    } catch {
      showProblem("That file could not be opened as a picture. Try a JPEG or PNG.");
    }
  });
}

function addCustomSwatch(dataUrl) {
  $("swatches").querySelector('[data-preset="custom"]')?.remove();
  const tile = swatchTile("custom", "Your picture");
  const img = document.createElement("img");
  img.alt = "";
  img.src = dataUrl;
  tile.append(img);
  $("swatches").insertBefore(tile, $("swatch-choose"));
  repaint();
}

function showProblem(text) {
  const line = $("background-problem");
  setText(line, text);
  line.hidden = text === "";
}

// A saved picture is decoded in the background; one that no longer decodes is dropped.
function decodeSavedPicture() {
  const url = store.get().background.custom;
  if (!url) return;
  imageFromDataUrl(url).then(
    (image) => {
      customPicture = image;
      addCustomSwatch(url);
      sync.run();
    },
    () => store.set({ background: { custom: null, preset: "orvanta" } })
  );
}

// ---- controls ----

function onSlider(id, change) {
  $(id).addEventListener("input", (e) => change(Number(e.target.value)));
}

function onSwitch(id, change) {
  $(id).addEventListener("change", (e) => change(e.target.checked));
}

function bindBackground() {
  for (const el of $("mode-choice").querySelectorAll("[data-mode]")) {
    el.addEventListener("click", () => store.set({ background: { mode: el.dataset.mode } }));
  }
  radioKeys($("mode-choice"));
  onSlider("strength-slider", (v) =>
    store.set({ background: { radius: Math.round(clamp(v, BLUR_MIN, BLUR_MAX, 12)) } })
  );
  for (const key of ["cutoff", "softness", "steadiness"]) {
    onSlider(`${key}-slider`, (v) => store.set({ background: { [key]: v / 100 } }));
  }
  for (const el of $("quality-choice").querySelectorAll("[data-quality]")) {
    el.addEventListener("click", () => store.set({ background: { quality: el.dataset.quality } }));
  }
  radioKeys($("quality-choice"));
  onSwitch("mask-switch", (on) => store.set({ background: { view: on ? "mask" : "composite" } }));
  $("advanced-reset").addEventListener("click", () =>
    store.set({
      background: { cutoff: 0.5, softness: 0.5, steadiness: 0.5, quality: "balanced", view: "composite" },
    })
  );
}

// Arrow keys move the choice of a segmented control, as radio buttons do.
function radioKeys(group) {
  group.addEventListener("keydown", (e) => {
    const items = [...group.querySelectorAll("[role=radio]")].filter((el) => !el.disabled);
    const at = items.indexOf(e.target);
    if (at < 0) return;
    const step = { ArrowLeft: -1, ArrowUp: -1, ArrowRight: 1, ArrowDown: 1 }[e.key];
    if (!step) return;
    e.preventDefault();
    e.stopPropagation();
    const next = items[(at + step + items.length) % items.length];
    next.click();
    next.focus();
  });
}

function bindAppearance() {
  onSlider("touchup-slider", (v) => store.set({ appearance: { smoothing: v / 100 } }));
  onSlider("light-slider", (v) => store.set({ appearance: { orvanta_light: v / 100 } }));
  onSwitch("lowlight-switch", (on) => store.set({ appearance: { low_light: on } }));
  // neutral is easy to find again: -3..3 stores 0
  onSlider("warmth-slider", (v) =>
    store.set({ appearance: { warmth: Math.abs(v) <= 3 ? 0 : v / 100 } })
  );
  $("warmth-slider").addEventListener("dblclick", () => store.set({ appearance: { warmth: 0 } }));
  $("appearance-reset").addEventListener("click", () =>
    store.set({ appearance: { smoothing: 0, low_light: false, warmth: 0, orvanta_light: 0 } })
  );
}

function bindSmart() {
  onSwitch("showtell-switch", (on) => store.set({ showAndTell: on }));
  onSwitch("eyes-switch", (on) => store.set({ appearance: { eye_contact: on } }));
}

// ---- framing by hand ----

function autoRunning() {
  return store.get().autoFrame && autoAvailable;
}

// The zoom a step starts from: auto-frame's while it runs, else the stored one.
function zoomInUse() {
  return autoRunning() ? autoZoom : store.get().zoom;
}

export function takeManual() {
  const s = store.get();
  if (!s.autoFrame) return;
  const patch = { autoFrame: false };
  if (autoAvailable && engine) {
    const f = engine.getFraming();
    Object.assign(patch, { zoom: round3(f.zoom), pan_x: round3(f.pan_x), pan_y: round3(f.pan_y) });
  }
  store.set(patch);
}

export function toggleAutoFrame() {
  if (!autoAvailable) return;
  if (store.get().autoFrame) takeManual();
  else store.set({ autoFrame: true });
}

function videoSize() {
  const video = sources?.video ?? $("camera-video");
  return { width: video.videoWidth, height: video.videoHeight };
}

// The pan that puts a crop of crop size at the wanted corner of the video.
export function panFor(corner, crop, video = videoSize()) {
  return framingPan(corner, crop, video);
}

export function zoomTo(value, anchor = null) {
  takeManual();
  const s = store.get();
  store.set(
    anchoredZoom({
      framing: { zoom: s.zoom, pan_x: s.pan_x, pan_y: s.pan_y, mirror: s.mirror },
      value,
      anchor,
      video: videoSize(),
      output,
      cropRect: engineModule?.cropRect ?? null,
    })
  );
}

export function resetFraming() {
  store.set({ autoFrame: false, zoom: 1, pan_x: 0, pan_y: 0 });
}

function zoomStep(delta) {
  const from = zoomInUse();
  zoomTo(from + delta);
}

// An arrow key: the step applies to the pan before taking over, then moves with it.
function nudge(axis, delta) {
  const before = store.get()[axis];
  takeManual();
  store.set({ [axis]: nudgedPan(before, delta, store.get()[axis]) });
}

// A drag moves the picture the way a map moves. While auto-frame runs a click alone keeps it:
// the drag stays pending until the pointer has moved far enough, then takes over.
function bindDrag(frame) {
  let drag = null;
  const end = (e) => {
    if (!drag || e.pointerId !== drag.id) return;
    drag = null;
    frame.classList.remove("dragging");
  };
  frame.addEventListener("pointerdown", (e) => {
    if (e.button !== 0 || e.target.closest?.("button")) return;
    if (!(autoRunning() || store.get().zoom > DRAGGABLE_ZOOM) || !engine || !engineModule) return;
    try {
      frame.setPointerCapture(e.pointerId);
    } catch {
      // a pointer that is gone already: the drag still follows its moves over the frame
    }
    frame.classList.add("dragging");
    drag = {
      id: e.pointerId,
      x: e.clientX,
      y: e.clientY,
      crop: engine.getCrop(),
      box: frame.getBoundingClientRect(),
      pending: autoRunning(),
    };
  });
  frame.addEventListener("pointermove", (e) => {
    if (!drag || e.pointerId !== drag.id) return;
    const dx = e.clientX - drag.x;
    const dy = e.clientY - drag.y;
    if (drag.pending) {
      if (!dragMoved(dx, dy)) return;
      drag.pending = false;
      takeManual();
      drag.crop = engine.getCrop();
    }
    store.set(panFor(dragCorner(drag.crop, dx, dy, drag.box, store.get().mirror), drag.crop));
  });
  for (const type of ["pointerup", "pointercancel", "lostpointercapture"]) frame.addEventListener(type, end);
}

// A trackpad pinch arrives as the web view's gesture events (WebKit's; Chromium has none and
// sends a Control-wheel instead, which the wheel rule handles).
function bindPinch(frame) {
  let startZoom = null;
  frame.addEventListener("gesturestart", (e) => {
    e.preventDefault();
    takeManual();
    startZoom = store.get().zoom;
  });
  frame.addEventListener("gesturechange", (e) => {
    e.preventDefault();
    if (startZoom === null) return;
    const scale = Number(e.scale);
    if (!Number.isFinite(scale)) return;
    zoomTo(startZoom * scale, pointerShare(e.clientX, e.clientY, frame.getBoundingClientRect()));
  });
  frame.addEventListener("gestureend", (e) => {
    e.preventDefault();
    startZoom = null;
  });
}

function bindFraming() {
  $("zoom-slider").addEventListener("input", (e) => zoomTo(Number(e.target.value)));
  $("zoom-out").addEventListener("click", () => zoomStep(-ZOOM_STEP));
  $("zoom-in").addEventListener("click", () => zoomStep(ZOOM_STEP));
  $("auto-toggle").addEventListener("click", toggleAutoFrame);
  $("mirror-toggle").addEventListener("click", () => store.set({ mirror: !store.get().mirror }));
  $("grid-toggle").addEventListener("click", () => store.set({ grid: !store.get().grid }));
  $("reset-framing").addEventListener("click", resetFraming);
  const frame = $("frame");
  frame.addEventListener("dblclick", resetFraming);
  frame.addEventListener(
    "wheel",
    (e) => {
      e.preventDefault();
      const box = frame.getBoundingClientRect();
      zoomTo(wheelZoom(zoomInUse(), e.deltaY, e.deltaMode), pointerShare(e.clientX, e.clientY, box));
    },
    { passive: false }
  );
  bindDrag(frame);
  bindPinch(frame);
}

// ---- settings pages ----

function pageEl(name) {
  return document.querySelector(`.page[data-page="${name}"]`);
}

function showPage(name, from) {
  for (const el of document.querySelectorAll(".page")) el.hidden = el.dataset.page !== name;
  const el = pageEl(name);
  el.classList.remove("slide-from-right", "slide-from-left");
  void el.offsetWidth; // restart the slide
  el.classList.add(from === "right" ? "slide-from-right" : "slide-from-left");
  $("column").scrollTop = 0;
}

export function go(name) {
  if (!pages.go(name)) return;
  showPage(name, "right");
  pageEl(name).querySelector(".page-title")?.focus({ preventScroll: true });
  pageChanged(name, true);
}

export function back() {
  if (!pages.back()) return;
  const name = pages.top();
  showPage(name, "left");
  pageEl(name).querySelector(`[data-go="${pages.lastLeft()}"]`)?.focus({ preventScroll: true });
  pageChanged(name, false);
}

function bindPages() {
  for (const row of document.querySelectorAll("[data-go]")) {
    row.addEventListener("click", () => {
      if (!row.disabled) go(row.dataset.go);
    });
  }
  for (const button of document.querySelectorAll(".page .back")) button.addEventListener("click", back);
  $("settings-button").addEventListener("click", () =>
    pages.top() === "settings" ? back() : go("settings")
  );
}

// ---- away mode ----

// Drawn once per page load, shared by the preview and the native side.
const awayCard = drawAwayCard();

function showAway(value) {
  away = Boolean(value);
  engine?.setAway?.(away, awayCard);
  repaint();
}

// The card as PNG with its transparency; optional for the virtual camera, so a failure is quiet.
function sendAwayCard() {
  new Promise((resolve) => awayCard.toBlob(resolve, "image/png"))
    .then((blob) => (blob ? blob.arrayBuffer() : null))
    .then((bytes) => (bytes ? invoke("set_away_card", new Uint8Array(bytes)) : null))
    .catch(() => {});
}

function askAway(value) {
  if (!backend) return showAway(value);
  invoke("set_away", { away: value }).then(showAway, () => {});
}

function bindAway() {
  $("away-button").addEventListener("click", () => askAway(!away));
  $("im-back").addEventListener("click", () => askAway(false));
  if (!backend) return;
  listen("away-changed", (e) => showAway(e?.payload));
  invoke("away", {}).then(showAway, () => {});
  sendAwayCard();
}

// ---- the keyboard ----

function bindKeyboard() {
  addEventListener("keydown", (e) => {
    const s = store.get();
    const action = keyAction(e, focusKind(document.activeElement), s.mirror);
    if (!action) return;
    switch (action.do) {
      case "settings":
        e.preventDefault();
        go("settings");
        return;
      case "scene": {
        const scene = s.scenes[action.index];
        if (scene) {
          e.preventDefault();
          applyScene(scene.id);
        }
        return;
      }
      case "escape":
        if (!closeCameraMenu(true) && action.back) back();
        return;
    }
    if (e.defaultPrevented) return;
    switch (action.do) {
      case "pan":
        nudge(action.axis, action.step);
        break;
      case "zoom":
        zoomStep(action.step);
        break;
      case "reset":
        resetFraming();
        break;
      case "mirror":
        store.set({ mirror: !s.mirror });
        break;
      case "grid":
        store.set({ grid: !s.grid });
        break;
      case "auto":
        toggleAutoFrame();
        break;
    }
    e.preventDefault();
  });
}

// ---- camera, microphone and preview sources ----

const cameraVideo = $("camera-video");
const camera = createCamera(cameraVideo);
const mic = createMic(paintMeter);
let cameraPending = false;
let cameraFormat = "";
let cameraEntries = [];
let activeCameraId = "";
let micOpen = false;
let micPending = false;

// Before the sources are made the preview counts as showing the camera, so that a failed start
// of the preview engine is shown.
function showsCamera() {
  return !sources || sources.get().active === "camera";
}

// The name of the camera chosen in this window, or "" before one has opened.
export function chosenCameraName() {
  return cameraEntries.find((e) => e.value === activeCameraId)?.text ?? "";
}

function setNotice({ title, text }, buttons = null) {
  setText($("notice-title"), title);
  setText($("notice-text"), text);
  $("notice-settings").hidden = !(buttons?.kind === "denied" && backend);
  $("notice-retry").hidden = buttons === null;
  $("notice").hidden = !showsCamera();
  paintFormatChip();
}

function showCameraProblem(problem) {
  setNotice(problem, problem);
}

function paintFormatChip() {
  setText($("format-text"), cameraFormat);
  $("format-chip").hidden = !(cameraFormat && $("notice").hidden && showsCamera());
}

function paintCameraControls() {
  const busy = cameraPending || Boolean(sources?.get().recording);
  $("camera-button").disabled = busy;
  $("camera-list").disabled = busy || cameraEntries.length === 0;
}

export async function startCamera() {
  if (windowHidden || cameraPending || sources?.get().recording) return;
  cameraPending = true;
  if (sources && sources.get().selected !== "camera") sources.select("camera");
  paintCameraControls();
  setText($("camera-line"), "Opening camera…");
  cameraFormat = "";
  setNotice({ title: "Opening your camera…", text: "Allow camera access when asked. Your picture stays on this Mac." });
  const answer = await camera.start(store.get().camera, () => showCameraProblem(DISCONNECTED));
  cameraPending = false;
  paintCameraControls();
  if (windowHidden) {
    camera.stop();
    return;
  }
  if (!answer.ok) {
    showCameraProblem(answer.problem);
    setText($("camera-line"), answer.problem.title);
    await refreshCameras("");
    return;
  }
  $("notice").hidden = true;
  const format = describeFormat(answer.settings);
  setText($("camera-line"), format.line);
  cameraFormat = format.chip;
  paintFormatChip();
  await refreshCameras(answer.deviceId);
  if (answer.deviceId && answer.deviceId !== store.get().camera) store.set({ camera: answer.deviceId });
}

async function refreshCameras(activeId) {
  let devices;
  try {
    devices = await camera.list();
  } catch {
    return;
  }
  cameraEntries = deviceEntries(devices, "Camera");
  activeCameraId = activeId;
  fillList($("camera-list"), cameraEntries, activeId, "No camera found");
  paintCameraControls();
  const active = cameraEntries.find((e) => e.value === activeId);
  setText($("camera-button-name"), active?.text ?? (cameraEntries.length ? "Camera" : "No camera"));
  buildCameraMenu();
}

// Device labels come from the system and are put in as text.
function fillList(list, entries, activeId, none) {
  const options = entries.length
    ? entries.map((e) => new Option(e.text, e.value, false, e.value === activeId))
    : [new Option(none, "")];
  list.replaceChildren(...options);
}

function buildCameraMenu() {
  const menu = $("camera-menu");
  const items = cameraEntries.map((e) => {
    const item = document.createElement("button");
    item.type = "button";
    item.className = "menu-item";
    item.setAttribute("role", "menuitemradio");
    setChecked(item, e.value === activeCameraId);
    item.textContent = e.text;
    item.addEventListener("click", () => {
      closeCameraMenu(true);
      chooseCamera(e.value);
    });
    return item;
  });
  if (items.length === 0) {
    const none = document.createElement("p");
    none.className = "menu-text";
    none.textContent = "No camera found";
    items.push(none);
  }
  const line = document.createElement("div");
  line.className = "menu-separator";
  line.setAttribute("role", "separator");
  const settings = document.createElement("button");
  settings.type = "button";
  settings.className = "menu-item";
  settings.setAttribute("role", "menuitem");
  settings.textContent = "Camera settings…";
  settings.addEventListener("click", () => {
    closeCameraMenu(false);
    go("camera");
  });
  menu.replaceChildren(...items, line, settings);
}

function menuItems() {
  return [...$("camera-menu").querySelectorAll("button")];
}

// Answers whether the menu was open, so that Escape closes it before it goes back a page.
function closeCameraMenu(focusButton) {
  const menu = $("camera-menu");
  if (menu.hidden) return false;
  menu.hidden = true;
  $("camera-button").setAttribute("aria-expanded", "false");
  if (focusButton) $("camera-button").focus();
  return true;
}

function openCameraMenu() {
  $("camera-menu").hidden = false;
  $("camera-button").setAttribute("aria-expanded", "true");
  const items = menuItems();
  (items.find((i) => i.getAttribute("aria-checked") === "true") ?? items[0])?.focus();
}

export function chooseCamera(id) {
  if (id === store.get().camera && showsCamera()) return;
  store.set({ camera: id });
  sources?.select("camera");
  startCamera();
}

// The microphone is on only while its page is shown in a visible window.
function micWanted() {
  return !windowHidden && pages.top() === "mic";
}

function followMic() {
  if (micWanted() && !micOpen) startMic();
  else if (!micWanted() && micOpen) {
    mic.stop();
    micOpen = false;
    setText($("mic-line"), "The microphone is off.");
  }
}

async function startMic() {
  if (!micWanted() || micPending) return;
  micPending = true;
  const list = $("mic-list");
  list.disabled = true;
  list.replaceChildren(new Option("Opening microphone…", ""));
  setText($("mic-line"), "Opening microphone…");
  $("mic-fix").hidden = true;
  const answer = await mic.start({ deviceId: store.get().mic.deviceId });
  micPending = false;
  if (!micWanted()) {
    mic.stop();
    setText($("mic-line"), "The microphone is off.");
    return;
  }
  if (!answer.ok) {
    micOpen = false;
    setText($("mic-line"), answer.problem.text);
    setText($("mic-summary"), answer.problem.text);
    $("mic-fix").hidden = !(answer.problem.kind === "denied" && backend);
    await refreshMics("");
    return;
  }
  micOpen = true;
  setText($("mic-line"), "Speak to see the level.");
  const entries = await refreshMics(answer.deviceId);
  setText($("mic-summary"), entries?.find((e) => e.value === answer.deviceId)?.text ?? "Microphone");
  if (answer.deviceId && answer.deviceId !== store.get().mic.deviceId) {
    store.set({ mic: { deviceId: answer.deviceId } });
  }
}

async function refreshMics(activeId) {
  let devices;
  try {
    devices = await mic.list();
  } catch {
    return null;
  }
  const entries = deviceEntries(devices, "Microphone");
  const list = $("mic-list");
  fillList(list, entries, activeId, "No microphone found");
  list.disabled = entries.length === 0 || micPending;
  return entries;
}

function paintMeter(level, peak) {
  const view = meterView(level, peak);
  const meter = $("mic-meter");
  meter.classList.toggle("hot", view.tone === "hot");
  meter.classList.toggle("clip", view.tone === "clip");
  meter.setAttribute("aria-valuenow", String(view.value));
  $("mic-bar").style.width = `${view.bar * 100}%`;
  const marker = $("mic-peak");
  marker.style.left = `calc(${view.peak * 100}% - 2px)`;
  marker.style.opacity = view.peakShown ? "0.8" : "0";
}

// After every page change (the microphone follows the page; Sample videos lists the clips).
function pageChanged(name, arrived) {
  followMic();
  if (arrived && name === "samples") sources?.listSamples();
}

function restMedia() {
  sources?.select("camera");
  camera.stop();
  cameraFormat = "";
  paintFormatChip();
  followMic();
}

function wakeMedia() {
  if (engine) startCamera();
  followMic();
}

// ---- preview sources ----

function makeSources() {
  sources = createPreviewSources({
    camera: cameraVideo,
    invoke,
    onChange: paintSources,
    onSource: sourceShown,
  });
  buildSamplesPage();
  addEventListener("pagehide", () => sources.dispose());
  paintSources(sources.get());
}

function sourceShown(video) {
  engine?.setSource(video);
  const onCamera = video === cameraVideo;
  $("notice").hidden = !(onCamera && cameraVideo.readyState < 2);
  $("frame").setAttribute(
    "aria-label",
    `${onCamera ? "Camera" : "Clip"} preview. Drag to move the picture, scroll to zoom, double-click to reset.`
  );
  paintFormatChip();
}

// What plays, by name: the sample's title, else "Your camera" or "My clip".
function playingName(st) {
  if (st.active === "sample") {
    const clip = st.manifest?.clips?.find((c) => c.id === st.activeSampleId);
    return clip?.title || clip?.id || "Sample clip";
  }
  return st.active === "clip" ? "My clip" : "Your camera";
}

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function sourceRow(id, title, hint, onClick) {
  const row = el("button", "source-row");
  row.type = "button";
  row.id = id;
  row.setAttribute("role", "radio");
  const words = el("span", "source-text");
  words.append(el("strong", "source-title", title), el("span", "source-hint", hint));
  row.append(words);
  row.addEventListener("click", onClick);
  return row;
}

function buildSamplesPage() {
  const body = $("samples-body");
  const mine = el("div", "source-group");
  mine.setAttribute("role", "radiogroup");
  mine.setAttribute("aria-label", "Preview source");
  mine.append(
    sourceRow("source-camera", "Your camera", "Live", () => sources.select("camera")),
    sourceRow("source-clip", "My clip", "", () => sources.select("clip"))
  );
  const recordBox = el("div", "record-box");
  recordBox.id = "record-box";
  const recordButton = el("button", "button accent", "Record 5 seconds");
  recordButton.type = "button";
  recordButton.id = "record-button";
  recordButton.addEventListener("click", () => sources.record());
  const progress = el("progress", "record-progress");
  progress.id = "record-progress";
  progress.max = 5;
  recordBox.append(recordButton, progress, el("p", "hint", ""));
  recordBox.lastChild.id = "record-hint";

  const fromUs = el("h3", "section-title", "From Orvanta");
  const list = el("div", "source-group");
  list.id = "sample-list";
  list.setAttribute("role", "radiogroup");
  list.setAttribute("aria-label", "From Orvanta");

  const problem = el("div", "source-problem");
  problem.id = "source-problem";
  const problemText = el("p", "problem", "");
  problemText.id = "source-problem-text";
  const again = el("button", "button", "Try again");
  again.type = "button";
  again.id = "source-retry";
  again.addEventListener("click", () => {
    const st = sources.get();
    if (st.listing === "error") sources.listSamples();
    if (st.error) sources.retry();
  });
  problem.append(problemText, again);
  body.replaceChildren(mine, recordBox, fromUs, list, problem);
}

function sampleRow(clip, st) {
  const chosen = st.selected === "sample" && st.clipId === clip.id;
  const row = el("button", "source-row");
  row.type = "button";
  row.dataset.clip = clip.id;
  row.setAttribute("role", "radio");
  setChecked(row, chosen);
  const words = el("span", "source-text");
  words.append(el("strong", "source-title", clip.title || clip.id));
  if (clip.credit) words.append(el("span", "source-hint", clip.credit));
  const loading = chosen && st.status === "loading";
  const tag = el(
    "span",
    loading ? "source-tag busy" : "source-tag",
    loading ? "Downloading…" : clip.cached ? "Downloaded" : sampleSize(clip.bytes)
  );
  row.append(words, tag);
  row.addEventListener("click", () => sources.chooseClip(clip.id));
  return row;
}

function paintSources(st) {
  if (!$("source-camera")) return;
  setChecked($("source-camera"), st.selected === "camera");
  setChecked($("source-clip"), st.selected === "clip");
  setText(
    $("source-clip").querySelector(".source-hint"),
    st.hasClip ? "Your 5-second clip · stays on this Mac" : "Record 5 seconds of yourself · stays on this Mac"
  );
  $("record-box").hidden = st.selected !== "clip";
  const recordButton = $("record-button");
  recordButton.disabled = st.recording;
  setText(
    recordButton,
    st.recording ? `Recording… ${secondsLeft(st.progress)}s` : st.hasClip ? "Record again" : "Record 5 seconds"
  );
  $("record-progress").hidden = !st.recording;
  $("record-progress").value = st.progress;
  setText(
    $("record-hint"),
    st.recording ? "Recording your camera, without sound" : "Picture only, no sound · kept in memory until you quit"
  );

  const list = $("sample-list");
  list.hidden = !st.manifest && st.listing === "error";
  const key = JSON.stringify([st.manifest, st.selected, st.clipId, st.status]);
  if (list.dataset.key !== key) {
    list.dataset.key = key;
    list.replaceChildren(
      ...(st.manifest ? st.manifest.clips.map((c) => sampleRow(c, st)) : [el("p", "line", "Loading samples…")])
    );
  }
  const problemText = st.error || st.listError;
  $("source-problem").hidden = problemText === "";
  setText($("source-problem-text"), problemText);
  $("source-retry").hidden = !(st.listing === "error" || (st.error && st.selected === "sample"));

  const name = playingName(st);
  setText(
    $("samples-summary"),
    st.recording ? "Recording 5 seconds…" : st.active === "camera" ? "Off · showing your camera" : `Showing: ${name}`
  );
  setText($("preview-on"), name);
  const credit =
    st.active === "sample" ? st.manifest?.clips?.find((c) => c.id === st.activeSampleId)?.credit : "";
  $("source-badge").hidden = st.active === "camera" && !st.recording;
  setText(
    $("source-badge-text"),
    st.recording
      ? "Recording 5 seconds…"
      : st.active === "clip"
        ? "Your 5-second clip"
        : credit
          ? `Sample clip · not your camera · ${credit}`
          : "Sample clip · not your camera"
  );
  $("use-camera").hidden = st.active === "camera";
  paintCameraControls();
  paintFormatChip();
}

function bindMedia() {
  const button = $("camera-button");
  button.addEventListener("click", () => {
    if (button.disabled) return;
    if ($("camera-menu").hidden) openCameraMenu();
    else closeCameraMenu(false);
  });
  $("camera-menu").addEventListener("keydown", (e) => {
    const items = menuItems();
    const at = items.indexOf(document.activeElement);
    const to = {
      ArrowDown: (at + 1) % items.length,
      ArrowUp: (at - 1 + items.length) % items.length,
      Home: 0,
      End: items.length - 1,
    }[e.key];
    if (e.key === "Tab") closeCameraMenu(false);
    if (to === undefined) return;
    e.preventDefault();
    e.stopPropagation();
    items[to]?.focus();
  });
  addEventListener("pointerdown", (e) => {
    if (!$("camera-menu").hidden && !e.target.closest?.(".camera-picker")) closeCameraMenu(false);
  });
  $("camera-list").addEventListener("change", (e) => chooseCamera(e.target.value));
  $("notice-retry").addEventListener("click", () => startCamera());
  $("notice-settings").addEventListener("click", () =>
    invoke("open_privacy_settings", { kind: "camera" }).catch(() => {})
  );
  $("mic-fix").addEventListener("click", () =>
    invoke("open_privacy_settings", { kind: "microphone" }).catch(() => {})
  );
  $("mic-list").addEventListener("change", (e) => {
    store.set({ mic: { deviceId: e.target.value } });
    mic.stop();
    micOpen = false;
    startMic();
  });
  $("use-camera").addEventListener("click", () => sources?.select("camera"));
  navigator.mediaDevices?.addEventListener?.("devicechange", () => {
    if (cameraPending || !$("notice").hidden) return;
    refreshCameras(store.get().camera);
    if (!micPending) refreshMics(micOpen ? store.get().mic.deviceId : "");
  });
}

// ---- meeting camera, open at login, updates ----

// The name of the camera chosen in the window, or empty text before one has opened.
function previewLabel() {
  return chosenCameraName();
}

function startSettingsSections() {
  if (!backend) return;
  createMeetings(
    {
      section: $("meeting-section"),
      row: $("meeting-row"),
      summary: $("meeting-summary"),
      dot: $("meeting-dot"),
      toggle: $("meeting-switch"),
      info: $("meeting-info"),
      setup: $("meeting-setup"),
      action: $("meeting-action"),
      previewLabel,
    },
    {
      invoke,
      listen,
      storage: (() => {
        try {
          return localStorage;
        } catch {
          return null;
        }
      })(),
      visibility: {
        hidden: () => document.visibilityState === "hidden",
        onChange: (handler) => document.addEventListener("visibilitychange", handler),
      },
      every: (handler, ms) => {
        const id = setInterval(handler, ms);
        return () => clearInterval(id);
      },
    }
  ).init();
  bindOpenAtLogin($("login-switch"), { invoke });
  bindUpdates(
    {
      section: $("updates-section"),
      version: $("updates-version"),
      info: $("updates-info"),
      action: $("updates-action"),
    },
    { invoke, listen }
  );
}

// ---- the preview engine ----

function showNotice(title, text) {
  setText($("notice-title"), title);
  setText($("notice-text"), text);
  $("notice").hidden = false;
}

async function startEngine() {
  try {
    engineModule = await import("./engine/orvanta-engine.js");
    const size = engineModule.OUTPUT_DEFAULT ?? output;
    output.width = size.width;
    output.height = size.height;
    engine = engineModule.createOrvantaEngine({
      canvas: $("preview"),
      width: output.width,
      height: output.height,
    });
  } catch (e) {
    engine = null;
    engineModule = null;
    showNotice("The picture could not start", e?.message ? String(e.message) : String(e));
    return;
  }
  $("frame").style.setProperty("--aspect", `${output.width} / ${output.height}`);
  engine.on("framing", (f) => {
    autoZoom = typeof f?.zoom === "number" ? f.zoom : autoZoom;
    showing = Boolean(engine.showing?.());
    repaint();
  });
  engine.on("status", (status) => {
    nativeQuality = status?.matting === "native";
    repaint();
    $("busy-chip").hidden = status?.state !== "loading";
    if (status?.state === "error") {
      showProblem(status.message || "The background effect is not available.");
    } else {
      showProblem("");
    }
  });
  makeSources();
  engine.setMatting("auto");
  engine.setSource($("camera-video"));
  engine.start();
}

// ---- rest and wake ----

function rest() {
  if (windowHidden) return;
  windowHidden = true;
  restMedia();
  engine?.stop();
}

function wake() {
  if (!windowHidden) return;
  windowHidden = false;
  engine?.start();
  wakeMedia();
}

// ---- start-up, in order ----

buildSwatches();
bindFraming();
bindBackground();
bindAppearance();
bindScenes();
bindSmart();
bindPages();
bindKeyboard();
bindMedia();
decodeSavedPicture();

if (backend) {
  autoAvailable = await invoke("faces_available", {}).then((v) => v === true, () => false);
  windowHidden = await invoke("window_visible", {}).then((v) => v === false, () => false);
  listen("window-visibility", (e) => (e?.payload ? wake() : rest()));
  listen("open-settings", () => go("settings"));
}
await startEngine();
bindAway();
if (windowHidden) engine?.stop();
repaint();
if (engine && !windowHidden) await startCamera();
startSettingsSections();
document.documentElement.dataset.ready = "true";
