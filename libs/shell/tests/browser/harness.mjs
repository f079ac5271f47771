// Starts the native test host (the shell serving the app's pages) and headless Chromium for the
// browser tests; every test gets its own host, so its windows' tickets are fresh.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { existsSync } from "node:fs";
import { fileURLToPath } from "node:url";
import path from "node:path";
import http from "node:http";
import { chromium } from "playwright-core";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../../..");
export const hostBinary =
  process.env.ORVANTA_TRANSPORT_HOST ?? path.join(root, "build/libs/shell/orvanta_transport_host");
export const chromiumPath = process.env.ORVANTA_CHROMIUM ?? "/usr/bin/chromium";
export const MAX_BODY = 26_214_400;

export function haveTools() {
  return existsSync(hostBinary) && existsSync(chromiumPath);
}

export async function launchBrowser(flags = []) {
  const args = process.getuid && process.getuid() === 0 ? ["--no-sandbox", ...flags] : flags;
  return chromium.launch({ executablePath: chromiumPath, headless: true, args });
}

// The host on a free port, in print mode: resolves once both windows' addresses are out.
export async function startHost() {
  const child = spawn(hostBinary, [], {
    env: { ...process.env, ORVANTA_SHELL_PORT: "0", ORVANTA_SHELL_PRINT_ADDRESSES: "1" },
    stdio: ["pipe", "pipe", "inherit"],
  });
  const addresses = {};
  const lines = createInterface({ input: child.stdout });
  await new Promise((resolve, reject) => {
    child.once("exit", (code) => reject(new Error(`the host ended early (${code})`)));
    lines.on("line", (line) => {
      const [label, address] = line.split(" ");
      if (address) addresses[label] = address;
      if (addresses.main && addresses.panel) resolve();
    });
  });
  const port = Number(new URL(addresses.main).port);
  return {
    addresses,
    port,
    origin: `http://127.0.0.1:${port}`,
    async stop() {
      if (child.exitCode !== null) return;
      const ended = new Promise((resolve) => child.once("exit", resolve));
      child.stdin.end(); // the host exits when its input closes
      await ended;
    },
  };
}

// Opens a window's address in a page and waits until its page says the app is behind it.
export async function openWindow(context, address) {
  const page = await context.newPage();
  await page.goto(address);
  await page.waitForFunction(() => globalThis.__ORVANTA__ !== undefined);
  return page;
}

// A plain HTTP request with the headers as given (Host included).
export function request(port, target, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: "127.0.0.1", port, path: target, headers, setHost: !("Host" in headers) },
      (res) => {
        const chunks = [];
        res.on("data", (c) => chunks.push(c));
        res.on("end", () =>
          resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) })
        );
      }
    );
    req.on("error", reject);
    req.end();
  });
}

// Another origin on the loopback: serves `html` at "/" and records every request it gets.
export async function foreignServer(html) {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    if (req.url === "/") {
      res.writeHead(200, { "Content-Type": "text/html" });
      res.end(html);
    } else {
      res.writeHead(200, { "Content-Type": "image/png" });
      res.end(Buffer.alloc(0));
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// Calls lib/bridge's invoke in the page; answers {ok} or {error} with the error's message.
export function call(page, command, args, options) {
  return page.evaluate(
    async ([command, args, options]) => {
      const bridge = await import("/lib/bridge.js");
      try {
        return { ok: await bridge.invoke(command, args, options) };
      } catch (e) {
        return { error: e instanceof Error ? e.message : String(e) };
      }
    },
    [command, args, options]
  );
}
