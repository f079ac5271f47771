// The main page's framing by hand, keyboard and Settings page in headless Chromium against the
// real application, with Chromium's fake camera in the preview's video: every key of the page's
// table, dragging with and without auto-frame, the wheel (Control-wheel included) and the pinch
// gestures the test dispatches, the meeting camera section and the camera name it tells, the
// Updates section over a feed of the test's own (a loopback HTTPS server with a certificate made
// by openssl and an archive signed by minisign), and screenshots of every settings page in both
// themes for a person to look at.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:https";
import { tmpdir } from "node:os";
import path from "node:path";
import { openMainPage, root, sharedBrowser, skip, startApp, until } from "./app_process.mjs";

const artifacts = process.env.ORVANTA_TEST_ARTIFACTS ?? path.join(root, "build/test-artifacts/settings");
const FLAGS = [
  "--use-fake-device-for-media-stream",
  "--use-fake-ui-for-media-stream",
  "--autoplay-policy=no-user-gesture-required",
];

const browser = sharedBrowser(FLAGS, skip);

async function withApp(env, body, { saved, storage = {} } = {}) {
  const app = await startApp(env);
  const context = await browser().newContext({ viewport: { width: 1120, height: 668 } });
  try {
    await context.addInitScript(
      ({ saved, storage }) => {
        if (sessionStorage.getItem("orvanta:test-seeded")) return;
        if (saved) localStorage.setItem("orvanta:v2", saved);
        for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
        sessionStorage.setItem("orvanta:test-seeded", "1");
      },
      { saved: saved ? JSON.stringify(saved) : null, storage }
    );
    const { page, sent } = await openMainPage(context, app);
    await body(page, sent);
  } finally {
    await context.close();
    await app.stop();
  }
}

const state = (page) => page.evaluate(async () => (await import("/main.js")).store.get());
const setState = (page, patch) =>
  page.evaluate(async (p) => (await import("/main.js")).store.set(p), patch);
const shownPage = (page) => page.evaluate(() => document.querySelector(".page:not([hidden])").dataset.page);

// Plays Chromium's fake camera in the preview's video, so the framing has a picture size.
async function playFakeCamera(page) {
  await page.evaluate(async () => {
    const video = document.getElementById("camera-video");
    video.srcObject = await navigator.mediaDevices.getUserMedia({ video: { width: 640, height: 480 } });
    await video.play();
  });
  await page.waitForFunction(() => document.getElementById("camera-video").videoWidth > 0);
}

