// The meeting camera section and its summary row: what the page says for each virtual-camera
// status, the 1 s refresh paused while the page is hidden, the setup steps, the switch, and the
// camera name told to the native side; and the Open at login switch.
import { createStatusRefresh } from "./status-refresh.js";

export const MEETING_CAMERA_KEY = "orvanta.meeting-camera";
export const REFRESH_MS = 1000;

// A rejected call's sentence.
export function errorText(error) {
  if (typeof error === "string") return error;
  if (error && typeof error.message === "string") return error.message;
  return String(error);
}

// What the page says for a status (null before the first answer) with the switch value `on`:
// { summary, full, setup (the button's label or null), action ("install", "approve",
// "restart" or null), blocked, warning, live }.
export function describeMeeting(status, on) {
  const row = (summary, full, setup = null, action = null, marks = {}) => ({
    summary,
    full,
    setup,
    action,
    blocked: marks.blocked === true,
    warning: marks.warning === true,
    live: marks.live === true,
  });
  if (!status || typeof status !== "object") {
    return row("Checking…", "Checking…", null, null, { blocked: true });
  }
  const message = typeof status.message === "string" ? status.message : "";
  const fps = Math.round(typeof status.fps === "number" && Number.isFinite(status.fps) ? status.fps : 0);
  switch (status.state) {
    case "unsupported":
      return row("Not available", message, null, null, { blocked: true });
    case "not_installed":
      return row(
        "Not set up",
        "Not set up yet. Set it up once so meeting apps can choose it.",
        "Set up meeting camera",
        "install",
        { blocked: true, warning: true }
      );
    case "needs_approval":
      return row(
        "Waiting for your approval",
        "Almost there: in System Settings, under Camera Extensions, turn on Orvanta.",
        "Open System Settings",
        "approve",
        { blocked: true, warning: true }
      );
    case "finishing":
      return row("Finishing setup…", "Finishing setup…", null, null, { blocked: true });
    case "needs_restart":
      return row(
        "Restart to finish setup",
        "Installed. Restart your Mac to finish setting it up.",
        "Restart Mac",
        "restart",
        { blocked: true, warning: true }
      );
  }
  if (!on) return row("Off", "Off. Meeting apps that choose it see a placeholder.");
  if (status.state === "error") return row("Problem", message, "Try again", "install", { warning: true });
  if (status.state === "running") {
    return row(`In use · ${fps} fps`, `In use by a meeting app · ${fps} fps`, null, null, { live: true });
  }
  return row("On · waiting for a meeting", "On. Turns your camera on when a meeting uses it.");
}


// The name to tell the meeting camera: the window's camera, else the remembered one; null when
// there is none or it was told already in this page.
export function nameToTell(windowName, remembered, lastTold) {
  const name = windowName || remembered || "";
  return name !== "" && name !== lastTold ? name : null;
}

// Writes text only when it changes, so a refresh that finds nothing new changes nothing.
function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

function setFlag(el, name, value) {
  if (el[name] !== value) el[name] = value;
}

const readStorage = (storage) => {
  try {
    return storage?.getItem(MEETING_CAMERA_KEY) ?? "";
  } catch {
    return "";
  }
};

