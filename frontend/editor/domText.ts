// The editable element of a block as text: its rendering's text is the
// block's source, so a position in the element is the number of characters
// of text before it, and every offset the editor keeps is a source offset.
// Painting an element shows its source as live Markdown; after the browser's
// own edit, the element is repainted by what the edit reached, so a key typed
// in a long paragraph of marks costs what its change costs.

import {
  parseInline,
  renderNodes,
  renderedAttributes,
  renderedHtml,
  type InlineNode,
  type RenderedElement,
  type RenderedPiece,
  type RenderOptions,
  type SourceRange,
} from "./markdown";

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

/**
 * What an element was last painted from: its source, the reading's top-level
 * nodes and the element's children that show them (a run of text and soft
 * breaks is one text node, as the HTML parser makes it; the trailing break is
 * not among them), so that a repaint after an edit can keep the children the
 * edit did not reach.
 */
interface Painted {
  readonly source: string;
  readonly reading: RenderOptions;
  readonly nodes: readonly InlineNode[];
  readonly tops: readonly Node[];
  /** For each node, the index in `tops` of the child that shows it. */
  readonly topOf: readonly number[];
}

const kPainted = new WeakMap<HTMLElement, Painted>();

const isTextNode = (node: InlineNode) => node.kind === "text" || node.kind === "softBreak";

/** For each node, the index of the child that shows it; the number of children. */
function childIndices(nodes: readonly InlineNode[]): { topOf: number[]; count: number } {
  const topOf: number[] = [];
  let count = 0;
  nodes.forEach((node, index) => {
    if (index === 0 || !isTextNode(node) || !isTextNode(nodes[index - 1]!)) count += 1;
    topOf.push(count - 1);
  });
  return { topOf, count };
}

/** Notes what `element` now shows, or forgets it when its children are not those of the nodes. */
function remember(element: HTMLElement, source: string, reading: RenderOptions, nodes: readonly InlineNode[] | null): void {
  const tops = [...element.childNodes];
  if (tops.at(-1) instanceof HTMLBRElement && source.endsWith("\n")) tops.pop();
  const { topOf, count } = childIndices(nodes ?? []);
  if (nodes === null || count !== tops.length) kPainted.delete(element);
  else kPainted.set(element, { source, reading, nodes, tops, topOf });
}

/** Shows `source` as live Markdown in `element`; a code block shows its text as it is. */
export function paintSource(element: HTMLElement, source: string, code: boolean, options: RenderOptions = {}): void {
  endWatch(element);
  if (code) {
    if (source.endsWith("\n")) element.innerHTML = escapedText(source) + kTrailingBreak;
    else element.textContent = source;
    kPainted.delete(element);
    return;
  }
  const reading = readingOf(element, options);
  const nodes = parseInline(source, reading);
  element.innerHTML = source === "" ? "" : renderedHtml(renderNodes(source, nodes, reading)) + trailingBreak(source);
  remember(element, source, reading, nodes);
}

/** One child of a rendered element: a text node (strings that follow each other are one, as the HTML parser makes them), an element, or the trailing break. */
type Child = string | RenderedElement | null;

function childrenOf(pieces: readonly RenderedPiece[]): Child[] {
  const out: Child[] = [];
  for (const piece of pieces) {
    const last = out.length - 1;
    if (typeof piece === "string" && typeof out[last] === "string") out[last] += piece;
    else if (piece !== "") out.push(piece);
  }
  return out;
}

function made(document: Document, child: Child): Node {
  if (child === null) {
    const br = document.createElement("br");
    br.setAttribute("data-trailing-break", "");
    return br;
  }
  if (typeof child === "string") return document.createTextNode(child);
  const element = document.createElement(child.tag);
  for (const [name, value] of renderedAttributes(child)) element.setAttribute(name, value);
  for (const inner of childrenOf(child.children)) element.append(made(document, inner));
  return element;
}

interface Patch {
  /** Runs before the first change that may move a selection inside (a text changed, a node put in or taken out). */
  readonly touched: () => void;
  /** Whether anything changed, attributes included. */
  changed: boolean;
}

function setAttribute(element: Element, name: string, value: string, patch: Patch): void {
  if (element.getAttribute(name) === value) return;
  element.setAttribute(name, value);
  patch.changed = true;
}

/**
 * Makes `parent`'s children from `first` up to `until` (the end when null)
 * `wanted`, changing only what differs: a text node takes its new text, an
 * element of the same tag stays and takes the attributes it lacks, any other
 * child is made anew.
 */
