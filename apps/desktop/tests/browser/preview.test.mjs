// The preview engine in headless Chromium against the real application, with WebGL2 on
// SwiftShader and a real portrait as the fake camera: the offline segmenter (the Tasks runtime
// on its CPU delegate, through a provider made with providerFactory) masks the person, the
// preview keeps the person's pixels and blurs the rest; a failing native provider falls back to
// it; a lost graphics context comes back; and no request leaves the application's origin.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { chromiumPath } from "../../../../libs/shell/tests/browser/harness.mjs";
import { appBinary, root, sharedBrowser, startApp, swiftshaderFlags } from "./app_process.mjs";

const clip = process.env.ORVANTA_PORTRAIT_CLIP ?? path.join(root, "build/test-media/portrait.y4m");
const vendored = path.join(root, "apps/desktop/ui/engine/vendor/selfie_segmenter.tflite");
const artifacts = process.env.ORVANTA_TEST_ARTIFACTS ?? path.join(root, "build/test-artifacts/preview");
const skip =
  !existsSync(appBinary) || !existsSync(chromiumPath)
    ? "the app or Chromium is missing"
    : !existsSync(clip)
      ? "the portrait clip is missing (scripts/portrait-clip)"
      : !existsSync(vendored)
        ? "the offline segmenter is not vendored (scripts/setup, then build)"
        : false;

const FLAGS = swiftshaderFlags(clip);

const browser = sharedBrowser(FLAGS, skip);


// Every request the page and its workers make, and the app's main window open on it.
async function openMain(app) {
  const context = await browser().newContext();
  const requests = [];
  context.on("request", (r) => requests.push(r.url()));
  const page = await context.newPage();
  page.on("console", (m) => {
    if (m.type() === "error") console.log("page:", m.text());
  });
  await page.goto(app.main);
  await page.waitForFunction(() => document.documentElement.dataset.ready === "true");
  return { context, page, requests };
}

// In the page: an engine of its own over a canvas, the fake camera as its source, and a
// recorder of its statuses. `nativeFails` makes the native provider one whose every request
// fails, and has segmenter_info say the native segmenter is there.
async function startPreview(page, { nativeFails = false, matting = "mediapipe" } = {}) {
  await page.evaluate(
    async ({ nativeFails, matting }) => {
      const { createOrvantaEngine } = await import("/engine/orvanta-engine.js");
      const { MediaPipeProvider } = await import("/engine/providers/mediapipe.js");
      const { NativeProvider } = await import("/engine/providers/native.js");
      const bridge = await import("/lib/bridge.js");
      const video = document.createElement("video");
      video.muted = true;
      video.playsInline = true;
      video.srcObject = await navigator.mediaDevices.getUserMedia({ video: { width: 512, height: 384 } });
      await video.play();
      const canvas = document.createElement("canvas");
      document.body.append(canvas);
      const invoke = (command, args, options) =>
        nativeFails && command === "segmenter_info"
          ? Promise.resolve({ backend: "apple-vision", quality: "balanced", available: true, diagnostics: false })
          : bridge.invoke(command, args, options);
      const { ProviderControl } = await import("/engine/providers/control.js");
      // The deadline is the test's own and far off: on a busy machine the JPEG encoding alone can
      // outlast the provider's real one, and the test is about the failure, not the deadline.
      const failing = () =>
        new NativeProvider({
          invoke: async () => Promise.reject(new Error("Vision failed: the test says no")),
          control: new ProviderControl({ timeoutMs: 600_000 }),
        });
      const engine = createOrvantaEngine({
        canvas,
        width: 512,
        height: 384,
        debug: true,
        invoke,
        providerFactory: (kind) => (kind === "native" ? failing() : new MediaPipeProvider({ preferCpu: true })),
      });
      const statuses = [];
      engine.on("status", (s) => statuses.push(s));
      engine.setMatting(matting);
      engine.setBackground({ mode: "blur", radius: 24 });
      engine.setSource(video);
      engine.start();
      Object.assign(globalThis, { testEngine: engine, testStatuses: statuses, testVideo: video, testCanvas: canvas });
    },
    { nativeFails, matting }
  );
}

function waitForReady(page, after = 0) {
  return page.waitForFunction(
    (after) => globalThis.testStatuses.slice(after).some((s) => s.state === "ready"),
    after,
    { timeout: 60_000, polling: 100 }
  );
}

