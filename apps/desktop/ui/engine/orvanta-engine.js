// The preview engine of the main window: once per video frame it draws the chosen source into
// the page's canvas with the user's framing, background effect, look, light and eye contact,
// decides which analysis requests go to the native services, keeps the delay line that paints
// every person mask over the very frame it was made from, and reports its status to the page.
// Nothing it draws is read back: only the analysis requests leave the page.
import { createAutoFramer, cropRect as framingCrop } from "./autoframe.js";
import { createCompositor } from "./compositor.js";
import { EYE_MAP, eyeBox, parseEyeMaps } from "./eyecontact.js";
import { FrameRing } from "./frame-ring.js";
import {
  ORVANTA,
  createLightMeter,
  createOrvantaLight,
  isLookActive,
  lookParams,
  normalizeAppearance,
  spotInOutput,
} from "./look.js";
import { createMatteFilter, gridFromPixels, lumaGridSize } from "./matte.js";
import { MediaClock } from "./media-clock.js";
import { MediaPipeProvider } from "./providers/mediapipe.js";
import { NativeProvider, nativeInvoke } from "./providers/native.js";
import { createShowTell } from "./showtell.js";
import { normalizeTuning } from "./tuning.js";

export const OUTPUT_DEFAULT = Object.freeze({ width: 1280, height: 720 });

// The camera rectangle that a framing shows: the largest rectangle of the output's shape inside
// the input, divided by the zoom and placed by the pans.
export function cropRect(inW, inH, outW, outH, framing) {
  return framingCrop(inW, inH, outW, outH, framing);
}

const QUALITIES = ["balanced", "accurate"];
const MATTINGS = ["auto", "native", "mediapipe"];
const VIEWS = ["composite", "mask"];
const MODES = ["none", "blur", "replace"];
const OFF = "Background effects are off.";
const COVER_COLOUR = "#15171b";
const CAPTURE_MARGIN = 0.12;
const WIDEST_CAPTURE = 1280;
const POOL_SIZE = 14;
const FADE_MS = 120;
const FRAMING_REPORT_MS = 100;
const FACES_INTERVAL_MS = 120;
const FACES_WIDEST = 640;
const FACES_JPEG = 0.8;
const EYES_WIDEST = 1280;
const EYES_JPEG = 0.9;
const DISCOVERY_MS = 1200;
const DIAGNOSTICS_MS = 2000;
const ROLLING = 300;
const LIGHT_EVERY = 3;
const AWAY_SHRINK = 48;
const NEAR = 0.02;

function clampSize(value, fallback) {
  const n = typeof value === "number" && Number.isFinite(value) ? value : fallback;
  return Math.round(Math.min(8192, Math.max(1, n)));
}

function clamp(value, low, high, fallback) {
  return typeof value === "number" && Number.isFinite(value) ? Math.min(high, Math.max(low, value)) : fallback;
}

function messageOf(error) {
  return error?.message ? String(error.message) : String(error);
}

function makeCanvas(width = 1, height = 1) {
  if (typeof OffscreenCanvas === "function") return new OffscreenCanvas(width, height);
  const c = document.createElement("canvas");
  c.width = width;
  c.height = height;
  return c;
}

async function jpegOf(canvas, quality) {
  const blob =
    typeof canvas.convertToBlob === "function"
      ? await canvas.convertToBlob({ type: "image/jpeg", quality })
      : await new Promise((resolve) => canvas.toBlob(resolve, "image/jpeg", quality));
  if (!blob) throw new Error("JPEG capture failed");
  return new Uint8Array(await blob.arrayBuffer());
}

function percentile(list, fraction) {
  if (list.length === 0) return 0;
  const sorted = [...list].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * fraction))];
}

function pushRolling(list, value) {
  list.push(value);
  if (list.length > ROLLING) list.shift();
}

function pictureSize(picture) {
  const w = picture?.naturalWidth || picture?.videoWidth || picture?.width || 0;
  const h = picture?.naturalHeight || picture?.videoHeight || picture?.height || 0;
  return [w, h];
}

function now() {
  return performance.now();
}

