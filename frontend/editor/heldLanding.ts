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

import { beginBlockDrag, dropBlock, dropPosition } from "./blockActions";
import { applyBrowserAction, browserActionOf, editsText, pasteInto, selectUnitAt } from "./browserEditing";
import { isAtomicKind } from "./blockKinds";
import { isMermaid } from "./blockSource";
import { focusBlockEdge, isEditable, leaveEditable, textNeighbourIndex } from "./caret";
import { elementSelection, selectOffsets } from "./domText";
import type { EditorCore, FocusRequest } from "./editorCore";
import type { EditorBlock } from "./editorTypes";
import { caretAt, type DropPlace, type HeldEntry, type Landing, markReplayed, opensMenu, type WaitingOperation } from "./heldInput";
import type { KeyPress } from "./keyMaps";
import type { LogicalPosition } from "./markdown";
import { applyRangeAction, runTool } from "./rangeCommands";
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
  /** The context menu an entry opened is open: the keys after it are the menu's until it closes. */
  menu: boolean;
  /**
   * How many of the entries (from the first) the menu has been handed. While nothing else came
   * after them, a key typed meanwhile is handed to it too: it was typed at the menu.
   */
  menuGiven: number;
  /** Keys typed while the menu is open are its own (no press came after the keys it was handed). */
  menuTakesMore: boolean;
}

