// Measures how close the preview comes to the native engine, effect by effect. The preview runs
// in headless Chromium (WebGL2 on SwiftShader) against the portrait clip as the fake camera; for a
// few painted frames per effect its test probe hands over what the frame was drawn from (the
// captured RGBA picture, the person-mask bytes, the faces, the framing) and the finished canvas.
// The native engine is then run on those same inputs (orvanta_preview_compare) and the PSNR of
// its output against the preview's canvas is printed per effect, with the preview's render time.
//
// The person mask is the offline segmenter's mask of the portrait, taken once and then answered
// for every frame, so both matte filters settle on the same bytes; frames are captured only once
// the first mask's 120 ms fade-in is over (fade 1), which the native engine does not have.
//
// Usage: node apps/desktop/tests/browser/preview_compare.mjs [--check] [--only <effect>] [--keep <folder>]
// (after a build and scripts/portrait-clip). With --check the exit status is 1 when framing or
// the inside of a replaced background stays below 35 dB; --keep leaves the captured frames and
// the native tool's manifest in the folder.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { chromiumPath, launchBrowser } from "../../../../libs/shell/tests/browser/harness.mjs";
import { appBinary, root, startApp, swiftshaderFlags } from "./app_process.mjs";

const clip = process.env.ORVANTA_PORTRAIT_CLIP ?? path.join(root, "build/test-media/portrait.y4m");
const tool = process.env.ORVANTA_PREVIEW_COMPARE ?? path.join(root, "build/apps/desktop/orvanta_preview_compare");
// With --check only the two figures that must reach 35 dB are measured.
const check = process.argv.includes("--check");
const onlyAt = process.argv.indexOf("--only");
const only = onlyAt > 0 ? process.argv[onlyAt + 1] : null;
const keepAt = process.argv.indexOf("--keep");
const keep = keepAt > 0 ? process.argv[keepAt + 1] : null;
const REQUIRED_DB = 35;
const FRAMES = 3;

// The output: 720 lines as the default output has, in the camera's 4:3 shape, so that at the
// default framing the captured region is the shown crop and the mask covers the output.
const OUTPUT = [960, 720];

// The portrait's face, in shares of the camera picture, as the face search would report it.
const FACE = { x: 0.39, y: 0.13, width: 0.15, height: 0.27, confidence: 1 };

// Each effect with its settings and the one line that explains a figure below 35 dB.
const EFFECTS = [
  {
    effect: "framing",
    framing: { zoom: 1.6, pan_x: 0.4, pan_y: -0.3, mirror: true },
    settleMs: 800,
    required: "psnr",
    why: "the same crop rule; the canvas scaler and the native taps round apart",
  },
  {
    effect: "replace",
    background: { mode: "replace" },
    settleMs: 800,
    required: "background",
    why: "the person's edge is the preview's guided upsampling against the native box blurs",
  },
  {
    effect: "blur",
    background: { mode: "blur", radius: 12 },
    settleMs: 800,
    why: "the preview blurs over a pyramid of half-size levels, the native engine with summed-area boxes of the radius",
  },
  {
    effect: "touch-up",
    appearance: { smoothing: 0.6 },
    settleMs: 800,
    why: "the preview's box means take 7 taps spaced r / 3 apart, the native box every one of 2r + 1 samples",
  },
  {
    effect: "low light",
    appearance: { low_light: true },
    dim: true,
    settleMs: 800,
    why: "the preview measures brightness on a 16 x 9 copy of the wider captured region, the native engine on the output",
  },
  {
    effect: "light",
    appearance: { orvanta_light: 0.8 },
    faces: [FACE],
    settleMs: 800,
    why: "the same spot and presence; the preview raises the spot's radii to at least 1 px and blends in float, the native engine through byte tables",
  },
];

