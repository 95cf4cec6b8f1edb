// The editor's key maps: which key press toggles which inline format, and
// which one types a character. A key press is read the same way whether it
// acts now or waits with an operation of the editor (`heldInput.ts`).

import type { FormatKind } from "./markdown";

/** A key press as the editor reads it: what it was and the modifiers held with it. */
export interface KeyPress {
  readonly key: string;
  readonly code: string;
  readonly shift: boolean;
  /** Ctrl, or Command on Apple keyboards. */
  readonly control: boolean;
  readonly alt: boolean;
}

/** The fields of a key event (the page's or React's) the editor reads. */
interface KeyEventLike {
  readonly key: string;
  readonly code: string;
  readonly shiftKey: boolean;
  readonly ctrlKey: boolean;
  readonly metaKey: boolean;
  readonly altKey: boolean;
}

export function pressOf(event: KeyEventLike): KeyPress {
  // WebKitGTK names Shift+Tab (the keyboard's "left tab") by its code only.
  const key = event.key === "Unidentified" && event.code === "Tab" ? "Tab" : event.key;
  return { key, code: event.code, shift: event.shiftKey, control: event.ctrlKey || event.metaKey, alt: event.altKey };
}

const kFormatKeys: Record<string, FormatKind> = { b: "strong", i: "emphasis", "`": "inlineCode" };

/**
 * The letter a shortcut names (Ctrl+B, Ctrl+Z): the key's own letter on a layout that types Latin
 * letters (so Ctrl+Z is the key marked Z on a French or German keyboard too), else the letter of
 * the key's place on the keyboard, as on a Russian or Greek layout, where the B key types "и" and
 * Ctrl with it is still Ctrl+B. Lower case; any other key's value as it is, lower-cased.
 */
export function shortcutLetter(press: { readonly key: string; readonly code?: string }): string {
  if (/^[a-z]$/iu.test(press.key)) return press.key.toLowerCase();
  const place = /^Key([A-Z])$/u.exec(press.code ?? "");
  return place ? place[1]!.toLowerCase() : press.key.toLowerCase();
}

/**
 * The inline format a key press toggles: Ctrl or Command with B, I or the backquote key (on any
 * layout, by its code), with Shift and X strikethrough; Alt never.
 */
export function formatOfPress(press: KeyPress): FormatKind | null {
  if (!press.control || press.alt) return null;
  const key = shortcutLetter(press);
  if (press.shift) return key === "x" ? "strikethrough" : null;
  if (press.code === "Backquote") return "inlineCode";
  return kFormatKeys[key] ?? null;
}

export function formatOfKey(event: KeyEventLike): FormatKind | null {
  return formatOfPress(pressOf(event));
}

/**
 * Whether a key press types one character: one code point without Ctrl, Command or Alt (a
 * character outside the Basic Multilingual Plane is two UTF-16 units).
 */
export function typesCharacter(press: KeyPress): boolean {
  return !press.control && !press.alt && press.key.length <= 2 && [...press.key].length === 1;
}

/** Control characters: C0 and C1, and DEL; a tab, a line feed and a carriage return are text. */
const kControlCharacters = /[\u0000-\u0008\u000B\u000C\u000E-\u001F\u007F-\u009F]/gu;

/**
 * Typed text without its control characters: no key puts one into a block (WebKit types U+007F
 * for a Delete that its key bindings leave without a command).
 */
export function withoutControlCharacters(text: string): string {
  return text.replace(kControlCharacters, "");
}
