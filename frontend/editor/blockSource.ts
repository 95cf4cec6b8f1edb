// What a block shows and edits, read from the block alone: its editable
// source, whether it shows as a quote, its persisted snapshot, whether it is a
// Mermaid diagram.

import type { PersistedSnapshot } from "./drafts";
import type { EditorBlock } from "./editorTypes";

/** The editable source of a block: its Markdown source, else its content (a code block: its code). */
export function editableSource(block: EditorBlock): string {
  if (block.kind === "codeBlock" && block.body?.text !== undefined && block.markdownSource === undefined) return block.body.text;
  const source = block.markdownSource ?? block.content;
  // A quote placeholder is edited as an empty quote.
  if (block.kind === "paragraph" && (block.content.trim() === "" || block.content.trim() === ">") && source.trim() === ">") return "";
  return source;
}

/** Whether a block shows as a quote: a quote, or a paragraph holding only a quote placeholder (">"). */
export function isQuoteShown(block: EditorBlock): boolean {
  const source = block.markdownSource ?? block.content;
  return (
    block.kind === "quote" ||
    (block.kind === "paragraph" && source.trim() === ">" && (block.content.trim() === "" || block.content.trim() === ">"))
  );
}

/** The block as last persisted, which drafts are compared and rebased against. */
export function snapshotOf(block: EditorBlock): PersistedSnapshot {
  return { source: editableSource(block), contentHash: block.contentHash ?? "", version: block.version ?? 0 };
}

/** The Mermaid blocks of `blocks` whose ids are not in `known`, in document order. */
export function newMermaidBlockIds(known: ReadonlySet<string>, blocks: readonly EditorBlock[]): string[] {
  return blocks.filter((block) => !known.has(block.id) && isMermaid(block)).map((block) => block.id);
}

/** Whether a block is a code block in the "mermaid" language (its case and spaces aside). */
export function isMermaid(block: EditorBlock): boolean {
  if (block.kind !== "codeBlock") return false;
  const language = block.body?.language ?? (block.properties as { language?: unknown } | undefined)?.language;
  return typeof language === "string" && language.trim().toLowerCase() === "mermaid";
}