// In the page: the engine over a canvas with the fake camera as its source, the test probe
// keeping the first `frames` pictures painted at full fade, each with its inputs.
async function captureEffect(page, e) {
  return page.evaluate(
    async ({ e, FRAMES, FACE, OUTPUT }) => {
      const { createOrvantaEngine } = await import("/engine/orvanta-engine.js");
      const { MediaPipeProvider } = await import("/engine/providers/mediapipe.js");
      const g = globalThis.compare;
      if (!g.video) {
        const video = document.createElement("video");
        video.muted = true;
        video.playsInline = true;
        video.srcObject = await navigator.mediaDevices.getUserMedia({ video: { width: 512, height: 384 } });
        await video.play();
        // A replacement picture of another aspect than the output, with smooth shapes.
        const picture = new OffscreenCanvas(1000, 625);
        const p = picture.getContext("2d");
        const sky = p.createLinearGradient(0, 0, 1000, 625);
        sky.addColorStop(0, "#2f5d8a");
        sky.addColorStop(0.5, "#c9a66b");
        sky.addColorStop(1, "#3e6b3a");
        p.fillStyle = sky;
        p.fillRect(0, 0, 1000, 625);
        for (const [x, y, r, colour] of [[250, 200, 160, "#e8d9b0"], [760, 380, 220, "#5b3f6e"]]) {
          const glow = p.createRadialGradient(x, y, 0, x, y, r);
          glow.addColorStop(0, colour);
          glow.addColorStop(1, "rgba(0,0,0,0)");
          p.fillStyle = glow;
          p.fillRect(0, 0, 1000, 625);
        }
        Object.assign(g, { video, picture });
      }
      // The offline segmenter's first mask of the portrait, as bytes, answered for every frame.
      const provider = () => {
        const offline = g.mask ? null : new MediaPipeProvider({ preferCpu: true });
        return {
          name: "native",
          backend: "offline, repeated",
          control: { busy: false },
          get ready() {
            return g.mask ? true : offline.ready;
          },
          async segment(frame) {
            if (!g.mask) {
              const m = await offline.segment(frame);
              if (!m) return null;
              const alpha = m.alpha ?? Uint8Array.from(m.values, (v) => Math.round(Math.min(1, Math.max(0, v)) * 255));
              g.mask = { width: m.width, height: m.height, alpha };
              offline.dispose();
            }
            return { id: frame.id, epoch: frame.epoch, width: g.mask.width, height: g.mask.height, segmentMs: 0, mediaTime: frame.mediaTime, alpha: g.mask.alpha };
          },
          dispose() {
            offline?.dispose();
          },
        };
      };
      const invoke = async (command) => {
        if (command === "segmenter_info") return { available: true, diagnostics: false };
        if (command === "detect_faces") return { faces: e.faces ?? [], hands: [] };
        throw new Error(`${command} is not part of the comparison`);
      };
      const canvas = document.createElement("canvas");
      const engine = createOrvantaEngine({ canvas, width: OUTPUT[0], height: OUTPUT[1], debug: true, invoke, providerFactory: provider });
      engine.setFraming(e.framing ?? {});
      engine.setAppearance(e.appearance ?? {});
      const background = e.background ?? { mode: "none" };
      engine.setBackground({ ...background, image: background.mode === "replace" ? g.picture : null });
      engine.setSource(g.video);
      engine.start();
      const effectOn = background.mode !== "none";
      const deadline = performance.now() + 90_000;
      while (effectOn && !engine.getMattingDebug().displayed?.mask && performance.now() < deadline) {
        await new Promise((r) => setTimeout(r, 100));
      }
      await new Promise((r) => setTimeout(r, e.settleMs));

      const pixels = (source, w, h) => {
        const c = new OffscreenCanvas(w, h);
        const x = c.getContext("2d");
        x.drawImage(source, 0, 0, w, h);
        return x.getImageData(0, 0, w, h).data;
      };
      // The light's presence and the low-light gain ease over seconds of the page's clock: a
      // frame counts once the presence is above 0.9 (the native engine is brought to the same
      // presence) and the gain's last step is below 0.001.
      let gain = null;
      let step = Infinity;
      const settled = (look) => {
        if (e.faces && !(look?.spotPresence > 0.9)) return false;
        if (e.appearance?.low_light) {
          if (look.gain !== gain) {
            if (gain !== null) step = Math.abs(look.gain - gain);
            gain = look.gain;
          }
          return step < 0.001;
        }
        return true;
      };
      const shots = await new Promise((resolve, reject) => {
        const kept = [];
        const timer = setTimeout(() => reject(new Error(`${e.effect}: no settled frame painted at full fade`)), 90_000);
        engine.getMattingDebug().probe((p) => {
          if (kept.length >= FRAMES) return;
          let shot;
          if (p.path === "direct") {
            const v = p.video;
            const [w, h] = [v.videoWidth, v.videoHeight];
            shot = {
              width: w,
              height: h,
              input: pixels(v, w, h),
              crop: { x: p.crop.x / w, y: p.crop.y / h, width: p.crop.width / w, height: p.crop.height / h },
              mirror: p.mirror,
              mask: null,
            };
          } else {
            const i = p.input;
            if (effectOn && (!i.mask || i.fade < 1)) return;
            if (!settled(i.look)) return;
            const image = i.image;
            shot = {
              width: image.width,
              height: image.height,
              input: image.getContext("2d").getImageData(0, 0, image.width, image.height).data,
              crop: i.crop,
              mirror: i.mirror,
              mask: i.mask ? { width: i.mask.width, height: i.mask.height, alpha: g.mask.alpha, settled: i.mask.alpha.every((v, k) => v === g.mask.alpha[k]) } : null,
              gain: i.look?.gain ?? 1,
              spot: i.look?.spot ?? null,
              presence: i.look?.spotPresence ?? 0,
            };
          }
          shot.preview = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
          kept.push(shot);
          if (kept.length === FRAMES) {
            clearTimeout(timer);
            resolve(kept);
          }
        });
      });
      const stats = engine.stats();
      engine.dispose();
      const base64 = (bytes) => {
        const u8 = new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
        let s = "";
        for (let k = 0; k < u8.length; k += 0x8000) s += String.fromCharCode.apply(null, u8.subarray(k, k + 0x8000));
        return btoa(s);
      };
      const picture =
        background.mode === "replace"
          ? { width: g.picture.width, height: g.picture.height, rgba: base64(g.picture.getContext("2d").getImageData(0, 0, g.picture.width, g.picture.height).data) }
          : null;
      return {
        picture,
        renderMs: stats.renderMs,
        renderP90Ms: stats.renderP90Ms,
        fps: stats.fps,
        shots: shots.map((s) => ({
          ...s,
          input: base64(s.input),
          preview: base64(s.preview),
          mask: s.mask ? { ...s.mask, alpha: base64(s.mask.alpha) } : null,
        })),
      };
    },
    { e, FRAMES, FACE, OUTPUT }
  );
}

