// lib/updates: the text, button and marks of each update status, and the section's binding over
// a scripted native side: hidden without updates, the version line, the button's two actions and
// their failures, and the statuses the native side announces.
import { test } from "node:test";
import assert from "node:assert/strict";
import { bindUpdates, describeUpdate } from "../../../../apps/desktop/ui/lib/updates.js";
import { element, settle } from "./stand_ins.mjs";

test("what each update status says", () => {
  const cases = [
    { status: { state: "checking" }, want: ["Checking for updates…", null, ""] },
    { status: { state: "downloading", version: "0.2.2" }, want: ["Downloading version 0.2.2…", null, ""] },
    { status: { state: "ready", version: "0.2.2" }, want: ["Version 0.2.2 is ready to install.", ["Restart to Update", "restart"], "primary"] },
    { status: { state: "move_to_applications", version: "1.0.0" }, want: ["Version 1.0.0 is available. Move Orvanta to the Applications folder to update.", ["Check again", "check"], "warning"] },
    { status: { state: "failed", message: "The update feed answered 404 Not Found" }, want: ["Could not check for updates. The update feed answered 404 Not Found", ["Try again", "check"], "warning"] },
    { status: { state: "idle" }, want: ["You have the latest version.", ["Check for updates", "check"], ""] },
  ];
  for (const c of cases) {
    const said = describeUpdate(c.status);
    const marks = ["primary", "warning"].filter((m) => said[m]).join(" ");
    assert.deepEqual([said.text, said.button && [said.button.label, said.button.action], marks], c.want, c.status.state);
  }
  for (const status of [{ state: "disabled" }, { state: "later" }, null, "ready", {}]) {
    assert.equal(describeUpdate(status), null, JSON.stringify(status));
  }
});

async function bind(answers) {
  const sent = [];
  const listeners = {};
  const invoke = (cmd) => {
    sent.push(cmd);
    const v = typeof answers[cmd] === "function" ? answers[cmd]() : answers[cmd];
    return v instanceof Error ? Promise.reject(v) : Promise.resolve(v);
  };
  const listen = (name, handler) => {
    listeners[name] = handler;
    return Promise.resolve(() => {});
  };
  const els = { section: element(), version: element(), info: element(), action: element() };
  const shown = await bindUpdates(els, { invoke, listen });
  await settle();
  return { els, sent, listeners, shown };
}

test("a build without updates keeps the section hidden and asks nothing more", async () => {
  for (const status of [{ state: "disabled" }, new Error("The updater is not registered."), null]) {
    const { els, sent, listeners, shown } = await bind({ update_status: status, app_version: "0.2.1" });
    assert.equal(shown, false);
    assert.equal(els.section.hidden, true);
    assert.deepEqual(sent, ["update_status"]);
    assert.deepEqual(Object.keys(listeners), []);
  }
});

test("the section shows the version and the status, and its button checks again", async () => {
  const answers = { update_status: { state: "idle" }, app_version: "0.2.1", check_for_updates: { state: "ready", version: "0.2.2" } };
  const { els, sent } = await bind(answers);
  assert.equal(els.section.hidden, false);
  assert.equal(els.version.textContent, "Orvanta 0.2.1");
  assert.equal(els.info.textContent, "You have the latest version.");
  assert.equal(els.action.hidden, false);
  assert.equal(els.action.textContent, "Check for updates");
  assert.equal(els.action.classList.contains("accent"), false);

  els.action.fire("click");
  assert.equal(els.action.disabled, true, "disabled while it asks");
  await settle();
  await settle();
  assert.equal(els.action.disabled, false);
  assert.equal(els.info.textContent, "Version 0.2.2 is ready to install.");
  assert.equal(els.action.textContent, "Restart to Update");
  assert.equal(els.action.classList.contains("accent"), true);

  els.action.fire("click");
  await settle();
  await settle();
  assert.deepEqual(sent.filter((c) => c !== "update_status" && c !== "app_version"), ["check_for_updates", "restart_to_update"]);
});

test("failures of the version, of a check and of a restart", async () => {
  const answers = {
    update_status: { state: "failed", message: "offline" },
    app_version: new Error("no version"),
    check_for_updates: new Error("The update feed answered 404 Not Found"),
  };
  const { els } = await bind(answers);
  assert.equal(els.version.textContent, "Orvanta");
  assert.equal(els.info.textContent, "Could not check for updates. offline");
  assert.equal(els.info.classList.contains("warning"), true);
  assert.equal(els.action.textContent, "Try again");
  els.action.fire("click");
  await settle();
  await settle();
  assert.equal(els.info.textContent, "Could not check for updates. The update feed answered 404 Not Found");
  assert.equal(els.action.disabled, false);

  const ready = await bind({ update_status: { state: "ready", version: "0.3.0" }, app_version: "0.2.1", restart_to_update: new Error("The bundle could not be replaced") });
  ready.els.action.fire("click");
  await settle();
  await settle();
  assert.equal(ready.els.info.textContent, "Could not check for updates. The bundle could not be replaced");
  assert.equal(ready.els.action.textContent, "Try again");
});

test("announced statuses are painted as they come", async () => {
  const { els, listeners } = await bind({ update_status: { state: "idle" }, app_version: "0.2.1" });
  const steps = [
    [{ state: "checking" }, "Checking for updates…", true],
    [{ state: "downloading", version: "0.2.2" }, "Downloading version 0.2.2…", true],
    [{ state: "ready", version: "0.2.2" }, "Version 0.2.2 is ready to install.", false],
    [{ state: "disabled" }, "", true],
  ];
  for (const [payload, text, hidden] of steps) {
    listeners["update-status"]({ payload });
    assert.equal(els.info.textContent, text, payload.state);
    assert.equal(els.action.hidden, hidden, payload.state);
  }
});
