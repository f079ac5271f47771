// lib/meetings: the status table, the newest-answer rule of overlapping refreshes, the camera
// name told once, and the section's controller over a scripted native side: availability, the
// poll paused while hidden, System Settings opened once after a setup request, the setup
// button's failures, the switch; and the Open at login switch.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  MEETING_CAMERA_KEY,
  bindOpenAtLogin,
  createMeetings,
  describeMeeting,
  nameToTell,
} from "../../../../apps/desktop/ui/lib/meetings.js";
import { element, settle } from "./stand_ins.mjs";

test("what the page says for each status", () => {
  const full = {
    off: "Off. Meeting apps that choose it see a placeholder.",
    on: "On. Turns your camera on when a meeting uses it.",
  };
  const cases = [
    { name: "no answer yet", status: null, on: true, want: ["Checking…", "Checking…", null, "blocked"] },
    { name: "unsupported", status: { state: "unsupported", message: "No camera extension here." }, on: true, want: ["Not available", "No camera extension here.", null, "blocked"] },
    { name: "not installed", status: { state: "not_installed" }, on: false, want: ["Not set up", "Not set up yet. Set it up once so meeting apps can choose it.", "Set up meeting camera", "blocked warning"] },
    { name: "needs approval, whatever the switch", status: { state: "needs_approval" }, on: true, want: ["Waiting for your approval", "Almost there: in System Settings, under Camera Extensions, turn on Orvanta.", "Open System Settings", "blocked warning"] },
    { name: "finishing", status: { state: "finishing" }, on: true, want: ["Finishing setup…", "Finishing setup…", null, "blocked"] },
    { name: "needs restart", status: { state: "needs_restart" }, on: false, want: ["Restart to finish setup", "Installed. Restart your Mac to finish setting it up.", "Restart Mac", "blocked warning"] },
    { name: "an error with the switch off reads off", status: { state: "error", message: "broken" }, on: false, want: ["Off", full.off, null, ""] },
    { name: "running with the switch off reads off", status: { state: "running", fps: 30 }, on: false, want: ["Off", full.off, null, ""] },
    { name: "an error with the switch on", status: { state: "error", message: "The camera stopped." }, on: true, want: ["Problem", "The camera stopped.", "Try again", "warning"] },
    { name: "running rounds the fps", status: { state: "running", fps: 29.6 }, on: true, want: ["In use · 30 fps", "In use by a meeting app · 30 fps", null, "live"] },
    { name: "running without fps", status: { state: "running" }, on: true, want: ["In use · 0 fps", "In use by a meeting app · 0 fps", null, "live"] },
    { name: "running with text for fps", status: { state: "running", fps: "30" }, on: true, want: ["In use · 0 fps", "In use by a meeting app · 0 fps", null, "live"] },
    { name: "ready", status: { state: "ready", fps: 0 }, on: true, want: ["On · waiting for a meeting", full.on, null, ""] },
    { name: "a state the page does not know reads as ready", status: { state: "sleeping" }, on: true, want: ["On · waiting for a meeting", full.on, null, ""] },
  ];
  for (const c of cases) {
    const said = describeMeeting(c.status, c.on);
    const marks = ["blocked", "warning", "live"].filter((m) => said[m]).join(" ");
    assert.deepEqual([said.summary, said.full, said.setup, marks], c.want, c.name);
  }
});

test("a name is told when it is new", () => {
  const cases = [
    { name: "the window's camera", window: "Desk Cam", remembered: "Old Cam", last: "", want: "Desk Cam" },
    { name: "the remembered one while the window has none", window: "", remembered: "Old Cam", last: "", want: "Old Cam" },
    { name: "no name at all", window: "", remembered: "", last: "", want: null },
    { name: "told already", window: "Desk Cam", remembered: "Desk Cam", last: "Desk Cam", want: null },
    { name: "another camera", window: "Studio", remembered: "Desk Cam", last: "Desk Cam", want: "Studio" },
  ];
  for (const c of cases) assert.equal(nameToTell(c.window, c.remembered, c.last), c.want, c.name);
});

// ---- the controller over stand-in elements and a scripted native side ----

// A native side whose answers the test sets; a command may be held until released.
function nativeSide(answers) {
  const sent = [];
  const held = [];
  const listeners = {};
  const invoke = (cmd, args) => {
    sent.push({ cmd, args });
    const answer = answers[cmd];
    const value = typeof answer === "function" ? answer(args) : answer;
    if (value instanceof Promise) return value;
    if (value instanceof Error) return Promise.reject(value);
    return Promise.resolve(value);
  };
  return {
    sent,
    held,
    listeners,
    invoke,
    listen: (name, handler) => {
      listeners[name] = handler;
      return Promise.resolve(() => {});
    },
    // A promise for a command's answer that the test resolves later.
    hold() {
      let resolve;
      const p = new Promise((r) => (resolve = r));
      held.push(resolve);
      return p;
    },
    count: (cmd) => sent.filter((c) => c.cmd === cmd).length,
  };
}

