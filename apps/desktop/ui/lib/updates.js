// The Updates section of the Settings page: what each update status says, and the button that
// checks again or restarts into a downloaded update. Shown only in builds that update themselves.
import { errorText } from "./meetings.js";

// What a status says: { text, button: { label, action: "check" | "restart" } or null, primary,
// warning }, or null when nothing is shown (disabled, or a state the page does not know).
export function describeUpdate(status) {
  if (!status || typeof status !== "object") return null;
  const version = typeof status.version === "string" ? status.version : "";
  const message = typeof status.message === "string" ? status.message : "";
  const say = (text, button = null, marks = {}) => ({
    text,
    button,
    primary: marks.primary === true,
    warning: marks.warning === true,
  });
  switch (status.state) {
    case "checking":
      return say("Checking for updates…");
    case "downloading":
      return say(`Downloading version ${version}…`);
    case "ready":
      return say(`Version ${version} is ready to install.`, { label: "Restart to Update", action: "restart" }, { primary: true });
    case "move_to_applications":
      return say(
        `Version ${version} is available. Move Orvanta to the Applications folder to update.`,
        { label: "Check again", action: "check" },
        { warning: true }
      );
    case "failed":
      return say(`Could not check for updates. ${message}`, { label: "Try again", action: "check" }, { warning: true });
    case "idle":
      return say("You have the latest version.", { label: "Check for updates", action: "check" });
    default:
      return null;
  }
}

// Binds the section { section, version, info, action } with the page's { invoke, listen }.
// Resolves with whether the section is shown.
export async function bindUpdates({ section, version, info, action }, { invoke, listen }) {
  const ask = (command) => Promise.resolve().then(() => invoke(command, {}));
  let current = await ask("update_status").catch(() => null);
  if (!current || typeof current !== "object" || current.state === "disabled") return false;

  let buttonAction = null;
  function paint() {
    const said = describeUpdate(current);
    info.textContent = said ? said.text : "";
    info.classList.toggle("warning", said?.warning === true);
    const button = said?.button ?? null;
    action.hidden = button === null;
    buttonAction = button?.action ?? null;
    if (button) action.textContent = button.label;
    action.classList.toggle("accent", said?.primary === true);
  }

  section.hidden = false;
  version.textContent = "Orvanta";
  ask("app_version").then(
    (v) => {
      if (typeof v === "string" && v !== "") version.textContent = `Orvanta ${v}`;
    },
    () => {}
  );
  paint();

  action.addEventListener("click", () => {
    const what = buttonAction;
    if (what === null) return;
    action.disabled = true;
    const sent =
      what === "restart"
        ? ask("restart_to_update").then(() => {})
        : ask("check_for_updates").then((status) => {
            current = status;
          });
    sent
      .catch((error) => {
        current = { state: "failed", message: errorText(error) };
      })
      .finally(() => {
        action.disabled = false;
        paint();
      });
  });
  listen("update-status", (e) => {
    current = e?.payload;
    paint();
  });
  return true;
}
