// The menu-bar panel's page: the meeting camera switch and what it is doing, away mode, the
// scenes saved in the main window, a downloaded update, and the way into the application. It
// shares nothing with the main page; everything it shows comes from native commands and events.
import { hasBackend, invoke, listen } from "./lib/bridge.js";
import {
  awayLine,
  meetingCameraView,
  panelHeight,
  panelKey,
  sceneItems,
  updateItem,
} from "./lib/panel.js";
import { createStatusRefresh } from "./lib/status-refresh.js";

const $ = (id) => document.getElementById(id);
const backend = hasBackend();
const POLL_MS = 1000;

function quiet() {}

function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

// ---- the meeting camera module ----

const camera = createStatusRefresh({
  fetch: () =>
    Promise.all([
      invoke("meeting_camera_enabled", {}).then((v) => v === true, () => false),
      invoke("virtual_camera_status", {}).then(
        (s) => (s && typeof s === "object" ? s : null),
        () => null
      ),
    ]),
  paint: ([enabled, status]) => paintCamera(meetingCameraView(status, enabled)),
});

function paintCamera(view) {
  const module = $("camera-module");
  module.classList.toggle("on", view.on);
  module.classList.toggle("live", view.live);
  module.classList.toggle("warning", view.warning);
  setText($("camera-status"), view.text);
  $("camera-switch").hidden = view.blocked;
  $("camera-switch").checked = view.on;
  $("camera-setup").hidden = !view.setUp;
}

function bindCamera() {
  $("camera-switch").addEventListener("change", (e) => {
    const enabled = e.target.checked;
    camera.supersede(); // a refresh begun before the change would paint the old value
    $("camera-module").classList.toggle("on", enabled);
    invoke("set_meeting_camera_enabled", { enabled })
      .catch(quiet)
      .then(() => camera.refresh());
  });
  // the module is the switch's label; while the switch is hidden a click must not reach it
  $("camera-module").addEventListener("click", (e) => {
    if ($("camera-switch").hidden) e.preventDefault();
  });
  $("camera-setup").addEventListener("click", (e) => {
    e.preventDefault(); // the module is the switch's label: the click stops here
    e.stopPropagation();
    invoke("open_settings", {}).catch(quiet);
  });
  camera.refresh();
  if (!backend) return;
  listen("panel-shown", () => camera.refresh());
  listen("meeting-camera-switched", () => camera.refresh());
  let timer = null;
  const poll = () => {
    if (timer !== null) clearInterval(timer);
    timer = document.hidden ? null : setInterval(() => camera.refresh(), POLL_MS);
  };
  document.addEventListener("visibilitychange", () => {
    if (!document.hidden) camera.refresh();
    poll();
  });
  poll();
}

// ---- away ----

let away = null; // null until the first answer

function showAway(value) {
  away = Boolean(value);
  $("away-switch").checked = away;
  $("away-module").classList.toggle("on", away);
  setText($("away-line"), awayLine(away));
}

function bindAway() {
  $("away-switch").addEventListener("change", (e) => {
    invoke("set_away", { away: e.target.checked }).then(showAway, () => {
      // nothing changed on the native side: the switch shows what holds
      $("away-switch").checked = away === true;
    });
  });
  if (!backend) return;
  listen("away-changed", (e) => showAway(e?.payload));
  invoke("away", {}).then(showAway, quiet);
}

// ---- scenes ----

function sceneButtons() {
  return [...$("scene-items").querySelectorAll(".item")];
}

function showScenes(board) {
  const items = sceneItems(board);
  const buttons = items.map((scene) => {
    const item = document.createElement("button");
    item.type = "button";
    item.className = "item scene-item";
    item.setAttribute("role", "menuitemradio");
    item.setAttribute("aria-checked", scene.checked ? "true" : "false");
    item.dataset.scene = scene.id;
    const check = document.createElement("span");
    check.className = "check";
    check.setAttribute("aria-hidden", "true");
    check.textContent = scene.checked ? "✓" : "";
    const name = document.createElement("span");
    name.className = "item-name";
    name.textContent = scene.name;
    name.title = scene.name;
    item.append(check, name);
    if (scene.keys) {
      const keys = document.createElement("kbd");
      keys.textContent = scene.keys;
      item.append(keys);
    }
    item.addEventListener("click", () => invoke("apply_scene", { id: scene.id }).catch(quiet));
    return item;
  });
  $("scene-items").replaceChildren(...buttons);
  $("scenes").hidden = buttons.length === 0;
}

function bindScenes() {
  if (!backend) return;
  listen("scenes-changed", (e) => showScenes(e?.payload));
  invoke("scene_board", {}).then(showScenes, quiet);
}

// ---- update and the other items ----

function showUpdate(status) {
  const item = updateItem(status);
  $("update-item").hidden = !item.shown;
  setText($("update-text"), item.text);
}

function bindItems() {
  // a failed restart opens Settings, where the Updates section explains
  $("update-item").addEventListener("click", () =>
    invoke("restart_to_update", {}).catch(() => invoke("open_settings", {}).catch(quiet))
  );
  $("open-item").addEventListener("click", () => invoke("show_main_window", {}).catch(quiet));
  $("settings-item").addEventListener("click", () => invoke("open_settings", {}).catch(quiet));
  $("quit-item").addEventListener("click", () => invoke("quit_app", {}).catch(quiet));
  if (!backend) return;
  listen("update-status", (e) => showUpdate(e?.payload));
  invoke("update_status", {}).then(showUpdate, quiet);
}

// ---- the keyboard ----

function bindKeyboard() {
  addEventListener("keydown", (e) => {
    const key = panelKey(e, sceneButtons().length);
    if (!key) return;
    if (key.prevent) e.preventDefault();
    if (key.action === "hide") invoke("hide_menu_panel", {}).catch(quiet);
    else if (key.action === "settings") invoke("open_settings", {}).catch(quiet);
    else if (key.action === "quit") invoke("quit_app", {}).catch(quiet);
    else sceneButtons()[key.index]?.click();
  });
}

// ---- the window's height follows the content ----

function fitWindow() {
  if (!backend || typeof ResizeObserver !== "function") return;
  const content = $("panel");
  new ResizeObserver((entries) => {
    const entry = entries[entries.length - 1];
    const height = entry.borderBoxSize?.[0]?.blockSize ?? content.getBoundingClientRect().height;
    invoke("fit_menu_panel", { height: panelHeight(height) }).catch(quiet);
  }).observe(content);
}

bindCamera();
bindAway();
bindScenes();
bindItems();
bindKeyboard();
fitWindow();
document.documentElement.dataset.ready = "true";