/** Whether the context menu is being opened or is open for held input that lands: the page lets it show. */
export function menuOpening(core: EditorCore): boolean {
  return core.landing?.menu === true;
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
  return {
    operation,
    entries,
    target,
    withEditor,
    returnTo,
    placed: false,
    waitingFor: null,
    paused: false,
    menu: false,
    menuGiven: 0,
    menuTakesMore: false,
  };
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
  for (;;) {
    // A pause holds the landing even with nothing left to play: keys typed at a menu it opened are that menu's.
    if (landing.paused) return false;
    if (landing.entries.length === 0) break;
    // A change that shows only after a render (a selection replaced, the caret asked for after it): the rest waits for it.
    if (landing.waitingFor !== null && core.focusRequest === landing.waitingFor) return false;
    landing.waitingFor = null;
    const request = core.focusRequest;
    const [entry, ...rest] = landing.entries;
    // A press on a block's handle whose button is still down: a click or a drag once it is released.
    if (entry!.kind === "press" && entry!.down === true) return false;
    landing.entries = rest;
    const before = new Set(core.operations);
    // A field of the window (the search's, after a held Ctrl+K) takes its text through its own
    // state, which the page renders between two keys typed by hand: so it does between two played.
    const field = focused(core);
    let played: Played;
    core.playing = true;
    try {
      played = play(core, entry!);
    } finally {
      core.playing = false;
    }
    const tookWindow = played === "window" || field instanceof HTMLInputElement || field instanceof HTMLTextAreaElement;
    const started = core.operations.find((operation) => !before.has(operation) && operation.holdsInput && operation.state === "running");
    if (played === "menu") {
      openMenu(core, landing);
      return false;
    } else if (started) {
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
  let played: Played;
  core.playing = true;
  try {
    played = play(core, entry);
  } finally {
    core.playing = false;
  }
  // The Menu key, or a press of the secondary button: nothing typed after it waits.
  if (played === "menu") void core.callbacks.openContextMenu?.([], false).catch(() => undefined);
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

/**
 * What playing an entry did beyond the editor: "window", a key the window took (its search, its
 * zoom); "menu", it opens the context menu (the Menu key, the secondary button).
 */
type Played = "page" | "window" | "menu";

/** Plays one entry. */
function play(core: EditorCore, entry: HeldEntry): Played {
  const target = focused(core);
  switch (entry.kind) {
    case "key":
      return playKey(core, target, entry.press);
    case "text":
      if (editsText(target)) target.ownerDocument.execCommand("insertText", false, entry.text);
      return "page";
    case "paste":
      pasteInto(target, entry.afterCut && core.heldClipboard !== null ? core.heldClipboard : entry.text);
      return "page";
    case "caret":
      return playPress(core, entry);
    case "press":
      pressAgain(core, entry);
      return "page";
    case "tool":
      runTool(core, entry.tool);
      return "page";
    case "scroll":
      entry.element.scrollTop = entry.top;
      entry.element.scrollLeft = entry.left;
      return "page";
    case "range":
      if (selectAgain(core, entry)) void applyRangeAction(core, entry.action);
      return "page";
  }
}

/**
 * The context menu an entry opened, with the held keys typed after it, which are the menu's
 * while it is open (as they are when it opens at once): the arrows, Enter, Escape. A press after
 * them closes it and is taken by it. Keys typed while it is on its way or open are handed to it
 * after those (`handKeyToMenu`): the person typed them at the menu. The rest waits until it has
 * closed, then goes on where the caret is; where no menu opened, the keys are the page's.
 */
function openMenu(core: EditorCore, landing: HeldLanding): void {
  const keys: KeyPress[] = [];
  for (const entry of landing.entries) {
    if (entry.kind !== "key") break;
    keys.push(entry.press);
  }
  const next = landing.entries[keys.length];
  const closingPress = next !== undefined && (next.kind === "caret" || next.kind === "press" || next.kind === "tool");
  const open = core.callbacks.openContextMenu?.bind(core.callbacks);
  landing.paused = true;
  landing.menu = true;
  landing.menuGiven = keys.length;
  landing.menuTakesMore = !closingPress && keys.length === landing.entries.length;
  const resume = (taken: number) => {
    if (core.landing !== landing) return;
    landing.menu = false;
    landing.menuTakesMore = false;
    landing.paused = false;
    const closedByPress = closingPress && taken >= keys.length;
    landing.entries = landing.entries.slice(Math.min(taken, landing.menuGiven) + (closedByPress ? 1 : 0));
    core.changed();
  };
  if (!open) {
    queueMicrotask(() => resume(0));
    return;
  }
  open(keys, closingPress).then(resume, () => resume(0));
}

/**
 * A key typed while the context menu a landing opened is on its way or open, kept among that
 * landing's entries: when every entry before it was handed to the menu, it is handed to it too,
 * and the menu's answer says whether it took it (the rest are played once it has closed).
 */
export function handKeyToMenu(core: EditorCore, landing: HeldLanding, entry: HeldEntry): void {
  if (!landing.menu || !landing.menuTakesMore) return;
  if (entry.kind !== "key" || landing.entries.length !== landing.menuGiven + 1 || landing.entries.at(-1) !== entry) {
    landing.menuTakesMore = false;
    return;
  }
  landing.menuGiven += 1;
  core.callbacks.giveContextMenuKeys?.([entry.press]);
}

/**
 * A press of a mouse button in a block's text or a table's cell, made as the engine makes it: the
 * caret where it pressed (the selection its drag made, across blocks too); with a second click the
 * word there, with a third its paragraph; with Shift the selection from where it was to there; the
 * secondary button keeps a selection it was made in, else the caret goes there, and the context
 * menu opens; the middle button puts the caret there.
 */
function playPress(core: EditorCore, entry: HeldEntry & { readonly kind: "caret" }): Played {
  const element = pressTarget(core, entry);
  if (!element || !isEditable(element)) return "page";
  const doc = element.ownerDocument;
  const before = doc.activeElement;
  // Where the caret was, for Shift: in this text, or the caret in another block's.
  const was = before === element ? elementSelection(element) : null;
  const other = before instanceof HTMLElement && before !== element ? caretOf(core, before) : null;
  element.focus({ preventScroll: true });
  const length = (element.textContent ?? "").length;
  const at = Math.min(Math.max(entry.offset, 0), length);
  if (entry.button === 2) {
    if (!was || was.start === was.end || at < was.start || at > was.end) selectOffsets(element, at);
    return "menu";
  }
  if (entry.button !== 0) {
    selectOffsets(element, at);
    return "page";
  }
  if (entry.shift) {
    const from = other ?? (was ? null : core.lastCaret);
    if (entry.cell === undefined && from && from.blockId !== entry.blockId && core.block(from.blockId)) {
      selectOffsets(element, at);
      core.setRange({ anchor: from, focus: { blockId: entry.blockId, offset: at } });
    } else selectOffsets(element, was?.anchor ?? at, at);
    return "page";
  }
  if (entry.clicks >= 2) {
    selectUnitAt(element, at, entry.clicks >= 3 ? "paragraph" : "word");
    return "page";
  }
  if (entry.cell === undefined) core.rememberCaret({ blockId: entry.blockId, offset: at });
  placeDrag(core, element, entry, at);
  return "page";
}

/** The text a press was made in: the block's own, or the table cell it names. */
function pressTarget(core: EditorCore, entry: HeldEntry & { readonly kind: "caret" }): HTMLElement | null {
  if (entry.cell === undefined) return core.elements.get(entry.blockId) ?? null;
  return rowOf(core, entry.blockId)?.querySelector<HTMLElement>(`[data-cell="${CSS.escape(entry.cell)}"]`) ?? null;
}

/** The collapsed caret in a block's text `element`, if it holds one. */
function caretOf(core: EditorCore, element: HTMLElement): LogicalPosition | null {
  const blockId = element.closest<HTMLElement>("[data-block-id]")?.dataset.blockId;
  if (blockId === undefined || core.elements.get(blockId) !== element) return null;
  const selection = elementSelection(element);
  return selection && selection.start === selection.end ? { blockId, offset: selection.focus } : null;
}

/**
 * A click into a block's text or a table's cell: the caret where it pressed, or the selection its
 * drag made (across blocks too; from a cell, inside it).
 */
function placeDrag(core: EditorCore, element: HTMLElement, entry: HeldEntry & { readonly kind: "caret" }, anchor: number): void {
  if (entry.cell !== undefined) {
    const length = (element.textContent ?? "").length;
    selectOffsets(element, anchor, Math.min(Math.max(entry.cellFocus ?? anchor, 0), length));
    return;
  }
  const clamp = (blockId: string, offset: number) => Math.min(Math.max(offset, 0), core.shown(blockId).length);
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
 * a press and release send them, with its button, click count and modifiers, so the control's own
 * handlers act as they would have then (a check box toggles, Shift on a handle extends the
 * selection of blocks); a press on a handle that went on as a drag is that drag.
 */
function pressAgain(core: EditorCore, entry: HeldEntry & { readonly kind: "press" }): void {
  let element: Element | null = rowOf(core, entry.blockId);
  for (const index of entry.path) element = element?.children[index] ?? null;
  if (!(element instanceof HTMLElement) || !element.isConnected) return;
  if ((element as HTMLButtonElement).disabled === true) return;
  if (entry.drag !== undefined) {
    dragAgain(core, element, entry.blockId, entry.drag);
    return;
  }
  const box = element.getBoundingClientRect();
  const init = {
    bubbles: true,
    cancelable: true,
    composed: true,
    button: entry.button,
    detail: entry.clicks,
    clientX: box.left + box.width / 2,
    clientY: box.top + box.height / 2,
    shiftKey: entry.shift,
    ctrlKey: entry.control,
    altKey: entry.alt,
    metaKey: entry.meta,
  };
  const buttons = 1 << entry.button;
  element.dispatchEvent(new PointerEvent("pointerdown", { ...init, buttons, isPrimary: true, pointerType: "mouse" }));
  const down = element.dispatchEvent(new MouseEvent("mousedown", { ...init, buttons }));
  // The engine's own part of a press: the focus goes to what takes it (a button too), else the
  // editable text loses it.
  if (down) {
    const focusable = element.closest<HTMLElement>("button, a[href], input, select, textarea, [tabindex]");
    const active = element.ownerDocument.activeElement;
    if (focusable) focusable.focus({ preventScroll: true });
    else if (active instanceof HTMLElement && active !== element.ownerDocument.body && !active.contains(element)) active.blur();
  }
  element.dispatchEvent(new PointerEvent("pointerup", { ...init, buttons: 0, isPrimary: true, pointerType: "mouse" }));
  element.dispatchEvent(new MouseEvent("mouseup", { ...init, buttons: 0 }));
  element.dispatchEvent(new MouseEvent("click", { ...init, buttons: 0 }));
}

/**
 * A drag of a block's handle, made as an idle one is: over text not yet saved it saves that
 * text instead; from a handle that cannot drag (a block of a selection of several) it does
 * nothing; else the handle takes the focus, as at the press that starts an idle drag, and
 * the block goes where it was released (over no row: nowhere).
 */
function dragAgain(core: EditorCore, handle: HTMLElement, blockId: string, drop: DropPlace | null): void {
  if (!beginBlockDrag(core) || handle.dataset.drags !== "true") return;
  handle.focus({ preventScroll: true });
  const position = drop ? dropPosition(core, drop) : null;
  if (position !== null) dropBlock(core, blockId, position);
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
 * browser's own action (the Menu key's: the context menu).
 */
function playKey(core: EditorCore, target: Element, press: KeyPress): Played {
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
  if (!target.dispatchEvent(event)) return core.callbacks.passesToWindow?.(event) === true ? "window" : "page";
  if (opensMenu(press)) return "menu";
  const action = browserActionOf(press);
  if (!action) return "page";
  const copied = applyBrowserAction(action, focused(core));
  if (copied === null) return "page";
  core.heldClipboard = copied;
  void navigator.clipboard?.writeText(copied).catch(() => undefined);
  return "page";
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
  if (target?.kind === "toggle") {
    // The focus goes back to the box, and what was typed after the click goes there, as it does
    // when the toggle answers at once: a letter types nothing, Space toggles again.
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
  const placed = landing.entries.findIndex(
    (entry) => entry.kind === "caret" || entry.kind === "range" || entry.kind === "press" || entry.kind === "tool",
  );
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