test("every key of the main page's table does its action", { skip }, async () => {
  const scenes = [
    { id: "s1", name: "Blurred", look: { background: { mode: "blur", radius: 20 } } },
    { id: "s2", name: "Warm", look: { appearance: { warmth: 0.5 } } },
  ];
  await withApp({}, async (page) => {
    await page.locator("#frame").focus();
    const framing = async () => {
      const s = await state(page);
      return { zoom: s.zoom, pan_x: s.pan_x, pan_y: s.pan_y, mirror: s.mirror, grid: s.grid, autoFrame: s.autoFrame };
    };
    // taking over adopts the engine's framing: here the one in use before auto-frame
    await page.evaluate(async () => {
      const main = await import("/main.js");
      main.engine.getFraming = () => {
        const s = main.store.get();
        return { zoom: s.zoom, pan_x: s.pan_x, pan_y: s.pan_y, mirror: s.mirror };
      };
    });
    // each key from the state the previous one left
    const cases = [
      { key: "Equal", want: { zoom: 1.25 } },
      { key: "Shift+Equal", want: { zoom: 1.5 } },
      { key: "Minus", want: { zoom: 1.25 } },
      { key: "Shift+Equal", want: { zoom: 1.5 } },
      { key: "Shift+Minus", want: { zoom: 1.25 } },
      { key: "ArrowRight", want: { pan_x: 0.08 } },
      { key: "ArrowLeft", want: { pan_x: 0 } },
      { key: "Shift+ArrowLeft", want: { pan_x: -0.25 } },
      { key: "ArrowDown", want: { pan_y: 0.08 } },
      { key: "Shift+ArrowUp", want: { pan_y: -0.17 } },
      { key: "KeyM", want: { mirror: true } },
      { key: "ArrowRight", want: { pan_x: -0.33 } }, // mirrored: the other way in the camera
      { key: "Shift+KeyM", want: { mirror: false } },
      { key: "KeyG", want: { grid: true } },
      { key: "Shift+KeyG", want: { grid: false } },
      { key: "KeyF", want: { autoFrame: true } },
      { key: "Shift+KeyF", want: { autoFrame: false } },
      { key: "Digit0", want: { zoom: 1, pan_x: 0, pan_y: 0 } },
      // Command, Control or Option turn the framing keys off
      { key: "Control+KeyM", want: {} },
      { key: "Alt+Equal", want: {} },
      { key: "Meta+Digit0", want: {} },
    ];
    let want = await framing();
    for (const c of cases) {
      await page.keyboard.press(c.key);
      want = { ...want, ...c.want };
      assert.deepEqual(await framing(), want, c.key);
    }
    assert.equal(await page.locator("#grid-overlay").isVisible(), false);

    // Command-comma opens Settings; Escape goes back one page
    await page.keyboard.press("Meta+Comma");
    assert.equal(await shownPage(page), "settings");
    await page.keyboard.press("Escape");
    assert.equal(await shownPage(page), "root");

    // Command and a number put back that scene; a number past the list does nothing
    await page.keyboard.press("Meta+Digit1");
    assert.equal((await state(page)).background.mode, "blur");
    await page.keyboard.press("Meta+Digit2");
    assert.equal((await state(page)).appearance.warmth, 0.5);
    assert.equal((await state(page)).background.mode, "none");
    await page.keyboard.press("Meta+Digit3");
    assert.equal((await state(page)).appearance.warmth, 0.5);

    // Escape closes the open camera menu first, and returns focus to its button
    await page.keyboard.press("Meta+Comma");
    await page.evaluate(() => {
      document.getElementById("camera-menu").hidden = false;
      document.getElementById("camera-button").setAttribute("aria-expanded", "true");
    });
    await page.keyboard.press("Escape");
    assert.equal(await page.locator("#camera-menu").isHidden(), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), "camera-button");
    assert.equal(await shownPage(page), "settings");
    await page.keyboard.press("Escape");
    assert.equal(await shownPage(page), "root");

    // typing in the scene name never moves the picture; with a slider focused "m" still
    // mirrors while the arrows move the slider
    await page.locator('[data-go="scenes"]').click();
    await page.locator("#scene-name").focus();
    await page.keyboard.type("m0+g");
    assert.equal(await page.locator("#scene-name").inputValue(), "m0+g");
    assert.deepEqual(await framing(), want);
    await page.keyboard.press("Escape"); // a text field does not keep Escape
    assert.equal(await shownPage(page), "root");
    await page.locator('[data-go="appearance"]').click();
    await page.locator("#touchup-slider").focus();
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("KeyM");
    const s = await state(page);
    assert.equal(s.appearance.smoothing, 0.01);
    assert.equal(s.mirror, true);
    assert.equal(s.pan_x, 0);
  }, { saved: { scenes } });
});

test("arrow keys and zoom steps take over from auto-frame where it was", { skip }, async () => {
  await withApp({}, async (page) => {
    await playFakeCamera(page);
    // auto-frame is on at zoom 2 (as the engine reports it) while the hand-set zoom is 1
    await page.evaluate(async () => {
      const main = await import("/main.js");
      main.store.set({ autoFrame: true, zoom: 1, pan_x: 0, pan_y: 0 });
      main.engine.getFraming = () => ({ zoom: 2, pan_x: 0.3, pan_y: -0.2, mirror: false });
    });
    await page.locator("#frame").focus();
    await page.keyboard.press("ArrowRight");
    let s = await state(page);
    assert.deepEqual([s.autoFrame, s.zoom, s.pan_x, s.pan_y], [false, 2, 0.38, -0.2]);

    // "Zoom in" steps from the zoom auto-frame reached (what the slider shows while it runs),
    // not from the hand-set zoom 3
    await setState(page, { autoFrame: true, zoom: 3 });
    await page.evaluate(async () => (await import("/main.js")).engine.stop()); // no newer framing
    const shown = Number((await page.locator("#zoom-slider").getAttribute("aria-valuetext")).split(" ")[0]);
    await page.getByRole("button", { name: "Zoom in" }).click();
    s = await state(page);
    assert.equal(s.autoFrame, false);
    assert.ok(Math.abs(s.zoom - (shown + 0.25)) < 0.006, `${s.zoom} from ${shown}`);
  });
});

