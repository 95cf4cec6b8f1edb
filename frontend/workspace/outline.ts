// The heading outline of the open document.

import type { Block } from "./types";

export interface HeadingDraft {
  readonly level?: number;
  readonly text?: string;
}

export interface OutlineEntry {
  readonly blockId: string;
  /** The heading's place among the document's blocks. */
  readonly index: number;
  readonly level: number;
  readonly text: string;
}

export const kOutlineDockWidth = 884;

function headingLevel(kind: string): number | null {
  const match = /^heading([1-6])$/.exec(kind);
  return match ? Number(match[1]) : null;
}

/** A heading's Markdown source as plain text: inline delimiters removed, whitespace folded, trimmed. */
export function headingPlainText(source: string): string {
  return source
    .replace(/!\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(/\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(/(\*\*|__|~~|==|[*_`])/g, "")
    .replace(/\s+/g, " ")
    .trim();
}

export function outlineEntries(blocks: readonly Block[], drafts: ReadonlyMap<string, HeadingDraft>): OutlineEntry[] {
  const entries: OutlineEntry[] = [];
  blocks.forEach((block, index) => {
    const draft = drafts.get(block.id);
    const level = draft ? (draft.level ?? null) : headingLevel(block.kind);
    if (level === null) return;
    const text = headingPlainText(draft?.text ?? block.markdownSource ?? block.content);
    entries.push({ blockId: block.id, index, level, text: text === "" ? "未命名标题" : text });
  });
  return entries;
}

export function outlineMode(stageWidth: number, entryCount: number): "docked" | "overlay" {
  return stageWidth >= kOutlineDockWidth && entryCount > 0 ? "docked" : "overlay";
}