export function createOrvantaEngine(options = {}) {
  const nativeQualityOption = options.nativeQuality ?? "balanced";
  if (!QUALITIES.includes(nativeQualityOption)) throw new RangeError("Unknown native mask quality");
  const canvas = options.canvas;
  if (!canvas || typeof canvas.getContext !== "function") throw new TypeError("A canvas element is required");
  const output2d = canvas.getContext("2d", { alpha: false });
  if (!output2d) throw new Error("A 2D output canvas is required");

  const invoke = options.invoke ?? nativeInvoke;
  const providerFactory = typeof options.providerFactory === "function" ? options.providerFactory : null;
  const debug = options.debug;
  const out = { width: clampSize(options.width, 1280), height: clampSize(options.height, 720) };
  canvas.width = out.width;
  canvas.height = out.height;

  // settings
  let framing = { zoom: 1, pan_x: 0, pan_y: 0, mirror: false };
  let autoFrame = false;
  let showAndTell = false;
  let background = { mode: "none", radius: 8, image: null };
  let appearance = normalizeAppearance({});
  let tuning = normalizeTuning({});
  let view = debug === "alpha" ? "mask" : "composite";
  let matting = "auto";
  let nativeFailed = false;
  let quality = nativeQualityOption;
  let away = false;
  let card = null;
  let still = null;

  // lifecycle
  let running = false;
  let disposed = false;
  let video = null;
  let armed = null;
  let paintPending = null;

  // analysis
  const autoFramer = createAutoFramer();
  const showTell = createShowTell();
  const lightMeter = createLightMeter();
  const follower = createOrvantaLight();
  let autoFraming = null;
  let lastFramingReport = -Infinity;
  let lightState = null;
  let lightCalls = 0;
  const faces = { busy: false, last: -Infinity };
  const eyes = { busy: false, maps: null, scale: 1, at: -Infinity, strength: 0, lastPaint: null };

  // the delay line and the person masks
  const ring = new FrameRing();
  const pool = [];
  const clock = new MediaClock();
  let lastTime = null;
  let provider = null;
  let inFlight = false;
  let lastSubmitted = 0;
  let token = 0;
  let choosing = false;
  let matte = null;
  let matteTime = null;
  let firstMaskAt = null;
  let firstRequestAt = null;
  let displayed = null;
  let diagnostics = false;
  let lastSnapshot = -Infinity;
  let compositor = null;
  let gridCanvas = null;
  // The test seam, off unless a test turns it on through getMattingDebug().probe: told, after
  // each picture reaches the output canvas, what it was drawn from.
  let probe = null;

  let status = { state: "idle", message: OFF, backend: null, matting: null };
  const listeners = { status: new Set(), framing: new Set() };
  const stats = {
    submitted: 0,
    received: 0,
    alignmentDrops: 0,
    lastLatency: 0,
    lastSubmittedId: 0,
    maskTimes: [],
    paintTimes: [],
    maskLatencies: [],
    maskAges: [],
    renderDurations: [],
    displayDelays: [],
  };

  const hasEffect = () => background.mode !== "none";
  const visible = () => typeof document === "undefined" || document.visibilityState !== "hidden";
  const lit = () => appearance.orvanta_light > ORVANTA.threshold;

  function usableVideo() {
    return Boolean(
      video && video.readyState >= 2 && video.videoWidth > 0 && video.videoHeight > 0
    );
  }

  function framingInUse() {
    return autoFraming ?? framing;
  }

  function emit(kind, value) {
    for (const listener of [...listeners[kind]]) {
      try {
        listener({ ...value });
      } catch (e) {
        console.error(`A preview ${kind} listener failed`, e);
      }
    }
  }

  function report(state, message) {
    status = {
      state,
      message,
      backend: provider?.backend ?? null,
      matting: provider?.name ?? null,
    };
    emit("status", status);
  }

  // ---- drawing without effects, covers and the away picture ----

  function safeCover() {
    output2d.globalAlpha = 1;
    output2d.fillStyle = COVER_COLOUR;
    output2d.fillRect(0, 0, out.width, out.height);
    const picture = background.mode === "replace" ? background.image : null;
    if (!picture) return;
    const [pw, ph] = pictureSize(picture);
    if (!(pw > 0 && ph > 0)) {
      console.warn("Replacement image is not decoded yet");
      return;
    }
    const c = framingCrop(pw, ph, out.width, out.height, {});
    try {
      output2d.drawImage(picture, c.x, c.y, c.width, c.height, 0, 0, out.width, out.height);
    } catch {
      console.warn("Replacement image is not decoded yet");
    }
  }

  function drawDirect() {
    const c = cropRect(video.videoWidth, video.videoHeight, out.width, out.height, framingInUse());
    const started = now();
    output2d.save();
    if (framing.mirror) {
      output2d.translate(out.width, 0);
      output2d.scale(-1, 1);
    }
    output2d.drawImage(video, c.x, c.y, c.width, c.height, 0, 0, out.width, out.height);
    output2d.restore();
    pushRolling(stats.paintTimes, started);
    probe?.({ path: "direct", video, crop: c, mirror: framing.mirror });
  }

  function paintAway() {
    if (!still) {
      const h = Math.max(1, Math.round((AWAY_SHRINK * out.height) / out.width));
      const small = makeCanvas(AWAY_SHRINK, h);
      const sg = small.getContext("2d");
      sg.imageSmoothingEnabled = true;
      sg.imageSmoothingQuality = "high";
      sg.drawImage(canvas, 0, 0, AWAY_SHRINK, h);
      still = makeCanvas(out.width, out.height);
      const g = still.getContext("2d");
      g.imageSmoothingEnabled = true;
      g.imageSmoothingQuality = "high";
      g.drawImage(small, 0, 0, out.width, out.height);
      g.fillStyle = "rgba(0, 0, 0, 0.45)";
      g.fillRect(0, 0, out.width, out.height);
    }
    output2d.drawImage(still, 0, 0);
    if (card) output2d.drawImage(card, 0, 0, out.width, out.height);
  }

  // ---- the delay line ----

  function capture(mediaTime, timestamp) {
    const vw = video.videoWidth;
    const vh = video.videoHeight;
    const use = framingInUse();
    const c = cropRect(vw, vh, out.width, out.height, use);
    const x0 = Math.max(0, c.x - c.width * CAPTURE_MARGIN);
    const y0 = Math.max(0, c.y - c.height * CAPTURE_MARGIN);
    const x1 = Math.min(vw, c.x + c.width * (1 + CAPTURE_MARGIN));
    const y1 = Math.min(vh, c.y + c.height * (1 + CAPTURE_MARGIN));
    const region = { x: x0, y: y0, width: x1 - x0, height: y1 - y0 };
    const scale = Math.min(1, WIDEST_CAPTURE / region.width);
    const w = Math.max(1, Math.round(region.width * scale));
    const h = Math.max(1, Math.round(region.height * scale));
    let image = pool.pop();
    if (!image) {
      image = makeCanvas(w, h);
      // Released by the ring: back to the pool while it has room.
      image.close = () => {
        if (!disposed && pool.length < POOL_SIZE && !pool.includes(image)) pool.push(image);
      };
    }
    if (image.width !== w) image.width = w;
    if (image.height !== h) image.height = h;
    const g = image.getContext("2d");
    g.imageSmoothingEnabled = true;
    g.imageSmoothingQuality = "high";
    g.drawImage(video, region.x, region.y, region.width, region.height, 0, 0, w, h);
    return ring.add({
      image,
      mediaTime,
      capturedAt: timestamp,
      crop: {
        x: (c.x - region.x) / region.width,
        y: (c.y - region.y) / region.height,
        width: c.width / region.width,
        height: c.height / region.height,
      },
      mirror: framing.mirror,
      capture: region,
    });
  }

  function lumaGrid(image, maskWidth, maskHeight) {
    try {
      const { width, height } = lumaGridSize(maskWidth, maskHeight);
      if (!gridCanvas) gridCanvas = makeCanvas(width, height);
      if (gridCanvas.width !== width) gridCanvas.width = width;
      if (gridCanvas.height !== height) gridCanvas.height = height;
      const g = gridCanvas.getContext("2d", { willReadFrequently: true });
      g.imageSmoothingEnabled = true;
      g.imageSmoothingQuality = "high";
      g.drawImage(image, 0, 0, width, height);
      return gridFromPixels(g.getImageData(0, 0, width, height).data, width, height);
    } catch {
      return null;
    }
  }

  function stillWanted(requestProvider, requestToken) {
    return (
      !disposed &&
      requestToken === token &&
      running &&
      visible() &&
      hasEffect() &&
      provider === requestProvider
    );
  }

  async function segment(frame) {
    const p = provider;
    if (!p || !p.ready || inFlight || frame.id <= lastSubmitted || frame.epoch !== ring.epoch) return;
    inFlight = true;
    stats.submitted += 1;
    lastSubmitted = frame.id;
    stats.lastSubmittedId = frame.id;
    if (firstRequestAt === null) firstRequestAt = now();
    const requestToken = token;
    try {
      const mask = await p.segment(frame);
      if (!mask || !stillWanted(p, requestToken)) return;
      stats.received += 1;
      const latency = now() - frame.capturedAt;
      stats.lastLatency = latency;
      const aligned = ring.align(mask);
      if (!aligned) {
        stats.alignmentDrops += 1;
        return;
      }
      if (!matte || matte.width * matte.height !== mask.width * mask.height || matte.width !== mask.width) {
        matte = createMatteFilter({
          width: mask.width,
          height: mask.height,
          hysteresis: p.name === "mediapipe",
          tuning,
        });
        matteTime = null;
      }
      const values = mask.values ?? Float32Array.from(mask.alpha, (b) => b / 255);
      const restart = matteTime === null;
      const elapsed = restart ? 33.333 : (mask.mediaTime - matteTime) * 1000;
      const alpha = matte.apply(values, elapsed, restart, lumaGrid(aligned.image, mask.width, mask.height));
      matteTime = mask.mediaTime;
      ring.observeLatency(latency);
      pushRolling(stats.maskLatencies, latency);
      pushRolling(stats.maskTimes, now());
      ring.pin(aligned.id);
      displayed = { frame: aligned, mask: { ...mask, values: undefined, alpha } };
      if (firstMaskAt === null) firstMaskAt = now();
      const painted = paint(aligned, displayed.mask, now());
      if (now() - firstMaskAt < FADE_MS) schedulePaint();
      if (painted && status.state !== "ready") {
        report("ready", `Person mask ready (${p.name}, ${p.backend}).`);
      }
    } catch (error) {
      if (disposed || requestToken !== token) return;
      console.error("Person mask provider failed", error);
      if (p.name === "native") {
        nativeFailed = true;
        closeProvider();
        reset();
        report("loading", `Apple Vision failed; using MediaPipe fallback. ${messageOf(error)}`);
        ensureProvider();
      } else {
        report("error", `Person mask interrupted; retrying with backoff. ${messageOf(error)}`);
      }
    } finally {
      if (provider === p) {
        inFlight = false;
        const newest = ring.latest(lastSubmitted);
        if (newest && running && !disposed && visible() && hasEffect() && p.ready) {
          queueMicrotask(() => segment(newest));
        }
      }
    }
  }

  async function ensureProvider() {
    if (provider || choosing || disposed || !running || !hasEffect()) return;
    choosing = true;
    const kept = ++token;
    report("loading", "Preparing private background effects…");
    let kind = "mediapipe";
    if (matting !== "mediapipe" && !nativeFailed) {
      let timer = null;
      try {
        const info = await Promise.race([
          Promise.resolve().then(() => invoke("segmenter_info", {})),
          new Promise((_, reject) => {
            timer = setTimeout(() => reject(new Error("Native provider discovery timed out")), DISCOVERY_MS);
          }),
        ]);
        if (info?.available === true) kind = "native";
        diagnostics = info?.diagnostics === true;
      } catch (error) {
        console.warn("Native segmentation unavailable; using MediaPipe", error);
      } finally {
        clearTimeout(timer);
      }
    }
    if (disposed || kept !== token || !hasEffect() || !running) {
      if (kept === token) choosing = false;
      return;
    }
    try {
      provider = providerFactory
        ? providerFactory(kind)
        : kind === "native"
          ? new NativeProvider({ invoke, quality })
          : new MediaPipeProvider();
      if (kind === "native") report("loading", `Apple Vision ${quality} is preparing the person mask.`);
      else report("loading", "Native segmentation unavailable; using offline MediaPipe fallback.");
    } finally {
      if (kept === token) choosing = false;
    }
  }

  function closeProvider() {
    token += 1;
    choosing = false;
    const p = provider;
    provider = null;
    inFlight = false;
    try {
      p?.dispose();
    } catch (e) {
      console.error(e);
    }
  }

  function reset() {
    ring.clear();
    ring.unpin();
    displayed = null;
    matte = null;
    matteTime = null;
    firstMaskAt = null;
    firstRequestAt = null;
    lastTime = null;
    lastSubmitted = 0;
    clock.reset();
    if (hasEffect()) safeCover();
  }

  // ---- analysis requests ----

  function drawScaled(widest) {
    const scale = Math.min(1, widest / video.videoWidth);
    const c = makeCanvas(
      Math.max(1, Math.round(video.videoWidth * scale)),
      Math.max(1, Math.round(video.videoHeight * scale))
    );
    c.getContext("2d").drawImage(video, 0, 0, c.width, c.height);
    return c;
  }

  function askFaces(timestamp) {
    if (faces.busy || timestamp - faces.last < FACES_INTERVAL_MS) return;
    faces.busy = true;
    faces.last = timestamp;
    const kept = token;
    const source = [video.videoWidth, video.videoHeight];
    const hands = showAndTell;
    (async () => {
      const jpeg = await jpegOf(drawScaled(FACES_WIDEST), FACES_JPEG);
      return invoke("detect_faces", jpeg, { headers: { want: hands ? "hands" : "" } });
    })()
      .then((sighting) => {
        if (kept !== token || disposed) return;
        const found = Array.isArray(sighting?.faces) ? sighting.faces : [];
        const seconds = now() / 1000;
        if (showAndTell) showTell.observe(sighting?.hands ?? [], found, seconds);
        if (autoFrame) autoFramer.observe(found, source, [out.width, out.height], seconds);
        if (lit()) follower.observe(found, source[0] / source[1], seconds);
      })
      .catch((error) => {
        if (!String(messageOf(error)).includes("busy")) console.warn("Face search failed", error);
      })
      .finally(() => {
        faces.busy = false;
      });
  }

  function askEyes() {
    if (!appearance.eye_contact || eyes.busy || !usableVideo()) return;
    eyes.busy = true;
    const kept = token;
    const videoWidth = video.videoWidth;
    (async () => invoke("eye_contact_maps", await jpegOf(drawScaled(EYES_WIDEST), EYES_JPEG)))()
      .then((reply) => {
        if (kept !== token || disposed || !appearance.eye_contact) return;
        const parsed = parseEyeMaps(reply);
        if (parsed && parsed.eyes.length === 2 && parsed.width > 0) {
          eyes.maps = parsed;
          eyes.scale = videoWidth / parsed.width;
        } else {
          eyes.maps = null;
        }
        eyes.at = now();
      })
      .catch((error) => {
        if (!String(messageOf(error)).includes("busy")) console.warn("Eye contact failed", error);
      })
      .finally(() => {
        eyes.busy = false;
      });
  }

  function stepAutoFrame(timestamp) {
    if (autoFrame || showAndTell || lit()) askFaces(timestamp);
    askEyes();
    const seconds = now() / 1000;
    if (lit()) lightState = follower.step(seconds);
    else {
      follower.reset();
      lightState = null;
    }
    const focus = showAndTell ? showTell.focus() : null;
    autoFramer.setAim(autoFrame, focus);
    if (!autoFrame && !focus && !autoFramer.busy()) {
      autoFramer.reset();
      autoFraming = null;
      return;
    }
    const source = [video.videoWidth, video.videoHeight];
    const next = autoFramer.step(framing, source, [out.width, out.height], seconds);
    autoFraming = autoFrame || autoFramer.busy() ? { ...next, mirror: framing.mirror } : null;
    if (autoFraming && timestamp - lastFramingReport > FRAMING_REPORT_MS) {
      lastFramingReport = timestamp;
      const { zoom, pan_x, pan_y, mirror } = autoFraming;
      emit("framing", { zoom, pan_x, pan_y, mirror });
    }
  }

  function measureLight(image, timestamp) {
    if (!appearance.low_light) {
      lightMeter.reset();
      return;
    }
    const call = lightCalls++;
    if (call % LIGHT_EVERY !== 0) return;
    try {
      const small = makeCanvas(16, 9);
      const g = small.getContext("2d", { willReadFrequently: true });
      g.drawImage(image, 0, 0, 16, 9);
      const data = g.getImageData(0, 0, 16, 9).data;
      let sum = 0;
      for (let i = 0; i < data.length; i += 4) sum += 0.299 * data[i] + 0.587 * data[i + 1] + 0.114 * data[i + 2];
      lightMeter.update(sum / 144 / 255, timestamp / 1000);
    } catch (e) {
      console.warn("Brightness check failed", e);
    }
  }

  function eyeParams(frame, timestamp) {
    const fresh =
      appearance.eye_contact && eyes.maps && frame.capture && (now() - eyes.at) / 1000 < EYE_MAP.staleSeconds;
    const dt =
      eyes.lastPaint === null ? 1 / 30 : Math.min(0.5, Math.max(0, (timestamp - eyes.lastPaint) / 1000));
    eyes.lastPaint = timestamp;
    if (!fresh) {
      eyes.strength = 0;
      return null;
    }
    eyes.strength += (1 - eyes.strength) * (1 - Math.exp(-dt / EYE_MAP.seconds));
    const [a, b] = eyes.maps.eyes;
    return {
      strength: eyes.strength,
      maps: [a.maps, b.maps],
      mirrored: [a.mirrored, b.mirrored],
      boxes: [eyeBox(a, eyes.scale, frame.capture), eyeBox(b, eyes.scale, frame.capture)],
    };
  }

  function lookFor(frame, timestamp) {
    if (!isLookActive(appearance)) return null;
    let light = null;
    if (lightState && usableVideo()) {
      const use = framingInUse();
      const c = cropRect(video.videoWidth, video.videoHeight, out.width, out.height, use);
      light = {
        spot: spotInOutput(
          lightState.spot,
          { width: video.videoWidth, height: video.videoHeight },
          c,
          out,
          framing.mirror
        ),
        presence: lightState.presence,
      };
    }
    const p = lookParams(appearance, lightMeter.gain, light);
    return {
      smooth: p.smoothing,
      epsilon: p.epsilon,
      mix: p.mix,
      gain: p.gain,
      warmth: p.warmth,
      spot: p.light ? { cx: p.light.cx, cy: p.light.cy, rx: p.light.rx, ry: p.light.ry } : null,
      spotPresence: p.light ? p.light.presence : 0,
      spotShape: p.light
        ? [ORVANTA.dim * p.light.strength, ORVANTA.lift * p.light.strength, ...ORVANTA.falloff]
        : [0, 0, 1, 2],
      eyes: eyeParams(frame, timestamp),
    };
  }

  function compositorStatus(state, message) {
    console.warn("Compositor:", state, message);
    if (state === "restored") {
      report("loading", message);
      reset();
      schedulePaint();
      return;
    }
    report(state, message);
    safeCover();
  }

  function paint(frame, mask, timestamp) {
    try {
      if (!compositor) compositor = createCompositor({ onStatus: compositorStatus });
      const started = now();
      const input = {
        image: frame.image,
        frameKey: frame.id,
        mask,
        crop: frame.crop,
        mirror: frame.mirror,
        background: { mode: background.mode, radius: background.radius, picture: background.image },
        width: out.width,
        height: out.height,
        fade: mask && firstMaskAt !== null ? Math.min(1, (timestamp - firstMaskAt) / FADE_MS) : 0,
        alphaOnly: view === "mask",
        tuning,
        look: lookFor(frame, timestamp),
      };
      const result = compositor.draw(input);
      output2d.drawImage(result, 0, 0, out.width, out.height);
      probe?.({ path: "compositor", input });
      const ended = now();
      pushRolling(stats.renderDurations, ended - started);
      pushRolling(stats.paintTimes, ended);
      if (mask) {
        pushRolling(stats.maskAges, Math.abs(mask.mediaTime - frame.mediaTime) * 30);
        pushRolling(stats.displayDelays, (ended - frame.capturedAt) / ring.frameMs);
      }
      return true;
    } catch (error) {
      console.error("Background compositor failed", error);
      report("error", `Background remains covered: ${messageOf(error)}`);
      safeCover();
      return false;
    }
  }

  function schedulePaint() {
    if (paintPending !== null || !running || disposed || !visible()) return;
    paintPending = requestAnimationFrame(() => {
      paintPending = null;
      if (!running || disposed) return;
      if (displayed && (hasEffect() || isLookActive(appearance))) {
        paint(displayed.frame, displayed.mask, now());
        if (firstRequestAt !== null && now() - firstRequestAt < FADE_MS) schedulePaint();
      }
    });
  }

  // ---- the frame loop ----

  function cancelArmed() {
    if (armed) {
      if (armed.video) armed.video.cancelVideoFrameCallback?.(armed.id);
      else cancelAnimationFrame(armed.id);
      armed = null;
    }
    if (paintPending !== null) {
      cancelAnimationFrame(paintPending);
      paintPending = null;
    }
  }

  function watch() {
    if (armed || !running || disposed || !visible() || !video) return;
    if (typeof video.requestVideoFrameCallback === "function") {
      const target = video;
      armed = { video: target, id: target.requestVideoFrameCallback((t, m) => onFrame(t, m)) };
    } else {
      armed = { id: requestAnimationFrame((t) => onFrame(t, null)) };
    }
  }

  function diagnosticsTick(timestamp) {
    if (!diagnostics || timestamp - lastSnapshot < DIAGNOSTICS_MS) return;
    lastSnapshot = timestamp;
    const snapshot = { ...snapshotStats(), mode: background.mode, status: { ...status } };
    Promise.resolve()
      .then(() => invoke("segmentation_diagnostics", { snapshot }))
      .catch((e) => console.warn("Preview diagnostics were not sent", e));
  }

  function onFrame(timestamp, metadata) {
    armed = null;
    if (!running || disposed || !visible()) return;
    if (away) {
      paintAway();
      watch();
      return;
    }
    try {
      if (usableVideo()) {
        const t = clock.advance(timestamp, metadata, video.currentTime);
        if (t !== null) {
          if (lastTime !== null && lastTime < t) ring.frameMs = (t - lastTime) * 1000;
          lastTime = t;
          stepAutoFrame(timestamp);
          if (!hasEffect() && isLookActive(appearance)) {
            const frame = capture(t, timestamp);
            measureLight(frame.image, timestamp);
            displayed = { frame, mask: null };
            paint(frame, null, timestamp);
          } else if (!hasEffect()) {
            drawDirect();
          } else {
            ensureProvider();
            const frame = capture(t, timestamp);
            measureLight(frame.image, timestamp);
            if (provider?.ready && !inFlight) segment(frame);
            if (!displayed) paint(frame, null, timestamp);
          }
        }
      }
      diagnosticsTick(timestamp);
    } catch (error) {
      console.error("Camera frame capture failed", error);
      report("error", `Camera frame interrupted; retrying. ${messageOf(error)}`);
      if (hasEffect()) safeCover();
    }
    watch();
  }

  // ---- diagnostics ----

  function rate(list) {
    const since = now() - 2000;
    return list.filter((t) => t >= since).length / 2;
  }

  function snapshotStats() {
    const mask = displayed?.mask ?? null;
    let foreground = 0;
    if (mask?.alpha?.length) {
      let above = 0;
      for (const v of mask.alpha) if (v > 127) above += 1;
      foreground = above / mask.alpha.length;
    }
    return {
      matting: provider?.name ?? null,
      backend: provider?.backend ?? null,
      providerState: {
        inFlight,
        ready: Boolean(provider?.ready),
        busy: Boolean(provider?.control?.busy),
        submitted: stats.submitted,
        received: stats.received,
        alignmentDrops: stats.alignmentDrops,
        lastLatency: stats.lastLatency,
        ringSize: ring.size,
        lastMediaTime: lastTime,
        stages: provider?.stages ?? null,
      },
      fps: rate(stats.paintTimes),
      maskRate: rate(stats.maskTimes),
      inferFps: rate(stats.maskTimes),
      foregroundArea: foreground,
      maskLatencyMs: percentile(stats.maskLatencies, 0.5),
      segmentMs: mask ? mask.segmentMs ?? 0 : 0,
      delayLineDepth: hasEffect() ? ring.depth : 0,
      displayDelayFrames: percentile(stats.displayDelays, 0.9),
      maskAgeAtPaint: { p50: percentile(stats.maskAges, 0.5), p90: percentile(stats.maskAges, 0.9) },
      renderMs: percentile(stats.renderDurations, 0.5),
      renderP90Ms: percentile(stats.renderDurations, 0.9),
    };
  }

  // ---- the page's operations ----

  function onSourceEvent() {
    reset();
    watch();
  }
  const SOURCE_EVENTS = ["loadeddata", "resize", "emptied", "ended"];

  function onVisibility() {
    cancelArmed();
    closeProvider();
    reset();
    if (visible()) {
      watch();
      ensureProvider();
    }
  }
  if (typeof document !== "undefined") document.addEventListener("visibilitychange", onVisibility);

  const engine = {
    setSource(next) {
      if (disposed || next === video) return;
      cancelArmed();
      for (const name of SOURCE_EVENTS) video?.removeEventListener(name, onSourceEvent);
      video = next ?? null;
      for (const name of SOURCE_EVENTS) video?.addEventListener(name, onSourceEvent);
      reset();
      autoFramer.reset();
      follower.reset();
      autoFraming = null;
      watch();
      ensureProvider();
    },
    setFraming(value = {}) {
      const next = {
        zoom: clamp(value.zoom, 1, 4, 1),
        pan_x: clamp(value.pan_x, -1, 1, 0),
        pan_y: clamp(value.pan_y, -1, 1, 0),
        mirror: Boolean(value.mirror),
      };
      const nextAuto = Boolean(value.auto);
      const mirrorChanged = next.mirror !== framing.mirror;
      if (nextAuto !== autoFrame) {
        const near =
          autoFraming !== null &&
          Math.abs(autoFraming.zoom - next.zoom) < NEAR &&
          Math.abs(autoFraming.pan_x - next.pan_x) < NEAR &&
          Math.abs(autoFraming.pan_y - next.pan_y) < NEAR;
        const turnedOff = autoFrame && !nextAuto;
        autoFrame = nextAuto;
        autoFramer.reset();
        autoFraming = null;
        framing = next;
        if (mirrorChanged || (turnedOff && !near)) reset();
      } else if (autoFrame) {
        framing = next;
        if (mirrorChanged) reset();
      } else if (["zoom", "pan_x", "pan_y", "mirror"].some((k) => next[k] !== framing[k])) {
        framing = next;
        reset();
      }
      schedulePaint();
    },
    getFraming() {
      const use = framingInUse();
      return { zoom: use.zoom, pan_x: use.pan_x, pan_y: use.pan_y, mirror: framing.mirror };
    },
    getCrop() {
      const [w, h] = video ? [video.videoWidth || 0, video.videoHeight || 0] : [0, 0];
      return cropRect(w, h, out.width, out.height, framingInUse());
    },
    setShowAndTell(on) {
      showAndTell = Boolean(on);
      if (!showAndTell) showTell.reset();
    },
    showing() {
      return showAndTell && showTell.focus() !== null;
    },
    setAway(on, nextCard = card) {
      card = nextCard ?? null;
      const next = Boolean(on);
      if (next === away) {
        if (away && running && !disposed) paintAway();
        return;
      }
      away = next;
      still = null;
      if (away) {
        paintAway();
      } else {
        reset();
        watch();
      }
    },
    setAppearance(value) {
      const wasActive = isLookActive(appearance);
      appearance = normalizeAppearance(value);
      if (!appearance.low_light) lightMeter.reset();
      if (wasActive && !isLookActive(appearance) && !hasEffect()) displayed = null;
      schedulePaint();
    },
    setBackground(value = {}) {
      const mode = MODES.includes(value.mode) ? value.mode : "none";
      const radius = clamp(Number(value.radius), 1, 50, 8);
      const image = value.image ?? null;
      const changed = mode !== background.mode;
      background = { mode, radius, image };
      if (changed) {
        reset();
        if (mode === "none") {
          closeProvider();
          report("idle", OFF);
        }
      }
      if (mode !== "none") {
        if (!displayed) safeCover();
        ensureProvider();
        schedulePaint();
      }
    },
    setMatting(value = "auto") {
      if (!MATTINGS.includes(value)) throw new RangeError("Unknown matting provider");
      if (value === matting && !nativeFailed) return;
      matting = value;
      nativeFailed = false;
      closeProvider();
      reset();
      ensureProvider();
    },
    setTuning(value = {}) {
      tuning = normalizeTuning({ ...tuning, ...(value && typeof value === "object" ? value : {}) });
      matte?.setTuning(tuning);
      schedulePaint();
    },
    setQuality(value) {
      if (!QUALITIES.includes(value)) throw new RangeError("Unknown native mask quality");
      quality = value;
      if (provider?.name === "native") provider.quality = value;
    },
    setView(value) {
      if (!VIEWS.includes(value)) throw new RangeError("Unknown preview view");
      view = value;
      schedulePaint();
    },
    setOutputSize(width, height) {
      out.width = clampSize(width, 1280);
      out.height = clampSize(height, 720);
      canvas.width = out.width;
      canvas.height = out.height;
      still = null;
      reset();
    },
    start() {
      if (disposed || running) return;
      running = true;
      watch();
      ensureProvider();
    },
    stop() {
      running = false;
      cancelArmed();
      closeProvider();
      reset();
    },
    on(event, callback) {
      if (typeof callback !== "function" || !(event in listeners)) return () => {};
      listeners[event].add(callback);
      if (event === "status") {
        try {
          callback({ ...status });
        } catch (e) {
          console.error("A preview status listener failed", e);
        }
      }
      return () => listeners[event].delete(callback);
    },
    stats() {
      return snapshotStats();
    },
    dispose() {
      if (disposed) return;
      engine.stop();
      disposed = true;
      if (typeof document !== "undefined") document.removeEventListener("visibilitychange", onVisibility);
      for (const name of SOURCE_EVENTS) video?.removeEventListener(name, onSourceEvent);
      compositor?.dispose();
      compositor = null;
      listeners.status.clear();
      listeners.framing.clear();
      pool.length = 0;
      video = null;
    },
  };
  if (debug) {
    engine.getMattingDebug = () => ({
      status: { ...status },
      ring,
      displayed,
      provider,
      compositor,
      probe(callback) {
        probe = typeof callback === "function" ? callback : null;
      },
    });
  }
  return engine;
}
