// The page's window chrome: the platform mark, the theme, the full-screen button, and focus
// rings drawn only after keyboard navigation.
import { hasBackend, invoke, listen } from "./bridge.js";

const THEMES = ["light", "dark"];
const NAVIGATION_KEYS = new Set(["Tab", "ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown", "Home", "End"]);
export const CHROME_DELAY_MS = 100;

export function initWindow({ root = document.documentElement, button = null } = {}) {
  addEventListener(
    "keydown",
    (e) => {
      if (NAVIGATION_KEYS.has(e.key)) root.classList.add("keyboard");
    },
    true
  );
  addEventListener("pointerdown", () => root.classList.remove("keyboard"), true);

  function setTheme(theme) {
    if (THEMES.includes(theme)) root.dataset.theme = theme;
  }

  function showChrome(chrome) {
    if (!chrome || typeof chrome !== "object") return;
    root.classList.toggle("macos", chrome.platform === "macos");
    setTheme(chrome.theme);
    if (button) {
      const label = chrome.fullscreen === true ? "Exit full screen" : "Enter full screen";
      button.setAttribute("aria-label", label);
      button.title = label;
      button.hidden = false;
    }
  }

  const readChrome = () => invoke("window_chrome", {}).then(showChrome, () => {});
  if (!hasBackend()) return { setTheme };

  readChrome();
  listen("window-theme-changed", (e) => setTheme(e?.payload));
  let later = null;
  listen("window-chrome-changed", () => {
    if (later !== null) clearTimeout(later);
    later = setTimeout(() => {
      later = null;
      readChrome();
    }, CHROME_DELAY_MS);
  });
  button?.addEventListener("click", () => {
    button.disabled = true;
    invoke("toggle_fullscreen", {})
      .then(readChrome, () => {})
      .finally(() => {
        button.disabled = false;
      });
  });
  return { setTheme };
}
