// Markdown typed into a paragraph that converts it: the shortcuts followed by
// Space, and three backticks followed by Enter.

import { kBlockKindCatalogue, type BlockKind } from "./blockKinds";

/**
 * The kind a paragraph's whole text converts to when Space is pressed at its end, if any. Only a
 * paragraph converts: in a list item or a heading the text is the item's own.
 */
export function shortcutKind(kind: string, text: string, caret: number): BlockKind | null {
  if (kind !== "paragraph" || caret !== text.length) return null;
  return kBlockKindCatalogue.find((entry) => entry.shortcuts.includes(text))?.kind ?? null;
}

/** Enter in a paragraph whose text is three backticks makes a code block. */
export function isCodeFenceShortcut(kind: string, text: string): boolean {
  return kind === "paragraph" && text === "```";
}
