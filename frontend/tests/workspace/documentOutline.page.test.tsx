// @vitest-environment jsdom
// The outline of a long document: its list scrolls within the stage's height and, past a few
// hundred entries, holds only the entries in sight, each reachable by scrolling the list.

import { act, createRef } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { DocumentOutline } from "../../workspace/DocumentOutline";
import type { OutlineEntry } from "../../workspace/outline";
import { installResizeObserverStub } from "../support/resizeObserverStub";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let container: HTMLDivElement;
let root: Root;

beforeEach(() => {
  (globalThis as { CSS?: { escape(text: string): string } }).CSS ??= { escape: (text) => text };
  localStorage.clear();
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
});

afterEach(() => {
  act(() => root.unmount());
  container.remove();
});

const entries = (count: number): OutlineEntry[] =>
  Array.from({ length: count }, (_, index) => ({
    blockId: `h${index}`,
    index: index * 10,
    level: 1 + (index % 3),
    text: `第 ${index} 节`,
  }));

/**
 * The docked outline of `count` entries beside a stage 600 px high, whose heading rows (those of
 * `rows`) stand 30 px apart from 1,500 px above the stage's top.
 */
async function show(count: number, rows: readonly number[] = []): Promise<HTMLOListElement> {
  const stage = document.createElement("div");
  Object.defineProperty(stage, "clientHeight", { value: 600 });
  for (const index of rows) {
    const row = document.createElement("p");
    row.dataset.blockId = `h${index}`;
    row.getBoundingClientRect = () => ({ top: index * 30 - 1500 }) as DOMRect;
    stage.append(row);
  }
  container.append(stage);
  const ref = createRef<HTMLElement>();
  (ref as { current: HTMLElement | null }).current = stage;
  await act(async () => root.render(<DocumentOutline documentId="d" entries={entries(count)} stage={ref} stageWidth={1200} />));
  return container.querySelector<HTMLOListElement>(".outline-entries")!;
}

const shown = () => [...container.querySelectorAll(".outline-entry")].map((entry) => entry.textContent);
const spacers = () =>
  [...container.querySelectorAll<HTMLElement>('.outline-entries > li[aria-hidden="true"]')].map((li) => li.style.height);

describe("a long document's outline", () => {
  it("keeps an ordinary outline whole, scrolling within the stage's height", async () => {
    const list = await show(120);
    expect(shown()).toHaveLength(120);
    expect(list.classList.contains("is-windowed")).toBe(false);
    expect(list.style.maxHeight).toBe("544px");
  });

  it("shows the entries in sight of a long outline and the rest as they are scrolled to", async () => {
    const list = await show(20000);
    expect(list.classList.contains("is-windowed")).toBe(true);
    // 544 px of 22 px entries in sight, and 20 beyond the edge.
    expect(shown()).toHaveLength(45);
    expect(shown()[0]).toBe("第 0 节");
    expect(spacers()).toStrictEqual([`${(20000 - 45) * 22}px`]);

    await act(async () => {
      list.scrollTop = 10000 * 22;
      list.dispatchEvent(new Event("scroll"));
    });
    expect(shown()[0]).toBe("第 9980 节");
    expect(shown()).toContain("第 10000 节");
    expect(shown()).toHaveLength(65);
    // The spacers and the entries keep the list's whole height.
    expect(spacers()).toStrictEqual([`${9980 * 22}px`, `${(20000 - 10045) * 22}px`]);

    await act(async () => {
      list.scrollTop = 20000 * 22 - 544;
      list.dispatchEvent(new Event("scroll"));
    });
    expect(shown().at(-1)).toBe("第 19999 节");

    // Collapsed and expanded again, the list is made anew at its top, and shows its top.
    const toggle = container.querySelector<HTMLButtonElement>(".outline-toggle")!;
    await act(async () => toggle.click());
    await act(async () => toggle.click());
    expect(shown()[0]).toBe("第 0 节");
    expect(spacers()).toStrictEqual([`${(20000 - 45) * 22}px`]);
  });

  it("opens where the stage stands, and follows the stage but not its own scrolling", async () => {
    // The list has a layout here: 544 px in sight.
    Object.defineProperty(HTMLOListElement.prototype, "clientHeight", { configurable: true, get: () => 544 });
    const observers = installResizeObserverStub();
    try {
      // A gap of rows not made yet, 30 px to a heading, puts 第 10000 节 90 px below the stage's top.
      const stage = document.createElement("div");
      Object.defineProperty(stage, "clientHeight", { value: 600 });
      const gap = document.createElement("div");
      gap.className = "row-gap";
      Object.assign(gap.dataset, { gapFrom: "0", gapTo: String(20000 * 10) });
      let gapTop = 90 - 10000 * 30;
      gap.getBoundingClientRect = () => ({ top: gapTop, height: 20000 * 30 }) as DOMRect;
      stage.append(gap);
      container.append(stage);
      const ref = createRef<HTMLElement>();
      (ref as { current: HTMLElement | null }).current = stage;
      await act(async () => root.render(<DocumentOutline documentId="d" entries={entries(20000)} stage={ref} stageWidth={1200} />));
      const list = container.querySelector<HTMLOListElement>(".outline-entries")!;
      const current = () => container.querySelector('.outline-entry[aria-current="location"]')?.textContent;
      expect(current()).toBe("第 10000 节");
      // In the middle of the list's sight.
      expect(list.scrollTop).toBe(10000 * 22 - (544 - 22) / 2);
      expect(shown()).toContain("第 10000 节");

      // The person scrolls the list to its top: it stays there.
      await act(async () => {
        list.scrollTop = 0;
        list.dispatchEvent(new Event("scroll"));
      });
      expect(list.scrollTop).toBe(0);
      expect(shown()[0]).toBe("第 0 节");

      // The stage moves on to 第 15000 节: the list follows.
      gapTop = 90 - 15000 * 30;
      await act(async () => {
        stage.dispatchEvent(new Event("scroll"));
        await new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));
      });
      expect(current()).toBe("第 15000 节");
      expect(shown()).toContain("第 15000 节");

      // Rows measured anew move 第 15200 节 to the stage's top without a scroll: the outline sees it.
      gapTop = 90 - 15200 * 30;
      await act(async () => {
        observers.resize();
        await new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));
      });
      expect(current()).toBe("第 15200 节");
    } finally {
      observers.remove();
      delete (HTMLOListElement.prototype as { clientHeight?: number }).clientHeight;
    }
  });

  const rows = (count: number, without: readonly number[] = []) =>
    Array.from({ length: count }, (_, index) => index).filter((index) => !without.includes(index));
  it.each([
    ["the last heading at most 96 px below the stage's top", rows(100), "第 53 节"],
    ["a heading without a row passed over", rows(100, [53]), "第 52 节"],
    ["several headings without rows passed over", rows(100, [48, 49, 50, 51, 52, 53]), "第 47 节"],
    ["no row at all: the first heading", [], "第 0 节"],
  ])("marks where the stage stands: %s", async (_name, present, expected) => {
    await show(100, present);
    expect(container.querySelector('.outline-entry[aria-current="location"]')?.textContent).toBe(expected);
  });
});
