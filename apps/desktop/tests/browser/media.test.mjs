// The main page's camera, microphone and preview sources in headless Chromium against the real
// application, with Chromium's fake devices (two cameras): the camera list and menu switch the
// camera and the preview draws it, a denied camera shows its notice, a hostile device label and a
// hostile sample title render as text, a recorded clip plays back, and a sample clip made with
// ffmpeg plays from an HTTPS server of the test's own on the loopback address.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import https from "node:https";
import { tmpdir } from "node:os";
import path from "node:path";
import { launchBrowser } from "../../../../libs/shell/tests/browser/harness.mjs";
import { openMainPage, sharedBrowser, skip, startApp } from "./app_process.mjs";

const FAKE = [
  "--use-fake-device-for-media-stream=device-count=2",
  "--autoplay-policy=no-user-gesture-required",
];

function have(tool, ...args) {
  try {
    execFileSync(tool, args, { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}
const skipSample = skip || (!have("ffmpeg", "-version") ? "ffmpeg is missing" : !have("openssl", "version") ? "openssl is missing" : false);

const browser = sharedBrowser([...FAKE, "--use-fake-ui-for-media-stream"], skip);

async function openMain(on, app, init) {
  const context = await on.newContext({ viewport: { width: 1120, height: 668 } });
  if (init) await context.addInitScript(...init);
  return { context, ...(await openMainPage(context, app)) };
}

async function withMain(env, body, { on = browser, init } = {}) {
  const app = await startApp(env);
  const { context, page, sent } = await openMain(on(), app, init);
  try {
    await body(page, sent);
  } finally {
    await context.close();
    await app.stop();
  }
}

// The camera page's list, the camera menu's items and the camera button's name.
function cameraControls(page) {
  return page.evaluate(() => ({
    list: [...document.querySelectorAll("#camera-list option")].map((o) => o.textContent),
    selected: document.getElementById("camera-list").selectedOptions[0]?.textContent ?? null,
    menu: [...document.querySelectorAll("#camera-menu [role=menuitemradio]")].map((i) => [
      i.textContent,
      i.getAttribute("aria-checked"),
    ]),
    button: document.getElementById("camera-button-name").textContent,
    markup: document.querySelectorAll("#camera-list *:not(option), #camera-menu img, #camera-menu b").length,
  }));
}

// The preview canvas's picture: the spread of its grey levels and their mean.
function previewPicture(page) {
  return page.evaluate(() => {
    const source = document.getElementById("preview");
    const c = new OffscreenCanvas(160, 90);
    const g = c.getContext("2d");
    g.drawImage(source, 0, 0, 160, 90);
    const px = g.getImageData(0, 0, 160, 90).data;
    let sum = 0;
    let sq = 0;
    for (let i = 0; i < px.length; i += 4) {
      const v = (px[i] + px[i + 1] + px[i + 2]) / 3;
      sum += v;
      sq += v * v;
    }
    const n = px.length / 4;
    return { mean: sum / n, spread: Math.sqrt(sq / n - (sum / n) ** 2) };
  });
}

const shown = (page, id) => page.evaluate((id) => !document.getElementById(id).hidden, id);
const textOf = (page, id) => page.evaluate((id) => document.getElementById(id).textContent, id);

test("the camera list shows both cameras, the menu switches between them, and the preview draws the camera", { skip, timeout: 90_000 }, async () => {
  await withMain({}, async (page) => {
    await page.waitForFunction(() => document.getElementById("camera-list").options.length === 2);
    let controls = await cameraControls(page);
    assert.deepEqual(controls.list, ["fake_device_0", "fake_device_1"]);
    assert.equal(controls.selected, "fake_device_0");
    assert.equal(controls.button, "fake_device_0");
    assert.equal(await shown(page, "notice"), false);
    assert.equal(await shown(page, "format-chip"), true);
    assert.match(await textOf(page, "format-text"), /^\d+p · \d+ fps$/);
    assert.match(await textOf(page, "camera-line"), /^\d+ × \d+ · \d+ fps$/);

    // the preview engine draws the camera: a picture, not an empty canvas
    await page.waitForFunction(() => document.getElementById("camera-video").readyState >= 2);
    let picture;
    for (let i = 0; i < 100; i++) {
      picture = await previewPicture(page);
      if (picture.spread > 5) break;
      await page.waitForTimeout(100);
    }
    assert.ok(picture.spread > 5 && picture.mean > 5, JSON.stringify(picture));

    // the menu: opening it focuses the chosen camera; choosing the other opens it
    await page.click("#camera-button");
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "fake_device_0");
    await page.keyboard.press("ArrowDown");
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "fake_device_1");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.getElementById("camera-button-name").textContent === "fake_device_1");
    assert.equal(await shown(page, "camera-menu"), false);
    controls = await cameraControls(page);
    assert.deepEqual(controls.menu, [["fake_device_0", "false"], ["fake_device_1", "true"]]);
    const opened = await page.evaluate(() => {
      const track = document.getElementById("camera-video").srcObject.getVideoTracks()[0];
      return { id: track.getSettings().deviceId, live: track.readyState };
    });
    assert.equal(opened.live, "live");
    assert.equal(await page.evaluate(() => document.getElementById("camera-list").value), opened.id);
    // the choice is saved
    await page.waitForFunction(
      (id) => JSON.parse(localStorage.getItem("orvanta:v2") ?? "{}").camera === id,
      opened.id
    );

    // and the Camera page's list switches back
    await page.evaluate(() => {
      const list = document.getElementById("camera-list");
      list.value = list.options[0].value;
      list.dispatchEvent(new Event("change"));
    });
    await page.waitForFunction(() => document.getElementById("camera-button-name").textContent === "fake_device_0");
  });
});