function storage(initial = {}) {
  const items = { ...initial };
  return {
    items,
    getItem: (k) => (k in items ? items[k] : null),
    setItem: (k, v) => (items[k] = String(v)),
  };
}

function section({ answers, label = () => "", store = storage(), hidden = false }) {
  const native = nativeSide(answers);
  const els = {
    section: element(),
    row: element(),
    summary: element(),
    dot: element(),
    toggle: element(),
    info: element(),
    setup: element(),
    action: element(),
    previewLabel: () => label(),
  };
  const timer = { ticks: null, starts: 0, stops: 0 };
  const visibility = {
    hidden: () => hidden,
    onChange: (handler) => (visibility.changed = handler),
    set(value) {
      hidden = value;
      visibility.changed();
    },
  };
  const meetings = createMeetings(els, {
    invoke: native.invoke,
    listen: native.listen,
    storage: store,
    visibility,
    every: (handler) => {
      timer.starts++;
      timer.ticks = handler;
      return () => {
        timer.stops++;
        timer.ticks = null;
      };
    },
  });
  return { native, els, timer, visibility, meetings, store };
}

const READY = {
  meetings_available: true,
  virtual_camera_status: { state: "ready", message: "", fps: 0 },
  meeting_camera_enabled: true,
};

test("without the camera extension nothing shows and nothing is asked", async () => {
  for (const available of [false, new Error("no bridge")]) {
    const { native, els, timer, meetings } = section({ answers: { ...READY, meetings_available: available }, label: () => "Desk Cam" });
    assert.equal(await meetings.init(), false);
    await settle();
    assert.equal(els.section.hidden, true);
    assert.equal(els.row.hidden, true);
    assert.equal(timer.starts, 0);
    assert.deepEqual(native.sent.map((c) => c.cmd), ["meetings_available"]);
  }
});

test("a ready camera paints the row, the switch and the text, and polls while visible", async () => {
  const { native, els, timer, visibility, meetings } = section({ answers: READY });
  assert.equal(await meetings.init(), true);
  await settle();
  assert.equal(els.section.hidden, false);
  assert.equal(els.row.hidden, false);
  assert.equal(els.summary.textContent, "On · waiting for a meeting");
  assert.equal(els.toggle.checked, true);
  assert.equal(els.toggle.disabled, false);
  assert.equal(els.setup.hidden, true);
  assert.equal(els.dot.hidden, true);
  assert.equal(timer.starts, 1);
  assert.equal(native.count("virtual_camera_status"), 1);

  timer.ticks();
  await settle();
  assert.equal(native.count("virtual_camera_status"), 2);

  // hidden: the timer stops and nothing more is asked; visible again: a refresh at once
  visibility.set(true);
  assert.equal(timer.ticks, null);
  assert.equal(timer.stops, 1);
  await settle();
  assert.equal(native.count("virtual_camera_status"), 2);
  visibility.set(false);
  await settle();
  assert.equal(native.count("virtual_camera_status"), 3);
  assert.equal(timer.starts, 2);

  // the extension's and the switch's events are cues to refresh
  native.listeners["camera-extension"]({ payload: "completed" });
  native.listeners["meeting-camera-switched"]({ payload: false });
  await settle();
  assert.equal(native.count("virtual_camera_status"), 5);
});

test("a status that cannot be read shows its sentence and keeps the switch value", async () => {
  const answers = { ...READY };
  const { els, meetings } = section({ answers });
  await meetings.init();
  await settle();
  answers.meeting_camera_enabled = new Error("The meeting camera switch is not registered.");
  await meetings.refresh();
  assert.equal(els.summary.textContent, "Problem");
  assert.equal(els.info.textContent, "The meeting camera switch is not registered.");
  assert.equal(els.info.classList.contains("warning"), true);
  assert.equal(els.toggle.checked, true);
  assert.equal(els.action.textContent, "Try again");
});

