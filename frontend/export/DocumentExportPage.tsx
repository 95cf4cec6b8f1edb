// The page of one PDF export window: it reads the export's snapshot once,
// lays the document out as a row of A4 columns (one column is one PDF page,
// the page grows sideways), waits for fonts, pictures and diagrams, counts
// the pages, places one footer per page and then asks the native side to
// print it. Any failure shows "PDF 导出未完成。" and sends nothing more.

import { Fragment, useEffect, useRef, useState, type ReactNode } from "react";
import "../styles/export.css";
import { callCommand } from "../client/invoke";
import { listNumbers, nodeText, parseInline, type InlineNode } from "../editor/markdown";
import { MermaidDiagram, mermaidSourceOf, type DiagramBlockInput } from "../editor/mermaid";
import {
  footerLeft,
  groupExportBlocks,
  imageAlignClass,
  imageSizeClass,
  indentOf,
  isEmptyQuoteContinuation,
  kExportFontFamily,
  listMarker,
  pageCountOf,
  type ExportBlock,
} from "./exportLayout";

interface ExportDocument {
  readonly title: string;
  readonly blocks: readonly ExportBlock[];
}

interface PdfExportSnapshot {
  readonly document: ExportDocument;
  readonly imageDataUrls: Readonly<Record<string, string>>;
}

export const kExportFailed = "PDF 导出未完成。";
const kFontWaitMs = 3_000;
const kFrameCapMs = 50;
const kMarkdownInlineKinds = new Set([
  "paragraph",
  "heading1",
  "heading2",
  "heading3",
  "heading4",
  "heading5",
  "heading6",
  "unorderedListItem",
  "orderedListItem",
  "todo",
  "quote",
  "image",
  "fileReference",
]);
// The application's mark, drawn inline so the page needs no file.
const kIcon =
  "data:image/svg+xml;charset=utf-8," +
  encodeURIComponent(
    '<svg xmlns="http://www.w3.org/2000/svg" width="30" height="30" viewBox="0 0 30 30"><rect width="30" height="30" rx="7" fill="#4f6b59"/><circle cx="15" cy="15" r="7" fill="none" stroke="#fbfaf6" stroke-width="3"/></svg>',
  );

/** The next animation frame, or 50 ms: a hidden window may never paint. */
function nextFrame(): Promise<void> {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, kFrameCapMs);
    if (typeof requestAnimationFrame !== "function") return;
    requestAnimationFrame(() => {
      clearTimeout(timer);
      resolve();
    });
  });
}

async function fontsReady(): Promise<void> {
  await Promise.race([document.fonts?.ready ?? Promise.resolve(), new Promise((resolve) => setTimeout(resolve, kFontWaitMs))]);
}

async function imagesDecoded(root: HTMLElement): Promise<void> {
  await Promise.all(
    [...root.querySelectorAll("img")].map((image) =>
      typeof image.decode === "function" ? image.decode().catch(() => undefined) : undefined,
    ),
  );
  await nextFrame();
}

function forceLayout(root: HTMLElement): number {
  return root.getBoundingClientRect().height + root.offsetHeight;
}

// ---- Inline content.

function isWebLink(destination: string | undefined): boolean {
  return destination !== undefined && /^(https?:|mailto:)/i.test(destination);
}

function renderParsed(nodes: readonly InlineNode[], source: string): ReactNode[] {
  return nodes.map((node, index) => {
    const inner = () => renderParsed(node.children, source);
    switch (node.kind) {
      case "text":
        return <Fragment key={index}>{nodeText(source, node)}</Fragment>;
      case "softBreak":
        return <br key={index} />;
      case "strong":
        return <strong key={index}>{inner()}</strong>;
      case "emphasis":
        return <em key={index}>{inner()}</em>;
      case "strikethrough":
        return <del key={index}>{inner()}</del>;
      case "inlineCode":
        return <code key={index}>{source.slice(node.contentStart, node.contentEnd)}</code>;
      case "link":
        return isWebLink(node.destination) ? (
          <a key={index} href={node.destination}>
            {inner()}
          </a>
        ) : (
          <span key={index} className="export-reference">
            {inner()}
          </span>
        );
      case "image":
        return <Fragment key={index}>{inner()}</Fragment>;
    }
    return null;
  });
}

interface StructuredInline {
  readonly node?: {
    readonly kind?: string;
    readonly text?: string;
    readonly code?: string;
    readonly source?: string;
    readonly destination?: string;
  };
  readonly children?: readonly StructuredInline[];
}