test("the microphone opens only while its page is shown, and its meter moves", { skip, timeout: 60_000 }, async () => {
  await withMain({}, async (page) => {
    await page.click('[data-go="mic"]');
    await page.waitForFunction(() => document.getElementById("mic-line").textContent === "Speak to see the level.");
    const list = await page.evaluate(() => [...document.querySelectorAll("#mic-list option")].map((o) => o.textContent));
    assert.ok(list.length >= 1 && list.every((t) => t.length > 0), list.join(" | "));
    // Chromium's fake microphone beeps: the meter rises above the floor at some point
    await page.waitForFunction(() => Number(document.getElementById("mic-meter").getAttribute("aria-valuenow")) > -60, null, { timeout: 20_000 });
    await page.click("#page-mic .back");
    assert.equal(await textOf(page, "mic-line"), "The microphone is off.");
    assert.equal(await page.evaluate(() => document.getElementById("mic-meter").getAttribute("aria-valuenow")), "-60");
  });
});

test("a hostile device label renders as text in the list, the menu and the button", { skip, timeout: 60_000 }, async () => {
  // The fake devices' labels cannot be set, so the page's view of the device list is changed by
  // an init script over enumerateDevices: the first camera gets markup for a label.
  const hostile = '<img src=x onerror="window.__pwned=1">Evil <b>cam</b>';
  const init = (label) => {
    const real = MediaDevices.prototype.enumerateDevices;
    MediaDevices.prototype.enumerateDevices = async function () {
      const devices = await real.call(this);
      let first = true;
      return devices.map((d) => {
        const plain = { deviceId: d.deviceId, groupId: d.groupId, kind: d.kind, label: d.label };
        if (d.kind === "videoinput" && first) {
          first = false;
          plain.label = label;
        }
        return plain;
      });
    };
  };
  await withMain({}, async (page) => {
    await page.waitForFunction(() => document.getElementById("camera-list").options.length === 2);
    await page.click("#camera-button");
    const controls = await cameraControls(page);
    assert.deepEqual(controls.list, [hostile, "fake_device_1"]);
    assert.equal(controls.menu[0][0], hostile);
    assert.equal(controls.button, hostile);
    assert.equal(controls.markup, 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  }, { init: [init, hostile] });
});

test("a denied camera shows its notice, and Open System Settings asks for the camera's page", { skip, timeout: 60_000 }, async () => {
  const denying = await launchBrowser([...FAKE, "--use-fake-ui-for-media-stream=deny"]);
  try {
    await withMain({}, async (page, sent) => {
      await page.waitForFunction(() => document.getElementById("notice-title").textContent === "Camera access is off");
      assert.equal(await textOf(page, "notice-text"), "Allow Orvanta in System Settings, under Privacy & Security, then Camera.");
      assert.equal(await shown(page, "notice"), true);
      assert.equal(await shown(page, "notice-settings"), true);
      assert.equal(await shown(page, "notice-retry"), true);
      assert.equal(await shown(page, "format-chip"), false);
      assert.equal(await textOf(page, "camera-line"), "Camera access is off");
      await page.click("#notice-settings");
      await page.waitForFunction(() => true);
      for (let i = 0; i < 50 && !sent.some((c) => c.cmd === "open_privacy_settings"); i++) await page.waitForTimeout(20);
      assert.deepEqual(sent.find((c) => c.cmd === "open_privacy_settings")?.args, { kind: "camera" });
      // Try again asks once more, and is refused once more
      await page.click("#notice-retry");
      await page.waitForFunction(() => document.getElementById("notice-title").textContent === "Camera access is off");
    }, { on: () => denying });
  } finally {
    await denying.close();
  }
});

// The page's preview sources state and what the shown video does.
function sourceState(page) {
  return page.evaluate(async () => {
    const { sources } = await import("/main.js");
    const st = sources.get();
    const v = sources.video;
    return {
      ...st,
      manifest: undefined,
      camera: v === document.getElementById("camera-video"),
      playing: !v.paused && v.readyState >= 2,
      width: v.videoWidth,
      time: v.currentTime,
    };
  });
}

async function waitForState(page, check, what, timeout = 30_000) {
  const end = Date.now() + timeout;
  for (;;) {
    const st = await sourceState(page);
    if (check(st)) return st;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}: ${JSON.stringify(st)}`);
    await page.waitForTimeout(100);
  }
}

test("a recorded clip plays back in the preview, and Use camera goes back to the camera", { skip, timeout: 90_000 }, async () => {
  await withMain({}, async (page) => {
    await page.waitForFunction(() => document.getElementById("camera-video").readyState >= 2);
    await page.click('[data-go="samples"]');
    await page.click("#source-clip");
    assert.equal(await textOf(page, "record-button"), "Record 5 seconds");
    await page.click("#record-button");
    await page.waitForFunction(() => document.getElementById("source-badge-text").textContent === "Recording 5 seconds…");
    assert.equal(await page.evaluate(() => document.getElementById("camera-button").disabled), true);
    const clip = await waitForState(page, (st) => st.active === "clip" && st.playing, "the clip to play", 30_000);
    assert.equal(clip.hasClip, true);
    assert.equal(clip.camera, false);
    assert.ok(clip.width > 0);
    const t0 = clip.time;
    const later = await waitForState(page, (st) => st.time !== t0, "the clip to move on");
    assert.equal(later.active, "clip");
    assert.equal(await textOf(page, "source-badge-text"), "Your 5-second clip");
    assert.equal(await textOf(page, "record-button"), "Record again");
    assert.equal(await textOf(page, "samples-summary"), "Showing: My clip");
    await page.click("#use-camera");
    const back = await sourceState(page);
    assert.equal(back.active, "camera");
    assert.equal(await shown(page, "source-badge"), false);
    assert.equal(await shown(page, "notice"), false);
  });
});

// An HTTPS server on the loopback address with a certificate made for the test: the sample
// folder with its list and one clip.
async function sampleServer(dir, clips) {
  const key = path.join(dir, "server.key");
  const cert = path.join(dir, "server.pem");
  execFileSync("openssl", [
    "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
    "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
    "-keyout", key, "-out", cert,
  ], { stdio: "ignore" });
  const asked = [];
  const server = https.createServer({ key: readFileSync(key), cert: readFileSync(cert) }, (req, res) => {
    asked.push(req.url);
    const body = clips[req.url];
    if (!body) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-length": body.length }).end(body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { base: `https://127.0.0.1:${server.address().port}/stock-clips/`, ca: cert, asked, close: () => server.close() };
}

test("a sample clip plays from the test's own HTTPS server, its title and credit as text", { skip: skipSample, timeout: 120_000 }, async () => {
  const dir = mkdtempSync(path.join(tmpdir(), "orvanta-samples-"));
  try {
    const mp4 = path.join(dir, "wave.mp4");
    execFileSync("ffmpeg", [
      "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30", "-t", "2",
      "-pix_fmt", "yuv420p", "-c:v", "libx264", "-movflags", "+faststart", mp4,
    ]);
    const bytes = readFileSync(mp4);
    const title = "<b>Waving</b> & friends";
    const credit = '<img src=x onerror="window.__pwned=1">Filmed for the test';
    const list = {
      version: 1,
      clips: [{
        id: "wave", title, file: "wave.mp4", bytes: bytes.length,
        sha256: createHash("sha256").update(bytes).digest("hex"), width: 640, height: 360,
        duration: 2, credit, source: "https://example.org/wave",
      }],
    };
    const server = await sampleServer(dir, {
      "/stock-clips/samples.json": Buffer.from(JSON.stringify(list)),
      "/stock-clips/wave.mp4": bytes,
    });
    try {
      const env = { ORVANTA_SAMPLES_BASE: server.base, ORVANTA_SAMPLES_CA_FILE: server.ca };
      await withMain(env, async (page, sent) => {
        assert.deepEqual(sent.filter((c) => c.cmd.startsWith("sample_")), [], "nothing is asked before Sample videos opens");
        await page.click('[data-go="samples"]');
        await page.waitForSelector('#sample-list [data-clip="wave"]');
        const row = await page.evaluate(() => {
          const r = document.querySelector('#sample-list [data-clip="wave"]');
          return { title: r.querySelector(".source-title").textContent, credit: r.querySelector(".source-hint").textContent, tag: r.querySelector(".source-tag").textContent, markup: r.querySelectorAll("b, img").length };
        });
        assert.deepEqual(row, { title, credit, tag: `${Math.max(0.1, bytes.length / 1e6).toFixed(1)} MB`, markup: 0 });
        assert.deepEqual(server.asked, ["/stock-clips/samples.json"]);

        await page.click('#sample-list [data-clip="wave"]');
        const st = await waitForState(page, (s) => s.active === "sample" && s.playing, "the sample to play");
        assert.equal(st.activeSampleId, "wave");
        assert.equal(st.width, 640);
        assert.deepEqual(server.asked.slice(-1), ["/stock-clips/wave.mp4"]);
        assert.equal(await textOf(page, "source-badge-text"), `Sample clip · not your camera · ${credit}`);
        assert.equal(await textOf(page, "samples-summary"), `Showing: ${title}`);
        assert.equal(await textOf(page, "preview-on"), title);
        assert.equal(await page.evaluate(() => document.querySelector('#sample-list [data-clip="wave"] .source-tag').textContent), "Downloaded");
        assert.equal(await page.evaluate(() => window.__pwned), undefined);
        assert.equal(
          await page.evaluate(() => document.getElementById("frame").getAttribute("aria-label")),
          "Clip preview. Drag to move the picture, scroll to zoom, double-click to reset."
        );
      });
    } finally {
      server.close();
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
