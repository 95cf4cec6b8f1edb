// Where input typed while an operation held the editor lands, and how: once
// the operation has answered and the editor shows what it made, the caret goes
// to the block the keys were meant for (where the operation put it or, refused,
// where it was when it began), and each thing the person did is played there
// in order, through the handlers of the place it lands in (the block's keys,
// the slash menu, the reference picker, local undo, the window's undo, a
// table's cell) and then, where they leave it to the browser, through the
// browser's own editing (`browserEditing.ts`). A key that starts an operation
// (Enter's split, a merge, a conversion, a structured paste) hands the rest to
// that operation, which holds it in turn. Nothing here knows what a key does
// to a text: a key lands as it would have in an idle block.

import { applyBrowserAction, browserActionOf, editsText, pasteInto } from "./browserEditing";
import { isAtomicKind } from "./blockKinds";
import { isMermaid } from "./blockSource";
import { focusBlockEdge, isEditable, leaveEditable, textNeighbourIndex } from "./caret";
import { selectOffsets } from "./domText";
import type { EditorCore, FocusRequest } from "./editorCore";
import type { EditorBlock } from "./editorTypes";
import { caretAt, type HeldEntry, type Landing, markReplayed, type WaitingOperation } from "./heldInput";
import type { KeyPress } from "./keyMaps";
import { applyRangeAction } from "./rangeCommands";
import { keepsRange } from "./rangeSelection";
import { lendFocus } from "../shared/modalFocus";

/** A landing under way: it may wait for a render (a row made whole, a caret the editor asked for) and go on after it. */
export interface HeldLanding {
  readonly operation: WaitingOperation;
  /** What is still to play. */
  entries: readonly HeldEntry[];
  readonly target: Landing | null;
  /** The person is still with the editor: the caret stays where the input leaves it. */
  readonly withEditor: boolean;
  /** Where the person went meanwhile, given the focus back once the input has landed. */
  readonly returnTo: ReturnPlace | null;
  /** The caret is at its place and playing has begun. */
  placed: boolean;
  /** A caret an entry asked for, placed once the render that shows its change is done: the rest waits for it. */
  waitingFor: FocusRequest | null;
  /**
   * A key the window took (the search, the zoom) changes what the next keys reach only once the
   * page has drawn it: the rest waits for the frames after it.
   */
  paused: boolean;
}

interface ReturnPlace {
  readonly element: HTMLElement;
  /** Gives a dialog the person opened its hold on the keyboard back. */
  readonly giveBack: () => void;
  /** The selection in editable content outside the editor (a text field keeps its own). */
  readonly range: Range | null;
  /** The stage's scroll: playing in a block the person does not face does not move what they see. */
  readonly stage: { readonly element: Element; readonly top: number } | null;
}

/** A block whose text takes typing: shown, not atomic (a picture, a divider, a table), not a drawn diagram or a legacy run. */
export function textBlock(core: EditorCore, blockId: string): EditorBlock | null {
  const block = core.block(blockId);
  if (!block || core.hidden.has(blockId) || core.legacyRuns.has(blockId)) return null;
  if (isAtomicKind(block.kind) || block.kind === "table") return null;
  if (isMermaid(block) && core.mermaidModes.get(blockId) !== "source") return null;
  return block;
}

/**
 * Begins landing an operation that has ended: what it holds goes where it was typed (the block its
 * answer put the caret in, or, refused, the block it gave back). Answers null for an operation of
 * a document no longer shown, which lands nothing.
 */
