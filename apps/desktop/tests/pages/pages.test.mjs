// lib/pages: going to a page, the cut-back that stops loops, and going back.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createPageStack } from "../../../../apps/desktop/ui/lib/pages.js";

const PAGES = ["root", "samples", "advanced", "settings"];

test("go, back and the cut-back", () => {
  const cases = [
    { name: "go and back", steps: ["advanced", "back"], want: ["root"] },
    { name: "samples from advanced, then back", steps: ["advanced", "samples", "back"], want: ["root", "advanced"] },
    { name: "advanced again from samples cuts back", steps: ["advanced", "samples", "advanced"], want: ["root", "advanced"] },
    { name: "the page shown does nothing", steps: ["settings", "settings"], want: ["root", "settings"] },
    { name: "an unknown page does nothing", steps: ["advanced", "nowhere"], want: ["root", "advanced"] },
    { name: "back from root does nothing", steps: ["back", "back"], want: ["root"] },
    { name: "root goes home", steps: ["advanced", "samples", "root"], want: ["root"] },
  ];
  for (const c of cases) {
    const pages = createPageStack(PAGES);
    for (const step of c.steps) (step === "back" ? pages.back() : pages.go(step));
    assert.deepEqual(pages.stack(), c.want, c.name);
  }
});

test("back remembers the page just left", () => {
  const pages = createPageStack(PAGES);
  pages.go("advanced");
  pages.go("samples");
  assert.equal(pages.back(), true);
  assert.equal(pages.lastLeft(), "samples");
  assert.equal(pages.top(), "advanced");
  pages.back();
  assert.equal(pages.lastLeft(), "advanced");
  assert.equal(pages.back(), false);
  assert.equal(pages.lastLeft(), "advanced");
});
