// Markdown typed into a paragraph that converts it: the shortcuts followed by
// Space, and three backticks followed by Enter.

import { blockKindEntry, kBlockKindCatalogue, type BlockKind } from "./blockKinds";

/**
 * The kind a block's whole text converts to when Space is pressed at its end,
 * if any: a paragraph takes every shortcut of the catalogue; a bullet whose
 * text is a to-do's box ("- " turned it into a bullet, then "[ ]" was typed)
 * becomes a to-do, as "- [ ] " reads in Markdown.
 */
export function shortcutKind(kind: string, text: string, caret: number): BlockKind | null {
  if (caret !== text.length) return null;
  if (kind === "unorderedListItem") return blockKindEntry("todo")?.shortcuts.includes(text) ? "todo" : null;
  if (kind !== "paragraph") return null;
  return kBlockKindCatalogue.find((entry) => entry.shortcuts.includes(text))?.kind ?? null;
}

/** Enter in a paragraph whose text is three backticks makes a code block. */
export function isCodeFenceShortcut(kind: string, text: string): boolean {
  return kind === "paragraph" && text === "```";
}

const kListKinds = new Set(["unorderedListItem", "orderedListItem", "todo"]);

/**
 * Enter or Backspace in an empty list item ends the list: the item becomes a
 * paragraph instead of adding another item or vanishing into the block above.
 */
export function endsList(kind: string, text: string): boolean {
  return kListKinds.has(kind) && text === "";
}
