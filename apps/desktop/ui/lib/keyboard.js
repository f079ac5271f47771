// The main page's keyboard: which key does what, and which keys the focused control keeps for
// itself (a text field types, a list types to search, radio buttons and sliders use the arrows).
// Command is the Meta key.
import { PAN_STEP, PAN_STEP_SHIFT, ZOOM_STEP } from "./framing.js";

const ARROWS = new Set(["ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown"]);
const TEXT_INPUTS = new Set([
  "text", "search", "email", "url", "tel", "password", "number", "date", "time",
  "datetime-local", "month", "week",
]);

// What the focused element is to the keyboard: "text", "list", "radio", "slider" or "other".
// Takes anything with the element's tagName, type, isContentEditable and getAttribute.
export function focusKind(el) {
  if (!el || typeof el.tagName !== "string") return "other";
  const tag = el.tagName.toUpperCase();
  const role = typeof el.getAttribute === "function" ? el.getAttribute("role") : null;
  const type = typeof el.type === "string" ? el.type.toLowerCase() : "";
  if (tag === "SELECT" || role === "listbox") return "list";
  if (tag === "TEXTAREA" || el.isContentEditable === true || role === "textbox") return "text";
  if (tag === "INPUT" && (type === "" || TEXT_INPUTS.has(type))) return "text";
  if ((tag === "INPUT" && type === "radio") || role === "radio") return "radio";
  if ((tag === "INPUT" && type === "range") || role === "slider") return "slider";
  return "other";
}

// Whether the focused control keeps a framing key: every one in a text field or a list, the
// arrows also on a radio button or a slider.
export function keptByFocus(key, kind) {
  if (kind === "text" || kind === "list") return true;
  return ARROWS.has(key) && (kind === "radio" || kind === "slider");
}

// The action of a key press, or null when the key does nothing here:
// { do: "settings" } | { do: "scene", index } | { do: "escape", back } |
// { do: "pan", axis, step } | { do: "zoom", step } | { do: "reset" } | { do: "mirror" } |
// { do: "grid" } | { do: "auto" }.
// `press` has key, metaKey, ctrlKey, altKey and shiftKey; `kind` is focusKind of the focus.
export function keyAction(press, kind, mirror) {
  const { key, metaKey, ctrlKey, altKey, shiftKey } = press;
  const command = metaKey && !altKey && !ctrlKey;
  if (command && key === ",") return { do: "settings" };
  if (command && /^[1-9]$/.test(key)) return { do: "scene", index: Number(key) - 1 };
  if (key === "Escape") return { do: "escape", back: kind !== "list" };
  // Command, Control or Option turn the framing keys off
  if (metaKey || ctrlKey || altKey) return null;
  const action = framingAction(key, shiftKey, mirror);
  if (!action || keptByFocus(key, kind)) return null;
  return action;
}

function framingAction(key, shift, mirror) {
  const pan = shift ? PAN_STEP_SHIFT : PAN_STEP;
  switch (key) {
    case "ArrowLeft":
      return { do: "pan", axis: "pan_x", step: mirror ? pan : -pan };
    case "ArrowRight":
      return { do: "pan", axis: "pan_x", step: mirror ? -pan : pan };
    case "ArrowUp":
      return { do: "pan", axis: "pan_y", step: -pan };
    case "ArrowDown":
      return { do: "pan", axis: "pan_y", step: pan };
    case "+":
    case "=":
      return { do: "zoom", step: ZOOM_STEP };
    case "-":
    case "_":
      return { do: "zoom", step: -ZOOM_STEP };
    case "0":
      return { do: "reset" };
    case "m":
    case "M":
      return { do: "mirror" };
    case "g":
    case "G":
      return { do: "grid" };
    case "f":
    case "F":
      return { do: "auto" };
    default:
      return null;
  }
}
