// The menu-bar panel's words and marks (lib/panel), and the status refreshes that may overlap
// (lib/status-refresh): only the newest answer is painted, every answer is settled.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  awayLine,
  meetingCameraView,
  panelHeight,
  panelKey,
  sceneItems,
  updateItem,
} from "../../../../apps/desktop/ui/lib/panel.js";
import { createStatusRefresh } from "../../../../apps/desktop/ui/lib/status-refresh.js";

test("the meeting camera module follows the status table, first matching row first", () => {
  const blocked = { blocked: true, on: false, live: false };
  const cases = [
    { status: null, enabled: true, want: { text: "Checking…", ...blocked, setUp: true, warning: false } },
    { status: { fps: 30 }, enabled: true, want: { text: "Checking…", ...blocked, setUp: true, warning: false } },
    { status: { state: "unsupported" }, enabled: true, want: { text: "Not available on this Mac", ...blocked, setUp: false, warning: false } },
    { status: { state: "not_installed" }, enabled: true, want: { text: "Not set up yet", ...blocked, setUp: true, warning: true } },
    { status: { state: "needs_approval" }, enabled: true, want: { text: "Waiting for your approval", ...blocked, setUp: true, warning: true } },
    { status: { state: "finishing" }, enabled: false, want: { text: "Finishing setup…", ...blocked, setUp: true, warning: false } },
    { status: { state: "needs_restart" }, enabled: true, want: { text: "Restart your Mac to finish", ...blocked, setUp: true, warning: true } },
    // a blocked state wins over the switch, and the switch over running or error
    { status: { state: "running", fps: 30 }, enabled: false, want: { text: "Off", blocked: false, setUp: false, on: false, live: false, warning: false } },
    { status: { state: "error", message: "x" }, enabled: false, want: { text: "Off", blocked: false, setUp: false, on: false, live: false, warning: false } },
    { status: { state: "running", fps: 29.6 }, enabled: true, want: { text: "In use · 30 fps", blocked: false, setUp: false, on: true, live: true, warning: false } },
    { status: { state: "running", fps: "29" }, enabled: true, want: { text: "In use · 0 fps", blocked: false, setUp: false, on: true, live: true, warning: false } },
    { status: { state: "running" }, enabled: true, want: { text: "In use · 0 fps", blocked: false, setUp: false, on: true, live: true, warning: false } },
    { status: { state: "error", message: "x" }, enabled: true, want: { text: "Problem · see Settings", blocked: false, setUp: false, on: true, live: false, warning: true } },
    { status: { state: "ready" }, enabled: true, want: { text: "On · waiting for a meeting", blocked: false, setUp: false, on: true, live: false, warning: false } },
    { status: { state: "something new" }, enabled: true, want: { text: "On · waiting for a meeting", blocked: false, setUp: false, on: true, live: false, warning: false } },
    // an own property only: a state named like an object's inherited member is no blocked row
    { status: { state: "constructor" }, enabled: true, want: { text: "On · waiting for a meeting", blocked: false, setUp: false, on: true, live: false, warning: false } },
  ];
  for (const c of cases) {
    assert.deepEqual(meetingCameraView(c.status, c.enabled), c.want, JSON.stringify(c));
  }
});

test("the away line names the shortcut only once the state is known", () => {
  assert.equal(awayLine(true), "On · meetings see the card");
  assert.equal(awayLine(false), "Show a card instead of you · ⌃⌥B");
  assert.equal(awayLine(null), "Show a card instead of you");
});

test("scene items keep the board's order, check the active one and key the first nine", () => {
  const board = {
    scenes: Array.from({ length: 11 }, (_, i) => ({ id: `s${i}`, name: `Scene ${i + 1}` })),
    active: "s2",
  };
  const items = sceneItems(board);
  assert.deepEqual(items.map((i) => i.id), board.scenes.map((s) => s.id));
  assert.deepEqual(items.map((i) => i.keys), ["⌘1", "⌘2", "⌘3", "⌘4", "⌘5", "⌘6", "⌘7", "⌘8", "⌘9", "", ""]);
  assert.deepEqual(items.filter((i) => i.checked).map((i) => i.id), ["s2"]);

  for (const missing of [null, undefined, {}, { scenes: "no" }, { scenes: null }]) {
    assert.deepEqual(sceneItems(missing), [], JSON.stringify(missing));
  }
  // entries of the wrong shape give no item and take no key
  const odd = sceneItems({ scenes: [null, { id: 7, name: "x" }, { id: "a", name: 3 }, { id: "b", name: "B" }], active: null });
  assert.deepEqual(odd, [
    { id: "a", name: "", checked: false, keys: "⌘1" },
    { id: "b", name: "B", checked: false, keys: "⌘2" },
  ]);
});