test("dragging moves the picture like a map; with auto-frame a small drag keeps it", { skip }, async () => {
  await withApp({}, async (page) => {
    await playFakeCamera(page);
    const box = await page.locator("#frame").boundingBox();
    const cx = box.x + box.width / 2;
    const cy = box.y + box.height / 2;
    const drag = async (dx, dy) => {
      await page.mouse.move(cx, cy);
      await page.mouse.down();
      await page.mouse.move(cx + dx / 2, cy + dy / 2);
      await page.mouse.move(cx + dx, cy + dy);
      await page.mouse.up();
    };

    // at zoom 1 there is nothing to drag
    await drag(60, 0);
    assert.deepEqual([(await state(page)).pan_x, (await state(page)).pan_y], [0, 0]);

    // at zoom 2 the picture follows the pointer: dragging right shows more of the left
    const cases = [
      { name: "plain", mirror: false, dx: 60, dy: 30, sign: { x: -1, y: -1 } },
      { name: "mirrored", mirror: true, dx: 60, dy: -30, sign: { x: 1, y: 1 } },
    ];
    for (const c of cases) {
      await setState(page, { zoom: 2, pan_x: 0, pan_y: 0, mirror: c.mirror, autoFrame: false });
      await drag(c.dx, c.dy);
      const s = await state(page);
      assert.equal(Math.sign(s.pan_x), c.sign.x, `${c.name}: pan_x ${s.pan_x}`);
      assert.equal(Math.sign(s.pan_y), c.sign.y, `${c.name}: pan_y ${s.pan_y}`);
      // the Right arrow moves the view the same way on screen as dragging left does
      const before = s.pan_x;
      await page.locator("#frame").focus();
      await page.keyboard.press("ArrowRight");
      assert.equal(Math.sign((await state(page)).pan_x - before), -c.sign.x, `${c.name}: arrow`);
    }

    // auto-frame runs: a drag below 4 pixels neither pans nor ends it; one of 4 or more does
    await setState(page, { zoom: 1, pan_x: 0, pan_y: 0, mirror: false, autoFrame: true });
    for (const [dx, dy] of [[0, 0], [3, 0], [2, 2], [0, -3]]) {
      await drag(dx, dy);
      const s = await state(page);
      assert.deepEqual([s.autoFrame, s.pan_x, s.pan_y], [true, 0, 0], `${dx},${dy}`);
    }
    await drag(40, 0);
    assert.equal((await state(page)).autoFrame, false);

    // a double-click resets the framing and ends auto-frame
    await setState(page, { zoom: 3, pan_x: 0.5, pan_y: -0.5, autoFrame: true });
    await page.mouse.dblclick(cx, cy);
    const s = await state(page);
    assert.deepEqual([s.autoFrame, s.zoom, s.pan_x, s.pan_y], [false, 1, 0, 0]);
  });
});