test("needs approval: the switch is off and disabled and the button opens System Settings", async () => {
  const { native, els, meetings } = section({
    answers: { ...READY, virtual_camera_status: { state: "needs_approval", message: "", fps: 0 } },
  });
  await meetings.init();
  await settle();
  assert.equal(els.toggle.checked, false);
  assert.equal(els.toggle.disabled, true);
  assert.equal(els.setup.hidden, false);
  assert.equal(els.action.textContent, "Open System Settings");
  assert.equal(els.summary.classList.contains("warning"), true);
  els.action.fire("click");
  await settle();
  assert.equal(native.count("open_extension_settings"), 1);
  assert.equal(native.count("install_camera_extension"), 0);
});

test("after a setup request the first refresh that reads needs_approval opens System Settings, once", async () => {
  const answers = { ...READY, virtual_camera_status: { state: "not_installed", message: "", fps: 0 }, install_camera_extension: null };
  const { native, els, meetings } = section({ answers });
  await meetings.init();
  await settle();
  assert.equal(els.action.textContent, "Set up meeting camera");
  els.action.fire("click");
  await settle();
  assert.equal(native.count("install_camera_extension"), 1);

  await meetings.refresh(); // still not installed: still waiting
  assert.equal(native.count("open_extension_settings"), 0);
  answers.virtual_camera_status = { state: "needs_approval", message: "", fps: 0 };
  await meetings.refresh();
  await settle();
  assert.equal(native.count("open_extension_settings"), 1);
  await meetings.refresh();
  await meetings.refresh();
  await settle();
  assert.equal(native.count("open_extension_settings"), 1);
  // without a setup request a needs_approval status never opens it by itself
  const other = section({ answers: { ...answers } });
  await other.meetings.init();
  await other.meetings.refresh();
  await settle();
  assert.equal(other.native.count("open_extension_settings"), 0);
});

test("overlapping refreshes paint only the newest answer; the older still tells the camera name", async () => {
  const answers = { ...READY, virtual_camera_status: { state: "not_installed", message: "", fps: 0 }, install_camera_extension: null };
  let name = "";
  const { native, els, meetings, store } = section({ answers, label: () => name });
  await meetings.init();
  await settle();
  els.action.fire("click"); // installing
  await settle();

  // the first refresh answers late, after a second one that started later
  const slow = native.hold();
  answers.virtual_camera_status = () => slow;
  const first = meetings.refresh();
  answers.virtual_camera_status = { state: "finishing", message: "", fps: 0 };
  await meetings.refresh();
  assert.equal(els.summary.textContent, "Finishing setup…");
  // the newer answer ended installing: the late needs_approval opens nothing
  name = "Desk Cam";
  native.held[0]({ state: "needs_approval", message: "", fps: 0 });
  await first;
  await settle();
  assert.equal(els.summary.textContent, "Finishing setup…", "the older answer is not painted");
  assert.equal(native.count("open_extension_settings"), 0);
  assert.deepEqual(native.sent.filter((c) => c.cmd === "set_meeting_camera").map((c) => c.args.name), ["Desk Cam"]);
  assert.equal(store.items[MEETING_CAMERA_KEY], "Desk Cam");
});

test("a stale refresh that sees the approval still ends installing and opens System Settings once", async () => {
  const answers = { ...READY, virtual_camera_status: { state: "not_installed", message: "", fps: 0 }, install_camera_extension: null };
  const { native, els, meetings } = section({ answers });
  await meetings.init();
  await settle();
  els.action.fire("click"); // installing
  await settle();

  const late = native.hold();
  answers.virtual_camera_status = () => late;
  const first = meetings.refresh();
  answers.virtual_camera_status = { state: "not_installed", message: "", fps: 0 };
  await meetings.refresh();
  assert.equal(els.summary.textContent, "Not set up");
  native.held[0]({ state: "needs_approval", message: "", fps: 0 });
  await first;
  await settle();
  assert.equal(els.summary.textContent, "Not set up", "the older answer is not painted");
  assert.equal(native.count("open_extension_settings"), 1, "but it ended installing");
  answers.virtual_camera_status = { state: "needs_approval", message: "", fps: 0 };
  await meetings.refresh();
  await settle();
  assert.equal(els.summary.textContent, "Waiting for your approval");
  assert.equal(native.count("open_extension_settings"), 1);
});

