// Input typed while an operation of the editor holds the text it was meant for.
//
// A split, a merge, a conversion, a paste or the document's undo runs with the
// editor disabled, and a person types on without waiting for it ("line",
// Enter, "Next" a few milliseconds apart). What they type is their text from
// the moment they type it: each operation keeps a record of what it holds,
// what was typed while it ran and where that goes (the block its answer puts
// the caret in, or, refused, the block it gives back). While a record holds
// input the window counts it as unsaved; when its operation answers, the caret
// goes to that block and the input is played there, key by key, through the
// same handlers and the same browser editing as a key pressed in an idle block
// (`heldLanding.ts`); what the person did after it (a click, a field they moved
// to) takes effect after it.
//
// The caret waits in a hidden editable element of the editor (`inputSink`)
// while the operation runs, so that an input method still composes and a paste
// still carries the clipboard; what reaches it is kept as entries here.

import { type KeyPress, pressOf, shortcutLetter } from "./keyMaps";
import type { LogicalPosition, LogicalSelection } from "./markdown";
import type { RangeAction } from "./rangeCommands";

/** One thing the person did while an operation ran, in the order they did it. */
export type HeldEntry =
  /** A key press, played through the handlers of the place it lands in, then the browser's own editing. */
  | { readonly kind: "key"; readonly press: KeyPress }
  /** Text an input method committed, or dictation: inserted where the caret is. */
  | { readonly kind: "text"; readonly text: string }
  /**
   * A paste, with what the clipboard held when it was pressed (its Markdown, else its plain text);
   * `afterCut` when a cut or a copy was held before it: that one's text is what it pastes.
   */
  | { readonly kind: "paste"; readonly text: string; readonly afterCut: boolean }
  /**
   * A press of a mouse button in a block's text (or a table's cell): played as that press, once
   * what was typed before it has landed. A drag from there selects up to `focus` (set when the
   * button is released; in another block's text, a selection across blocks); a drag from a cell
   * selects inside that cell, up to `cellFocus`.
   */
  | ({ readonly kind: "caret" } & HeldPress & { focus?: LogicalPosition; cellFocus?: number })
  /**
   * A press on the selection toolbar while an operation it started holds the editor (the toolbar
   * is gone until that operation lands): its command, run on the selection the landing gives back.
   */
  | { readonly kind: "tool"; readonly tool: string }
  /**
   * A press of the primary button on a control of a block's row (a to-do's check box, the style
   * trigger, the handle): the path from the row to the element pressed, pressed again there as it
   * was pressed (its button, click count and modifiers).
   */
  | ({ readonly kind: "press"; readonly blockId: string; readonly path: readonly number[] } & ControlPress)
  /** The person scrolled an element (the wheel, the scroll bar): it goes back to where they left it. */
  | { readonly kind: "scroll"; readonly element: Element; top: number; left: number }
  /**
   * A key (or a paste, or composed text) over a selection across blocks that an operation still
   * held, with that selection and the texts it was made on: it acts on it only where it still stands.
   */
  | {
      readonly kind: "range";
      readonly selection: LogicalSelection;
      readonly texts: ReadonlyMap<string, string>;
      readonly action: RangeAction;
    };

/** A mouse button pressed in a block's text while an operation held the editor. */
export interface HeldPress {
  readonly blockId: string;
  /** A table's cell ("row:column"), else the block's own text. */
  readonly cell?: string;
  /** The offset under the pointer, in the text it was pressed in. */
  readonly offset: number;
  /** 0 the primary button, 1 the middle one, 2 the secondary one. */
  readonly button: number;
  /** The click count: a second click selects the word, a third the paragraph. */
  readonly clicks: number;
  /** Shift was held: the selection reaches from where it was to the press. */
  readonly shift: boolean;
}

