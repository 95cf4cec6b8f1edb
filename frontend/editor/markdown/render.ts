// The live rendering of a block's source: formatting becomes elements, while
// every delimiter stays as marker text, so the rendering's text is the source.
// The result is plain data (and an HTML string built from it); the editor
// turns it into elements.

import { parseInline, type InlineNode } from "./inline";
import { parseReferenceDestination, type ReferenceKind } from "./links";

export interface RenderedElement {
  readonly tag: "strong" | "em" | "del" | "code" | "span";
  readonly classes: readonly string[];
  /** Data attributes by their dataset name (markdownRange → data-markdown-range). */
  readonly dataset: Readonly<Record<string, string>>;
  readonly title?: string;
  /** Marker spans are hidden from assistive technology. */
  readonly ariaHidden?: boolean;
  readonly children: readonly RenderedPiece[];
}

/** A text node (a string) or an element. */
export type RenderedPiece = string | RenderedElement;

export interface ReferenceDisplay {
  /** The status of the named document or source in the editor's catalogue, "missing" when absent. */
  readonly status: string;
  /** How the status reads in the tooltip. */
  readonly statusText: string;
}

export interface RenderOptions {
  /** Looks a reference up in the editor's reference catalogue. */
  readonly describeReference?: (kind: ReferenceKind, id: string) => ReferenceDisplay | undefined;
  /** Whether link reference definitions may open the text (not in a heading or a table cell). */
  readonly definitions?: boolean;
}

const kTags: Record<string, RenderedElement["tag"]> = {
  strong: "strong",
  emphasis: "em",
  strikethrough: "del",
  inlineCode: "code",
  link: "span",
  image: "span",
};

const kReferenceTooltip: Record<ReferenceKind, string> = { document: "文档", source: "工作区资料" };

function marker(text: string): RenderedElement {
  return { tag: "span", classes: ["markdown-marker"], dataset: {}, ariaHidden: true, children: [text] };
}

function renderNode(source: string, node: InlineNode, options: RenderOptions): RenderedPiece[] {
  if (node.kind === "text" || node.kind === "softBreak") return [source.slice(node.start, node.end)];
  const classes = ["markdown-node", `markdown-${node.kind}`];
  const dataset: Record<string, string> = {
    markdownRange: `${node.start}:${node.end}`,
    markdownContentRange: `${node.contentStart}:${node.contentEnd}`,
  };
  let title: string | undefined;
  if (node.kind === "link") {
    const destination = node.destination ?? "";
    // "markdown-link" is already the kind's class.
    dataset.markdownDestination = destination;
    title = destination;
    const reference = parseReferenceDestination(destination);
    if (reference) {
      const display = options.describeReference?.(reference.kind, reference.id) ?? {
        status: "missing",
        statusText: "missing",
      };
      classes.push("markdown-reference", `reference-${reference.kind}`, `reference-status-${display.status}`);
      dataset.referenceKind = reference.kind;
      dataset.referenceId = reference.id;
      title = `${kReferenceTooltip[reference.kind]} · ${display.statusText}`;
    }
  } else if (node.kind === "image") {
    title = node.destination ?? "";
  }
  const content: RenderedPiece[] =
    node.kind === "inlineCode" ? [source.slice(node.contentStart, node.contentEnd)] : renderNodes(source, node.children, options);
  const children: RenderedPiece[] = [];
  const opening = source.slice(node.start, node.contentStart);
  const closing = source.slice(node.contentEnd, node.end);
  if (opening !== "") children.push(marker(opening));
  children.push(...content.filter((piece) => piece !== ""));
  if (closing !== "") children.push(marker(closing));
  const element: RenderedElement = { tag: kTags[node.kind] ?? "span", classes, dataset, children };
  return [title === undefined ? element : { ...element, title }];
}

/** The rendering of nodes of a source's reading. */
export function renderNodes(source: string, nodes: readonly InlineNode[], options: RenderOptions): RenderedPiece[] {
  return nodes.flatMap((node) => renderNode(source, node, options));
}

/** The rendering of a whole source. */
export function renderInline(source: string, options: RenderOptions = {}): RenderedPiece[] {
  return renderNodes(source, parseInline(source, { definitions: options.definitions }), options);
}

/** The text a rendering shows, markers included: always the source. */
export function renderedText(pieces: readonly RenderedPiece[]): string {
  return pieces.map((piece) => (typeof piece === "string" ? piece : renderedText(piece.children))).join("");
}

/** The text without the marker spans (a link's visible label). */
export function visibleText(pieces: readonly RenderedPiece[]): string {
  return pieces
    .map((piece) => {
      if (typeof piece === "string") return piece;
      return piece.classes.includes("markdown-marker") ? "" : visibleText(piece.children);
    })
    .join("");
}

/** The lengths of the text nodes in document order (for offset mapping). */
export function textNodeLengths(pieces: readonly RenderedPiece[]): number[] {
  return pieces.flatMap((piece) => (typeof piece === "string" ? [piece.length] : textNodeLengths(piece.children)));
}

function escapeHtml(text: string): string {
  return text.replace(/&/gu, "&amp;").replace(/</gu, "&lt;").replace(/>/gu, "&gt;").replace(/"/gu, "&quot;");
}

function datasetAttribute(name: string): string {
  return `data-${name.replace(/[A-Z]/gu, (ch) => `-${ch.toLowerCase()}`)}`;
}

/** The attributes of a rendered element, names and values, in the order its markup writes them. */
export function renderedAttributes(piece: RenderedElement): Array<readonly [string, string]> {
  const attributes: Array<readonly [string, string]> = [["class", piece.classes.join(" ")]];
  for (const name in piece.dataset) attributes.push([datasetAttribute(name), piece.dataset[name] ?? ""]);
  if (piece.title !== undefined) attributes.push(["title", piece.title]);
  if (piece.ariaHidden) attributes.push(["aria-hidden", "true"]);
  return attributes;
}

/** The rendering as HTML (for views that write markup rather than build elements). */
export function renderedHtml(pieces: readonly RenderedPiece[]): string {
  return pieces
    .map((piece) => {
      if (typeof piece === "string") return escapeHtml(piece);
      let attributes = "";
      for (const [name, value] of renderedAttributes(piece)) attributes += ` ${name}="${escapeHtml(value)}"`;
      return `<${piece.tag}${attributes}>${renderedHtml(piece.children)}</${piece.tag}>`;
    })
    .join("");
}

export interface RenderedElementState {
  /** An input method is composing in the element. */
  readonly composing: boolean;
  /** The element's current text. */
  readonly text: string;
  /** The source it was last rendered from, if any. */
  readonly renderedSource: string | undefined;
}

/**
 * Whether an element must be re-rendered to show `source`: never while an
 * input method composes in it (that would break the composition), else only
 * when its text or the source it was rendered from differs.
 */
export function needsRerender(element: RenderedElementState, source: string): boolean {
  if (element.composing) return false;
  return element.text !== source || element.renderedSource !== source;
}