export function beginLanding(core: EditorCore, operation: WaitingOperation): HeldLanding | null {
  if (operation.documentId !== core.documentId) return null;
  const withEditor = core.inputWithEditor(operation);
  let entries: readonly HeldEntry[] = operation.entries;
  const fallback =
    entries.length > 0 && operation.joinedOn !== "self" && operation.blockIds[0] !== undefined
      ? caretAt(operation.blockIds[0], "end")
      : null;
  let target: Landing | null;
  if (operation.fromWindow) target = windowCaret(core, operation);
  else if (operation.state === "stored")
    target = operation.answerFocus ?? operation.landing ?? (operation.joinedOn === "self" ? null : (operation.back ?? fallback));
  else target = operation.back ?? fallback;
  // Refused with the replacement whose joined text they were typed on, the entries go with it (up
  // to a click elsewhere), and so does a caret in that text: the replacement gave its selection back.
  if (operation.inputGoesWithRefusal()) {
    const click = entries.findIndex((entry) => entry.kind === "caret");
    entries = click < 0 ? [] : entries.slice(click);
    if (operation.joinedOn !== "self") target = null;
  }
  // A block the answer names that the document no longer holds: the input goes back where it was typed.
  if (target && target.kind !== "range" && !core.block(target.blockId) && entries.length > 0) target = operation.back ?? fallback;
  const doc = core.container?.ownerDocument ?? document;
  const active = doc.activeElement;
  let returnTo: ReturnPlace | null = null;
  if (!withEditor && entries.length > 0 && active instanceof HTMLElement) {
    const selection = doc.getSelection();
    const range =
      !(active instanceof HTMLInputElement || active instanceof HTMLTextAreaElement) &&
      selection &&
      selection.rangeCount > 0 &&
      active.contains(selection.anchorNode)
        ? selection.getRangeAt(0).cloneRange()
        : null;
    const stage = core.container?.closest(".document-stage") ?? null;
    // A dialog the person opened meanwhile lets the keys typed before it land outside it.
    returnTo = { element: active, range, stage: stage ? { element: stage, top: stage.scrollTop } : null, giveBack: lendFocus() };
  }
  return { operation, entries, target, withEditor, returnTo, placed: false, waitingFor: null, paused: false };
}

/**
 * Where the caret goes back after an operation of the window (the document's undo): to the block
 * it was in, at the same place; that block gone, to where its text went, the end of the block
 * before it as it was (the undo of a split joins the two halves there).
 */
function windowCaret(core: EditorCore, operation: WaitingOperation): Landing | null {
  const back = operation.back;
  if (!back || back.kind !== "caret") return back;
  const offset = typeof back.anchor === "number" ? back.anchor : 0;
  if (core.block(back.blockId)) return caretAt(back.blockId, offset);
  const home = operation.caretHome;
  if (home && core.block(home.previousId)) return caretAt(home.previousId, home.previousLength + offset);
  return null;
}

/**
 * Plays a landing as far as it can now. Answers false when it waits for a render (a row to be made
 * whole, a caret the editor asked for), after which it is called again; true once it is over.
 */
export function playLanding(core: EditorCore, landing: HeldLanding): boolean {
  if (!landing.placed) {
    if (!place(core, landing)) return false;
    landing.placed = true;
  }
  while (landing.entries.length > 0) {
    if (landing.paused) return false;
    // A change that shows only after a render (a selection replaced, the caret asked for after it): the rest waits for it.
    if (landing.waitingFor !== null && core.focusRequest === landing.waitingFor) return false;
    landing.waitingFor = null;
    const request = core.focusRequest;
    const [entry, ...rest] = landing.entries;
    landing.entries = rest;
    const before = new Set(core.operations);
    // A field of the window (the search's, after a held Ctrl+K) takes its text through its own
    // state, which the page renders between two keys typed by hand: so it does between two played.
    const field = focused(core);
    let tookWindow: boolean;
    core.playing = true;
    try {
      tookWindow = play(core, entry!) || field instanceof HTMLInputElement || field instanceof HTMLTextAreaElement;
    } finally {
      core.playing = false;
    }
    const started = core.operations.find((operation) => !before.has(operation) && operation.holdsInput && operation.state === "running");
    if (started) {
      // The operation the entry started holds the rest, in order, ahead of anything typed from now on.
      started.entries.unshift(...landing.entries);
      landing.entries = [];
    } else if (core.focusRequest !== null && core.focusRequest !== request && landing.entries.length > 0) {
      landing.waitingFor = core.focusRequest;
      return false;
    } else if (tookWindow && landing.entries.length > 0) {
      pauseForFrames(core, landing);
      return false;
    }
  }
  finish(core, landing);
  return true;
}

/**
 * Plays one entry where the caret is now: a key that reached the element the caret waited in
 * after its wait had ended. An operation it starts holds what comes after it, as always.
 */
export function playLate(core: EditorCore, entry: HeldEntry): void {
  core.playing = true;
  try {
    play(core, entry);
  } finally {
    core.playing = false;
  }
}

/**
 * Goes on with the landing two frames from now, once the page shows what a key of the window did
 * (its search field focused, its zoom drawn) or what a field of the window took.
 */