/** How a control of a row was pressed while an operation held the editor. */
export interface ControlPress {
  /** 0 the primary button. */
  readonly button: number;
  /** The click count (as the click that ends the press tells it). */
  clicks: number;
  readonly shift: boolean;
  readonly control: boolean;
  readonly alt: boolean;
  readonly meta: boolean;
  /**
   * On a block's handle: the button is still down, so whether the press is a click or a drag is
   * not known yet (it lands once released).
   */
  down?: boolean;
  /**
   * On a block's handle: the pointer moved far enough with the button down for the press to be a
   * drag of the block, released over `drop` (null: over no row, which drops nothing).
   */
  drag?: DropPlace | null;
}

/** Where a dragged block is released: over the row of `blockId`, above its vertical middle or below it. */
export interface DropPlace {
  readonly blockId: string;
  readonly below: boolean;
}

/** A button of the selection toolbar and where it stood on screen. */
export interface ToolPlace {
  readonly tool: string;
  readonly left: number;
  readonly top: number;
  readonly right: number;
  readonly bottom: number;
}

/** The Menu key, or Shift+F10: the context menu at the caret. */
export function opensMenu(press: KeyPress): boolean {
  if (press.control || press.alt) return false;
  return press.key === "ContextMenu" || (press.key === "F10" && press.shift);
}

/** Where the caret (or a selection) goes: in a block's text, the whole text, a to-do's toggle, a selection across blocks. */
export type Landing =
  | { readonly kind: "caret"; readonly blockId: string; readonly anchor: number | "start" | "end"; readonly focus?: number }
  | { readonly kind: "whole"; readonly blockId: string }
  | { readonly kind: "toggle"; readonly blockId: string }
  | { readonly kind: "range"; readonly selection: LogicalSelection };

/** A caret at a place in a block's text. */
export function caretAt(blockId: string, anchor: number | "start" | "end", focus?: number): Landing {
  return focus === undefined ? { kind: "caret", blockId, anchor } : { kind: "caret", blockId, anchor, focus };
}

/**
 * One operation of the editor and what it holds: the blocks it changes, the input typed while it
 * runs, where the caret was when it began and where its success puts it.
 */
export class WaitingOperation {
  /** What was typed while it ran, in order. */
  entries: HeldEntry[] = [];
  state: "running" | "stored" | "refused" = "running";
  /** Where the window's answer put the caret (the block a split made, the end of the block merged into). */
  answerFocus: Landing | null = null;
  /**
   * The revision of the document its answer showed; the input lands once the editor shows it (null:
   * no answer reported, the next revision after the one it began on).
   */
  answerRevision: number | null = null;
  /**
   * What had the focus when it began (WebKit gives none to a button clicked in the editor): while
   * the focus is still there the person has not moved on.
   */
  startFocus: Element | null = null;
  /**
   * An operation of the window on the document (its undo) rather than of the editor: it holds no
   * block, and the caret it took goes back to where the text it was in went (`caretHome`).
   */
  fromWindow = false;
  /**
   * For an operation of the window: the block before the caret's block and its length when it began.
   * Should the caret's block be gone afterwards (the undo of a split), its text went to the end of
   * that one, and the caret with it.
   */
  caretHome: { readonly previousId: string; readonly previousLength: number } | null = null;
  /**
   * A command on a selection across blocks takes the selection's toolbar away until it lands: where
   * the toolbar's buttons stood, so that a press there meanwhile is a press on that button.
   */
  toolbar: readonly ToolPlace[] = [];

  constructor(
    readonly blockIds: readonly string[],
    /** The document it runs in. */
    readonly documentId: string,
    /** The revision shown when it began. */
    readonly startRevision: number,
    /** Where the caret was when it began: refused, the caret and the input typed meanwhile go back there. */
    readonly back: Landing | null,
    /** Where its success puts the caret when its answer names no place (a selection made again, a to-do's text). */
    readonly landing: Landing | null,
    /** The editor waits for it, disabled: what is typed meanwhile is held here. */
    readonly holdsInput: boolean,
    /**
     * It replaces a selection across blocks (itself), or runs on the text such a replacement shows:
     * refused with it, the input typed on that text goes with it.
     */
    readonly joinedOn: WaitingOperation | "self" | null,
  ) {}

