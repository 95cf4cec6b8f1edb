// Keys typed while an operation of the editor holds the text they were meant
// for. A split, a merge or a conversion runs with the editor disabled, and a
// person types on without waiting for it ("line", Enter, "Next" a few
// milliseconds apart): those keys are kept in order and replayed, once the
// operations have ended and the caret is where they put it, into the block
// that holds the caret, as the browser would have delivered them. A key typed
// over a selection across blocks that an operation still holds waits the same
// way, with the selection it was typed over. An operation that is refused ends
// too: its block shows its earlier text again with the caret where it was, and
// the keys go there, so what was typed is kept in that block's draft. Only a
// refused replacement across blocks takes the keys behind it along: they were
// typed on the joined text it showed, which goes with it; and a key typed over a
// selection is replayed only where that selection still stands.

import { isEditable } from "./caret";
import { elementSelection, elementText, selectOffsets } from "./domText";
import type { EditorCore } from "./editorCore";
import type { RangeReplacement } from "./editorTypes";
import type { LogicalSelection } from "./markdown";
import { widthAfter, widthBefore } from "./markdown/caret";

/**
 * A key press kept for later, or a replacement of a selection across blocks that came without one
 * (a paste, a cut, an input method's or dictated text), with the selection it was meant for, if any.
 */
export interface QueuedKey {
  readonly init: KeyboardEventInit | null;
  readonly replacement?: RangeReplacement | null;
  readonly range: { readonly selection: LogicalSelection; readonly texts: ReadonlyMap<string, string> } | null;
}

/** Keys that are never kept: modifiers alone, input-method keys, and Tab, which moves the focus and so leaves the block. */
const kPassing = new Set(["Shift", "Control", "Alt", "Meta", "AltGraph", "CapsLock", "Fn", "Tab", "Dead", "Process", "Unidentified"]);

/** Whether the key would change the selection across blocks (replace, delete or format it). */
function changesRange(event: KeyboardEvent): boolean {
  const control = event.ctrlKey || event.metaKey;
  if (event.key === "Enter" || event.key === "Backspace" || event.key === "Delete") return true;
  if (event.key.length === 1 && !control && !event.altKey) return true;
  return control && !event.altKey && ["b", "i", "x", "`"].includes(event.key.toLowerCase());
}

/** Whether an element of the editor takes typed text: a block's text or a table's cell. */
export function isTextTarget(core: EditorCore, element: Element): element is HTMLElement {
  if (!(element instanceof HTMLElement)) return false;
  if (element.matches("[data-cell]")) return true;
  const row = element.closest<HTMLElement>("[data-block-id]");
  return row !== null && core.elements.get(row.dataset.blockId ?? "") === element;
}

/**
 * Whether the editor keeps this key press for later instead of letting it act now: a key for its
 * text while one of its operations runs (or keys already wait: order is kept), or a key that would
 * change a selection across blocks an operation still holds. Clipboard keys are left alone.
 */
export function holdsKey(core: EditorCore, event: KeyboardEvent): boolean {
  if (core.replayingKeys || event.isComposing || event.keyCode === 229 || kPassing.has(event.key)) return false;
  const control = event.ctrlKey || event.metaKey;
  if (control && ["c", "v", "x"].includes(event.key.toLowerCase()) && !event.shiftKey) return false;
  if (core.keys.length > 0 || core.structuralCount > 0) return true;
  return core.rangeHeld() && changesRange(event);
}

/** The selection across blocks as it stands, to be made again when a queued key is replayed. */
function rangeNow(core: EditorCore): QueuedKey["range"] {
  const range = core.range;
  return range
    ? {
        selection: range.selection,
        texts: new Map(range.derived.mutationBlocks.map((part) => [part.blockId, core.shown(part.blockId)])),
      }
    : null;
}

/** Keeps a key press for later. */
export function queueKey(core: EditorCore, event: KeyboardEvent): void {
  core.keys.push({
    init: {
      key: event.key,
      code: event.code,
      shiftKey: event.shiftKey,
      ctrlKey: event.ctrlKey,
      metaKey: event.metaKey,
      altKey: event.altKey,
    },
    range: rangeNow(core),
  });
  // Nothing may be left to wait for: the next render replays it.
  if (core.canReplayKeys()) core.changed();
}

/** Keeps a replacement of the selection across blocks (a paste, a cut, composed text) for later, with that selection. */
export function queueReplacement(core: EditorCore, replacement: RangeReplacement | null): void {
  core.keys.push({ init: null, replacement, range: rangeNow(core) });
}

/**
 * The selection a queued key was typed over, made again when it still stands (its blocks are
 * there with the texts it was made on: the operation that held it stored what it showed).
 */
function selectAgain(core: EditorCore, range: NonNullable<QueuedKey["range"]>): boolean {
  for (const [blockId, text] of range.texts) {
    if (!core.block(blockId) || core.hidden.has(blockId) || core.shown(blockId) !== text) return false;
  }
  core.setRange(range.selection);
  const ids = core.range?.derived.mutationBlocks.map((part) => part.blockId) ?? [];
  if (ids.length === range.texts.size && ids.every((id) => range.texts.has(id))) return true;
  // The blocks between its ends are not those it covered: it is not the selection the key was typed over.
  core.clearRange();
  return false;
}