test("the wheel and the pinch zoom about the pointer", { skip }, async () => {
  await withApp({}, async (page) => {
    await playFakeCamera(page);
    const box = await page.locator("#frame").boundingBox();
    const near = (a, b, what) => assert.ok(Math.abs(a - b) < 0.002, `${what}: ${a} != ${b}`);

    // scrolling up over the middle zooms in about the middle: no pan
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.wheel(0, -100);
    await until(async () => (await state(page)).zoom > 1, "the wheel's zoom");
    let s = await state(page);
    near(s.zoom, Math.exp(0.4), "wheel zoom");
    assert.deepEqual([s.pan_x, s.pan_y], [0, 0]);

    // a Control-wheel (Chromium's pinch) takes the same rule; over the left edge the left edge
    // stays in place, so the pan goes to the left
    await page.evaluate(async () => (await import("/main.js")).store.set({ zoom: 1, pan_x: 0, pan_y: 0 }));
    await page.mouse.move(box.x + 2, box.y + box.height / 2);
    await page.keyboard.down("Control");
    await page.mouse.wheel(0, -100);
    await page.keyboard.up("Control");
    await until(async () => (await state(page)).zoom > 1, "the Control-wheel's zoom");
    s = await state(page);
    near(s.zoom, Math.exp(0.4), "Control-wheel zoom");
    assert.ok(s.pan_x < -0.9, `anchored at the left edge: ${s.pan_x}`);
    assert.equal(s.pan_y, 0);

    // the web view's gesture events, dispatched here: the pinch starts from the stored zoom,
    // takes over from auto-frame, and keeps the page from zooming
    const prevented = await page.evaluate(async () => {
      const main = await import("/main.js");
      main.store.set({ zoom: 1.5, pan_x: 0, pan_y: 0, autoFrame: true });
      main.engine.getFraming = () => ({ zoom: 2, pan_x: 0, pan_y: 0, mirror: false });
      const frame = document.getElementById("frame");
      const r = frame.getBoundingClientRect();
      const send = (type, scale) => {
        const e = new Event(type, { bubbles: true, cancelable: true });
        Object.assign(e, { scale, clientX: r.left + r.width / 2, clientY: r.top + r.height / 2 });
        frame.dispatchEvent(e);
        return e.defaultPrevented;
      };
      const seen = [send("gesturestart", 1)];
      seen.push(send("gesturechange", 1.5), send("gesturechange", 1.25), send("gestureend", 1.25));
      return seen;
    });
    assert.deepEqual(prevented, [true, true, true, true]);
    s = await state(page);
    assert.equal(s.autoFrame, false);
    assert.equal(s.zoom, 2.5, "auto-frame's zoom 2 x the last scale 1.25");
  });
});

test("the meeting camera section shows its status, tells the window's camera once, and switches", { skip }, async () => {
  await withApp({}, async (page, sent) => {
    // the program carries the camera extension: the row and the section show
    await until(() => page.locator("#meeting-row").isVisible(), "the meeting camera row");
    await until(async () => (await page.locator("#meeting-summary").textContent()) !== "Checking…", "a status");
    const summary = await page.locator("#meeting-summary").textContent();
    assert.equal(summary, "On · waiting for a meeting");

    await page.locator("#meeting-row").click();
    assert.equal(await shownPage(page), "settings");
    assert.equal(await page.locator("#meeting-info").textContent(), "On. Turns your camera on when a meeting uses it.");
    const toggle = page.locator("#meeting-switch");
    assert.equal(await toggle.isChecked(), true);

    // the window's own camera (Chromium's fake one) is open: its name is told once, in place of
    // the remembered one, and remembered
    await until(() => sent.filter((c) => c.cmd === "virtual_camera_status").length >= 3, "the 1 s refreshes");
    const opened = await page.locator("#camera-button-name").textContent();
    assert.notEqual(opened, "Desk Cam <b>");
    assert.deepEqual(
      sent.filter((c) => c.cmd === "set_meeting_camera").map((c) => c.args.name),
      [opened]
    );
    assert.equal(await page.evaluate(() => localStorage.getItem("orvanta.meeting-camera")), opened);

    await toggle.click();
    await until(async () => (await page.locator("#meeting-summary").textContent()) === "Off", "the switch off");
    assert.equal(await page.locator("#meeting-info").textContent(), "Off. Meeting apps that choose it see a placeholder.");
    // the page paints the switch at once; the native side has it once its answer is back
    await until(
      async () =>
        (await page.evaluate(async () => (await import("/lib/bridge.js")).invoke("meeting_camera_enabled", {}))) ===
        false,
      "the native switch off"
    );
    await toggle.click();
    await until(async () => (await page.locator("#meeting-summary").textContent()) === "On · waiting for a meeting", "the switch on");

    // Open at login shows the native answer and sends a change
    const login = page.locator("#login-switch");
    await until(async () => !(await login.isDisabled()), "the login switch");
    assert.equal(await login.isChecked(), false);
    await login.click();
    await until(
      () => page.evaluate(async () => (await import("/lib/bridge.js")).invoke("open_at_login", {})),
      "open at login"
    );
    assert.equal(await login.isChecked(), true);
  }, { storage: { "orvanta.meeting-camera": "Desk Cam <b>" } });
});

