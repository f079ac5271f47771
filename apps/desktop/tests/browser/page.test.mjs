// The main page in headless Chromium against the real application process: what the settings
// sync sends, saved choices across a reload, a hostile scene name, the first screen's texts, the
// settings pages, and screenshots in both themes for a person to look at.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { launchBrowser } from "../../../../libs/shell/tests/browser/harness.mjs";
import { recordCommands, root, skip, startApp, until } from "./app_process.mjs";

const artifacts = process.env.ORVANTA_TEST_ARTIFACTS ?? path.join(root, "build/test-artifacts/pages");
let browser;

before(async () => {
  if (!skip) browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Opens the main window's page, with saved choices put in its storage first when given, and
// waits until its start-up has run.
async function openMain(context, app, saved) {
  if (saved) {
    await context.addInitScript((text) => {
      if (!sessionStorage.getItem("orvanta:test-seeded")) {
        localStorage.setItem("orvanta:v2", text);
        sessionStorage.setItem("orvanta:test-seeded", "1");
      }
    }, JSON.stringify(saved));
  }
  const page = await context.newPage();
  const sent = recordCommands(page);
  const ready = () => page.waitForFunction(() => document.documentElement.dataset.ready === "true");
  await page.goto(app.main); // the address's ticket is good for this one page
  await ready();
  return { page, sent, ready };
}

async function withApp(env, body) {
  const app = await startApp(env);
  const context = await browser.newContext({ viewport: { width: 1120, height: 668 } });
  try {
    await body(app, context);
  } finally {
    await context.close();
    await app.stop();
  }
}

async function nativeSettings(page) {
  return page.evaluate(async () => (await import("/lib/bridge.js")).invoke("get_settings", {}));
}

test("a background choice sends the settings record, and for a picture the picture", { skip }, async () => {
  await withApp({}, async (app, context) => {
    const { page, sent } = await openMain(context, app, { autoFrame: true, showAndTell: true, zoom: 2 });

    await page.getByRole("radio", { name: "Blur" }).click();
    const blur = await until(async () => {
      const s = await nativeSettings(page);
      return s.background.mode === "blur" && s;
    }, "the blur record");
    assert.deepEqual(blur.background, { mode: "blur", radius: 12 });
    // the stand-in's Vision finds faces: auto-frame and show-and-tell go as saved, with the zoom
    assert.equal(blur.framing.auto_frame, true);
    assert.equal(blur.framing.show_and_tell, true);
    assert.equal(blur.framing.zoom, 2);
    assert.equal(await page.locator("#auto-toggle").isVisible(), true);

    sent.length = 0;
    await page.getByRole("radio", { name: "Replace" }).click();
    await until(() => sent.some((c) => c.cmd === "set_window_picture"), "the picture");
    const order = sent.filter((c) => ["set_settings", "set_window_picture"].includes(c.cmd));
    assert.equal(order[0].cmd, "set_settings");
    assert.deepEqual(order[0].args.settings.background, { mode: "replace", image_path: "window:orvanta" });
    assert.equal(order[1].key, "window:orvanta");
    assert.ok(order[1].size > 1000, "a JPEG of the picture");
    assert.equal((await nativeSettings(page)).background.image_path, "window:orvanta");

    // the same preset again sends no picture; another preset sends its own
    sent.length = 0;
    await page.getByRole("radio", { name: "Orvanta" }).click();
    await page.getByRole("radio", { name: "Paper" }).click();
    await until(() => sent.some((c) => c.cmd === "set_window_picture"), "the second picture");
    assert.deepEqual(
      sent.filter((c) => c.cmd === "set_window_picture").map((c) => c.key),
      ["window:paper"]
    );
  });
});

test("saved choices survive a reload", { skip }, async () => {
  await withApp({}, async (app, context) => {
    const { page, ready } = await openMain(context, app);
    await page.getByRole("button", { name: "Mirror" }).click();
    await page.getByRole("radio", { name: "Blur" }).click();
    await page.locator("#strength-slider").fill("30");
    await until(
      () => page.evaluate(() => JSON.parse(localStorage.getItem("orvanta:v2") ?? "{}").background?.radius === 30),
      "the save"
    );

    await page.reload();
    await ready();
    assert.equal(await page.getByRole("button", { name: "Mirror" }).getAttribute("aria-pressed"), "true");
    assert.equal(await page.getByRole("radio", { name: "Blur" }).getAttribute("aria-checked"), "true");
    assert.equal(await page.locator("#strength-readout").textContent(), "30");
    const s = await until(async () => {
      const r = await nativeSettings(page);
      return r.background.radius === 30 && r;
    }, "the record after the reload");
    assert.equal(s.framing.mirror, true);
  });
});

test("a hostile scene name renders as text, on the page and on the board", { skip }, async () => {
  const name = `<img src=x onerror="document.title=1">`; // 38 characters, under the field's 40
  await withApp({}, async (app, context) => {
    const { page } = await openMain(context, app);
    await page.getByRole("radio", { name: "Blur" }).click();
    await page.locator('[data-go="scenes"]').click();
    await page.locator("#scene-name").fill(name);
    await page.getByRole("button", { name: "Save" }).click();

    const row = page.locator(".scene-row").first();
    assert.equal(await row.locator(".scene-name").textContent(), name);
    assert.equal(await row.locator(".scene-look").textContent(), "Blur");
    assert.equal(await page.locator("#scene-list img").count(), 0);
    assert.equal(await page.title(), "Orvanta");
    assert.equal(await page.locator("#scene-now").textContent(), `Now: Blur · saved as ${name}`);
    assert.equal(await page.locator("#scene-save").isDisabled(), true);

    const board = await until(async () => {
      const b = await page.evaluate(async () => (await import("/lib/bridge.js")).invoke("scene_board", {}));
      return b.scenes.length === 1 && b;
    }, "the board");
    assert.equal(board.scenes[0].name, name);
    assert.equal(board.active, board.scenes[0].id);

    // another look leaves the scene; putting it back from the panel's event makes it active
    await page.locator(".page:not([hidden]) .back").click();
    await page.getByRole("radio", { name: "None" }).click();
    assert.equal(await page.locator("#scenes-summary").textContent(), "Custom look");
    await page.evaluate(async (id) => (await import("/lib/bridge.js")).invoke("apply_scene", { id }), board.scenes[0].id);
    await until(async () => (await page.locator("#scenes-summary").textContent()) === name, "the scene put back");
  });
});

// The texts a person sees or hears on the first screen: visible text, and the names and
// tooltips of visible controls.
function firstScreenTexts(page) {
  return page.evaluate(() => {
    const shown = (el) => el.checkVisibility({ visibilityProperty: true });
    const texts = new Set();
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const t = n.textContent.trim();
      if (t && shown(n.parentElement)) texts.add(t);
    }
    for (const el of document.querySelectorAll("[aria-label], [title]")) {
      if (!shown(el)) continue;
      for (const a of ["aria-label", "title"]) if (el.getAttribute(a)) texts.add(el.getAttribute(a));
    }
    for (const el of document.querySelectorAll("[placeholder]")) if (shown(el)) texts.add(el.placeholder);
    return [...texts].sort();
  });
}

test("every visible text of the first screen is the page's own", { skip }, async () => {
  await withApp({ ORVANTA_APPEARANCE: "dark" }, async (app, context) => {
    const { page } = await openMain(context, app);
    await page.waitForFunction(() => !document.getElementById("fullscreen-button").hidden);
    await page.waitForFunction(() => document.getElementById("meeting-summary").textContent !== "Checking…");
    const texts = await firstScreenTexts(page);
    // the preview engine starts and the page opens the camera; this browser has none
    const want = [
      "Window toolbar", "Orvanta", "Be right back", "Be right back (⌃⌥B)", "Settings",
      "Settings (⌘,)", "Enter full screen", "Preview",
      "Camera preview. Drag to move the picture, scroll to zoom, double-click to reset.",
      "No camera found",
      "Connect a camera, or check that another app is not using it.", "Try again",
      "Camera and framing", "No camera", "Zoom out", "Zoom out (−)", "Zoom", "Zoom in",
      "Zoom in (+)", "1.0×", "Mirror", "Flip the picture left to right (M)", "Grid",
      "Show thirds guides (G)", "Reset", "Back to the full picture (0)",
      "Background", "None", "Blur", "Replace", "Appearance", "Off", "Scenes", "None saved",
      "Microphone", "Check your level", "Sample videos", "Off · showing your camera", "Advanced",
      "Turn on Blur or Replace first",
      // face finding is there (the stand-in's Vision), so the smart camera section shows
      "Smart camera", "Auto-frame", "Keep you framed and in the middle (F)", "Show-and-tell",
      "Hold something up to zoom in", "Eye contact", "Looks at the camera for you",
      // the program carries the camera extension, so the meeting camera's row shows
      "Meeting camera", "On · waiting for a meeting",
    ].sort();
    assert.deepEqual(texts, [...new Set(want)].sort());
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
  });
});

test("the settings pages go and come back", { skip }, async () => {
  await withApp({}, async (app, context) => {
    const { page } = await openMain(context, app);
    const shown = () => page.evaluate(() => document.querySelector(".page:not([hidden])").dataset.page);
    const focused = () => page.evaluate(() => document.activeElement?.dataset.go ?? document.activeElement?.id);

    // Advanced is disabled until a background effect is on
    await page.locator("#advanced-row").click({ force: true });
    assert.equal(await shown(), "root");
    await page.getByRole("radio", { name: "Blur" }).click();

    await page.locator("#advanced-row").click();
    assert.equal(await shown(), "advanced");
    assert.equal(await focused(), "title-advanced");
    await page.locator('#page-advanced [data-go="samples"]').click();
    assert.equal(await shown(), "samples");
    await page.locator("#page-samples .back").click();
    assert.equal(await shown(), "advanced");
    assert.equal(await focused(), "samples");
    await page.keyboard.press("Escape");
    assert.equal(await shown(), "root");
    assert.equal(await focused(), "advanced");
    await page.keyboard.press("Escape");
    assert.equal(await shown(), "root");

    // the Settings button opens its page and closes it again
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    assert.equal(await shown(), "settings");
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    assert.equal(await shown(), "root");

    // turning the background off while Advanced is open goes back one page
    await page.locator("#advanced-row").click();
    await page.evaluate(async () => (await import("/main.js")).store.set({ background: { mode: "none" } }));
    assert.equal(await shown(), "root");
    assert.equal(await page.locator("#advanced-row").isDisabled(), true);
  });
});

test("screenshots of the main page in the light and dark themes", { skip }, async () => {
  mkdirSync(artifacts, { recursive: true });
  for (const theme of ["light", "dark"]) {
    await withApp({ ORVANTA_APPEARANCE: theme }, async (app, context) => {
      const { page } = await openMain(context, app, {
        background: { mode: "replace", preset: "sage" },
        appearance: { smoothing: 0.4, warmth: 0.2 },
        scenes: [{ id: "s1", name: "Client call", look: { background: { mode: "blur" } } }],
      });
      await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
      await page.screenshot({ path: path.join(artifacts, `main-${theme}.png`) });
    });
  }
});

test("the swatches take one Tab stop and the arrow keys; Warmth keeps neutral easy to find", { skip }, async () => {
  await withApp({}, async (app, context) => {
    const { page } = await openMain(context, app);
    const state = () => page.evaluate(async () => (await import("/main.js")).store.get());
    await page.getByRole("radio", { name: "Replace" }).click();
    const stops = () =>
      page.evaluate(() => [...document.querySelectorAll("#swatches [role=radio]")].filter((t) => t.tabIndex === 0).map((t) => t.dataset.preset));
    assert.deepEqual(await stops(), ["orvanta"]);

    await page.getByRole("radio", { name: "Orvanta" }).focus();
    const cases = [
      { key: "ArrowLeft", want: "slate" }, // wraps back to the last
      { key: "ArrowDown", want: "orvanta" },
      { key: "End", want: "slate" },
      { key: "ArrowUp", want: "sand" },
      { key: "Home", want: "orvanta" },
      { key: "ArrowRight", want: "paper" },
    ];
    for (const c of cases) {
      await page.keyboard.press(c.key);
      assert.equal((await state()).background.preset, c.want, c.key);
      assert.equal(await page.evaluate(() => document.activeElement.dataset.preset), c.want, c.key);
      assert.deepEqual(await stops(), [c.want], c.key);
    }
    // the arrows went no further: the picture did not move
    assert.deepEqual([(await state()).pan_x, (await state()).pan_y], [0, 0]);

    await page.locator('[data-go="appearance"]').click();
    const warmth = page.locator("#warmth-slider");
    for (const c of [
      { value: "3", stored: 0, shown: "0" },
      { value: "-3", stored: 0, shown: "0" },
      { value: "40", stored: 0.4, shown: "+40" },
      { value: "-25", stored: -0.25, shown: "\u221225" },
    ]) {
      await warmth.fill(c.value);
      assert.equal((await state()).appearance.warmth, c.stored, c.value);
      assert.equal(await page.locator("#warmth-readout").textContent(), c.shown, c.value);
    }
    assert.equal(await warmth.getAttribute("aria-valuetext"), "Cooler 25%");
    assert.equal(await page.locator("#appearance-summary").textContent(), "Cooler");
    await warmth.dblclick();
    assert.equal((await state()).appearance.warmth, 0);
    assert.equal(await page.locator("#appearance-reset").isDisabled(), true);
  });
});
