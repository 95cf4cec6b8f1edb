// @vitest-environment jsdom
// The search panel over its results: the place of a presentation's result is
// shown as the store answered it, alike in its row, its preview and the hidden
// status line; the arrows keep the highlighted result in sight in the
// scrolling list.

import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { installShellTransport } from "../../client/transport";
import { SearchPanel } from "../../workspace/SearchPanel";
import type { WorkspaceSearchResult } from "../../workspace/types";
import { FakeShell } from "../support/fakeShell";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const result = (index: number): WorkspaceSearchResult => ({
  kind: "source",
  sourceFileId: "deck",
  sourceChunkId: `c${index}`,
  title: "deck.pptx",
  location: `预算 · 第 ${index} 页`,
  excerpt: `第 ${index} 段`,
  updatedAt: "2026-12-01T00:00:00Z",
});
const results = Array.from({ length: 40 }, (_, index) => result(index + 1));

let shell: FakeShell;
let container: HTMLDivElement;
let root: Root;
let scrolled: Array<[Element, unknown]>;

beforeEach(async () => {
  vi.useFakeTimers();
  shell = new FakeShell().install();
  shell.answer("search_workspace", () => results);
  scrolled = [];
  HTMLElement.prototype.scrollIntoView = function (this: HTMLElement, options?: boolean | ScrollIntoViewOptions) {
    scrolled.push([this, options]);
  };
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
  const noop = () => undefined;
  await act(async () => root.render(<SearchPanel query="Orbit" onQueryChange={noop} onClose={noop} onOpenResult={noop} />));
  // Whatever the time the search waits after the last keystroke, its answer shows.
  await act(async () => {
    await vi.runOnlyPendingTimersAsync();
  });
  expect(container.querySelectorAll('[role="option"]')).toHaveLength(40);
});

afterEach(async () => {
  await act(async () => root.unmount());
  container.remove();
  installShellTransport(undefined);
  vi.useRealTimers();
  delete (HTMLElement.prototype as Partial<HTMLElement>).scrollIntoView;
});

const status = () => container.querySelector('.search-panel > [role="status"]')?.textContent;
const highlighted = () => container.querySelector('[role="option"][aria-selected="true"]');
const arrow = (key: string) =>
  act(async () => void container.querySelector(".search-input")!.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true })));

it("shows a slide's place as answered, alike in the row, the preview and the status line", () => {
  expect(highlighted()?.querySelector(".search-location")?.textContent).toBe("预算 · 第 1 页");
  expect(container.querySelector(".search-preview .search-location")?.textContent).toBe("预算 · 第 1 页");
  expect(status()).toBe("共 40 项结果，当前选择 deck.pptx，预算 · 第 1 页");
});

it("keeps the highlighted result in sight as the arrows move it", async () => {
  for (const [key, shown] of [
    ["ArrowDown", 2],
    ["ArrowDown", 3],
    ["ArrowUp", 2],
  ] as const) {
    await arrow(key);
    expect(highlighted()?.querySelector(".search-location")?.textContent).toBe(`预算 · 第 ${shown} 页`);
    expect(scrolled.at(-1)).toStrictEqual([highlighted(), { block: "nearest" }]);
    expect(status()).toBe(`共 40 项结果，当前选择 deck.pptx，预算 · 第 ${shown} 页`);
  }
});