// The section over its elements and the page's facilities:
// - els: { section, row, summary, dot, toggle, info, setup, action, previewLabel } where
//   previewLabel() gives the name of the camera chosen in the window ("" while there is none);
// - deps: { invoke, listen, storage, visibility: { hidden(), onChange(handler) }, every(handler,
//   ms) giving a function that stops it, period }.
export function createMeetings(els, deps) {
  const { section, row, summary, dot, toggle, info, setup, action, previewLabel } = els;
  const { invoke, listen, storage = null, visibility, every, period = REFRESH_MS } = deps;

  let status = null;
  let on = true;
  let installing = false;
  let lastTold = "";
  let stopTimer = null;
  // A failed setup request's sentence, shown while the status stays in the state it failed in.
  let problem = null;

  function tellCamera() {
    const name = nameToTell(previewLabel?.() ?? "", readStorage(storage), lastTold);
    if (name === null) return;
    lastTold = name;
    try {
      storage?.setItem(MEETING_CAMERA_KEY, name);
    } catch {
      // the name is still told; it is remembered again next time
    }
    Promise.resolve()
      .then(() => invoke("set_meeting_camera", { name }))
      .catch(() => {});
  }

  function paint() {
    const said = describeMeeting(status, on);
    setText(summary, said.summary);
    summary.classList.toggle("warning", said.warning);
    setFlag(dot, "hidden", !said.live);
    setFlag(toggle, "checked", on && !said.blocked);
    setFlag(toggle, "disabled", said.blocked);
    setFlag(setup, "hidden", said.setup === null);
    if (said.setup !== null) setText(action, said.setup);
    const failed = problem !== null && status?.state === problem.state;
    if (!failed) problem = null;
    setText(info, failed ? problem.text : said.full);
    info.classList.toggle("warning", failed || said.warning);
    info.classList.toggle("problem", failed);
  }

  // Overlapping refreshes: every answer tells the camera and ends installing, but only the
  // newest paints.
  const refresher = createStatusRefresh({
    fetch: () =>
      Promise.all([invoke("virtual_camera_status", {}), invoke("meeting_camera_enabled", {})]).then(
        ([answer, enabled]) => ({ answer, enabled: enabled === true }),
        (error) => ({ answer: { state: "error", message: errorText(error), fps: 0 }, enabled: undefined })
      ),
    settle: ({ answer }) => {
      tellCamera();
      const state = answer?.state;
      if (installing && state !== "not_installed") {
        installing = false;
        if (state === "needs_approval") {
          Promise.resolve()
            .then(() => invoke("open_extension_settings", {}))
            .catch(() => {});
        }
      }
    },
    paint: ({ answer, enabled }) => {
      status = answer;
      if (enabled !== undefined) on = enabled;
      paint();
    },
  });

  function refresh() {
    return refresher.refresh();
  }

  function onSetup() {
    if (!status) return;
    const said = describeMeeting(status, on);
    const command = { install: "install_camera_extension", approve: "open_extension_settings", restart: "restart_mac" }[said.action];
    if (!command) return;
    problem = null;
    if (said.action === "install") installing = true;
    const failedIn = status.state;
    Promise.resolve()
      .then(() => invoke(command, {}))
      .then(
        () => {},
        (error) => {
          installing = false;
          problem = { text: errorText(error), state: failedIn };
          paint();
          return refresh();
        }
      );
  }

  function onToggle() {
    const wanted = toggle.checked;
    on = wanted;
    // answers of refreshes that started before the change are older than it
    refresher.supersede();
    paint();
    Promise.resolve()
      .then(() => invoke("set_meeting_camera_enabled", { enabled: wanted }))
      .then(
        (value) => {
          on = value === true;
        },
        () => {
          on = !wanted;
        }
      )
      .then(() => {
        paint();
        return refresh();
      });
  }

  function startTimer() {
    stopTimer?.();
    stopTimer = every(() => refresh(), period);
  }

  return {
    async init() {
      const available = await Promise.resolve()
        .then(() => invoke("meetings_available", {}))
        .then((v) => v === true, () => false);
      if (!available) return false;
      section.hidden = false;
      row.hidden = false;
      paint();
      action.addEventListener("click", onSetup);
      toggle.addEventListener("change", onToggle);
      listen("camera-extension", () => refresh());
      listen("meeting-camera-switched", () => refresh());
      visibility.onChange(() => {
        stopTimer?.();
        stopTimer = null;
        if (!visibility.hidden()) {
          refresh();
          startTimer();
        }
      });
      refresh();
      if (!visibility.hidden()) startTimer();
      return true;
    },
    refresh,
  };
}

// Open at login: the switch shows the native answer (a failure counts as off); a change sends
// it and shows the answer, or flips back when it fails.
export function bindOpenAtLogin(control, { invoke }) {
  control.disabled = false;
  Promise.resolve()
    .then(() => invoke("open_at_login", {}))
    .then(
      (v) => {
        control.checked = v === true;
      },
      () => {
        control.checked = false;
      }
    );
  control.addEventListener("change", () => {
    const wanted = control.checked;
    Promise.resolve()
      .then(() => invoke("set_open_at_login", { enabled: wanted }))
      .then(
        (v) => {
          control.checked = v === true;
        },
        () => {
          control.checked = !wanted;
        }
      );
  });
}
