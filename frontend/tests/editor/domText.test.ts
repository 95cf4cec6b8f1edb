// @vitest-environment jsdom
// Repainting a block's element after the browser's own edit changes only what
// the rendering changes, and ends where painting the new text afresh ends:
// the same elements, attributes and text, and the caret at the same source
// offset, whether the edit was watched (the repaint then goes over what the
// edit reached) or not. Seeded edits (typing, deleting, replacing) over texts
// of marks, code spans, links, autolinks, escapes, line breaks, CJK and Latin
// words.

import { describe, expect, it } from "vitest";
import { domPosition, elementSelection, elementText, paintSource, repaintAfterEdit, selectOffsets, watchEdit } from "../../editor/domText";

/** The element's markup with every element's attributes in one order, so that two paintings compare. */
function normalised(node: Node): string {
  if (node.nodeType === Node.TEXT_NODE) return JSON.stringify((node as Text).data);
  const element = node as Element;
  const attributes = element
    .getAttributeNames()
    .sort()
    .map((name) => `${name}=${JSON.stringify(element.getAttribute(name))}`)
    .join(" ");
  return `<${element.localName} ${attributes}>${[...element.childNodes].map(normalised).join("")}</${element.localName}>`;
}

function host(): HTMLElement {
  document.body.innerHTML = '<div data-kind="paragraph"><div contenteditable="true"></div></div>';
  return document.querySelector<HTMLElement>("[contenteditable]")!;
}

/** What painting `source` afresh gives. */
function painted(source: string, code: boolean): string {
  const element = document.createElement("div");
  document.querySelector("[data-kind]")!.append(element);
  paintSource(element, source, code);
  const markup = [...element.childNodes].map(normalised).join("");
  element.remove();
  return markup;
}

/** The browser's own edit: `removed` characters at `at` replaced by `inserted`, inside one text node where it can. */
function browserEdit(element: HTMLElement, at: number, removed: number, inserted: string): void {
  const { node, offset } = domPosition(element, at);
  if (node instanceof Text) {
    const take = Math.min(removed, node.data.length - offset);
    node.replaceData(offset, take, inserted);
    // What lies beyond this text node goes from the following ones.
    let left = removed - take;
    const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
    walker.currentNode = node;
    for (let next = walker.nextNode() as Text | null; next && left > 0; next = walker.nextNode() as Text | null) {
      const cut = Math.min(left, next.data.length);
      next.deleteData(0, cut);
      left -= cut;
    }
  } else {
    element.append(inserted);
  }
  selectOffsets(element, at + inserted.length);
}

function seeded(seed: number): () => number {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const kTokens = [
  "**",
  "*",
  "~~",
  "_",
  "`",
  "[",
  "](u)",
  "<https://e.org>",
  "\\*",
  "\n",
  " ",
  "春眠",
  "晓",
  "word",
  "x",
  "《",
  "》",
  "：",
  "![",
];

describe("repainting after an edit", () => {
  it("changes no element and leaves the caret alone when typing only moves source ranges", () => {
    const element = host();
    const source = "春眠**不觉**晓，处处*闻*啼鸟，`夜来`风雨声";
    paintSource(element, source, false);
    const marks = [...element.querySelectorAll(".markdown-node")];
    const at = source.indexOf("晓") + 1;
    watchEdit(element);
    browserEdit(element, at, 0, "x");
    const caret = getSelection()!.anchorNode;
    const typed = elementText(element);
    expect(repaintAfterEdit(element, typed, false)).toBe(true);
    expect([...element.querySelectorAll(".markdown-node")]).toEqual(marks);
    expect(getSelection()!.anchorNode).toBe(caret);
    expect(marks.map((mark) => (mark as HTMLElement).dataset.markdownRange)).toEqual(["2:8", "13:16", "19:23"]);
    expect([...element.childNodes].map(normalised).join("")).toBe(painted(typed, false));
  });

  it("goes over the nodes a watched edit reached, not the whole paragraph", () => {
    const element = host();
    const source = Array.from({ length: 200 }, (_, i) => `春眠${["**不觉**", "*晓*", "`处处`", "~~闻~~"][i % 4]}啼鸟`).join("");
    const reads = (watched: boolean) => {
      paintSource(element, source, false);
      if (watched) watchEdit(element);
      browserEdit(element, source.length - 3, 0, "x");
      const read = Element.prototype.getAttribute;
      let count = 0;
      Element.prototype.getAttribute = function (this: Element, name: string) {
        count += 1;
        return read.call(this, name);
      };
      try {
        repaintAfterEdit(element, elementText(element), false);
      } finally {
        Element.prototype.getAttribute = read;
      }
      expect([...element.childNodes].map(normalised).join("")).toBe(painted(elementText(element), false));
      return count;
    };
    expect(reads(true)).toBeLessThan(20);
    expect(reads(false)).toBeGreaterThan(500);
  });

  it("changes nothing when nothing differs", () => {
    const element = host();
    paintSource(element, "a **b** c", false);
    expect(repaintAfterEdit(element, "a **b** c", false)).toBe(false);
  });

  it.each([20261621, 20261622, 20261623])("ends as painting afresh ends (seed %i)", (seed) => {
    const random = seeded(seed);
    const pick = <T>(list: readonly T[]): T => list[Math.floor(random() * list.length)]!;
    const element = host();
    const failures: string[] = [];
    for (let round = 0; round < 400 && failures.length < 3; round += 1) {
      const code = random() < 0.1;
      const source = Array.from({ length: 1 + Math.floor(random() * 12) }, () => pick(kTokens)).join("");
      paintSource(element, source, code);
      const at = Math.floor(random() * (source.length + 1));
      const removed = random() < 0.3 ? Math.floor(random() * (source.length - at + 1)) : 0;
      const inserted = random() < 0.8 ? Array.from({ length: 1 + Math.floor(random() * 2) }, () => pick(kTokens)).join("") : "";
      const watched = random() < 0.7;
      if (watched) watchEdit(element);
      browserEdit(element, at, removed, inserted);
      const typed = elementText(element);
      const expected = source.slice(0, at) + inserted + source.slice(at + removed);
      const caret = at + inserted.length;
      repaintAfterEdit(element, typed, code);
      const problem =
        typed !== expected
          ? `the edit left ${JSON.stringify(typed)}`
          : [...element.childNodes].map(normalised).join("") !== painted(typed, code)
            ? "other markup than painting afresh"
            : elementText(element) !== typed
              ? "other text"
              : elementSelection(element)?.focus !== caret
                ? `the caret at ${elementSelection(element)?.focus} instead of ${caret}`
                : null;
      if (problem !== null)
        failures.push(
          `${JSON.stringify(source)} → ${JSON.stringify(expected)}${code ? " (code)" : ""}${watched ? " (watched)" : ""}: ${problem}`,
        );
    }
    expect(failures).toEqual([]);
  });
});
