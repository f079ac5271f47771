// The application's own process for the browser tests: the built program on a free port in a
// home of its own, printing each shown window's one-time address.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { fileURLToPath } from "node:url";
import path from "node:path";
import { before, after } from "node:test";
import { chromiumPath, launchBrowser } from "../../../../libs/shell/tests/browser/harness.mjs";

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../../..");
export const appBinary =
  process.env.ORVANTA_APP ?? path.join(root, "build/Orvanta.app/Contents/MacOS/orvanta");
// A reason to skip, or false when the program and Chromium are both there.
export const skip =
  existsSync(appBinary) && existsSync(chromiumPath) ? false : "the app or Chromium is missing";

// Resolves with the main window's address once it is shown; `stop` ends the process and removes
// its home.
export async function startApp(env = {}) {
  const home = mkdtempSync(path.join(tmpdir(), "orvanta-app-"));
  const child = spawn(appBinary, [], {
    env: {
      PATH: process.env.PATH,
      HOME: home,
      ORVANTA_SHELL_PORT: "0",
      ORVANTA_SHELL_PRINT_ADDRESSES: "1",
      ...env,
    },
    stdio: ["ignore", "pipe", "inherit"],
  });
  const lines = createInterface({ input: child.stdout });
  const printed = windowAddresses(lines);
  const main = await new Promise((resolve, reject) => {
    child.once("exit", (code) => reject(new Error(`the app ended early (${code})`)));
    lines.on("line", (line) => {
      const [label, address] = line.split(" ");
      if (label === "main" && address) resolve(address);
    });
  });
  return {
    main,
    // The next address printed for the window (a window's address is printed when it is shown
    // while no page of it is open).
    address: printed,
    // The desktop here has no menu bar: SIGUSR1 stands for a click on the menu-bar icon.
    clickTrayIcon: () => child.kill("SIGUSR1"),
    ended: new Promise((resolve) => child.once("exit", (code) => resolve(code))),
    async stop() {
      // A process ended by a signal has no exit code but has ended all the same.
      if (child.exitCode === null && child.signalCode === null) {
        const ended = new Promise((resolve) => child.once("exit", resolve));
        child.kill("SIGTERM");
        await ended;
      }
      rmSync(home, { recursive: true, force: true });
    },
  };
}

// A function that resolves with the next address printed for a label.
function windowAddresses(lines) {
  const waiting = new Map();
  lines.on("line", (line) => {
    const [label, address] = line.split(" ");
    const next = waiting.get(label);
    if (!address || !next) return;
    waiting.delete(label);
    next(address);
  });
  return (label) => new Promise((resolve) => waiting.set(label, resolve));
}

// Every command the page sends over its socket, in order: { cmd, args, key, answered } (raw
// bodies have their header's command and key and no args). `answered` turns true when the native
// side's reply arrives: a command is done there only then, not when it was sent.
export function recordCommands(page) {
  const sent = [];
  const header = (payload) => {
    if (typeof payload === "string") return JSON.parse(payload);
    const bytes = Buffer.from(payload);
    return JSON.parse(bytes.subarray(4, 4 + bytes.readUInt32LE(0)).toString("utf8"));
  };
  page.on("websocket", (ws) => {
    ws.on("framesent", ({ payload }) => {
      let m;
      try {
        m = header(payload);
      } catch {
        return;
      }
      if (!m.cmd) return;
      const entry = { cmd: m.cmd, key: m.headers?.key, id: m.id, answered: false };
      if (typeof payload === "string") entry.args = m.args;
      else entry.size = Buffer.from(payload).length - 4 - Buffer.from(payload).readUInt32LE(0);
      sent.push(entry);
    });
    ws.on("framereceived", ({ payload }) => {
      let m;
      try {
        m = header(payload);
      } catch {
        return;
      }
      if (m.reply === undefined) return;
      const entry = sent.find((c) => c.id === m.reply && !c.answered);
      if (entry) entry.answered = true;
    });
  });
  return sent;
}

// Polls a condition until it holds (the native side and other pages answer asynchronously). The
// patience is long, for a loaded machine; a condition that never holds fails the test.
export async function until(check, what, patienceMs = 120_000) {
  const deadline = Date.now() + patienceMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

// The main page of a running app in a new context: page errors echoed, the commands recorded,
// resolved once the page says it is ready.
export async function openMainPage(context, app) {
  const page = await context.newPage();
  page.on("console", (m) => {
    if (m.type() === "error") console.log("page:", m.text());
  });
  const sent = recordCommands(page);
  await page.goto(app.main);
  await page.waitForFunction(() => document.documentElement.dataset.ready === "true");
  return { page, sent };
}

// WebGL2 through ANGLE on SwiftShader, the CPU renderer, in headless mode; the fake camera plays
// the given clip and asks nobody for permission. The 2D canvases stay on the CPU: on the one
// software GPU, the page's canvas reads would otherwise starve the offline segmenter's own WebGL
// work in its worker until its deadline.
export function swiftshaderFlags(clip) {
  return [
    "--use-angle=swiftshader",
    "--enable-unsafe-swiftshader",
    "--use-gl=angle",
    "--ignore-gpu-blocklist",
    "--disable-accelerated-2d-canvas",
    "--use-fake-device-for-media-stream",
    "--use-fake-ui-for-media-stream",
    `--use-file-for-fake-video-capture=${clip}`,
    "--autoplay-policy=no-user-gesture-required",
  ];
}

// One browser for a test file: launched before its tests unless they are skipped, closed after.
export function sharedBrowser(flags, skipped = skip) {
  let browser;
  before(async () => {
    if (!skipped) browser = await launchBrowser(flags);
  });
  after(async () => {
    await browser?.close();
  });
  return () => browser;
}