function pauseForFrames(core: EditorCore, landing: HeldLanding): void {
  landing.paused = true;
  const view = core.container?.ownerDocument.defaultView ?? window;
  const resume = () => {
    landing.paused = false;
    core.changed();
  };
  view.requestAnimationFrame(() => view.requestAnimationFrame(resume));
}

/** The element keys reach now: the focused one, else the page. */
function focused(core: EditorCore): Element {
  const doc = core.container?.ownerDocument ?? document;
  return doc.activeElement ?? doc.body;
}

/** Plays one entry; answers whether it was a key the window took (its search, its zoom). */
function play(core: EditorCore, entry: HeldEntry): boolean {
  const target = focused(core);
  switch (entry.kind) {
    case "key":
      return playKey(core, target, entry.press);
    case "text":
      if (editsText(target)) target.ownerDocument.execCommand("insertText", false, entry.text);
      return false;
    case "paste":
      pasteInto(target, entry.afterCut && core.heldClipboard !== null ? core.heldClipboard : entry.text);
      return false;
    case "caret":
      placeClick(core, entry);
      return false;
    case "press":
      pressAgain(core, entry);
      return false;
    case "scroll":
      entry.element.scrollTop = entry.top;
      entry.element.scrollLeft = entry.left;
      return false;
    case "range":
      if (selectAgain(core, entry)) void applyRangeAction(core, entry.action);
      return false;
  }
}

/** A click into a block's text: the caret where it pressed, or the selection its drag made (across blocks too). */
function placeClick(core: EditorCore, entry: HeldEntry & { readonly kind: "caret" }): void {
  const element = core.elements.get(entry.blockId);
  if (!element || !isEditable(element)) return;
  element.focus({ preventScroll: true });
  const clamp = (blockId: string, offset: number) => Math.min(Math.max(offset, 0), core.shown(blockId).length);
  const anchor = clamp(entry.blockId, entry.offset);
  const focus = entry.focus;
  if (!focus || (focus.blockId === entry.blockId && focus.offset === entry.offset)) {
    selectOffsets(element, anchor);
    return;
  }
  if (focus.blockId === entry.blockId) {
    selectOffsets(element, anchor, clamp(focus.blockId, focus.offset));
    return;
  }
  if (!core.block(focus.blockId)) {
    selectOffsets(element, anchor);
    return;
  }
  core.setRange({
    anchor: { blockId: entry.blockId, offset: anchor },
    focus: { blockId: focus.blockId, offset: clamp(focus.blockId, focus.offset) },
  });
}

/**
 * A press on a control of a block's row, made again on the same control: the mouse's events as
 * a press and release send them, so the control's own handlers act (a check box toggles).
 */
function pressAgain(core: EditorCore, entry: HeldEntry & { readonly kind: "press" }): void {
  let element: Element | null = rowOf(core, entry.blockId);
  for (const index of entry.path) element = element?.children[index] ?? null;
  if (!(element instanceof HTMLElement) || !element.isConnected) return;
  if ((element as HTMLButtonElement).disabled === true) return;
  const box = element.getBoundingClientRect();
  const init = {
    bubbles: true,
    cancelable: true,
    composed: true,
    button: 0,
    clientX: box.left + box.width / 2,
    clientY: box.top + box.height / 2,
  };
  element.dispatchEvent(new PointerEvent("pointerdown", { ...init, buttons: 1, isPrimary: true, pointerType: "mouse" }));
  const down = element.dispatchEvent(new MouseEvent("mousedown", { ...init, buttons: 1 }));
  // The browser's own part of a press: the focus goes to what takes it, else the editable text loses it.
  if (down) {
    const focusable = element.closest<HTMLElement>("button, a[href], input, select, textarea, [tabindex]");
    const active = element.ownerDocument.activeElement;
    if (focusable && !(focusable instanceof HTMLButtonElement)) focusable.focus();
    else if (active instanceof HTMLElement && active !== element.ownerDocument.body && !active.contains(element)) active.blur();
  }
  element.dispatchEvent(new PointerEvent("pointerup", { ...init, buttons: 0, isPrimary: true, pointerType: "mouse" }));
  element.dispatchEvent(new MouseEvent("mouseup", { ...init, buttons: 0 }));
  element.click();
}

