// Input typed while an operation of the editor holds the text it was meant for.
//
// A split, a merge, a conversion or a paste runs with the editor disabled, and
// a person types on without waiting for it ("line", Enter, "Next" a few
// milliseconds apart). What they type is their text from the moment they type
// it: each operation keeps a record of what it holds, what was typed while it
// ran and where that goes (the block its answer puts the caret in, or, refused,
// the block it gives back). While a record holds input the window counts it as
// unsaved; when its operation answers, the input lands in that block in one
// step, as its draft, and what the person did after it (a click, a field they
// moved to) takes effect after it.
//
// The caret waits in a hidden editable element of the editor (`inputSink`)
// while the operation runs, so that an input method still composes and a paste
// still carries the clipboard; what reaches it is kept as entries here.

import { formatOfPress, type KeyPress, pressOf, typesCharacter } from "./keyMaps";
import type { LogicalSelection } from "./markdown";
import type { RangeAction } from "./rangeCommands";

/** One thing the person did while an operation ran, in the order they did it. */
export type HeldEntry =
  /** Typed or composed text, dictation: inserted at the caret. */
  | { readonly kind: "text"; readonly text: string }
  /** A key that edits or moves the caret (Enter, Backspace, an arrow, a format, undo). */
  | { readonly kind: "key"; readonly press: KeyPress }
  /** A paste, with what the clipboard held when it was pressed (its Markdown, else its plain text). */
  | { readonly kind: "paste"; readonly text: string }
  /** Ctrl+X: the selection goes to the clipboard. */
  | { readonly kind: "cut" }
  /** A click into a block's text: the caret goes there, and what follows is typed there. */
  | { readonly kind: "caret"; readonly blockId: string; readonly offset: number }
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

  /** Whether anything kept so far changes text (an undo key then takes back held typing, not the document's last change). */
  typedText(): boolean {
    return this.entries.some((entry) => entry.kind !== "caret" && !(entry.kind === "key" && isMove(entry.press)));
  }

  /** Refused, the input typed on the text it showed goes with it, up to the first click elsewhere. */
  inputGoesWithRefusal(): boolean {
    if (this.state !== "refused") return false;
    return this.joinedOn === "self" || this.joinedOn?.state === "refused";
  }
}

const kMoveKeys = new Set(["ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown", "Home", "End"]);

function isMove(press: KeyPress): boolean {
  return kMoveKeys.has(press.key) && !press.control;
}

/** Keys that pass on to the page as they are: modifiers alone, input-method keys, Tab (which leaves the block). */
const kPassing = new Set(["Shift", "Control", "Alt", "Meta", "AltGraph", "CapsLock", "Fn", "Tab", "Dead", "Process", "Unidentified"]);

/** Keys that edit a block's text or move its caret. */
const kEditingKeys = new Set(["Enter", "Backspace", "Delete", "Escape", ...kMoveKeys]);

/**
 * What a key press pressed while `operation` holds the editor is kept as; null when it passes on
 * (modifiers, Tab, the input method's keys, copy, the paste key, whose paste event is kept instead,
 * and the window's own shortcuts). Undo is kept only when something typed meanwhile can be taken
 * back; otherwise it is the window's undo.
 */
export function heldEntryOfKey(event: KeyboardEvent, operation: WaitingOperation): HeldEntry | null {
  if (event.isComposing || event.keyCode === 229 || kPassing.has(event.key)) return null;
  const press = pressOf(event);
  if (typesCharacter(press)) return { kind: "text", text: press.key };
  if (press.control && !press.alt) {
    const key = press.key.toLowerCase();
    if (key === "c" || key === "v") return null;
    if (key === "x" && !press.shift) return { kind: "cut" };
    if (key === "z" || key === "y") return operation.typedText() ? { kind: "key", press } : null;
    if (key === "a" || formatOfPress(press) || press.key === "Enter" || press.key === "Backspace" || press.key === "Delete")
      return { kind: "key", press };
    if (kMoveKeys.has(press.key)) return { kind: "key", press };
    return null;
  }
  if (press.alt && (press.key === "ArrowUp" || press.key === "ArrowDown")) return null;
  return kEditingKeys.has(press.key) ? { kind: "key", press } : null;
}
