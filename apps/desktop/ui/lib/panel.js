// What the menu-bar panel shows, as plain functions of what the native side answered: the
// meeting camera module's line and marks, the away module's line, the scene items, the update
// item, the panel's keys and the height it asks its window for.

// The fps of a status, rounded; a missing or non-numeric value counts as 0.
function fpsOf(status) {
  const fps = status?.fps;
  return typeof fps === "number" && Number.isFinite(fps) ? Math.round(fps) : 0;
}

// States in which the camera cannot be used yet, with the panel's own (short) words.
const BLOCKED = {
  unsupported: { text: "Not available on this Mac", warning: false },
  not_installed: { text: "Not set up yet", warning: true },
  needs_approval: { text: "Waiting for your approval", warning: true },
  finishing: { text: "Finishing setup…", warning: false },
  needs_restart: { text: "Restart your Mac to finish", warning: true },
};

// The meeting camera module for a status (null: none yet, or the request failed) and the switch
// value: { text, blocked, setUp, on, live, warning }. Blocked hides the switch; setUp shows the
// "Set Up" button in its place; on fills the tile.
export function meetingCameraView(status, enabled) {
  const state = status && typeof status === "object" ? status.state : undefined;
  const view = (text, marks = {}) => ({
    text,
    blocked: false,
    setUp: false,
    on: false,
    live: false,
    warning: false,
    ...marks,
  });
  if (typeof state !== "string") return view("Checking…", { blocked: true, setUp: true });
  if (Object.hasOwn(BLOCKED, state)) {
    const row = BLOCKED[state];
    return view(row.text, { blocked: true, setUp: state !== "unsupported", warning: row.warning });
  }
  if (enabled !== true) return view("Off");
  if (state === "running") return view(`In use · ${fpsOf(status)} fps`, { on: true, live: true });
  if (state === "error") return view("Problem · see Settings", { on: true, warning: true });
  return view("On · waiting for a meeting", { on: true });
}

// The away module's line; before the first answer (null) it names no shortcut.
export function awayLine(away) {
  if (away === true) return "On · meetings see the card";
  if (away === false) return "Show a card instead of you · ⌃⌥B";
  return "Show a card instead of you";
}

// The scene items of a board, in its order: { id, name, checked, keys }; none when the board or
// its list is missing. The first nine carry their ⌘ key.
export function sceneItems(board) {
  const scenes = board && Array.isArray(board.scenes) ? board.scenes : [];
  return scenes
    .filter((s) => s && typeof s === "object" && typeof s.id === "string")
    .map((s, i) => ({
      id: s.id,
      name: typeof s.name === "string" ? s.name : "",
      checked: s.id === board.active,
      keys: i < 9 ? `⌘${i + 1}` : "",
    }));
}

// The "Restart to Update" item: shown only for an update that is ready.
export function updateItem(status) {
  if (!status || status.state !== "ready") return { shown: false, text: "Restart to Update" };
  return { shown: true, text: `Restart to Update (${status.version ?? ""})` };
}

// The panel's own keys: { action, scene } or null when the key is not the panel's. Escape hides;
// Command (without Control or Option) with "," opens Settings, with Q quits, with 1 to 9 picks
// that scene item when there are that many (`scenes` of them). `prevent` tells whether the web
// view's own handling of the key is to be stopped.
export function panelKey(event, scenes) {
  if (event.key === "Escape") return { action: "hide", prevent: false };
  if (!event.metaKey || event.ctrlKey || event.altKey) return null;
  if (event.key === ",") return { action: "settings", prevent: true };
  if (event.key === "q" || event.key === "Q") return { action: "quit", prevent: true };
  if (/^[1-9]$/.test(event.key)) {
    const index = Number(event.key) - 1;
    return index < scenes ? { action: "scene", index, prevent: true } : null;
  }
  return null;
}

// The height the panel window is asked for: the content's height in logical pixels, rounded up.
export function panelHeight(contentHeight) {
  return Math.ceil(contentHeight);
}
