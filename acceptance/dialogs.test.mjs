// A menu and the modal dialog it opens, in the program's own engine: the menu answers its keys, the
// dialog holds the focus with the page behind it inert (neither Tab nor a script's focus reaches
// it), and Escape gives the focus back to the button that opened the menu.
import { test } from "node:test";
import assert from "node:assert/strict";
import { eventually, scenario, signIn } from "./harness.mjs";

const key = {
  Tab: "\uE004",
  Enter: "\uE007",
  Escape: "\uE00C",
  End: "\uE010",
  Home: "\uE011",
  ArrowUp: "\uE013",
  ArrowDown: "\uE015",
};

scenario(test, "MenuKeysOpenAModalDialogThatLeavesThePageBehindOutOfReach", "13-dialogs", async (desktop) => {
  await desktop.standIn({ args: ["--fixtures", "large"] });
  await desktop.launch();
  await signIn(desktop);
  await desktop.script(`history.pushState({}, "", "/patients"); dispatchEvent(new PopStateEvent("popstate"));`);
  const trigger = 'button[aria-label^="Actions for "]';
  await eventually("the patients' rows", () => desktop.script(`return !!document.querySelector(${JSON.stringify(trigger)});`), 30000, 200);
  const triggerName = await desktop.script(`return document.querySelector(${JSON.stringify(trigger)}).getAttribute("aria-label");`);

  // Real key presses, as the engine delivers them to whatever holds the focus.
  const press = (...names) =>
    desktop.wd("POST", "/actions", {
      actions: [{ type: "key", id: "keyboard", actions: names.flatMap((n) => [{ type: "keyDown", value: key[n] ?? n }, { type: "keyUp", value: key[n] ?? n }]) }],
    });
  const focused = () => desktop.script(`const a = document.activeElement; return a ? (a.getAttribute("aria-label") ?? a.textContent.trim()) : null;`);

  await desktop.click(await desktop.find(trigger));
  await eventually("the menu's first item to take the focus", async () => (await focused()) === "View patient file", 10000, 100);
  const steps = [
    ["End", "Delete patient"],
    ["ArrowDown", "View patient file"],
    ["ArrowUp", "Delete patient"],
    ["Home", "View patient file"],
    ["e", "Edit patient"],
  ];
  for (const [name, want] of steps) {
    await press(name);
    assert.equal(await focused(), want, `after ${name}`);
  }
  await press("Escape");
  assert.equal(await focused(), triggerName, "Escape gives the focus back to the menu's button");
  assert.equal(await desktop.script(`return !!document.querySelector('[role="menu"]');`), false);

  await desktop.click(await desktop.find(trigger));
  await eventually("the menu again", async () => (await focused()) === "View patient file", 10000, 100);
  await press("End", "Enter");
  const state = () =>
    desktop.script(`
      const d = document.querySelector("dialog.ui-dialog-layer[open]");
      return d && { modal: d.matches(":modal"), name: d.getAttribute("aria-label"), inside: d.contains(document.activeElement) };`);
  const shown = await eventually("the delete dialog", state, 10000, 100);
  assert.deepEqual(shown, { modal: true, name: triggerName.replace(/^Actions for (.*)$/, "Delete $1?"), inside: true });
  await desktop.screenshot("13-dialogs-open");

  // Tab goes round the dialog's own controls only.
  for (let i = 0; i < 5; i++) {
    await press("Tab");
    assert.equal((await state()).inside, true, `Tab ${i + 1} stays in the dialog`);
  }
  // The page behind is inert: a script's focus on its search field does not move the focus there
  // (a page that only pulled a stray focus back would land on the dialog's first control instead).
  const behind = await desktop.script(`
    const d = document.querySelector("dialog.ui-dialog-layer[open]");
    const controls = [...d.querySelectorAll("button:not([disabled])")];
    const last = controls[controls.length - 1];
    last.focus();
    const field = document.querySelector('input[type="search"]');
    field.focus();
    const box = field.getBoundingClientRect();
    const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    return { stayed: document.activeElement === last, reached: document.activeElement === field, covered: !field.contains(hit) };`);
  assert.deepEqual(behind, { stayed: true, reached: false, covered: true });

  await press("Escape");
  await eventually("the dialog to close", async () => (await state()) === null, 10000, 100);
  assert.equal(await focused(), triggerName, "the focus comes back to the button that opened the menu");
});
