// Prints the preview's render time per effect in headless Chromium (WebGL2 on SwiftShader, the
// portrait clip as the fake camera): for each effect the engine runs for a few seconds with a
// fixed person mask, and its median and 90th-percentile render durations are printed.
// Usage: node scripts/preview-frame-times.mjs (after a build and scripts/portrait-clip)
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const app = path.join(root, "build/Orvanta.app/Contents/MacOS/orvanta");
const clip = path.join(root, "build/test-media/portrait.y4m");
const flags = [
  "--use-angle=swiftshader", "--enable-unsafe-swiftshader", "--use-gl=angle", "--ignore-gpu-blocklist",
  "--disable-accelerated-2d-canvas", "--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream",
  `--use-file-for-fake-video-capture=${clip}`,
];
const effects = [
  { name: "framing only", background: { mode: "none" }, appearance: {} },
  { name: "blur", background: { mode: "blur", radius: 12 }, appearance: {} },
  { name: "replace", background: { mode: "replace" }, appearance: {} },
  { name: "touch-up", background: { mode: "none" }, appearance: { smoothing: 0.6 } },
  { name: "low light", background: { mode: "none" }, appearance: { low_light: true } },
  { name: "blur + touch-up + warmth", background: { mode: "blur", radius: 12 }, appearance: { smoothing: 0.6, warmth: 0.3 } },
];

const home = mkdtempSync(path.join(tmpdir(), "orvanta-times-"));
const child = spawn(app, [], {
  env: { PATH: process.env.PATH, HOME: home, ORVANTA_SHELL_PORT: "0", ORVANTA_SHELL_PRINT_ADDRESSES: "1" },
  stdio: ["ignore", "pipe", "inherit"],
});
const main = await new Promise((resolve) =>
  createInterface({ input: child.stdout }).on("line", (l) => {
    const [label, address] = l.split(" ");
    if (label === "main") resolve(address);
  })
);
const args = process.getuid?.() === 0 ? ["--no-sandbox", ...flags] : flags;
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args });
try {
  const page = await (await browser.newContext()).newPage();
  await page.goto(main);
  await page.waitForFunction(() => document.documentElement.dataset.ready === "true");
  const rows = await page.evaluate(async (effects) => {
    const { createOrvantaEngine } = await import("/engine/orvanta-engine.js");
    const video = document.createElement("video");
    video.muted = true;
    video.srcObject = await navigator.mediaDevices.getUserMedia({ video: { width: 512, height: 384 } });
    await video.play();
    const picture = new OffscreenCanvas(1280, 720);
    const g = picture.getContext("2d");
    g.fillStyle = "#3a6ea5";
    g.fillRect(0, 0, 1280, 720);
    // A fixed oval person mask, answered at once.
    const alpha = new Uint8Array(64 * 64);
    for (let y = 0; y < 64; y++) for (let x = 0; x < 64; x++) alpha[y * 64 + x] = ((x - 32) / 20) ** 2 + ((y - 36) / 30) ** 2 < 1 ? 255 : 0;
    const fixed = () => ({
      name: "native", backend: "fixed", ready: true, control: { busy: false },
      segment: async (f) => ({ id: f.id, epoch: f.epoch, width: 64, height: 64, segmentMs: 0, mediaTime: f.mediaTime, alpha }),
      dispose() {},
    });
    const out = [];
    for (const e of effects) {
      const canvas = document.createElement("canvas");
      const engine = createOrvantaEngine({ canvas, width: 1280, height: 720, providerFactory: fixed,
        invoke: async () => ({ available: true, diagnostics: false }) });
      engine.setAppearance(e.appearance);
      engine.setBackground({ ...e.background, image: e.background.mode === "replace" ? picture : null });
      engine.setSource(video);
      engine.start();
      await new Promise((r) => setTimeout(r, 4000));
      const s = engine.stats();
      out.push({ effect: e.name, fps: s.fps, renderMs: s.renderMs, renderP90Ms: s.renderP90Ms });
      engine.dispose();
    }
    return out;
  }, effects);
  console.log("effect".padEnd(28), "paints/s", "render ms (median)", "render ms (p90)");
  for (const r of rows) {
    console.log(r.effect.padEnd(28), String(r.fps).padStart(8), r.renderMs.toFixed(1).padStart(18), r.renderP90Ms.toFixed(1).padStart(15));
  }
} finally {
  await browser.close();
  child.kill("SIGTERM");
  rmSync(home, { recursive: true, force: true });
}