/** A block's row: the element of the editor marked with its id that holds its text. */
export function rowOf(core: EditorCore, blockId: string): HTMLElement | null {
  const text = core.elements.get(blockId);
  const row = text?.closest<HTMLElement>("[data-block-id]");
  if (row) return row;
  return core.container?.querySelector<HTMLElement>(`[data-block-id="${CSS.escape(blockId)}"]`) ?? null;
}

/**
 * A key as the browser sends it: to the handlers of the focused element, then, untaken, the
 * browser's own action. Answers whether the window took it (a handler outside the editor).
 */
function playKey(core: EditorCore, target: Element, press: KeyPress): boolean {
  const event = new KeyboardEvent("keydown", {
    key: press.key,
    code: press.code,
    shiftKey: press.shift,
    ctrlKey: press.control,
    altKey: press.alt,
    bubbles: true,
    cancelable: true,
  });
  markReplayed(event);
  if (!target.dispatchEvent(event)) return core.callbacks.passesToWindow?.(event) === true;
  const action = browserActionOf(press);
  if (!action) return false;
  const copied = applyBrowserAction(action, focused(core));
  if (copied === null) return false;
  core.heldClipboard = copied;
  void navigator.clipboard?.writeText(copied).catch(() => undefined);
  return false;
}

/**
 * Puts the caret where the landing goes, in the block's text (a table's cell, a selection across
 * blocks made again, the whole text, a to-do's toggle). Answers false while the row has to be made first.
 */
function place(core: EditorCore, landing: HeldLanding): boolean {
  const { target, withEditor } = landing;
  const typing = landing.entries.length > 0;
  const doc = core.container?.ownerDocument ?? document;
  if (!withEditor && !typing) {
    // The person has moved on and nothing was typed: a selection is made again only where they keep it (the composer).
    if (target?.kind === "range" && doc.activeElement && keepsRange(doc.activeElement)) core.setRange(target.selection);
    return true;
  }
  if (target?.kind === "range") {
    const { anchor, focus } = target.selection;
    if (core.block(anchor.blockId) && core.block(focus.blockId)) {
      if (!caretIn(core, landing, focus.blockId, focus.offset, focus.offset)) return false;
      core.setRange(target.selection);
      return true;
    }
    return caretIn(core, landing, focus.blockId, focus.offset, focus.offset);
  }
  if (target?.kind === "toggle" && !typing) {
    const toggle = core.container?.querySelector<HTMLButtonElement>(`[data-block-id="${target.blockId}"] .todo-toggle`);
    if (toggle && !toggle.disabled) toggle.focus();
    else nowhere(core, landing, true);
    return true;
  }
  if (!target) {
    nowhere(core, landing, false);
    return true;
  }
  const block = textBlock(core, target.blockId);
  if (block) {
    const length = core.shown(block.id).length;
    const at = (position: number | "start" | "end") =>
      position === "start" ? 0 : position === "end" ? length : Math.min(Math.max(position, 0), length);
    if (target.kind === "whole") return caretIn(core, landing, block.id, 0, length);
    if (target.kind === "toggle") return caretIn(core, landing, block.id, length, length);
    return caretIn(core, landing, block.id, at(target.anchor), at(target.focus ?? target.anchor));
  }
  return placeNear(core, landing, target);
}

/**
 * A landing on a block without text: a table's cell takes the caret (at its start or end); a
 * divider, a picture, a drawn diagram or a block that is gone sends it to the end of the nearest
 * text block before it, else the start of the one after it.
 */
function placeNear(core: EditorCore, landing: HeldLanding, target: Exclude<Landing, { kind: "range" }>): boolean {
  const found = core.block(target.blockId);
  if (found?.kind === "table" && !core.legacyRuns.has(found.id)) {
    if (core.rows.realize(found.id)) return false;
    const edge = target.kind === "caret" && target.anchor === "start" ? "start" : "end";
    if (!focusBlockEdge(core, core.container, found.id, edge)) nowhere(core, landing, true);
    return true;
  }
  const index = core.blocks.findIndex((candidate) => candidate.id === target.blockId);
  for (const step of index < 0 ? [] : ([-1, 1] as const)) {
    for (let at = textNeighbourIndex(core, index, step); at >= 0 && at < core.blocks.length; at = textNeighbourIndex(core, at, step)) {
      const near = textBlock(core, core.blocks[at]!.id);
      if (!near) continue;
      const offset = step < 0 ? core.shown(near.id).length : 0;
      return caretIn(core, landing, near.id, offset, offset);
    }
  }
  nowhere(core, landing, true);
  return true;
}