function fixed(v, digits = 1) {
  return typeof v === "number" && Number.isFinite(v) ? v.toFixed(digits) : "-";
}

// The portrait clip at a third of its brightness, as in a dim room: Y4M frames of 4:2:0 planes,
// luma and chroma each drawn towards their black and neutral levels.
function dimClip(from, to) {
  const bytes = readFileSync(from);
  const header = bytes.indexOf(0x0a) + 1;
  const [, w, h] = /W(\d+) H(\d+)/.exec(bytes.toString("latin1", 0, header)).map(Number);
  const frame = 6 + w * h * 1.5;
  const out = Buffer.from(bytes);
  for (let start = header; start + frame <= out.length; start += frame) {
    for (let k = start + 6; k < start + frame; k++) {
      const luma = k < start + 6 + w * h;
      const [level, share] = luma ? [16, 0.33] : [128, 0.33];
      out[k] = Math.round(level + (out[k] - level) * share);
    }
  }
  writeFileSync(to, out);
}

// One browser per camera clip; each effect in a page of the app's main window.
async function captureAll(app, effects, folder) {
  const cameras = { plain: clip };
  if (effects.some((e) => e.dim)) {
    cameras.dim = path.join(folder, "portrait-dim.y4m");
    dimClip(clip, cameras.dim);
  }
  const captured = new Map();
  for (const [which, camera] of Object.entries(cameras)) {
    const wanted = effects.filter((e) => (e.dim ? "dim" : "plain") === which);
    if (wanted.length === 0) continue;
    const browser = await launchBrowser(swiftshaderFlags(camera));
    try {
      const page = await (await browser.newContext()).newPage();
      page.on("console", (m) => {
        if (m.type() === "error" || m.type() === "warning") console.error("page:", m.text());
      });
      await page.goto(app.main);
      await page.waitForFunction(() => document.documentElement.dataset.ready === "true");
      await page.evaluate(() => {
        globalThis.compare = {};
      });
      for (const e of wanted) captured.set(e, await captureEffect(page, e));
    } finally {
      await browser.close();
    }
  }
  return effects.map((e) => captured.get(e));
}