test("the camera name is told once per page load, the remembered one while the window has none", async () => {
  const cases = [
    { name: "first launch in the menu bar: nothing to tell", stored: {}, labels: ["", ""], want: [] },
    { name: "in the menu bar the remembered name", stored: { [MEETING_CAMERA_KEY]: "Old Cam" }, labels: ["", ""], want: ["Old Cam"] },
    { name: "the window's camera, once", stored: { [MEETING_CAMERA_KEY]: "Old Cam" }, labels: ["Desk Cam", "Desk Cam", "Desk Cam"], want: ["Desk Cam"] },
    { name: "another camera at the next refresh", stored: {}, labels: ["Desk Cam", "Desk Cam", "Studio"], want: ["Desk Cam", "Studio"] },
  ];
  for (const c of cases) {
    const labels = [...c.labels];
    let shown = "";
    const store = storage(c.stored);
    const { native, meetings } = section({ answers: READY, store, label: () => shown });
    shown = labels.shift();
    await meetings.init();
    await settle();
    for (const label of labels) {
      shown = label;
      await meetings.refresh();
    }
    await settle();
    assert.deepEqual(native.sent.filter((x) => x.cmd === "set_meeting_camera").map((x) => x.args.name), c.want, c.name);
    if (c.want.length) assert.equal(store.items[MEETING_CAMERA_KEY], c.want.at(-1), c.name);
  }
  // storage that refuses does not stop the name
  const refusing = { getItem: () => { throw new Error("blocked"); }, setItem: () => { throw new Error("blocked"); } };
  const { native, meetings } = section({ answers: READY, store: refusing, label: () => "Desk Cam" });
  await meetings.init();
  await settle();
  assert.equal(native.count("set_meeting_camera"), 1);
});

test("the switch sends its value, shows the answer, and flips back when it fails", async () => {
  const cases = [
    { name: "turned off", from: true, click: false, answer: false, want: false },
    { name: "the answer wins", from: false, click: true, answer: false, want: false },
    { name: "a failure flips back", from: true, click: false, answer: new Error("could not save"), want: true },
  ];
  for (const c of cases) {
    const answers = { ...READY, meeting_camera_enabled: c.from, set_meeting_camera_enabled: c.answer };
    const { native, els, meetings } = section({ answers });
    await meetings.init();
    await settle();
    assert.equal(els.toggle.checked, c.from, c.name);
    els.toggle.checked = c.click;
    // a refresh that started before the change must not paint the old value over it
    const slow = native.hold();
    answers.meeting_camera_enabled = () => slow;
    const before = meetings.refresh();
    els.toggle.fire("change");
    assert.equal(els.toggle.checked, c.click, `${c.name}: shown at once`);
    native.held[0](c.from);
    await before;
    assert.equal(els.toggle.checked, c.click, `${c.name}: not painted over by the older refresh`);
    answers.meeting_camera_enabled = () => (c.answer instanceof Error ? c.from : c.answer);
    await settle();
    await settle();
    assert.deepEqual(native.sent.filter((x) => x.cmd === "set_meeting_camera_enabled").map((x) => x.args), [{ enabled: c.click }], c.name);
    assert.equal(els.toggle.checked, c.want, c.name);
  }
});

test("a failed setup request shows its sentence while the status stays where it failed", async () => {
  const answers = {
    ...READY,
    virtual_camera_status: { state: "needs_approval", message: "", fps: 0 },
    open_extension_settings: new Error("Could not open System Settings. Open it yourself and look under Login Items & Extensions."),
  };
  const { els, meetings } = section({ answers });
  await meetings.init();
  await settle();
  els.action.fire("click");
  await settle();
  await settle();
  assert.equal(els.info.textContent, "Could not open System Settings. Open it yourself and look under Login Items & Extensions.");
  assert.equal(els.info.classList.contains("problem"), true);
  await meetings.refresh();
  assert.equal(els.info.classList.contains("problem"), true, "the next refresh of the same state keeps it");
  answers.virtual_camera_status = { state: "finishing", message: "", fps: 0 };
  await meetings.refresh();
  assert.equal(els.info.textContent, "Finishing setup…");
  assert.equal(els.info.classList.contains("problem"), false);
});

test("Open at login shows the answer and flips back when a change fails", async () => {
  const cases = [
    { name: "on", first: true, change: false, answer: false, shown: true, want: false },
    { name: "a failed read counts as off", first: new Error("no"), change: true, answer: true, shown: false, want: true },
    { name: "a failed change flips back", first: false, change: true, answer: new Error("no"), shown: false, want: false },
  ];
  for (const c of cases) {
    const native = nativeSide({ open_at_login: c.first, set_open_at_login: c.answer });
    const control = element();
    control.disabled = true;
    bindOpenAtLogin(control, { invoke: native.invoke });
    await settle();
    assert.equal(control.disabled, false, c.name);
    assert.equal(control.checked, c.shown, c.name);
    control.checked = c.change;
    control.fire("change");
    await settle();
    assert.deepEqual(native.sent.at(-1), { cmd: "set_open_at_login", args: { enabled: c.change } }, c.name);
    assert.equal(control.checked, c.want, c.name);
  }
});
