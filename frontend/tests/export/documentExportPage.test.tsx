// @vitest-environment jsdom
// The export window's page against a fake native side: it reads the snapshot
// once, renders the blocks, places one footer per page from the measured
// width and then asks for the PDF; a failed read shows the failure and sends
// nothing more.

import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const { renders } = vi.hoisted(() => ({ renders: [] as unknown[][] }));
vi.mock("../../editor/mermaid/render", () => ({
  mermaidRenderer: () => ({
    render: async (...args: unknown[]) => {
      renders.push(args);
      return { svg: '<svg role="img" aria-label="Mermaid 流程图"></svg>', width: 1, height: 1 };
    },
  }),
}));

import { installShellTransport } from "../../client/transport";
import { DocumentExportPage } from "../../export/DocumentExportPage";
import { kExportFontFamily } from "../../export/exportLayout";
import { FakeShell } from "../support/fakeShell";
import { fixtureBlock, fixtureDocument } from "../support/recordFixtures";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const blocks = [
  { id: "h", kind: "heading1", content: "中文标题", markdownSource: "中文标题" },
  { id: "q1", kind: "quote", content: "引用一", markdownSource: "引用一" },
  { id: "q2", kind: "paragraph", content: "", markdownSource: ">" },
  { id: "q3", kind: "quote", content: "引用二", markdownSource: "**引用二**" },
  { id: "u", kind: "unorderedListItem", content: "甲", markdownSource: "甲", properties: { indent: 1 } },
  { id: "o", kind: "orderedListItem", content: "乙", markdownSource: "乙", properties: { ordinal: 7 } },
  { id: "t", kind: "todo", content: "丙", markdownSource: "丙", properties: { checked: true } },
  { id: "l", kind: "paragraph", content: "x", markdownSource: "[站点](https://example.com) [文档](orvo-document:abc)" },
  { id: "i", kind: "image", content: "示意图", properties: { imageAlign: "left", imageSize: "small" } },
  {
    id: "m",
    kind: "codeBlock",
    content: "flowchart TD\n  A --> B\n",
    properties: { language: "mermaid" },
    body: { kind: "codeContent" as const, language: "mermaid", text: "flowchart TD\n  A --> B\n" },
  },
];

let container: HTMLDivElement;
let root: Root;
let shell: FakeShell;
let widthSpy: ReturnType<typeof vi.spyOn> | null = null;

beforeEach(() => {
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
  shell = new FakeShell().install();
  widthSpy = vi.spyOn(HTMLElement.prototype, "scrollWidth", "get").mockReturnValue(2 * 595 - 45);
});

afterEach(() => {
  act(() => root.unmount());
  container.remove();
  installShellTransport(undefined);
  widthSpy?.mockRestore();
});

async function settle(): Promise<void> {
  for (let round = 0; round < 20; round += 1) {
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 60));
    });
  }
}

describe("DocumentExportPage", () => {
  it("renders the snapshot, places a footer per page and then completes", async () => {
    shell.answer("get_document_export_snapshot", () => ({
      document: fixtureDocument({ id: "d1", title: "导出标题", blocks: blocks.map((block) => fixtureBlock(block)) }),
      imageDataUrls: { i: "data:image/png;base64,AA==" },
    }));
    await act(async () => root.render(<DocumentExportPage operationId="op-1" />));
    await settle();
    expect(shell.commands()).toStrictEqual(["get_document_export_snapshot", "complete_pdf_export"]);
    expect(shell.lastBody("complete_pdf_export")).toStrictEqual({ operationId: "op-1" });
    const page = container.querySelector(".document-export-page")!;
    expect(page.querySelector("header")!.textContent).toBe("导出标题");
    expect(page.querySelector("h1")!.textContent).toBe("中文标题");
    const quotes = [...page.querySelectorAll(".document-export-quote-run")];
    expect(quotes).toHaveLength(1);
    expect([...quotes[0]!.querySelectorAll("p")].map((p) => [p.className, p.textContent])).toStrictEqual([
      ["", "引用一"],
      ["is-empty", ""],
      ["", "引用二"],
    ]);
    expect(quotes[0]!.querySelector("strong")!.textContent).toBe("引用二");
    expect([...page.querySelectorAll(".export-list-marker")].map((node) => node.textContent)).toStrictEqual(["•", "7.", "☒"]);
    expect((page.querySelector(".export-list-item") as HTMLElement).style.paddingLeft).toBe("24px");
    expect(page.querySelector(".export-todo")!.classList.contains("is-checked")).toBe(true);
    expect(page.querySelector("a")!.getAttribute("href")).toBe("https://example.com");
    expect(page.querySelector(".export-reference")!.textContent).toBe("文档");
    const figure = page.querySelector("figure.export-document-image")!;
    expect(figure.className).toContain("is-align-left");
    expect(figure.className).toContain("is-size-small");
    expect(figure.querySelector("img")!.getAttribute("alt")).toBe("示意图");
    expect(page.querySelector(".export-mermaid-diagram svg")).not.toBeNull();
    // The labels are set in the page's face, whose glyphs keep their characters in the PDF.
    expect(renders.map(([, appearance, face]) => [appearance, face])).toStrictEqual([["light", kExportFontFamily]]);
    const footers = [...page.querySelectorAll<HTMLElement>(".document-export-footer")];
    expect(footers.map((footer) => [footer.style.left, footer.querySelector(".document-export-footer-page")!.textContent])).toStrictEqual([
      ["45px", "1/2"],
      ["640px", "2/2"],
    ]);
    expect(footers[0]!.querySelector("img")!.getAttribute("alt")).toBe("Orvo Plen");
  });

  it("shows the failure and sends nothing more when the snapshot cannot be read", async () => {
    shell.answer("get_document_export_snapshot", () => {
      throw { code: "PDF_EXPORT_EXPIRED", message: "PDF 导出内容已读取。" };
    });
    await act(async () => root.render(<DocumentExportPage operationId="op-1" />));
    await settle();
    expect(container.querySelector(".document-export-error")!.textContent).toBe("PDF 导出未完成。");
    expect(shell.commands()).toStrictEqual(["get_document_export_snapshot"]);
  });
});