/** The caret in a block's text at source offsets, its row made whole first (false: wait for that render). */
function caretIn(core: EditorCore, landing: HeldLanding, blockId: string, anchor: number, focus: number): boolean {
  if (core.rows.realize(blockId)) return false;
  const element = core.elements.get(blockId);
  if (!element || !isEditable(element)) {
    nowhere(core, landing, true);
    return true;
  }
  if (landing.withEditor) element.focus();
  else element.focus({ preventScroll: true });
  selectOffsets(element, anchor, focus);
  return true;
}

/**
 * The input has no text to go to. With the person still at the editor the caret leaves the element
 * it waited in (keys typed then reach the page, as after Escape); where the person has moved on,
 * nothing of it reaches the field or the dialog they are in. `lost`: it had a place, which is gone
 * or takes no typing now (the block deleted meanwhile, the document made read-only): what the
 * person typed for it cannot land, and the window says so rather than drop it without a word.
 */
function nowhere(core: EditorCore, landing: HeldLanding, lost: boolean): void {
  if (landing.withEditor) {
    leaveSink(core);
    if (lost) tellLost(core, landing.entries);
    return;
  }
  // What carries its own place in the editor (a click into a block's text, a key over a selection
  // across blocks) still goes there, and what follows it.
  const placed = landing.entries.findIndex((entry) => entry.kind === "caret" || entry.kind === "range" || entry.kind === "press");
  if (lost) tellLost(core, placed < 0 ? landing.entries : landing.entries.slice(0, placed));
  landing.entries = placed < 0 ? [] : landing.entries.slice(placed);
}

/** Tells the window that typed input found no text to land in, if any of `entries` would have changed a text. */
function tellLost(core: EditorCore, entries: readonly HeldEntry[]): void {
  if (entries.some(changesText)) core.callbacks.onHeldInputLost?.();
}

/** Whether an entry changes text where it lands: a character, a deletion, Enter, a paste, composed text. */
function changesText(entry: HeldEntry): boolean {
  if (entry.kind === "text" || entry.kind === "paste" || entry.kind === "range") return true;
  if (entry.kind !== "key") return false;
  const action = browserActionOf(entry.press);
  return action?.kind === "insert" || action?.kind === "delete" || ["Enter", "Backspace", "Delete"].includes(entry.press.key);
}

/** The caret has nowhere to go: it does not stay in the hidden element it waited in. */
function leaveSink(core: EditorCore): void {
  const sink = core.inputSink;
  if (sink && sink.ownerDocument.activeElement === sink) leaveEditable(sink);
}

/**
 * The landing is over. Where the person had moved on, the text that landed is saved as leaving its
 * block saves it and the focus goes back to where they are; else the caret stays where the input
 * left it (never in the hidden element it waited in).
 */
function finish(core: EditorCore, landing: HeldLanding): void {
  const back = landing.returnTo;
  if (back) {
    const doc = back.element.ownerDocument;
    const active = doc.activeElement;
    if (active instanceof HTMLElement && active !== back.element && core.container?.contains(active)) leaveEditable(active);
    if (back.stage) back.stage.element.scrollTop = back.stage.top;
    if (back.element.isConnected) {
      back.element.focus({ preventScroll: true });
      if (back.range) {
        const selection = doc.getSelection();
        selection?.removeAllRanges();
        selection?.addRange(back.range);
      }
    }
    back.giveBack();
  } else if (!core.holdingInput()) leaveSink(core);
}

/**
 * The selection a held entry was typed over, made again where it still stands (its blocks are
 * there with the texts it was made on, and no other block came between its ends).
 */
function selectAgain(core: EditorCore, entry: HeldEntry & { readonly kind: "range" }): boolean {
  for (const [blockId, text] of entry.texts) {
    if (!core.block(blockId) || core.hidden.has(blockId) || core.shown(blockId) !== text) return false;
  }
  core.setRange(entry.selection);
  const ids = core.range?.derived.mutationBlocks.map((part) => part.blockId) ?? [];
  if (ids.length === entry.texts.size && ids.every((id) => entry.texts.has(id))) return true;
  core.clearRange();
  return false;
}
