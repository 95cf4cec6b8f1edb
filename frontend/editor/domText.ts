// The editable element of a block as text: its rendering's text is the
// block's source, so a position in the element is the number of characters
// of text before it, and every offset the editor keeps is a source offset.

import { renderInline, renderedHtml, type RenderOptions, type SourceRange } from "./markdown";

/** The source offset of a DOM position inside `element`. */
export function offsetAt(element: HTMLElement, node: Node, offset: number): number {
  const range = element.ownerDocument.createRange();
  range.selectNodeContents(element);
  try {
    range.setEnd(node, offset);
  } catch {
    return 0;
  }
  return range.toString().length;
}

/** The selection inside `element` as source offsets {start, end}, and its anchor and focus; null when it is elsewhere. */
export function elementSelection(element: HTMLElement): (SourceRange & { anchor: number; focus: number }) | null {
  const selection = element.ownerDocument.getSelection();
  if (!selection || selection.rangeCount === 0 || !selection.anchorNode || !selection.focusNode) return null;
  if (!element.contains(selection.anchorNode) || !element.contains(selection.focusNode)) return null;
  const anchor = offsetAt(element, selection.anchorNode, selection.anchorOffset);
  const focus = offsetAt(element, selection.focusNode, selection.focusOffset);
  return { start: Math.min(anchor, focus), end: Math.max(anchor, focus), anchor, focus };
}

/** The DOM position of a source offset inside `element`. */
export function domPosition(element: HTMLElement, offset: number): { node: Node; offset: number } {
  const walker = element.ownerDocument.createTreeWalker(element, NodeFilter.SHOW_TEXT);
  let left = Math.max(0, offset);
  let last: Text | null = null;
  for (let node = walker.nextNode() as Text | null; node; node = walker.nextNode() as Text | null) {
    const length = node.data.length;
    if (left <= length) return { node, offset: left };
    left -= length;
    last = node;
  }
  return last ? { node: last, offset: last.data.length } : { node: element, offset: 0 };
}

/** A DOM range over source offsets of `element`. */
export function domRange(element: HTMLElement, start: number, end: number): Range {
  const range = element.ownerDocument.createRange();
  const from = domPosition(element, start);
  const to = domPosition(element, end);
  range.setStart(from.node, from.offset);
  range.setEnd(to.node, to.offset);
  return range;
}

/** Puts the browser selection on source offsets of `element` (anchor then focus). */
export function selectOffsets(element: HTMLElement, anchor: number, focus: number = anchor): void {
  const selection = element.ownerDocument.getSelection();
  if (!selection) return;
  const from = domPosition(element, anchor);
  const to = domPosition(element, focus);
  try {
    selection.setBaseAndExtent(from.node, from.offset, to.node, to.offset);
  } catch {
    // A node that left the document meanwhile: nothing to select.
  }
}

/**
 * A text ending in a line break draws no empty last line, so a caret after
 * that break would sit at the end of the line before it and what is typed
 * next would join that line. A trailing <br> gives the last line its box; it
 * has no text, so the element's text (the source) stays the same.
 */
const kTrailingBreak = '<br data-trailing-break="">';

function trailingBreak(source: string): string {
  return source.endsWith("\n") ? kTrailingBreak : "";
}

function escapedText(text: string): string {
  return text.replaceAll("&", "&amp;").replaceAll("<", "&lt;").replaceAll(">", "&gt;");
}

/**
 * How the document reads the text shown in `element`: a heading's text and a
 * table's cell open with no link reference definitions, any other block's may.
 */
function readingOf(element: HTMLElement, options: RenderOptions): RenderOptions {
  const host = element.closest<HTMLElement>("[data-cell], [data-kind]");
  const inlineOnly = host !== null && (host.dataset.cell !== undefined || (host.dataset.kind ?? "").startsWith("heading"));
  return inlineOnly ? { ...options, definitions: false } : options;
}

/** The markup `paintSource` gives `source`. */
function sourceMarkup(element: HTMLElement, source: string, code: boolean, options: RenderOptions): string {
  if (code) return escapedText(source) + trailingBreak(source);
  return source === "" ? "" : renderedHtml(renderInline(source, readingOf(element, options))) + trailingBreak(source);
}

/** Shows `source` as live Markdown in `element`; a code block shows its text as it is. */
export function paintSource(element: HTMLElement, source: string, code: boolean, options: RenderOptions = {}): void {
  if (code && !source.endsWith("\n")) {
    element.textContent = source;
    return;
  }
  element.innerHTML = sourceMarkup(element, source, code, options);
}

/**
 * After the browser's own edit: renders `source` only when the element's
 * markup is not already its rendering (plain typing inside a text run usually
 * is), keeping the selection at the same source offsets. Setting the selection
 * forces a layout, so an edit that changes no markup costs none. Answers
 * whether the element was rendered again.
 */
export function repaintAfterEdit(element: HTMLElement, source: string, code: boolean, options: RenderOptions = {}): boolean {
  const current = element.innerHTML;
  const wanted = code ? null : sourceMarkup(element, source, false, options);
  const plainCode =
    code &&
    !source.endsWith("\n") &&
    element.childNodes.length <= 1 &&
    (element.firstChild === null || element.firstChild.nodeType === Node.TEXT_NODE);
  if (plainCode || current === wanted) return false;
  const selection = elementSelection(element);
  paintSource(element, source, code, options);
  if (selection) selectOffsets(element, selection.anchor, selection.focus);
  return true;
}

/** The element's text, the block's new source after an input. */
export function elementText(element: HTMLElement): string {
  return element.textContent ?? "";
}