test("the update item is shown for a ready update alone", () => {
  const cases = [
    { status: { state: "ready", version: "0.2.2" }, want: { shown: true, text: "Restart to Update (0.2.2)" } },
    { status: { state: "downloading", version: "0.2.2" }, want: { shown: false, text: "Restart to Update" } },
    { status: { state: "idle" }, want: { shown: false, text: "Restart to Update" } },
    { status: null, want: { shown: false, text: "Restart to Update" } },
  ];
  for (const c of cases) assert.deepEqual(updateItem(c.status), c.want, JSON.stringify(c.status));
});

test("the panel's keys: Escape, and Command alone with comma, Q and the scene digits", () => {
  const key = (k, mods = {}) => ({ key: k, metaKey: false, ctrlKey: false, altKey: false, shiftKey: false, ...mods });
  const cmd = { metaKey: true };
  const cases = [
    { event: key("Escape"), scenes: 0, want: { action: "hide", prevent: false } },
    { event: key(",", cmd), scenes: 0, want: { action: "settings", prevent: true } },
    { event: key("q", cmd), scenes: 0, want: { action: "quit", prevent: true } },
    { event: key("Q", { ...cmd, shiftKey: true }), scenes: 0, want: { action: "quit", prevent: true } },
    { event: key("1", cmd), scenes: 2, want: { action: "scene", index: 0, prevent: true } },
    { event: key("9", cmd), scenes: 11, want: { action: "scene", index: 8, prevent: true } },
    // no ninth scene: the key is not the panel's and the web view keeps it
    { event: key("9", cmd), scenes: 8, want: null },
    { event: key("0", cmd), scenes: 11, want: null },
    { event: key("q"), scenes: 0, want: null },
    { event: key(",", { ...cmd, ctrlKey: true }), scenes: 0, want: null },
    { event: key("q", { ...cmd, altKey: true }), scenes: 0, want: null },
    { event: key("1", { ctrlKey: true }), scenes: 3, want: null },
    { event: key("w", cmd), scenes: 0, want: null },
  ];
  for (const c of cases) assert.deepEqual(panelKey(c.event, c.scenes), c.want, JSON.stringify(c));
});

test("the panel asks for its content's height rounded up", () => {
  const cases = [
    [187.2, 188],
    [187.1875, 188],
    [188, 188],
    [80, 80],
    [0.01, 1],
  ];
  for (const [height, want] of cases) assert.equal(panelHeight(height), want, String(height));
});

// A fetch whose answers the test releases one by one, in any order.
function deferredFetches() {
  const pending = [];
  return {
    fetch: () => new Promise((resolve, reject) => pending.push({ resolve, reject })),
    pending,
  };
}

test("overlapping refreshes paint only answers newer than the one shown, and settle all", async () => {
  const cases = [
    { name: "in order", order: [0, 1, 2], painted: ["a0", "a1", "a2"], stale: [] },
    { name: "the newest first", order: [2, 0, 1], painted: ["a2"], stale: ["a0", "a1"] },
    { name: "the oldest last", order: [1, 2, 0], painted: ["a1", "a2"], stale: ["a0"] },
  ];
  for (const c of cases) {
    const { fetch, pending } = deferredFetches();
    const painted = [];
    const settled = [];
    const refresh = createStatusRefresh({
      fetch,
      paint: (a) => painted.push(a),
      settle: (a, { stale }) => settled.push([a, stale]),
    });
    const runs = [refresh.refresh(), refresh.refresh(), refresh.refresh()];
    for (const i of c.order) {
      pending[i].resolve(`a${i}`);
      await runs[i];
    }
    assert.deepEqual(painted, c.painted, c.name);
    assert.equal(settled.length, 3, `${c.name}: every answer is settled`);
    assert.deepEqual(settled.filter(([, stale]) => stale).map(([a]) => a), c.stale, c.name);
  }
});

test("a failed fetch paints null, and a change on screen makes the refreshes in flight stale", async () => {
  const { fetch, pending } = deferredFetches();
  const painted = [];
  const refresh = createStatusRefresh({ fetch, paint: (a) => painted.push(a) });

  const failed = refresh.refresh();
  pending[0].reject(new Error("gone"));
  assert.equal(await failed, true);
  assert.deepEqual(painted, [null]);

  const before = refresh.refresh();
  refresh.supersede(); // the user moved the switch while it ran
  const after = refresh.refresh();
  pending[1].resolve("old");
  pending[2].resolve("new");
  assert.equal(await before, false);
  assert.equal(await after, true);
  assert.deepEqual(painted, [null, "new"]);
});