  /** Whether anything typed waits in it. */
  get holding(): boolean {
    return this.entries.length > 0;
  }

  /** Refused, the input typed on the text it showed goes with it, up to the first click elsewhere. */
  inputGoesWithRefusal(): boolean {
    if (this.state !== "refused") return false;
    return this.joinedOn === "self" || this.joinedOn?.state === "refused";
  }
}

/** Keys that pass on as they are: modifiers alone, an input method's own keys, the function keys. */
const kPassing = new Set([
  "Shift",
  "Control",
  "Alt",
  "Meta",
  "AltGraph",
  "CapsLock",
  "NumLock",
  "Fn",
  "Dead",
  "Process",
  "Unidentified",
  "Compose",
]);

/**
 * What a key press made while an operation holds the editor is kept as; null when it passes on:
 * modifiers alone, the input method's keys, the function keys (but Shift+F10, which opens the
 * context menu as the Menu key does: both are held and open it where they land), the paste keys (Ctrl+V, Ctrl+Shift+V
 * and Shift+Insert: their paste event is kept instead) and the window's own shortcuts
 * (`passesToWindow`) while nothing typed before them waits. Every other key is kept as it was
 * pressed and does, once it lands, what it does in an idle block; a window's shortcut typed after
 * held keys is kept too, so that it acts after them (a zoom after the arrows, the search after an Escape).
 */
export function heldEntryOfKey(event: KeyboardEvent, passesToWindow: (event: KeyboardEvent) => boolean): HeldEntry | null {
  const press = pressOf(event);
  if (event.isComposing || event.keyCode === 229 || kPassing.has(press.key)) return null;
  if (/^F\d+$/u.test(press.key) && !opensMenu(press)) return null;
  if (press.control && !press.alt && shortcutLetter(press) === "v") return null;
  if (press.shift && !press.control && press.key === "Insert") return null;
  if (passesToWindow(event)) return null;
  return { kind: "key", press };
}

/**
 * The text held entries type, as far as it can be told without playing them: each key that types a
 * character, Enter and Shift+Enter as a line break, Backspace taking back the last character typed,
 * what an input method committed and what a paste brought; keys that move or select, clicks and
 * shortcuts add nothing. What the window keeps of input it could not land before the application
 * ended.
 */
export function typedText(entries: readonly HeldEntry[]): string {
  const typed: string[] = [];
  for (const entry of entries) {
    if (entry.kind === "text" || entry.kind === "paste") typed.push(...entry.text);
    if (entry.kind !== "key" || entry.press.control || entry.press.alt) continue;
    if (entry.press.key === "Enter") typed.push("\n");
    else if (entry.press.key === "Backspace") typed.pop();
    else if ([...entry.press.key].length === 1) typed.push(entry.press.key);
  }
  return typed.join("");
}

/** Whether a held entry is Ctrl+X or Ctrl+C: a paste held after it pastes what it takes. */
export function cutsOrCopies(entry: HeldEntry): boolean {
  return (
    entry.kind === "key" && entry.press.control && !entry.press.alt && !entry.press.shift && /^[xc]$/u.test(shortcutLetter(entry.press))
  );
}

/** Key events the landing plays: the window's handlers take them as the person's keys, typed before what covers the document now. */
const replayedKeys = new WeakSet<Event>();

/** Marks a key event as one the landing plays. */
export function markReplayed(event: Event): void {
  replayedKeys.add(event);
}

/**
 * Whether a key event is a held key being played: it was typed at the document before any search,
 * dialog or panel opened since, so those do not keep it from the document.
 */
export function isReplayedKey(event: Event): boolean {
  return replayedKeys.has(event);
}