// The preview's pixels, the camera's own frame at the same size, and the displayed mask.
function readPictures(page) {
  return page.evaluate(() => {
    const { testCanvas: canvas, testVideo: video, testEngine: engine } = globalThis;
    const size = [canvas.width, canvas.height];
    const camera = new OffscreenCanvas(...size);
    camera.getContext("2d").drawImage(video, 0, 0, ...size);
    const preview = canvas.getContext("2d").getImageData(0, 0, ...size).data;
    const raw = camera.getContext("2d").getImageData(0, 0, ...size).data;
    const mask = engine.getMattingDebug().displayed?.mask;
    return {
      size,
      preview: Array.from(preview),
      raw: Array.from(raw),
      png: canvas.toDataURL("image/png"),
      mask: mask ? { width: mask.width, height: mask.height, alpha: Array.from(mask.alpha) } : null,
    };
  });
}

// Mean absolute difference of the grey levels over a box of shares (x0, y0, x1, y1).
function difference(p, box) {
  const [w, h] = p.size;
  let sum = 0;
  let n = 0;
  for (let y = Math.floor(box[1] * h); y < Math.floor(box[3] * h); y++) {
    for (let x = Math.floor(box[0] * w); x < Math.floor(box[2] * w); x++) {
      const i = 4 * (y * w + x);
      for (let c = 0; c < 3; c++) sum += Math.abs(p.preview[i + c] - p.raw[i + c]);
      n += 3;
    }
  }
  return sum / n;
}

function maskMean(mask, box) {
  let sum = 0;
  let n = 0;
  for (let y = Math.floor(box[1] * mask.height); y < Math.floor(box[3] * mask.height); y++) {
    for (let x = Math.floor(box[0] * mask.width); x < Math.floor(box[2] * mask.width); x++) {
      sum += mask.alpha[y * mask.width + x];
      n += 1;
    }
  }
  return sum / n / 255;
}

// The portrait's face and the wall behind it, as shares of the shown picture.
const FACE = [0.38, 0.15, 0.54, 0.4];
const WALL = [0.0, 0.0, 0.14, 0.3];

function onlyOwnOrigin(requests, main) {
  const origin = new URL(main).origin;
  const socket = origin.replace(/^http/, "ws");
  const outside = requests.filter(
    (u) => !u.startsWith(origin) && !u.startsWith(socket) && !u.startsWith("data:") && !u.startsWith("blob:")
  );
  assert.deepEqual(outside, [], "requests that left the application's origin");
}

test("the preview blurs the wall behind the portrait and keeps the person, with the offline segmenter", { skip, timeout: 180_000 }, async () => {
  const app = await startApp();
  const { context, page, requests } = await openMain(app);
  try {
    const gl = await page.evaluate(() => {
      const c = document.createElement("canvas").getContext("webgl2");
      return { webgl2: Boolean(c), floatTargets: Boolean(c?.getExtension("EXT_color_buffer_float")) };
    });
    assert.deepEqual(gl, { webgl2: true, floatTargets: true }, "WebGL2 with float colour buffers");

    await startPreview(page);
    await waitForReady(page);
    const statuses = await page.evaluate(() => globalThis.testStatuses.map((s) => s.message));
    assert.deepEqual(statuses.slice(0, 4), [
      "Background effects are off.",
      "Preparing private background effects…",
      "Native segmentation unavailable; using offline MediaPipe fallback.",
      "Person mask ready (mediapipe, cpu).",
    ]);
    // A few masks later, past the first mask's fade.
    await page.waitForFunction(() => globalThis.testEngine.stats().providerState.received >= 4, null, { timeout: 60_000 });
    const p = await readPictures(page);
    mkdirSync(artifacts, { recursive: true });
    writeFileSync(path.join(artifacts, "portrait-blur.png"), Buffer.from(p.png.split(",")[1], "base64"));

    // A sane mask of a real portrait: the face is person, the wall beside the head is not.
    assert.ok(p.mask, "a mask is displayed");
    assert.ok(maskMean(p.mask, FACE) > 0.75, `face ${maskMean(p.mask, FACE)}`);
    assert.ok(maskMean(p.mask, WALL) < 0.2, `wall ${maskMean(p.mask, WALL)}`);
    // The person's pixels kept, the background's changed.
    const face = difference(p, FACE);
    const wall = difference(p, WALL);
    assert.ok(face < 12, `the face changed by ${face}`);
    assert.ok(wall > 2 * face && wall > 6, `the wall changed by ${wall}, the face by ${face}`);

    const stats = await page.evaluate(() => globalThis.testEngine.stats());
    assert.equal(stats.matting, "mediapipe");
    assert.equal(stats.backend, "cpu");
    assert.ok(stats.foregroundArea > 0.1 && stats.foregroundArea < 0.9, `foreground ${stats.foregroundArea}`);
    onlyOwnOrigin(requests, app.main);
  } finally {
    await context.close();
    await app.stop();
  }
});

