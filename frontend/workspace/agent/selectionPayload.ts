// The selection a task is started on, as the native side reads it: the
// document revision and, per block, its content hash and a range in UTF-8
// bytes of the block's Markdown source.

import type { Block } from "../types";

export interface SelectionPayload {
  readonly expectedRevision: number;
  readonly blocks: readonly { readonly blockId: string; readonly expectedHash: string; readonly start: number; readonly end: number }[];
}

/** One block of a text-range selection from the editor; offsets count UTF-16 units. */
export interface SelectedRange {
  readonly blockId: string;
  readonly markdownSource: string;
  readonly start: number;
  readonly end: number;
}

export const kSelectionCountMessage = "所选内容必须包含 1 到 32 个连续段落。";
export const kSelectionChangedMessage = "所选内容已发生变化，请重新选择后发起任务。";
export const kSelectionRangeMessage = "所选内容的 Markdown 范围无效，请重新选择。";
export const kSelectionEmptyTextMessage = "请选择包含文字的内容后再使用 Agent。";
export const kSelectionEmptyBlocksMessage = "请选择包含文字的段落后再使用 Agent。";

const kMaxSelectedBlocks = 32;
const encoder = new TextEncoder();

export class SelectionError extends Error {}

export function markdownSourceOf(block: Pick<Block, "markdownSource" | "content">): string {
  return block.markdownSource ?? block.content;
}

export function utf8Length(text: string): number {
  return encoder.encode(text).length;
}

/**
 * The UTF-8 byte offset of a UTF-16 offset, or null when the offset is not an
 * integer inside the text or falls between the halves of a surrogate pair
 * (no byte offset stands for that place).
 */
export function utf8Offset(text: string, offset: number): number | null {
  if (!Number.isInteger(offset) || offset < 0 || offset > text.length) return null;
  if (offset > 0 && offset < text.length) {
    const before = text.charCodeAt(offset - 1);
    const after = text.charCodeAt(offset);
    if (before >= 0xd800 && before <= 0xdbff && after >= 0xdc00 && after <= 0xdfff) return null;
  }
  return utf8Length(text.slice(0, offset));
}

/** The document's blocks from the first selected one on, checked to be the selected ones in order. */
function consecutiveBlocks(documentBlocks: readonly Block[], ids: readonly string[]): Block[] {
  if (ids.length < 1 || ids.length > kMaxSelectedBlocks) throw new SelectionError(kSelectionCountMessage);
  const first = documentBlocks.findIndex((block) => block.id === ids[0]);
  if (first < 0) throw new SelectionError(kSelectionChangedMessage);
  const run = documentBlocks.slice(first, first + ids.length);
  if (run.length !== ids.length || run.some((block, index) => block.id !== ids[index])) {
    throw new SelectionError(kSelectionChangedMessage);
  }
  return run;
}

export function textRangePayload(revision: number, documentBlocks: readonly Block[], ranges: readonly SelectedRange[]): SelectionPayload {
  const blocks = consecutiveBlocks(
    documentBlocks,
    ranges.map((range) => range.blockId),
  );
  blocks.forEach((block, index) => {
    if (markdownSourceOf(block) !== ranges[index]!.markdownSource) throw new SelectionError(kSelectionChangedMessage);
  });
  let total = 0;
  const payload = ranges.map((range, index) => {
    const start = utf8Offset(range.markdownSource, range.start);
    const end = utf8Offset(range.markdownSource, range.end);
    if (start === null || end === null || start > end) throw new SelectionError(kSelectionRangeMessage);
    total += end - start;
    return { blockId: range.blockId, expectedHash: blocks[index]!.contentHash ?? "", start, end };
  });
  if (total === 0) throw new SelectionError(kSelectionEmptyTextMessage);
  return { expectedRevision: revision, blocks: payload };
}

export function blockSelectionPayload(revision: number, documentBlocks: readonly Block[], blockIds: readonly string[]): SelectionPayload {
  const blocks = consecutiveBlocks(documentBlocks, blockIds);
  const payload = blocks.map((block) => ({
    blockId: block.id,
    expectedHash: block.contentHash ?? "",
    start: 0,
    end: utf8Length(markdownSourceOf(block)),
  }));
  if (payload.every((block) => block.end === 0)) throw new SelectionError(kSelectionEmptyBlocksMessage);
  return { expectedRevision: revision, blocks: payload };
}

/** The scope pill's name for a selection, or null when it gives no selection scope. */
export function selectionLabel(
  selection: { readonly kind: "text"; readonly blockCount: number } | { readonly kind: "blocks"; readonly blockCount: number },
): string | null {
  if (selection.kind === "text") return selection.blockCount > 1 ? `所选文字（${selection.blockCount} 段）` : "所选文字";
  return selection.blockCount > 1 ? `所选 ${selection.blockCount} 段` : null;
}
