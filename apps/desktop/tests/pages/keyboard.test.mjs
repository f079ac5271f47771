// lib/keyboard: what the focused element is, which keys it keeps, and the action of each key of
// the main page's table with its modifiers.
import { test } from "node:test";
import assert from "node:assert/strict";
import { focusKind, keptByFocus, keyAction } from "../../../../apps/desktop/ui/lib/keyboard.js";

// A stand-in for a focused element.
function el(tagName, { type, role, editable } = {}) {
  return {
    tagName,
    type,
    isContentEditable: editable === true,
    getAttribute: (name) => (name === "role" ? (role ?? null) : null),
  };
}

test("focusKind sorts the focused element", () => {
  const cases = [
    [el("INPUT", { type: "text" }), "text"],
    [el("INPUT", { type: "search" }), "text"],
    [el("INPUT", { type: "" }), "text"],
    [el("TEXTAREA"), "text"],
    [el("DIV", { editable: true }), "text"],
    [el("SELECT"), "list"],
    [el("DIV", { role: "listbox" }), "list"],
    [el("INPUT", { type: "radio" }), "radio"],
    [el("BUTTON", { role: "radio" }), "radio"],
    [el("INPUT", { type: "range" }), "slider"],
    [el("DIV", { role: "slider" }), "slider"],
    [el("INPUT", { type: "checkbox", role: "switch" }), "other"],
    [el("BUTTON"), "other"],
    [el("DIV"), "other"],
    [null, "other"],
    [{}, "other"],
  ];
  for (const [element, want] of cases) {
    assert.equal(focusKind(element), want, `${element?.tagName} ${element?.type ?? ""}`);
  }
});

test("text fields and lists keep every framing key; radios and sliders only the arrows", () => {
  const keys = ["ArrowLeft", "ArrowUp", "+", "0", "m", "f"];
  const cases = [
    { kind: "text", kept: keys },
    { kind: "list", kept: keys },
    { kind: "radio", kept: ["ArrowLeft", "ArrowUp"] },
    { kind: "slider", kept: ["ArrowLeft", "ArrowUp"] },
    { kind: "other", kept: [] },
  ];
  for (const c of cases) {
    assert.deepEqual(keys.filter((k) => keptByFocus(k, c.kind)), c.kept, c.kind);
  }
});

const press = (key, mods = {}) => ({
  key,
  metaKey: false,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  ...mods,
});

test("every key of the table does its action", () => {
  const cases = [
    { key: ",", mods: { metaKey: true }, want: { do: "settings" } },
    { key: "1", mods: { metaKey: true }, want: { do: "scene", index: 0 } },
    { key: "9", mods: { metaKey: true, shiftKey: true }, want: { do: "scene", index: 8 } },
    { key: "Escape", want: { do: "escape", back: true } },
    { key: "ArrowLeft", want: { do: "pan", axis: "pan_x", step: -0.08 } },
    { key: "ArrowRight", want: { do: "pan", axis: "pan_x", step: 0.08 } },
    { key: "ArrowUp", want: { do: "pan", axis: "pan_y", step: -0.08 } },
    { key: "ArrowDown", mods: { shiftKey: true }, want: { do: "pan", axis: "pan_y", step: 0.25 } },
    { key: "ArrowLeft", mods: { shiftKey: true }, want: { do: "pan", axis: "pan_x", step: -0.25 } },
    { key: "+", mods: { shiftKey: true }, want: { do: "zoom", step: 0.25 } },
    { key: "=", want: { do: "zoom", step: 0.25 } },
    { key: "-", want: { do: "zoom", step: -0.25 } },
    { key: "_", mods: { shiftKey: true }, want: { do: "zoom", step: -0.25 } },
    { key: "0", want: { do: "reset" } },
    { key: "m", want: { do: "mirror" } },
    { key: "M", mods: { shiftKey: true }, want: { do: "mirror" } },
    { key: "g", want: { do: "grid" } },
    { key: "G", want: { do: "grid" } },
    { key: "f", want: { do: "auto" } },
    { key: "F", want: { do: "auto" } },
  ];
  for (const c of cases) {
    assert.deepEqual(keyAction(press(c.key, c.mods), "other", false), c.want, `${c.key} ${JSON.stringify(c.mods ?? {})}`);
  }
});

test("the mirror turns the left and right arrows round, not up and down", () => {
  assert.deepEqual(keyAction(press("ArrowLeft"), "other", true), { do: "pan", axis: "pan_x", step: 0.08 });
  assert.deepEqual(keyAction(press("ArrowRight", { shiftKey: true }), "other", true), { do: "pan", axis: "pan_x", step: -0.25 });
  assert.deepEqual(keyAction(press("ArrowUp"), "other", true), { do: "pan", axis: "pan_y", step: -0.08 });
});

test("modifiers and the focus filter the keys", () => {
  const cases = [
    { name: "Command turns framing keys off", key: "m", mods: { metaKey: true }, kind: "other", want: null },
    { name: "Control turns framing keys off", key: "ArrowLeft", mods: { ctrlKey: true }, kind: "other", want: null },
    { name: "Option turns framing keys off", key: "0", mods: { altKey: true }, kind: "other", want: null },
    { name: "Command-Option-1 is no scene", key: "1", mods: { metaKey: true, altKey: true }, kind: "other", want: null },
    { name: "Command-Control-1 is no scene", key: "1", mods: { metaKey: true, ctrlKey: true }, kind: "other", want: null },
    { name: "Control-1 is no scene (Command is Meta)", key: "1", mods: { ctrlKey: true }, kind: "other", want: null },
    { name: "Command-0 is not a scene", key: "0", mods: { metaKey: true }, kind: "other", want: null },
    { name: "Control-comma is not Settings", key: ",", mods: { ctrlKey: true }, kind: "other", want: null },
    { name: "a plain 1 does nothing", key: "1", kind: "other", want: null },
    { name: "typing m in a text field", key: "m", kind: "text", want: null },
    { name: "typing 0 in a list", key: "0", kind: "list", want: null },
    { name: "m on a slider still mirrors", key: "m", kind: "slider", want: { do: "mirror" } },
    { name: "the arrows stay with a slider", key: "ArrowRight", kind: "slider", want: null },
    { name: "the arrows stay with a radio", key: "ArrowDown", kind: "radio", want: null },
    { name: "+ on a radio still zooms", key: "+", kind: "radio", want: { do: "zoom", step: 0.25 } },
    { name: "Settings from a text field", key: ",", mods: { metaKey: true }, kind: "text", want: { do: "settings" } },
    { name: "a scene from a text field", key: "2", mods: { metaKey: true }, kind: "text", want: { do: "scene", index: 1 } },
    { name: "Escape in a list does not go back", key: "Escape", kind: "list", want: { do: "escape", back: false } },
    { name: "Escape in a text field goes back", key: "Escape", kind: "text", want: { do: "escape", back: true } },
    { name: "other keys do nothing", key: "x", kind: "other", want: null },
    { name: "Tab does nothing here", key: "Tab", kind: "other", want: null },
  ];
  for (const c of cases) assert.deepEqual(keyAction(press(c.key, c.mods), c.kind, false), c.want, c.name);
});