// The native tool's case for one effect, its files written into the folder.
function caseOf(e, got, folder) {
  const name = e.effect.replace(/\W+/g, "-");
  const write = (suffix, b64) => {
    const file = path.join(folder, `${name}-${suffix}`);
    writeFileSync(file, Buffer.from(b64, "base64"));
    return file;
  };
  return {
    effect: e.effect,
    output: OUTPUT,
    background: e.background ?? { mode: "none" },
    appearance: e.appearance ?? {},
    faces: e.faces ?? [],
    picture: got.picture
      ? { file: write("picture.rgba", got.picture.rgba), width: got.picture.width, height: got.picture.height }
      : null,
    frames: got.shots.map((s, k) => ({
      input: write(`${k}-input.rgba`, s.input),
      preview: write(`${k}-preview.rgba`, s.preview),
      width: s.width,
      height: s.height,
      crop: s.crop,
      mirror: s.mirror,
      mask: s.mask ? { file: write(`${k}-mask.raw`, s.mask.alpha), width: s.mask.width, height: s.mask.height } : null,
      settled: s.mask ? s.mask.settled : null,
      gain: s.gain,
      spot: s.spot,
      presence: s.presence,
    })),
  };
}

async function main() {
  for (const [what, file] of [["the app", appBinary], ["Chromium", chromiumPath], ["the portrait clip (scripts/portrait-clip)", clip], ["orvanta_preview_compare", tool]]) {
    if (!existsSync(file)) throw new Error(`${what} is missing: ${file}`);
  }
  const effects = EFFECTS.filter((e) => (check ? e.required : !only || e.effect === only));
  if (keep) mkdirSync(keep, { recursive: true });
  const folder = keep ? path.resolve(keep) : mkdtempSync(path.join(tmpdir(), "orvanta-compare-"));
  const app = await startApp();
  try {
    const got = await captureAll(app, effects, folder);
    const cases = effects.map((e, k) => caseOf(e, got[k], folder));
    const manifest = path.join(folder, "manifest.json");
    writeFileSync(manifest, JSON.stringify({ cases }));
    const result = JSON.parse(execFileSync(tool, [manifest], { encoding: "utf8", maxBuffer: 1 << 24 }));

    console.log(`PSNR of the native engine's output against the preview's canvas (${OUTPUT.join(" x ")}, dB; lowest of the frames)`);
    console.log(
      "effect".padEnd(11),
      "picture".padStart(8),
      "backgr.".padStart(8),
      "person".padStart(8),
      "render ms".padStart(10),
      "p90".padStart(6),
      "  why it differs"
    );
    let failed = false;
    result.cases.forEach((r, k) => {
      const e = effects[k];
      const lowest = (key) => Math.min(...r.frames.map((f) => (typeof f[key] === "number" ? f[key] : Infinity)));
      const [whole, inside, person] = ["psnr", "background", "person"].map(lowest);
      const figure = e.required ? lowest(e.required) : null;
      const met = figure !== null && figure >= REQUIRED_DB;
      if (e.required && !met) failed = true;
      const note = e.required ? (met ? `reaches ${REQUIRED_DB} dB` : `BELOW ${REQUIRED_DB} dB: ${e.why}`) : e.why;
      const direct = got[k].shots[0].mask === null && !e.appearance;
      console.log(
        e.effect.padEnd(11),
        fixed(whole).padStart(8),
        fixed(inside).padStart(8),
        fixed(person).padStart(8),
        (direct ? "-" : fixed(got[k].renderMs)).padStart(10),
        (direct ? "-" : fixed(got[k].renderP90Ms)).padStart(6),
        " ",
        note
      );
      const c = cases[k].frames[0];
      const n = r.frames[0];
      if (e.appearance?.low_light) console.log("".padEnd(13), `gain: preview ${fixed(c.gain, 4)}, native ${fixed(n.gain, 4)}`);
      if (e.faces && c.spot && n.spot) {
        console.log("".padEnd(13), `presence: preview ${fixed(c.presence, 4)}, native ${fixed(n.presence, 4)}`);
      }
      if (cases[k].frames.some((f) => f.settled === false)) console.log("".padEnd(13), "the preview's matte had not settled on the mask bytes");
    });
    console.log("backgr., person: the inside of the background and of the person, away from the edge; render ms: the preview's median and 90th-percentile compositor time per frame in headless Chromium on SwiftShader (framing draws straight from the video)");
    if (check && failed) process.exitCode = 1;
  } finally {
    await app.stop();
    if (!keep) rmSync(folder, { recursive: true, force: true });
  }
}

await main();