function patchChildren(
  parent: Node,
  wanted: readonly Child[],
  patch: Patch,
  first: Node | null = parent.firstChild,
  until: Node | null = null,
): void {
  const touch = () => {
    patch.touched();
    patch.changed = true;
  };
  let current = first;
  for (const child of wanted) {
    if (typeof child === "string" && current instanceof Text && current !== until) {
      if (current.data !== child) {
        touch();
        current.data = child;
      }
      current = current.nextSibling;
      continue;
    }
    if (child !== null && typeof child !== "string" && current instanceof Element && current !== until && current.localName === child.tag) {
      const attributes = renderedAttributes(child);
      for (const [name, value] of attributes) setAttribute(current, name, value, patch);
      // Every wanted attribute is there: any more are others.
      if (current.attributes.length !== attributes.length) {
        for (const name of current.getAttributeNames()) if (!attributes.some(([wanted]) => wanted === name)) current.removeAttribute(name);
        patch.changed = true;
      }
      patchChildren(current, childrenOf(child.children), patch);
      current = current.nextSibling;
      continue;
    }
    if (child === null && current instanceof HTMLBRElement && current.getAttributeNames().join() === "data-trailing-break") {
      current = current.nextSibling;
      continue;
    }
    touch();
    parent.insertBefore(made(parent.ownerDocument ?? document, child), current);
  }
  while (current && current !== until) {
    const next: Node | null = current.nextSibling;
    touch();
    parent.removeChild(current);
    current = next;
  }
}

/** Whether two nodes read alike, the second `shift` code units further on. */
function sameNode(a: InlineNode, b: InlineNode, shift: number): boolean {
  return (
    a.kind === b.kind &&
    a.start + shift === b.start &&
    a.end + shift === b.end &&
    a.contentStart + shift === b.contentStart &&
    a.contentEnd + shift === b.contentEnd &&
    a.text === b.text &&
    a.destination === b.destination &&
    a.title === b.title &&
    a.children.length === b.children.length &&
    a.children.every((child, index) => sameNode(child, b.children[index]!, shift))
  );
}

/** Gives an element that shows `node` (and those inside it that show its nodes) `node`'s source ranges. */
function moveRanges(element: Element, node: InlineNode, patch: Patch): void {
  setAttribute(element, "data-markdown-range", `${node.start}:${node.end}`, patch);
  setAttribute(element, "data-markdown-content-range", `${node.contentStart}:${node.contentEnd}`, patch);
  const inner = node.children.filter((child) => !isTextNode(child));
  let next = 0;
  for (const child of element.children) {
    if (!child.classList.contains("markdown-node")) continue;
    const shown = inner[next];
    next += 1;
    if (shown) moveRanges(child, shown, patch);
  }
}

// The browser's own edits of an element, from the `beforeinput` before them until the repaint after them.
interface Watch {
  readonly observer: MutationObserver;
  readonly records: MutationRecord[];
}

const kWatches = new WeakMap<HTMLElement, Watch>();

/**
 * Before the browser's own edit of `element`: notes which of its children the
 * edit changes, so that the repaint after it can keep the others.
 */
export function watchEdit(element: HTMLElement): void {
  if (kWatches.has(element) || !kPainted.has(element)) return;
  const records: MutationRecord[] = [];
  const observer = new MutationObserver((taken) => records.push(...taken));
  observer.observe(element, { subtree: true, childList: true, characterData: true, attributes: true });
  kWatches.set(element, { observer, records });
}

/** What the browser changed in `element` since `watchEdit`, and the end of the watch; null when it was not watched. */
function endWatch(element: HTMLElement): MutationRecord[] | null {
  const watch = kWatches.get(element);
  if (!watch) return null;
  kWatches.delete(element);
  const records = [...watch.records, ...watch.observer.takeRecords()];
  watch.observer.disconnect();
  return records;
}

/**
 * The range of indices of the painted children that the records reach: a
 * change inside one, a child put in or taken out beside one (both
 * neighbours); null when a record reaches a node the painting does not know.
 */
function reachedChildren(element: HTMLElement, painted: Painted, records: readonly MutationRecord[]): { lo: number; hi: number } | null {
  const index = new Map<Node, number>(painted.tops.map((node, i) => [node, i]));
  let lo = Infinity;
  let hi = -Infinity;
  const reach = (from: number, to: number) => {
    lo = Math.min(lo, from);
    hi = Math.max(hi, to);
  };
  for (const record of records) {
    if (record.target === element) {
      if (record.type !== "childList") continue;
      const before = record.previousSibling === null ? -1 : index.get(record.previousSibling);
      const after = record.nextSibling === null ? painted.tops.length : index.get(record.nextSibling);
      if (before === undefined || after === undefined) return null;
      reach(Math.max(0, before), Math.min(painted.tops.length - 1, after));
      for (const removed of record.removedNodes) {
        const at = index.get(removed);
        if (at !== undefined) reach(at, at);
      }
      continue;
    }
    let top: Node | null = record.target;
    while (top && top.parentNode !== element) top = top.parentNode;
    const at = top ? index.get(top) : undefined;
    if (at === undefined) return null;
    reach(at, at);
  }
  return { lo, hi };
}