test("a failing native segmenter falls back to the offline one for good", { skip, timeout: 180_000 }, async () => {
  const app = await startApp();
  const { context, page, requests } = await openMain(app);
  try {
    await startPreview(page, { nativeFails: true, matting: "auto" });
    await waitForReady(page);
    const messages = await page.evaluate(() => globalThis.testStatuses.map((s) => s.message));
    assert.ok(messages.includes("Apple Vision balanced is preparing the person mask."), messages.join(" | "));
    assert.ok(
      messages.includes("Apple Vision failed; using MediaPipe fallback. Vision failed: the test says no"),
      messages.join(" | ")
    );
    assert.equal(messages.at(-1), "Person mask ready (mediapipe, cpu).");
    // Turning the effect off and on keeps the fallback: no native provider again.
    await page.evaluate(() => {
      globalThis.testEngine.setBackground({ mode: "none" });
      globalThis.testEngine.setBackground({ mode: "blur", radius: 8 });
    });
    const from = await page.evaluate(() => globalThis.testStatuses.length);
    await waitForReady(page, from);
    const later = await page.evaluate((from) => globalThis.testStatuses.slice(from).map((s) => s.message), from);
    assert.ok(!later.some((m) => m.startsWith("Apple Vision")), later.join(" | "));
    onlyOwnOrigin(requests, app.main);
  } finally {
    await context.close();
    await app.stop();
  }
});

test("a lost graphics context is reported, and the preview comes back when it is restored", { skip, timeout: 180_000 }, async () => {
  const app = await startApp();
  const { context, page } = await openMain(app);
  try {
    await startPreview(page);
    await waitForReady(page);
    const from = await page.evaluate(() => {
      globalThis.testEngine.getMattingDebug().compositor.loseContext();
      return globalThis.testStatuses.length;
    });
    await page.waitForFunction(
      (from) => globalThis.testStatuses.slice(from).some((s) => s.message === "Graphics context lost; background remains covered."),
      from,
      { timeout: 20_000 }
    );
    // While lost, the preview shows the cover, never the camera.
    const covered = await page.evaluate(() => {
      const [r, g, b] = globalThis.testCanvas.getContext("2d").getImageData(5, 5, 1, 1).data;
      return [r, g, b];
    });
    assert.deepEqual(covered, [0x15, 0x17, 0x1b]);
    const restoredAt = await page.evaluate(() => {
      globalThis.testEngine.getMattingDebug().compositor.restoreContext();
      return globalThis.testStatuses.length;
    });
    await page.waitForFunction(
      (from) => globalThis.testStatuses.slice(from).some((s) => s.message === "Graphics restored; rebuilding person mask."),
      restoredAt,
      { timeout: 20_000 }
    );
    await waitForReady(page, restoredAt);
    await page.waitForFunction(() => globalThis.testEngine.getMattingDebug().displayed?.mask, null, { timeout: 30_000 });
    const p = await readPictures(page);
    assert.ok(difference(p, FACE) < 12, "the person is drawn again");
  } finally {
    await context.close();
    await app.stop();
  }
});