function renderStructured(nodes: readonly StructuredInline[]): ReactNode[] {
  return nodes.map((entry, index) => {
    const node = entry.node ?? {};
    const inner = () => renderStructured(entry.children ?? []);
    switch (node.kind) {
      case "text":
        return <Fragment key={index}>{node.text ?? ""}</Fragment>;
      case "strong":
        return <strong key={index}>{inner()}</strong>;
      case "emphasis":
        return <em key={index}>{inner()}</em>;
      case "strikethrough":
        return <del key={index}>{inner()}</del>;
      case "link":
        return isWebLink(node.destination) ? (
          <a key={index} href={node.destination}>
            {inner()}
          </a>
        ) : (
          <span key={index} className="export-reference">
            {inner()}
          </span>
        );
      case "image":
        return <Fragment key={index}>{inner()}</Fragment>;
      case "inlineCode":
        return <code key={index}>{node.code ?? ""}</code>;
      case "softBreak":
        return <br key={index} />;
      case "inlineMath":
      case "rawExtension":
        return <Fragment key={index}>{node.source ?? ""}</Fragment>;
    }
    return null;
  });
}

function plainWithBreaks(text: string): ReactNode[] {
  return text.split("\n").flatMap((line, index) => (index === 0 ? [line] : [<br key={index} />, line]));
}

function bodyOf(block: ExportBlock): { readonly kind?: string; readonly [key: string]: unknown } | null {
  return typeof block.body === "object" && block.body !== null ? (block.body as { kind?: string }) : null;
}

export function inlineContent(block: ExportBlock): ReactNode[] {
  const body = bodyOf(block);
  if (body?.kind === "inlineContent" && Array.isArray(body["inlines"])) return renderStructured(body["inlines"] as StructuredInline[]);
  if (kMarkdownInlineKinds.has(block.kind)) {
    const source = isEmptyQuoteContinuation(block) ? "" : (block.markdownSource ?? block.content).replace(/\r\n?/g, "\n");
    // A heading's text opens with no link reference definitions, as the document reads it.
    return renderParsed(parseInline(source, { definitions: !block.kind.startsWith("heading") }), source);
  }
  return plainWithBreaks(block.content);
}

// ---- Blocks.

function ExportImage(props: { readonly block: ExportBlock; readonly url: string }) {
  const { block, url } = props;
  const [failed, setFailed] = useState(false);
  if (failed) return <p>{inlineContent(block)}</p>;
  return (
    <figure className={`export-document-image ${imageAlignClass(block)} ${imageSizeClass(block)}`}>
      <img src={url} alt={block.content.trim() === "" ? "图片" : block.content} onError={() => setFailed(true)} />
    </figure>
  );
}