/**
 * Repaints after the browser's own edit by the nodes it reached alone: the
 * top-level nodes before the edit that read as before keep their elements,
 * and those after it keep theirs with their source ranges moved; the rest is
 * patched. Answers false when it cannot (then everything is patched).
 */
function repaintReached(element: HTMLElement, source: string, reading: RenderOptions, nodes: readonly InlineNode[], patch: Patch): boolean {
  const painted = kPainted.get(element);
  const records = endWatch(element);
  if (
    !painted ||
    !records ||
    painted.reading.definitions !== reading.definitions ||
    painted.reading.describeReference !== reading.describeReference
  )
    return false;
  const reached = reachedChildren(element, painted, records);
  if (reached === null) return false;
  const old = painted.nodes;
  // Where the text changed, and the text the browser's changes reached, in the painted source.
  let same = 0;
  while (same < source.length && same < painted.source.length && source[same] === painted.source[same]) same += 1;
  let tail = 0;
  while (tail < source.length - same && tail < painted.source.length - same && source.at(-1 - tail) === painted.source.at(-1 - tail))
    tail += 1;
  let from = same;
  let to = painted.source.length - tail;
  if (reached.lo <= reached.hi) {
    const first = painted.topOf.indexOf(reached.lo);
    const last = painted.topOf.lastIndexOf(reached.hi);
    from = Math.min(from, old[first]?.start ?? 0);
    to = Math.max(to, old[last]?.end ?? painted.source.length);
  }
  const shift = source.length - painted.source.length;
  // Kept before: nodes that read as before and end before the change, the last one an element.
  let before = 0;
  while (before < old.length && before < nodes.length && old[before]!.end < from && sameNode(old[before]!, nodes[before]!, 0)) before += 1;
  while (before > 0 && isTextNode(old[before - 1]!)) before -= 1;
  // Kept after: nodes that read as before, moved by the change, and begin after it, the first one an element.
  let after = 0;
  while (
    after < old.length - before &&
    after < nodes.length - before &&
    old[old.length - 1 - after]!.start > to &&
    sameNode(old[old.length - 1 - after]!, nodes[nodes.length - 1 - after]!, shift)
  )
    after += 1;
  while (after > 0 && isTextNode(old[old.length - after]!)) after -= 1;
  const keptBefore = before === 0 ? 0 : painted.topOf[before - 1]! + 1;
  const keptAfter = after === 0 ? painted.tops.length : painted.topOf[old.length - after]!;
  const middle = childrenOf(renderNodes(source, nodes.slice(before, nodes.length - after), reading));
  if (after === 0 && source.endsWith("\n")) middle.push(null);
  const first = keptBefore === 0 ? element.firstChild : painted.tops[keptBefore - 1]!.nextSibling;
  patchChildren(element, middle, patch, first, after === 0 ? null : painted.tops[keptAfter]!);
  for (let k = 0; k < after; k += 1) {
    const node = nodes[nodes.length - after + k]!;
    if (!isTextNode(node)) moveRanges(painted.tops[painted.topOf[old.length - after + k]!] as Element, node, patch);
  }
  return true;
}

/**
 * After the browser's own edit: makes the element show `source` by changing
 * only what its rendering changes (plain typing inside a text run changes
 * nothing but the source ranges of the nodes after it), keeping the selection
 * at the same source offsets. Where `watchEdit` saw the edit, only the nodes
 * it reached are rendered again. Setting the selection forces a layout, so it
 * is set only when a text or a node changed. Answers whether anything changed.
 */
export function repaintAfterEdit(element: HTMLElement, source: string, code: boolean, options: RenderOptions = {}): boolean {
  // The selection before the first change that may move it, to be put back after the last.
  const kept: { selection?: ReturnType<typeof elementSelection> } = {};
  const patch: Patch = {
    touched: () => {
      if (!("selection" in kept)) kept.selection = elementSelection(element);
    },
    changed: false,
  };
  const reading = readingOf(element, options);
  const nodes = code ? null : parseInline(source, reading);
  if (nodes === null || !repaintReached(element, source, reading, nodes, patch)) {
    endWatch(element);
    const pieces = source === "" ? [] : childrenOf(nodes === null ? [source] : renderNodes(source, nodes, reading));
    patchChildren(element, source.endsWith("\n") ? [...pieces, null] : pieces, patch);
  }
  if (code) kPainted.delete(element);
  else remember(element, source, reading, nodes);
  if (kept.selection) selectOffsets(element, kept.selection.anchor, kept.selection.focus);
  return patch.changed;
}

/** The element's text, the block's new source after an input. */
export function elementText(element: HTMLElement): string {
  return element.textContent ?? "";
}