// In the page: a compositor of its own with the WebGL2 context's uploads, draws and viewports
// counted per draw (the prototype's methods wrapped, so the compositor is not touched), over a
// small camera picture with a half-person mask.
async function countingCompositor(page) {
  await page.evaluate(async () => {
    const { createCompositor } = await import("/engine/compositor.js");
    const proto = WebGL2RenderingContext.prototype;
    const calls = { uploads: 0, draws: 0, viewports: [] };
    for (const [name, count] of [
      ["texImage2D", () => (calls.uploads += 1)],
      ["texSubImage2D", () => (calls.uploads += 1)],
      ["drawArrays", () => (calls.draws += 1)],
      ["viewport", (args) => calls.viewports.push(args[2])],
    ]) {
      const original = proto[name];
      proto[name] = function (...args) {
        count(args);
        return original.apply(this, args);
      };
    }
    const image = new OffscreenCanvas(64, 48);
    const g = image.getContext("2d");
    g.fillStyle = "#808080";
    g.fillRect(0, 0, 64, 48);
    g.fillStyle = "#c08060";
    g.fillRect(20, 8, 24, 40);
    const alpha = new Uint8Array(16 * 12);
    for (let y = 0; y < 12; y++) for (let x = 5; x < 11; x++) alpha[y * 16 + x] = 255;
    const compositor = createCompositor();
    const base = {
      image,
      frameKey: 1,
      mask: { width: 16, height: 12, alpha },
      background: { mode: "blur", radius: 8 },
      width: 256,
      height: 192,
      fade: 1,
      tuning: {},
    };
    // The calls one draw makes.
    const drawCounted = (input) => {
      calls.uploads = 0;
      calls.draws = 0;
      calls.viewports = [];
      compositor.draw(input);
      return { uploads: calls.uploads, draws: calls.draws, viewports: [...calls.viewports] };
    };
    Object.assign(globalThis, { testCompositor: { base, drawCounted } });
  });
}

test("the compositor uploads only changed inputs, and its blur pyramid's depth follows the blur amount", { skip, timeout: 120_000 }, async () => {
  const app = await startApp();
  const { context, page } = await openMain(app);
  try {
    await countingCompositor(page);
    const uploads = await page.evaluate(() => {
      const { base, drawCounted } = globalThis.testCompositor;
      const look = { smooth: false, epsilon: 0.001, mix: 0.5, gain: 1.6, warmth: 0.1, spot: null, spotPresence: 0, spotShape: [0, 0, 1, 2], eyes: null };
      const steps = [
        ["the first draw", base],
        ["the same frame again", base],
        ["only the look and the tuning changed", { ...base, look, tuning: { cutoff: 0.9, softness: 0.2 } }],
        ["only the blur radius changed", { ...base, background: { mode: "blur", radius: 30 } }],
        ["a new frame key on the same picture", { ...base, frameKey: 2 }],
        ["a new mask record with the same bytes", { ...base, frameKey: 2, mask: { ...base.mask } }],
      ];
      return steps.map(([what, input]) => [what, drawCounted(input).uploads]);
    });
    const firstDraw = uploads[0][1];
    assert.ok(firstDraw > 2, `the first draw uploads the picture, the mask and makes its targets (${firstDraw})`);
    assert.deepEqual(uploads.slice(1), [
      ["the same frame again", 0],
      ["only the look and the tuning changed", 0],
      ["only the blur radius changed", 0],
      ["a new frame key on the same picture", 1],
      ["a new mask record with the same bytes", 1],
    ]);

    // Levels by blur radius (with a mask the radius is at least 4; without one the cover blurs
    // over 50): the down passes reach level `levels` + 1 of the 256-wide output, the smallest
    // viewport, and the pyramid draws 2 x levels - 1 passes below half size.
    const cases = [
      { radius: 1, mask: true, levels: 2 },
      { radius: 4, mask: true, levels: 2 },
      { radius: 5, mask: true, levels: 3 },
      { radius: 8, mask: true, levels: 3 },
      { radius: 9, mask: true, levels: 4 },
      { radius: 16, mask: true, levels: 4 },
      { radius: 17, mask: true, levels: 5 },
      { radius: 32, mask: true, levels: 5 },
      { radius: 33, mask: true, levels: 6 },
      { radius: 50, mask: true, levels: 6 },
      { radius: 1, mask: false, levels: 6 },
    ];
    const seen = await page.evaluate((cases) => {
      const { base, drawCounted } = globalThis.testCompositor;
      return cases.map((c) => {
        const input = { ...base, mask: c.mask ? base.mask : null, fade: c.mask ? 1 : 0, background: { mode: "blur", radius: c.radius } };
        const { viewports } = drawCounted(input);
        const below = viewports.filter((w) => w < 128);
        return { smallest: Math.min(...viewports), below: below.length };
      });
    }, cases);
    cases.forEach((c, k) => {
      const what = `radius ${c.radius}${c.mask ? "" : " without a mask"}`;
      assert.equal(seen[k].smallest, 256 >> (c.levels + 1), `${what}: the deepest level`);
      assert.equal(seen[k].below, 2 * c.levels - 1, `${what}: the pyramid's passes below half size`);
    });
  } finally {
    await context.close();
    await app.stop();
  }
});
