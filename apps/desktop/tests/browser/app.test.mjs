// The application's own process behind its pages: the settings road, the status, a raw-body
// command with a header, an unknown command and a person-mask request with its raw reply, each
// through lib/bridge in headless Chromium.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { call, launchBrowser, openWindow } from "../../../../libs/shell/tests/browser/harness.mjs";
import { skip, startApp } from "./app_process.mjs";

let browser;

before(async () => {
  if (!skip) browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

test("the main page's commands reach the application", { skip }, async () => {
  const app = await startApp();
  const context = await browser.newContext();
  try {
    // The page sends its own settings record once it has started: the test's records go after
    // it on the same socket, so that the page's does not overwrite them.
    const page = await context.newPage();
    const pageSynced = new Promise((resolve) =>
      page.on("websocket", (ws) =>
        ws.on("framesent", ({ payload }) => {
          if (typeof payload === "string" && JSON.parse(payload).cmd === "set_settings") resolve();
        })
      )
    );
    await page.goto(app.main);
    await page.waitForFunction(() => globalThis.__ORVANTA__ !== undefined);
    await pageSynced;

    // set_settings answers the engine's copy: clamped, the rest as sent, keys in their order.
    const applied = await call(page, "set_settings", {
      settings: { framing: { zoom: 9 }, background: { mode: "blur", radius: 14 } },
    });
    assert.equal(applied.error, undefined);
    assert.equal(applied.ok.framing.zoom, 4);
    assert.deepEqual(applied.ok.background, { mode: "blur", radius: 14 });
    assert.deepEqual(Object.keys(applied.ok), [
      "framing", "background", "noise", "output_width", "output_height", "output_fps", "cutout",
      "appearance",
    ]);
    assert.equal((await call(page, "get_settings", {})).ok.framing.zoom, 4);

    const status = await call(page, "virtual_camera_status", {});
    assert.deepEqual(Object.keys(status.ok), [
      "state", "message", "fps", "frames_sent", "frames_dropped", "camera_name",
    ]);
    assert.equal(status.ok.state, "ready");

    // A raw body with its header: the key is checked before the bytes are decoded.
    const refused = await call(page, "set_window_picture", new Uint8Array([0xff, 0xd8, 0xff]), {
      headers: { key: "file:/etc/passwd" },
    });
    assert.equal(refused.error, "Unknown background picture.");
    const damaged = await call(page, "set_window_picture", new Uint8Array([1, 2, 3]), {
      headers: { key: "window:1" },
    });
    assert.match(damaged.error, /^Could not read the background picture: /);

    assert.equal((await call(page, "no_such_command", {})).error, "Command no_such_command not found");
    assert.equal((await call(page, "app_version", { extra: 1 })).ok, "0.2.1");
  } finally {
    await context.close();
    await app.stop();
  }
});

// The preview's person-mask road: the page draws a picture, wraps its JPEG in an "OVI1" body and
// gets the service's "OVM1" reply back through lib/bridge as raw bytes.
test("a person-mask request from the page is answered with a mask", { skip }, async () => {
  const app = await startApp();
  const context = await browser.newContext();
  try {
    const page = await openWindow(context, app.main);
    const reply = await page.evaluate(async () => {
      const bridge = await import("/lib/bridge.js");
      const canvas = new OffscreenCanvas(64, 48);
      const g = canvas.getContext("2d");
      g.fillStyle = "#808890";
      g.fillRect(0, 0, 64, 48);
      const jpeg = new Uint8Array(
        await (await canvas.convertToBlob({ type: "image/jpeg" })).arrayBuffer()
      );
      const body = new Uint8Array(16 + jpeg.length);
      const header = new DataView(body.buffer);
      body.set([0x4f, 0x56, 0x49, 0x31]); // "OVI1"
      header.setUint32(4, 77, true); // id
      header.setUint32(8, 0, true); // balanced
      header.setUint32(12, 3, true); // epoch
      body.set(jpeg, 16);
      try {
        const answer = await bridge.invoke("segment_person", body);
        const bytes = new Uint8Array(answer);
        const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
        return {
          kind: Object.prototype.toString.call(answer),
          magic: String.fromCharCode(...bytes.subarray(0, 4)),
          id: view.getUint32(4, true),
          width: view.getUint32(8, true),
          height: view.getUint32(12, true),
          length: bytes.byteLength,
        };
      } catch (e) {
        return { error: e instanceof Error ? e.message : String(e) };
      }
    });
    assert.equal(reply.error, undefined);
    assert.equal(reply.kind, "[object ArrayBuffer]");
    assert.equal(reply.magic, "OVM1");
    assert.equal(reply.id, 77);
    assert.ok(reply.width > 0 && reply.height > 0);
    assert.equal(reply.length, 20 + reply.width * reply.height);

    // A body the service cannot read is answered with the decoder's sentence.
    const refused = await call(page, "segment_person", new Uint8Array([0x4f, 0x56, 0x49, 0x31]));
    assert.equal(refused.error, "Invalid image: invalid OVI1 frame");
  } finally {
    await context.close();
    await app.stop();
  }
});
