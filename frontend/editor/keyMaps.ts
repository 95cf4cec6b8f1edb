// The editor's key maps: which key press toggles which inline format, and
// which one types a character.

import type { KeyboardEvent } from "react";
import type { FormatKind } from "./markdown";

const kFormatKeys: Record<string, FormatKind> = { b: "strong", i: "emphasis", "`": "inlineCode" };

/**
 * The inline format a key press toggles: Ctrl or Command with B, I or the backquote key (on any
 * layout, by its code), with Shift and X strikethrough; Alt never.
 */
export function formatOfKey(event: KeyboardEvent): FormatKind | null {
  if (!(event.ctrlKey || event.metaKey) || event.altKey) return null;
  const key = event.key.toLowerCase();
  if (event.shiftKey && key === "x") return "strikethrough";
  if (event.shiftKey) return null;
  if (event.code === "Backquote") return "inlineCode";
  return kFormatKeys[key] ?? null;
}

/** Whether a key press types one character (the selection across blocks is replaced by it). */
export function isTypedCharacter(event: KeyboardEvent): boolean {
  return event.key.length === 1 && !event.ctrlKey && !event.metaKey && !event.altKey;
}
