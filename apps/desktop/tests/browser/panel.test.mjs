// The menu-bar panel and the pictures against the real application: the main page and the
// panel's page in two pages of one browser (the panel shown by a click on the menu-bar icon),
// away mode and scenes mirrored between them, the panel's keys, its height, the user's own
// picture reaching the native side (also when storage refuses to keep it), and screenshots of
// the panel in both themes for a person to look at.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { launchBrowser } from "../../../../libs/shell/tests/browser/harness.mjs";
import { recordCommands, root, skip, startApp, until } from "./app_process.mjs";

const artifacts = process.env.ORVANTA_TEST_ARTIFACTS ?? path.join(root, "build/test-artifacts/panel");
let browser;

before(async () => {
  if (!skip) browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function openPage(context, address, viewport) {
  const page = await context.newPage();
  if (viewport) await page.setViewportSize(viewport);
  const sent = recordCommands(page);
  await page.goto(address); // the address's ticket is good for this one page
  await page.waitForFunction(() => document.documentElement.dataset.ready === "true");
  return { page, sent };
}

// The application with its main page and, after a click on the menu-bar icon, the panel.
async function withPanel(body, { initScript } = {}) {
  const app = await startApp();
  const context = await browser.newContext({ viewport: { width: 1120, height: 668 } });
  if (initScript) await context.addInitScript(initScript);
  try {
    const main = await openPage(context, app.main);
    const printed = app.address("panel");
    app.clickTrayIcon();
    const panel = await openPage(context, await printed, { width: 304, height: 420 });
    await body({ app, context, main, panel });
  } finally {
    await context.close();
    await app.stop();
  }
}

const text = (page, selector) => page.locator(selector).textContent();
const checked = (page, selector) => page.locator(selector).isChecked();

async function saveScene(page, name) {
  await page.locator('[data-go="scenes"]').click();
  await page.locator("#scene-name").fill(name);
  await page.getByRole("button", { name: "Save" }).click();
  await page.locator(".page:not([hidden]) .back").click();
}

test("the panel mirrors away mode and the scenes of the main page, and puts a scene back", { skip }, async () => {
  await withPanel(async ({ main, panel }) => {
    // the first answers: away off, no scenes, the stand-in's camera set up
    await until(async () => (await text(panel.page, "#away-line")) === "Show a card instead of you · ⌃⌥B", "the away answer");
    assert.equal(await panel.page.locator("#scenes").isHidden(), true);

    // away from the main page's title bar reaches the panel through its event
    await main.page.locator("#away-button").click();
    await until(() => checked(panel.page, "#away-switch"), "away on in the panel");
    assert.equal(await text(panel.page, "#away-line"), "On · meetings see the card");
    assert.equal(await panel.page.locator("#away-module").getAttribute("class"), "module on");
    // and from the panel back to the main page
    await panel.page.locator("#away-switch").click();
    await until(() => main.page.locator("#away-chip").isHidden(), "away off in the main page");
    assert.equal(await main.page.locator("#away-button").getAttribute("aria-pressed"), "false");
    assert.equal(await text(panel.page, "#away-line"), "Show a card instead of you · ⌃⌥B");

    // a scene saved in the main window appears with its check mark; another look clears it
    await main.page.getByRole("radio", { name: "Blur" }).click();
    await saveScene(main.page, "Client call");
    const item = panel.page.locator(".scene-item");
    await until(async () => (await item.count()) === 1, "the scene item");
    assert.equal(await item.locator(".item-name").textContent(), "Client call");
    assert.equal(await item.locator(".check").textContent(), "✓");
    assert.equal(await item.locator("kbd").textContent(), "⌘1");
    assert.equal(await panel.page.locator("#scenes").isVisible(), true);

    await main.page.getByRole("radio", { name: "None" }).click();
    await until(async () => (await item.locator(".check").textContent()) === "", "the check mark gone");
    assert.equal(await item.getAttribute("aria-checked"), "false");

    // a click on the item puts the scene back in the main window, which checks it again
    await item.click();
    await until(async () => (await text(main.page, "#scenes-summary")) === "Client call", "the scene put back");
    assert.equal(await main.page.getByRole("radio", { name: "Blur" }).getAttribute("aria-checked"), "true");
    await until(async () => (await item.locator(".check").textContent()) === "✓", "the check mark back");

    // the meeting camera module paints what the native side answers
    const status = await panel.page.evaluate(async () => (await import("/lib/bridge.js")).invoke("virtual_camera_status", {}));
    const enabled = await panel.page.evaluate(async () => (await import("/lib/bridge.js")).invoke("meeting_camera_enabled", {}));
    const { meetingCameraView } = await import("../../ui/lib/panel.js");
    const want = meetingCameraView(status, enabled);
    await until(async () => (await text(panel.page, "#camera-status")) === want.text, "the camera status");
    assert.equal(await panel.page.locator("#camera-switch").isVisible(), !want.blocked);
    assert.equal(await panel.page.locator("#camera-setup").isVisible(), want.setUp);
  });
});

test("every key of the panel's table does its work", { skip }, async () => {
  await withPanel(async ({ app, main, panel }) => {
    await main.page.getByRole("radio", { name: "Blur" }).click();
    await saveScene(main.page, "First");
    await main.page.getByRole("radio", { name: "None" }).click();
    await saveScene(main.page, "Second");
    await until(async () => (await panel.page.locator(".scene-item").count()) === 2, "both scene items");

    const cases = [
      { key: "Meta+1", done: async () => (await text(main.page, "#scenes-summary")) === "First" },
      { key: "Meta+2", done: async () => (await text(main.page, "#scenes-summary")) === "Second" },
      {
        key: "Meta+Comma",
        done: () => main.page.locator('.page[data-page="settings"]').isVisible(),
      },
    ];
    for (const c of cases) {
      await panel.page.bringToFront();
      await panel.page.keyboard.press(c.key);
      await until(c.done, c.key);
    }

    // Escape hides the panel: the next click on the icon shows it again, with "panel-shown"
    // (a click on a shown panel would hide it and say nothing)
    await panel.page.evaluate(async () => {
      globalThis.shown = 0;
      await (await import("/lib/bridge.js")).listen("panel-shown", () => globalThis.shown++);
    });
    app.clickTrayIcon(); // Settings opened the main window, which hid the panel: shown again
    await until(() => panel.page.evaluate(() => globalThis.shown === 1), "the panel shown");
    await panel.page.bringToFront();
    await panel.page.keyboard.press("Escape");
    // The click must come after the native side has hidden the panel, not merely after the page
    // asked: a click on the still shown panel would hide it and say nothing.
    await until(
      () => panel.sent.some((c) => c.cmd === "hide_menu_panel" && c.answered),
      "the hide request done"
    );
    app.clickTrayIcon();
    await until(() => panel.page.evaluate(() => globalThis.shown === 2), "the panel shown after Escape");

    // Command-Shift-Q is Q in upper case: it quits as well
    await panel.page.keyboard.press("Meta+Shift+KeyQ");
    assert.equal(await app.ended, 0);
  });
});

test("the panel's window is as tall as its content, rounded up", { skip }, async () => {
  await withPanel(async ({ panel }) => {
    const fits = () => panel.sent.filter((c) => c.cmd === "fit_menu_panel").map((c) => c.args.height);
    const measured = await panel.page.evaluate(() => document.getElementById("panel").getBoundingClientRect().height);
    await until(() => fits().length > 0, "the first fit");
    assert.equal(fits()[0], Math.ceil(measured));

    await panel.page.evaluate(() => (document.getElementById("panel").style.height = "187.2px"));
    await until(() => fits().at(-1) === 188, "188 for 187.2");
    // back to the content's own height, and the window follows
    const before = fits().length;
    await panel.page.evaluate(() => (document.getElementById("panel").style.height = ""));
    await until(() => fits().length > before, "the fit after the change");
    assert.equal(fits().at(-1), Math.ceil(measured));
  });
});

// A picture file of the given size, made in the page (a PNG of a gradient).
async function pictureFile(page, width, height) {
  const base64 = await page.evaluate(
    async ([w, h]) => {
      const canvas = new OffscreenCanvas(w, h);
      const ctx = canvas.getContext("2d");
      const g = ctx.createLinearGradient(0, 0, w, h);
      g.addColorStop(0, "#204060");
      g.addColorStop(1, "#c08040");
      ctx.fillStyle = g;
      ctx.fillRect(0, 0, w, h);
      const bytes = new Uint8Array(await (await canvas.convertToBlob({ type: "image/png" })).arrayBuffer());
      let text = "";
      for (const b of bytes) text += String.fromCharCode(b);
      return btoa(text);
    },
    [width, height]
  );
  return { name: `photo-${width}x${height}.png`, mimeType: "image/png", buffer: Buffer.from(base64, "base64") };
}

// The size of a saved data URL's picture, the key it goes to the native side under, and the
// native side's own copy of the settings.
function savedPicture(page) {
  return page.evaluate(async () => {
    const saved = JSON.parse(localStorage.getItem("orvanta:v2") ?? "{}").background ?? {};
    const { invoke } = await import("/lib/bridge.js");
    return { saved, native: (await invoke("get_settings", {})).background };
  });
}

function pictureSize(page, url) {
  return page.evaluate(async (src) => {
    const image = new Image();
    image.src = src;
    await image.decode();
    return [image.naturalWidth, image.naturalHeight];
  }, url);
}

test("choosing a picture keeps it within 1920 x 1080 and sends it to the native side", { skip }, async () => {
  await withPanel(async ({ main }) => {
    const { page, sent } = main;
    await page.getByRole("radio", { name: "Replace" }).click();
    await until(() => sent.some((s) => s.cmd === "set_window_picture"), "the preset's picture");
    const { pictureKey } = await import("../../ui/lib/sync.js");
    const cases = [
      { size: [4000, 3000], kept: [1440, 1080] },
      { size: [1000, 500], kept: [1000, 500] },
      { size: [1000, 4000], kept: [270, 1080] },
    ];
    for (const c of cases) {
      const what = c.size.join(" x ");
      sent.length = 0;
      await page.locator("#picture-file").setInputFiles(await pictureFile(page, ...c.size));
      const { saved, native } = await until(async () => {
        const r = await savedPicture(page);
        const key = r.saved.custom ? pictureKey(r.saved, true) : null;
        const arrived = sent.some((s) => s.cmd === "set_window_picture" && s.key === key);
        return r.saved.preset === "custom" && arrived && r.native.image_path === key && r;
      }, `the picture of ${what}`);
      assert.equal(saved.mode, "replace", what);
      assert.deepEqual(await pictureSize(page, saved.custom), c.kept, what);
      assert.match(saved.custom, /^data:image\/jpeg;base64,/, what);
      const pictures = sent.filter((s) => s.cmd === "set_window_picture");
      assert.deepEqual(pictures.map((s) => s.key), [native.image_path], what);
      assert.equal(await page.getByRole("radio", { name: "Your picture" }).getAttribute("aria-checked"), "true", what);
      assert.equal(await page.locator("#picture-note").isHidden(), true, what);
    }
  });
});

test("a picture that storage refuses stays for this run, and the other choices are saved", { skip }, async () => {
  // local storage that refuses the saved choices while they hold a picture
  const refuseLarge = () => {
    const setItem = Storage.prototype.setItem;
    Storage.prototype.setItem = function (key, value) {
      if (String(value).length > 8000) throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
      return setItem.call(this, key, value);
    };
  };
  await withPanel(
    async ({ main }) => {
      const { page } = main;
      await page.getByRole("button", { name: "Mirror" }).click();
      await page.getByRole("radio", { name: "Replace" }).click();
      await page.locator("#picture-file").setInputFiles(await pictureFile(page, 1600, 900));
      await until(() => page.locator("#picture-note").isVisible(), "the line about the picture");
      const { saved } = await savedPicture(page);
      assert.equal(saved.mode, "replace");
      assert.equal(saved.preset, "orvanta");
      assert.equal(saved.custom, null);
      assert.equal(JSON.parse(await page.evaluate(() => localStorage.getItem("orvanta:v2"))).mirror, true);
      // this run goes on with the picture, on the page and on the native side
      assert.equal(await page.getByRole("radio", { name: "Your picture" }).getAttribute("aria-checked"), "true");
      await until(async () => (await savedPicture(page)).native.image_path?.startsWith("window:custom:"), "the picture sent");

      // another choice is saved too, still without the picture, which this run keeps
      await page.getByRole("radio", { name: "Paper" }).click();
      await until(async () => (await savedPicture(page)).saved.preset === "paper", "the preset saved");
      assert.equal(await page.locator("#picture-note").isVisible(), true);
      await page.getByRole("radio", { name: "Your picture" }).click();
      await until(async () => (await savedPicture(page)).native.image_path?.startsWith("window:custom:"), "the picture again");
    },
    { initScript: refuseLarge }
  );
});

test("the away card goes to the native side once, as a PNG", { skip }, async () => {
  await withPanel(async ({ main }) => {
    const cards = await until(() => {
      const c = main.sent.filter((s) => s.cmd === "set_away_card");
      return c.length > 0 && c;
    }, "the card");
    assert.equal(cards.length, 1);
    assert.ok(cards[0].size > 1000, "the card's PNG bytes");
    const png = await main.page.evaluate(async () => {
      const { drawAwayCard } = await import("/lib/away-card.js");
      const card = drawAwayCard();
      const ctx = card.getContext("2d");
      const corner = ctx.getImageData(0, 0, 1, 1).data[3];
      const mark = ctx.getImageData(640, 290 - 40, 1, 1).data; // inside the mark, above the bars
      return { size: [card.width, card.height], corner, mark: [...mark] };
    });
    assert.deepEqual(png.size, [1280, 720]);
    assert.equal(png.corner, 0, "transparent outside the drawing");
    assert.ok(png.mark[3] > 20 && png.mark[3] < 60, "the soft mark is see-through");
  });
});

test("screenshots of the panel in both themes", { skip }, async () => {
  mkdirSync(artifacts, { recursive: true });
  await withPanel(async ({ main, panel }) => {
    await main.page.getByRole("radio", { name: "Blur" }).click();
    await saveScene(main.page, "Client call");
    await main.page.getByRole("radio", { name: "None" }).click();
    await saveScene(main.page, "Plain with a rather long name that is cut");
    await until(async () => (await panel.page.locator(".scene-item").count()) === 2, "the scene items");
    for (const scheme of ["light", "dark"]) {
      await panel.page.emulateMedia({ colorScheme: scheme, reducedMotion: "reduce" });
      const content = panel.page.locator("#panel");
      const box = await content.boundingBox();
      assert.ok(box.width <= 304 && box.height <= 600, "within the panel window's sizes");
      await content.screenshot({ path: path.join(artifacts, `panel-${scheme}.png`) });
      // readable: the words keep a clear contrast with the material behind them
      const contrast = await panel.page.evaluate(() => {
        const rgb = (c) => c.match(/[\d.]+/g).slice(0, 3).map(Number);
        const luminance = ([r, g, b]) => {
          const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
          return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
        };
        const text = luminance(rgb(getComputedStyle(document.querySelector(".module-name")).color));
        const back = luminance(rgb(getComputedStyle(document.documentElement).backgroundColor));
        return (Math.max(text, back) + 0.05) / (Math.min(text, back) + 0.05);
      });
      assert.ok(contrast > 7, `${scheme}: contrast ${contrast}`);
    }
  });
});
