// @vitest-environment jsdom
// Ctrl+Z at the window: which key and which focused element undo the
// document. What may cover the document is checked through the whole window,
// as it is wired, in documentUndoKey.page.test.tsx.

import { describe, expect, it } from "vitest";
import { kUncovered, takesDocumentUndo, type UndoKey } from "../../workspace/documentUndoKey";

// jsdom has no editing: an element is editable inside an element marked so, as in the engine.
Object.defineProperty(HTMLElement.prototype, "isContentEditable", {
  configurable: true,
  get(this: HTMLElement) {
    return this.closest('[contenteditable="true"]') !== null;
  },
});

function targetOf(html: string | null): EventTarget | null {
  if (html === null) return null;
  document.body.innerHTML = html;
  return document.querySelector("[data-target]");
}

const ctrlZ = (target: EventTarget | null, change: Partial<UndoKey> = {}): UndoKey => ({
  key: "z",
  ctrlKey: true,
  metaKey: false,
  shiftKey: false,
  altKey: false,
  target,
  ...change,
});

describe("Ctrl+Z at the window", () => {
  const onButton = '<button data-target="">撤销</button>';

  const cases: Array<[string, UndoKey, boolean, boolean]> = [
    ["on a button, nothing open", ctrlZ(targetOf(onButton)), true, true],
    ["on the page itself", ctrlZ(targetOf(null)), true, true],
    ["⌘Z", ctrlZ(targetOf(onButton), { ctrlKey: false, metaKey: true }), true, true],
    ["Z with Shift lock", ctrlZ(targetOf(onButton), { key: "Z" }), true, true],
    [
      "in a block of the document",
      ctrlZ(targetOf('<div class="document-stage"><div contenteditable="true" data-target=""></div></div>')),
      true,
      true,
    ],
    ["in the title field", ctrlZ(targetOf('<textarea data-target=""></textarea>')), true, false],
    ["in an input", ctrlZ(targetOf('<input data-target="" />')), true, false],
    ["in editable content outside the document", ctrlZ(targetOf('<div contenteditable="true" data-target=""></div>')), true, false],
    ["with Shift", ctrlZ(targetOf(onButton), { shiftKey: true }), true, false],
    ["with Alt", ctrlZ(targetOf(onButton), { altKey: true }), true, false],
    ["another key", ctrlZ(targetOf(onButton), { key: "y" }), true, false],
    ["without Control", ctrlZ(targetOf(onButton), { ctrlKey: false }), true, false],
    ["on an archived document", ctrlZ(targetOf(onButton)), false, false],
  ];
  it.each(cases)("%s", (_name, event, active, undoes) => {
    expect(takesDocumentUndo(event, kUncovered, active)).toBe(undoes);
  });
});