/**
 * Replays the queued keys into the focused text of the editor, in order, while nothing holds
 * them back; a replayed key that starts an operation stops the replay until that one ends. Keys
 * behind a refused operation are replayed into the block it gave back, at the caret it put back.
 * The keys are dropped when a replacement across blocks behind which they waited was refused, or
 * when the caret is no longer in the editor's text (the person went elsewhere); a key typed over
 * a selection that no longer stands is dropped alone.
 */
export function replayKeys(core: EditorCore, container: HTMLElement): void {
  while (core.keys.length > 0 && core.canReplayKeys()) {
    if (core.keysRefused) {
      core.dropKeys();
      return;
    }
    const target = container.ownerDocument.activeElement;
    if (!target || !container.contains(target) || !isTextTarget(core, target) || !isEditable(target)) {
      core.dropKeys();
      return;
    }
    const entry = core.keys.shift()!;
    if (entry.range && !selectAgain(core, entry.range)) continue;
    if (entry.init === null) {
      if (core.range) void core.replaceRange(entry.replacement ?? null);
      continue;
    }
    core.replayingKeys = true;
    try {
      deliver(target, entry.init);
    } finally {
      core.replayingKeys = false;
    }
  }
  core.keysReplayed();
}

/** Changes the element's text as the browser does for an edit: "beforeinput" (which may cancel it), the text, "input". */
function editText(target: HTMLElement, inputType: string, data: string | null, start: number, end: number, inserted: string): void {
  const before = new InputEvent("beforeinput", { bubbles: true, cancelable: true, inputType, data });
  if (!target.dispatchEvent(before)) return;
  const text = elementText(target);
  target.textContent = text.slice(0, start) + inserted + text.slice(end);
  selectOffsets(target, start + inserted.length);
  target.dispatchEvent(new InputEvent("input", { bubbles: true, inputType, data }));
}

/** Where a caret key moves the focus of the selection inside one element's text. */
function caretTarget(text: string, key: string, at: number): number | null {
  const lineStart = text.lastIndexOf("\n", at - 1) + 1;
  const lineEnd = text.indexOf("\n", at) === -1 ? text.length : text.indexOf("\n", at);
  switch (key) {
    case "ArrowLeft":
      return at > 0 ? at - widthBefore(text, at) : 0;
    case "ArrowRight":
      return at < text.length ? at + widthAfter(text, at) : at;
    case "Home":
      return lineStart;
    case "End":
      return lineEnd;
    case "ArrowUp": {
      if (lineStart === 0) return 0;
      const previousStart = text.lastIndexOf("\n", lineStart - 2) + 1;
      return Math.min(previousStart + (at - lineStart), lineStart - 1);
    }
    case "ArrowDown": {
      if (lineEnd === text.length) return text.length;
      const nextEnd = text.indexOf("\n", lineEnd + 1) === -1 ? text.length : text.indexOf("\n", lineEnd + 1);
      return Math.min(lineEnd + 1 + (at - lineStart), nextEnd);
    }
    default:
      return null;
  }
}

/**
 * Delivers one key press to the focused text as the browser would have: the key event goes to
 * the editor's own handlers first; when none of them took it, what the browser does by itself
 * follows (a typed character, a deletion, a caret move).
 */
function deliver(target: HTMLElement, init: KeyboardEventInit): void {
  const taken = !target.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init }));
  if (taken || !target.isConnected || !isEditable(target) || target.ownerDocument.activeElement !== target) return;
  const key = init.key ?? "";
  const control = init.ctrlKey === true || init.metaKey === true;
  const text = elementText(target);
  const selection = elementSelection(target) ?? { start: text.length, end: text.length, anchor: text.length, focus: text.length };
  if (key.length === 1 && !control && init.altKey !== true) {
    editText(target, "insertText", key, selection.start, selection.end, key);
    return;
  }
  if ((key === "Backspace" || key === "Delete") && !control && init.altKey !== true) {
    const backward = key === "Backspace";
    let { start, end } = selection;
    if (start === end) {
      if (backward ? start === 0 : end === text.length) return;
      if (backward) start -= widthBefore(text, start);
      else end += widthAfter(text, end);
    }
    editText(target, backward ? "deleteContentBackward" : "deleteContentForward", null, start, end, "");
    return;
  }
  if (control || init.altKey === true) return;
  const collapsedAt = key === "ArrowLeft" || key === "ArrowUp" ? selection.start : selection.end;
  const moved = caretTarget(text, key, init.shiftKey === true || selection.start === selection.end ? selection.focus : collapsedAt);
  if (moved === null) return;
  if (init.shiftKey === true) selectOffsets(target, selection.anchor, moved);
  else if (selection.start !== selection.end && (key === "ArrowLeft" || key === "ArrowRight")) selectOffsets(target, collapsedAt);
  else selectOffsets(target, moved);
}