// A feed of the test's own: a key pair and a signed archive made by minisign, a certificate made
// by openssl, a loopback HTTPS server that offers version `version`.
async function startFeed(dir, version) {
  const pub = path.join(dir, "feed.pub");
  const secret = path.join(dir, "feed.key");
  execFileSync("minisign", ["-G", "-W", "-f", "-p", pub, "-s", secret], { stdio: "ignore" });
  const archive = path.join(dir, "update.tar.gz");
  writeFileSync(archive, "an update archive the test never installs");
  execFileSync("minisign", ["-S", "-s", secret, "-m", archive, "-x", `${archive}.minisig`, "-t", "test update"], { stdio: "ignore" });
  const cert = path.join(dir, "server.pem");
  const key = path.join(dir, "server.key");
  execFileSync("openssl", [
    "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert,
  ], { stdio: "ignore" });
  const asked = [];
  let base = "";
  const server = createServer({ key: readFileSync(key), cert: readFileSync(cert) }, (req, res) => {
    asked.push(req.url);
    if (req.url === "/latest.json") {
      res.setHeader("content-type", "application/json");
      res.end(JSON.stringify({ version, url: `${base}/update.tar.gz`, signature: readFileSync(`${archive}.minisig`, "utf8") }));
    } else if (req.url === "/update.tar.gz") {
      res.end(readFileSync(archive));
    } else {
      res.statusCode = 404;
      res.end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  base = `https://127.0.0.1:${server.address().port}`;
  return {
    asked,
    env: {
      ORVANTA_UPDATE_FEED: `${base}/latest.json`,
      ORVANTA_UPDATE_PUBKEY: readFileSync(pub).toString("base64"),
      ORVANTA_UPDATE_CA_FILE: cert,
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

test("the Updates section shows a newer version offered by the feed", { skip }, async () => {
  const dir = mkdtempSync(path.join(tmpdir(), "orvanta-feed-"));
  const feed = await startFeed(dir, "0.2.2");
  try {
    await withApp(feed.env, async (page) => {
      await page.keyboard.press("Meta+Comma");
      await until(() => page.locator("#updates-section").isVisible(), "the Updates section");
      // The version comes with the app's answer, which may follow the section's first paint.
      await until(
        async () => (await page.locator("#updates-version").textContent()) === "Orvanta 0.2.1",
        "the app's version",
      );
      assert.equal(await page.locator("#updates-info").textContent(), "You have the latest version.");
      const button = page.locator("#updates-action");
      assert.equal(await button.textContent(), "Check for updates");
      await button.click();
      await until(
        async () => (await page.locator("#updates-info").textContent()) === "Version 0.2.2 is ready to install.",
        "the offered version"
      );
      assert.equal(await button.textContent(), "Restart to Update");
      assert.equal(await button.evaluate((b) => b.classList.contains("accent")), true);
      assert.equal(await button.isDisabled(), false);
      assert.deepEqual(feed.asked, ["/latest.json", "/update.tar.gz"]);
    });
  } finally {
    await feed.close();
    rmSync(dir, { recursive: true, force: true });
  }
});

test("screenshots of every settings page in the light and dark themes", { skip }, async () => {
  mkdirSync(artifacts, { recursive: true });
  const pages = ["root", "camera", "mic", "scenes", "appearance", "samples", "advanced", "settings"];
  for (const theme of ["light", "dark"]) {
    await withApp({ ORVANTA_APPEARANCE: theme }, async (page) => {
      await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
      await until(async () => (await page.locator("#meeting-summary").textContent()) !== "Checking…", "a status");
      for (const name of pages) {
        if (name !== "root") {
          await page.evaluate(async (n) => (await import("/main.js")).go(n), name);
        }
        await page.waitForFunction((n) => {
          const shown = document.querySelector(".page:not([hidden])");
          return shown.dataset.page === n && shown.getAnimations().length === 0;
        }, name);
        await page.screenshot({ path: path.join(artifacts, `${name}-${theme}.png`) });
      }
    }, {
      saved: {
        background: { mode: "blur", radius: 20 },
        appearance: { smoothing: 0.4, warmth: -0.2 },
        scenes: [{ id: "s1", name: "Client call", look: { background: { mode: "blur", radius: 20 } } }],
      },
    });
  }
});