function ExportTable(props: { readonly block: ExportBlock }) {
  const body = bodyOf(props.block)!;
  const alignments = (Array.isArray(body["alignments"]) ? body["alignments"] : []) as string[];
  const rows = body["rows"] as readonly (readonly { inlines?: StructuredInline[] }[])[];
  const align = (column: number) => {
    const value = alignments[column];
    return value === "center" || value === "right" ? value : "left";
  };
  const [head, ...rest] = rows;
  return (
    <table>
      <thead>
        <tr>
          {(head ?? []).map((cell, column) => (
            <th key={column} style={{ textAlign: align(column) }}>
              {renderStructured(cell.inlines ?? [])}
            </th>
          ))}
        </tr>
      </thead>
      <tbody>
        {rest.map((row, index) => (
          <tr key={index}>
            {row.map((cell, column) => (
              <td key={column} style={{ textAlign: align(column) }}>
                {renderStructured(cell.inlines ?? [])}
              </td>
            ))}
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function ExportBlockView(props: {
  readonly block: ExportBlock;
  /** An ordered list item: the number a Markdown reader gives it. */
  readonly listNumber?: number;
  readonly images: Readonly<Record<string, string>>;
  readonly onSettled: (blockId: string) => void;
}) {
  const { block, images } = props;
  const mermaid = mermaidSourceOf(block as DiagramBlockInput);
  if (mermaid !== null)
    return (
      <div className="export-mermaid-diagram">
        <MermaidDiagram source={mermaid} appearance="light" fontFamily={kExportFontFamily} onSettled={() => props.onSettled(block.id)} />
      </div>
    );
  const url = images[block.id];
  if (block.kind === "image" && url !== undefined) return <ExportImage block={block} url={url} />;
  const heading = /^heading([1-6])$/.exec(block.kind);
  if (heading) {
    const Tag = `h${heading[1]}` as "h1";
    return <Tag>{inlineContent(block)}</Tag>;
  }
  const marker = listMarker(block, props.listNumber);
  if (marker !== null) {
    const todo = block.kind === "todo";
    const checked = todo && block.properties?.["checked"] === true;
    return (
      <div
        className={`export-list-item${todo ? " export-todo" : ""}${checked ? " is-checked" : ""}`}
        style={{ paddingLeft: `${indentOf(block) * 24}px` }}
      >
        <span className="export-list-marker">{marker}</span>
        <span className="export-list-text">{inlineContent(block)}</span>
      </div>
    );
  }
  const body = bodyOf(block);
  if (block.kind === "codeBlock")
    return (
      <pre>
        <code>{body?.kind === "codeContent" && typeof body["text"] === "string" ? body["text"] : block.content}</code>
      </pre>
    );
  if (block.kind === "thematicBreak") return <hr />;
  if (block.kind === "table") {
    if (body?.kind === "tableContent" && Array.isArray(body["rows"])) return <ExportTable block={block} />;
    return <p>{block.content}</p>;
  }
  return <p>{inlineContent(block)}</p>;
}

// ---- The page.

export function DocumentExportPage(props: { readonly operationId: string }) {
  const { operationId } = props;
  const [snapshot, setSnapshot] = useState<PdfExportSnapshot | null>(null);
  const [settled, setSettled] = useState<ReadonlySet<string>>(new Set());
  const [pages, setPages] = useState<number | null>(null);
  const [failed, setFailed] = useState(false);
  const page = useRef<HTMLElement>(null);
  const steps = useRef({ fetched: false, laidOut: false, completed: false });

  useEffect(() => {
    if (steps.current.fetched) return;
    steps.current.fetched = true;
    callCommand("get_document_export_snapshot", { operationId }).then(
      (answer) => setSnapshot({ imageDataUrls: answer.imageDataUrls, document: answer.document }),
      () => setFailed(true),
    );
  }, [operationId]);

  const mermaidIds = snapshot
    ? snapshot.document.blocks.filter((block) => mermaidSourceOf(block as DiagramBlockInput) !== null).map((block) => block.id)
    : [];
  const allSettled = snapshot !== null && mermaidIds.every((id) => settled.has(id));

  useEffect(() => {
    if (!allSettled || failed || steps.current.laidOut) return;
    steps.current.laidOut = true;
    void (async () => {
      await fontsReady();
      const root = page.current;
      if (!root) throw new Error("PDF export page is unavailable");
      await imagesDecoded(root);
      forceLayout(root);
      await nextFrame();
      forceLayout(root);
      await nextFrame();
      setPages(pageCountOf(root.scrollWidth));
    })().catch(() => setFailed(true));
  }, [allSettled, failed]);

  useEffect(() => {
    if (pages === null || failed || steps.current.completed) return;
    steps.current.completed = true;
    void (async () => {
      const root = page.current;
      if (!root) throw new Error("PDF export page is unavailable");
      await imagesDecoded(root);
      forceLayout(root);
      await nextFrame();
      forceLayout(root);
      await nextFrame();
      forceLayout(root);
      await callCommand("complete_pdf_export", { operationId });
    })().catch(() => setFailed(true));
  }, [pages, failed, operationId]);

  if (failed) return <main className="document-export-error">{kExportFailed}</main>;
  if (!snapshot) return <main className="document-export-page" ref={page} />;
  const { document: exported, imageDataUrls } = snapshot;
  const onSettled = (blockId: string) => setSettled((current) => (current.has(blockId) ? current : new Set([...current, blockId])));
  const numbers = listNumbers(exported.blocks);
  return (
    <main className="document-export-page" ref={page}>
      <header>{exported.title}</header>
      {groupExportBlocks(exported.blocks).map((item) =>
        item.kind === "quoteRun" ? (
          <blockquote key={item.blocks[0]!.id} className="document-export-quote-run">
            {item.blocks.map((block) =>
              isEmptyQuoteContinuation(block) || block.content.trim() === "" ? (
                <p key={block.id} className="is-empty" />
              ) : (
                <p key={block.id}>{inlineContent(block)}</p>
              ),
            )}
          </blockquote>
        ) : (
          <ExportBlockView
            key={item.block.id}
            block={item.block}
            listNumber={numbers.get(item.block.id)}
            images={imageDataUrls}
            onSettled={onSettled}
          />
        ),
      )}
      {pages !== null
        ? Array.from({ length: pages }, (_, index) => (
            <footer key={index} className="document-export-footer" style={{ left: `${footerLeft(index)}px` }}>
              <span className="document-export-footer-title">{exported.title}</span>
              <img className="document-export-footer-icon" src={kIcon} width={30} height={30} alt="Orvo Plen" />
              <span className="document-export-footer-page">
                {index + 1}/{pages}
              </span>
            </footer>
          ))
        : null}
    </main>
  );
}
