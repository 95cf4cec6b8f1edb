// @vitest-environment jsdom
// MermaidDiagram while it draws: the first drawing says so; a drawing of a changed source (a
// label being typed) keeps the drawing before in its place until it is ready, so nothing below
// the diagram moves; an answer of an earlier source is not shown.

import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, expect, it, vi } from "vitest";

const renders = vi.hoisted(() => new Map<string, { resolve: (svg: string) => void; reject: (error: Error) => void }>());
vi.mock("../../../editor/mermaid/render", () => ({
  mermaidRenderer: () => ({
    render: (source: string) =>
      new Promise<{ svg: string; width: number; height: number }>((resolve, reject) => {
        renders.set(source, { resolve: (svg) => resolve({ svg, width: 1, height: 1 }), reject });
      }),
  }),
}));

import { MermaidDiagram } from "../../../editor/mermaid/MermaidDiagram";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let container: HTMLDivElement;
let root: Root;

beforeEach(() => {
  renders.clear();
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
});

afterEach(() => {
  act(() => root.unmount());
  container.remove();
});

const show = (source: string) => act(async () => root.render(<MermaidDiagram source={source} appearance="light" />));
const answer = (source: string, svg: string) => act(async () => renders.get(source)!.resolve(svg));
const fail = (source: string) => act(async () => renders.get(source)!.reject(new Error("Mermaid source rejected: empty")));
const shown = () => {
  const box = container.querySelector(".mermaid-diagram")!;
  return { text: box.textContent, busy: box.getAttribute("aria-busy") === "true", loading: box.matches(".mermaid-diagram--loading") };
};

it("keeps the drawing before in place while a changed source draws, and shows only the latest answer", async () => {
  await show("flowchart LR\n  A --> B");
  expect(shown()).toEqual({ text: "正在绘制图表…", busy: false, loading: true });
  await answer("flowchart LR\n  A --> B", "<svg><text>first</text></svg>");
  expect(shown()).toEqual({ text: "first", busy: false, loading: false });
  // Two keystrokes of a label: neither shows a placeholder; the first one's late answer is not drawn.
  await show("flowchart LR\n  A[x] --> B");
  expect(shown()).toEqual({ text: "first", busy: true, loading: false });
  await show("flowchart LR\n  A[xy] --> B");
  await answer("flowchart LR\n  A[x] --> B", "<svg><text>stale</text></svg>");
  expect(shown()).toEqual({ text: "first", busy: true, loading: false });
  await answer("flowchart LR\n  A[xy] --> B", "<svg><text>latest</text></svg>");
  expect(shown()).toEqual({ text: "latest", busy: false, loading: false });
});

it("keeps the source's fallback while a changed source draws after a failure", async () => {
  await show("sequenceDiagram");
  await fail("sequenceDiagram");
  expect(shown().text).toContain("图表无法渲染，已显示源码。");
  await show("flowchart LR\n  A --> B");
  expect(shown()).toMatchObject({ busy: true, loading: false });
  expect(shown().text).toContain("flowchart LR");
  await answer("flowchart LR\n  A --> B", "<svg><text>drawn</text></svg>");
  expect(shown()).toEqual({ text: "drawn", busy: false, loading: false });
});
