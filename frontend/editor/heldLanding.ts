// Where held input lands, worked out on the text the way the block's own keys
// and the browser would have changed it: characters at the caret, deletions,
// caret moves, formats, local undo, the slash menu and the reference picker.
// What only the native side can do (Enter's split, a merge, a conversion, a
// structured paste, a selection across blocks) ends the text's part: the
// operation starts from the text as it stands then, and the rest of the input
// waits for it in its own record.

import { convertKind, insertParagraphBelow, mergeIntoPrevious, pasteInto, quoteToParagraph, splitBlock } from "./blockActions";
import { isAtomicKind, type BlockKind } from "./blockKinds";
import { isMermaid, isQuoteShown } from "./blockSource";
import { neighbourIndex, textNeighbourIndex } from "./caret";
import { elementSelection, elementText, selectOffsets } from "./domText";
import type { EditorCore, PickerState, SlashState } from "./editorCore";
import type { EditorBlock } from "./editorTypes";
import { caretAt, type HeldEntry, type Landing, type WaitingOperation } from "./heldInput";
import { formatOfPress, type KeyPress } from "./keyMaps";
import { triggerEnd } from "./localEdits";
import {
  blockMarkdown,
  documentEdge,
  type LogicalSelection,
  markdownOfRange,
  referenceLink,
  type SelectionTarget,
  toggleFormat,
  widenRange,
} from "./markdown";
import { nextWordEnd, previousWordStart, widthAfter, widthBefore } from "./markdown/caret";
import { isStructuredPaste } from "./paste";
import { applyRangeAction, type RangeAction, rangeActionOfPress } from "./rangeCommands";
import { keepsRange } from "./rangeSelection";
import { insertReference, referenceCandidates, referenceTrigger } from "./references";
import { isCodeFenceShortcut, shortcutKind } from "./shortcuts";
import { moveActiveOption, slashCandidates, slashMenuOpens, slashQuery } from "./slashMenu";

/** The caret, or a selection, in a block's text. */
export interface Cursor {
  readonly blockId: string;
  readonly anchor: number;
  readonly focus: number;
}

/** What held input hands on to an operation, with the text as it stands then. */
export type Handover =
  | { readonly kind: "split"; readonly blockId: string; readonly before: string; readonly after: string }
  | { readonly kind: "convert"; readonly blockId: string; readonly to: BlockKind }
  | { readonly kind: "quoteToParagraph"; readonly blockId: string }
  | { readonly kind: "merge"; readonly blockId: string; readonly previousId: string }
  | { readonly kind: "insertBelow"; readonly blockId: string }
  | { readonly kind: "paste"; readonly blockId: string; readonly before: string; readonly markdown: string; readonly after: string }
  | { readonly kind: "selectAll" }
  | { readonly kind: "range"; readonly entry: HeldEntry & { readonly kind: "range" } };

interface UndoStep {
  readonly source: string;
  readonly selection: { readonly start: number; readonly end: number };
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
 * The text held input goes on from: the blocks it changed, the caret, the menus it opened, what
 * a held cut took. Nothing reaches the editor's store until `putDown` hands it over.
 */
export class LandingModel {
  private readonly texts = new Map<string, string>();
  readonly steps = new Map<string, UndoStep[]>();
  /** Texts held cuts put on the clipboard, written once the input has landed. */
  readonly cuts: string[] = [];
  slash: SlashState | null = null;
  picker: PickerState | null = null;
  /** What a held cut took: a held paste after it pastes that, which the clipboard did not hold yet when it was pressed. */
  private clipboard: string | null = null;

  constructor(
    private readonly core: EditorCore,
    public cursor: Cursor | null,
  ) {}

  text(blockId: string): string {
    return this.texts.get(blockId) ?? this.core.shown(blockId);
  }

  /** The blocks whose text changed, with their new texts. */
  changed(): [string, string][] {
    return [...this.texts].filter(([id, text]) => text !== this.core.shown(id));
  }

  /** Applies entries in order until one hands on to an operation; answers that one and the entries after it. */
  apply(entries: readonly HeldEntry[]): { handover: Handover | null; rest: HeldEntry[] } {
    for (let index = 0; index < entries.length; index += 1) {
      const handover = this.entry(entries[index]!);
      if (handover) return { handover, rest: entries.slice(index + 1) };
    }
    return { handover: null, rest: [] };
  }

  private entry(entry: HeldEntry): Handover | null {
    if (entry.kind === "range") return { kind: "range", entry };
    if (entry.kind === "caret") {
      const block = textBlock(this.core, entry.blockId);
      if (block) {
        const offset = Math.min(Math.max(entry.offset, 0), this.text(block.id).length);
        this.cursor = { blockId: block.id, anchor: offset, focus: offset };
        this.slash = null;
        this.picker = null;
      }
      return null;
    }
    const cursor = this.cursor;
    // After Escape the block was left: keys typed then reached no text.
    if (!cursor) return null;
    const block = this.core.block(cursor.blockId);
    if (!block) return null;
    const text = this.text(block.id);
    const start = Math.min(cursor.anchor, cursor.focus);
    const end = Math.max(cursor.anchor, cursor.focus);
    switch (entry.kind) {
      case "text":
        if (entry.text === " " && start === end && shortcutKind(block.kind, text, end) !== null)
          return { kind: "convert", blockId: block.id, to: shortcutKind(block.kind, text, end)! };
        this.type(block, text, text.slice(0, start) + entry.text + text.slice(end), start + entry.text.length);
        return null;
      case "paste": {
        const pasted = this.clipboard ?? entry.text;
        if (pasted === "") return null;
        if (isStructuredPaste(block.kind, pasted))
          return { kind: "paste", blockId: block.id, before: text.slice(0, start), markdown: pasted, after: text.slice(end) };
        this.edit(block.id, text.slice(0, start) + pasted + text.slice(end), start + pasted.length);
        return null;
      }
      case "cut": {
        if (start === end) return null;
        const whole = start === 0 && end === text.length;
        const markdown = whole
          ? blockMarkdown({ kind: block.kind, source: text, properties: (block.properties ?? {}) as SelectionTarget["properties"] })
          : markdownOfRange(text, start, end);
        this.clipboard = markdown;
        this.cuts.push(markdown);
        const widened = widenRange(text, start, end);
        this.edit(block.id, text.slice(0, widened.start) + text.slice(widened.end), widened.start);
        return null;
      }
      case "key":
        return this.key(block, text, start, end, entry.press);
    }
  }

  private key(block: EditorBlock, text: string, start: number, end: number, press: KeyPress): Handover | null {
    const cursor = this.cursor!;
    const plain = !press.shift && !press.control && !press.alt;
    const key = press.key;
    if (key === "Escape") {
      if (this.picker) this.picker = null;
      else if (this.slash) this.slash = null;
      else this.cursor = null;
      return null;
    }
    const chosen = this.menuKey(block, text, press);
    if (chosen !== undefined) return chosen;
    if (press.control && !press.alt && key.toLowerCase() === "a") return { kind: "selectAll" };
    if (press.control && !press.alt && (key.toLowerCase() === "z" || key.toLowerCase() === "y")) {
      // Only what was typed meanwhile is taken back: a key typed then undoes a key typed then.
      const step = this.steps.get(block.id)?.pop();
      if (step) {
        this.texts.set(block.id, step.source);
        this.cursor = { blockId: block.id, anchor: step.selection.start, focus: step.selection.end };
      }
      return null;
    }
    const format = formatOfPress(press);
    if (format) {
      if (block.kind === "codeBlock") return null;
      const result = toggleFormat(text, { start, end }, format);
      if (result.source !== text) this.edit(block.id, result.source, result.selection.start, result.selection.end);
      else this.cursor = { blockId: block.id, anchor: result.selection.start, focus: result.selection.end };
      return null;
    }
    if (key === "Enter") {
      if (press.alt) return null;
      if (press.control) return press.shift ? null : { kind: "insertBelow", blockId: block.id };
      if (press.shift || block.kind === "codeBlock") {
        this.type(block, text, text.slice(0, start) + "\n" + text.slice(end), start + 1);
        return null;
      }
      if (isCodeFenceShortcut(block.kind, text)) return { kind: "convert", blockId: block.id, to: "codeBlock" };
      return { kind: "split", blockId: block.id, before: text.slice(0, start), after: text.slice(end) };
    }
    if (key === "Backspace" || key === "Delete") return this.deletion(block, text, start, end, press, plain);
    if (press.alt) return null;
    // The caret keys: at the first line's start ArrowUp goes to the block above, at the last line's end ArrowDown to the one below.
    const index = this.core.blocks.findIndex((candidate) => candidate.id === block.id);
    if (plain && key === "ArrowUp" && start === 0 && end === 0) return this.enterNeighbour(index, -1);
    if (plain && key === "ArrowDown" && start === text.length && end === text.length) return this.enterNeighbour(index, 1);
    const collapsedAt = key === "ArrowLeft" || key === "ArrowUp" ? start : end;
    const moved = caretTarget(text, key, press.shift || start === end ? cursor.focus : collapsedAt, press.control);
    if (moved === null) return null;
    if (press.shift) this.cursor = { blockId: block.id, anchor: cursor.anchor, focus: moved };
    else if (start !== end && (key === "ArrowLeft" || key === "ArrowRight") && !press.control)
      this.cursor = { blockId: block.id, anchor: collapsedAt, focus: collapsedAt };
    else this.cursor = { blockId: block.id, anchor: moved, focus: moved };
    this.closeMenus(block, this.text(block.id));
    return null;
  }

  /** The keys of an open slash menu or reference picker; undefined when the key is not theirs. */
  private menuKey(block: EditorBlock, text: string, press: KeyPress): Handover | null | undefined {
    const plain = !press.shift && !press.control && !press.alt;
    const caret = this.cursor!.focus;
    const menuKey = press.key === "ArrowDown" || press.key === "ArrowUp" || press.key === "Home" || press.key === "End" ? press.key : null;
    const picker = this.picker?.blockId === block.id ? this.picker : null;
    if (picker) {
      const trigger = referenceTrigger(text, caret);
      if (!trigger || trigger.start !== picker.trigger.start) this.picker = null;
      else {
        const candidates = referenceCandidates(this.core.references ?? [], trigger).shown;
        if (plain && menuKey) {
          this.picker = { ...picker, trigger, active: moveActiveOption(picker.active, candidates.length, menuKey) };
          return null;
        }
        if (plain && press.key === "Enter") {
          this.picker = null;
          const target = candidates[picker.active];
          const link = target ? referenceLink(target.kind, target.id, target.label) : null;
          if (target && link?.ok) {
            const inserted = insertReference(text, trigger, triggerEnd(trigger), link.markdown);
            this.edit(block.id, inserted.source, inserted.caret);
            return null;
          }
          // Nothing to pick: Enter does what it does anyway.
        }
      }
    }
    const slash = this.slash?.blockId === block.id ? this.slash : null;
    if (slash && slashQuery(block.kind, text, caret) !== null) {
      const candidates = slashCandidates(slash.query);
      if (plain && menuKey) {
        this.slash = { ...slash, active: moveActiveOption(slash.active, candidates.length, menuKey) };
        return null;
      }
      if (plain && press.key === "Enter") {
        this.slash = null;
        const chosen = candidates[slash.active];
        return chosen ? { kind: "convert", blockId: block.id, to: chosen.kind } : null;
      }
    }
    return undefined;
  }

  private deletion(block: EditorBlock, text: string, start: number, end: number, press: KeyPress, plain: boolean): Handover | null {
    const backward = press.key === "Backspace";
    if (start !== end) {
      this.type(block, text, text.slice(0, start) + text.slice(end), start);
      return null;
    }
    if (backward && text === "") {
      // An empty quote turns into a paragraph (Backspace alone); any other empty block merges into the one above it.
      if (isQuoteShown(block) && plain) return { kind: "quoteToParagraph", blockId: block.id };
      const index = this.core.blocks.findIndex((candidate) => candidate.id === block.id);
      const previous = this.core.blocks[neighbourIndex(this.core, index, -1)];
      if (!previous || this.core.legacyRuns.has(previous.id)) return null;
      return { kind: "merge", blockId: block.id, previousId: previous.id };
    }
    const word = press.control || press.alt;
    if (backward) {
      if (start === 0) return null;
      const from = word ? (previousWordStart(text, start) ?? 0) : start - widthBefore(text, start);
      this.type(block, text, text.slice(0, from) + text.slice(start), from);
      return null;
    }
    if (start === text.length) return null;
    const to = word ? (nextWordEnd(text, start) ?? text.length) : start + widthAfter(text, start);
    this.type(block, text, text.slice(0, start) + text.slice(to), start);
    return null;
  }

  /** The caret steps into the neighbouring block's text (at its end going up, its start going down). */
  private enterNeighbour(index: number, step: 1 | -1): null {
    const neighbour = this.core.blocks[textNeighbourIndex(this.core, index, step)];
    const block = neighbour ? textBlock(this.core, neighbour.id) : null;
    if (!block) return null;
    const at = step < 0 ? this.text(block.id).length : 0;
    this.cursor = { blockId: block.id, anchor: at, focus: at };
    this.slash = null;
    this.picker = null;
    return null;
  }

  /** A change of the text as typing makes it: an undo step, the text, the caret, and the menus typing opens or closes. */
  private type(block: EditorBlock, previous: string, text: string, caret: number): void {
    this.edit(block.id, text, caret);
    const query = slashQuery(block.kind, text, caret);
    const slash = this.slash?.blockId === block.id ? this.slash : null;
    if (query === null) {
      if (slash) this.slash = null;
    } else if (slash) {
      this.slash = { blockId: block.id, query, active: query === slash.query ? slash.active : 0 };
    } else if (slashMenuOpens(previous, text)) {
      this.slash = { blockId: block.id, query, active: 0 };
    }
    const trigger = block.kind === "codeBlock" ? null : referenceTrigger(text, caret);
    const open = this.picker?.blockId === block.id ? this.picker : null;
    if (trigger) {
      const same = open !== null && open.trigger.start === trigger.start && open.trigger.query === trigger.query;
      this.picker = { blockId: block.id, trigger, active: same ? open.active : 0 };
    } else if (open) this.picker = null;
  }

  /** A caret moved away from what the menus were opened on closes them. */
  private closeMenus(block: EditorBlock, text: string): void {
    const caret = this.cursor?.focus ?? 0;
    if (this.slash?.blockId === block.id && slashQuery(block.kind, text, caret) === null) this.slash = null;
    if (this.picker?.blockId === block.id && referenceTrigger(text, caret)?.start !== this.picker.trigger.start) this.picker = null;
  }

  /** One edit: the undo step before it, the text, the caret (or selection) after it. */
  private edit(blockId: string, text: string, anchor: number, focus: number = anchor): void {
    const cursor = this.cursor;
    const before = this.text(blockId);
    const selection =
      cursor && cursor.blockId === blockId
        ? { start: Math.min(cursor.anchor, cursor.focus), end: Math.max(cursor.anchor, cursor.focus) }
        : { start: before.length, end: before.length };
    let steps = this.steps.get(blockId);
    if (!steps) this.steps.set(blockId, (steps = []));
    steps.push({ source: before, selection });
    this.texts.set(blockId, text);
    this.cursor = { blockId, anchor, focus };
  }
}

/** What a range action or a held key acts on first: a selection across blocks made again where it still stands. */
export function rangeActionOf(entry: HeldEntry, kind: string): RangeAction | null {
  if (entry.kind === "range") return entry.action;
  if (entry.kind === "text") return { kind: "replace", replacement: { kind: "inlineText", text: entry.text } };
  if (entry.kind === "paste")
    return entry.text === ""
      ? null
      : {
          kind: "replace",
          replacement: isStructuredPaste(kind, entry.text)
            ? { kind: "structuredMarkdown", markdown: entry.text }
            : { kind: "inlineText", text: entry.text },
        };
  if (entry.kind === "cut") return { kind: "replace", replacement: null };
  return entry.kind === "key" ? rangeActionOfPress(entry.press) : null;
}

/** Where a caret key moves the focus of the selection inside one text (Ctrl: by word). */
export function caretTarget(text: string, key: string, at: number, word = false): number | null {
  const lineStart = text.lastIndexOf("\n", at - 1) + 1;
  const lineEnd = text.indexOf("\n", at) === -1 ? text.length : text.indexOf("\n", at);
  switch (key) {
    case "ArrowLeft":
      if (word) return previousWordStart(text, at) ?? 0;
      return at > 0 ? at - widthBefore(text, at) : 0;
    case "ArrowRight":
      if (word) return nextWordEnd(text, at) ?? text.length;
      return at < text.length ? at + widthAfter(text, at) : at;
    case "Home":
      return word ? 0 : lineStart;
    case "End":
      return word ? text.length : lineEnd;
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

// ---- Landing an operation that has ended.

/**
 * Lands an operation that has ended: the input typed while it ran goes where it was typed (the
 * block its answer put the caret in, or, refused, the block it gave back), in one step; then the
 * caret goes there, unless the person has moved on (to a field, the composer, a dialog), in which
 * case what landed is saved as leaving the block would have saved it. An operation of a document
 * no longer shown lands nothing.
 */
export function landOperation(core: EditorCore, operation: WaitingOperation): void {
  if (operation.documentId !== core.documentId) return;
  const withEditor = core.inputWithEditor(operation);
  let entries = operation.entries;
  const fallback =
    entries.length > 0 && operation.joinedOn !== "self" && operation.blockIds[0] !== undefined
      ? caretAt(operation.blockIds[0], "end")
      : null;
  let target =
    operation.state === "stored"
      ? (operation.answerFocus ?? operation.landing ?? (operation.joinedOn === "self" ? null : (operation.back ?? fallback)))
      : (operation.back ?? fallback);
  // Refused with the replacement whose joined text they were typed on, the entries go with it (up
  // to a click elsewhere), and so does a caret in that text: the replacement gave its selection back.
  if (operation.inputGoesWithRefusal()) {
    const click = entries.findIndex((entry) => entry.kind === "caret");
    entries = click < 0 ? [] : entries.slice(click);
    if (operation.joinedOn !== "self") target = null;
  }
  // A block the answer names that the document no longer holds: the input goes back where it was typed.
  if (target && target.kind !== "range" && !core.block(target.blockId) && entries.length > 0) target = operation.back ?? fallback;
  landAt(core, target, entries, withEditor, operation.answerRevision ?? undefined);
}

function landAt(core: EditorCore, target: Landing | null, entries: readonly HeldEntry[], withEditor: boolean, revision?: number): void {
  if (target?.kind === "range") {
    if (reselect(core, target.selection, withEditor)) {
      onRange(core, entries, withEditor);
      return;
    }
    target = caretAt(target.selection.focus.blockId, target.selection.focus.offset);
  }
  if (entries.length === 0) {
    if (target && withEditor) placeCaret(core, target, revision);
    return;
  }
  const cursor = cursorAt(core, target);
  if (cursor && "cell" in cursor) {
    core.cellInput = {
      blockId: cursor.cell,
      edge: cursor.edge,
      entries,
      refocus: withEditor ? null : (core.container?.ownerDocument.activeElement ?? null),
    };
    core.rows.realize(cursor.cell);
    return;
  }
  landText(core, new LandingModel(core, cursor), entries, withEditor);
}

/** Puts the caret where a landing asks, once the block shows (`revision`). */
function placeCaret(core: EditorCore, target: Landing, revision?: number): void {
  const at = revision === undefined ? {} : { revision };
  if (target.kind === "range") return;
  if (target.kind === "toggle") core.focusRequest = { blockId: target.blockId, position: "toggle", ...at };
  else if (target.kind === "whole")
    core.focusRequest = { blockId: target.blockId, position: 0, focus: core.shown(target.blockId).length, ...at };
  else
    core.focusRequest = {
      blockId: target.blockId,
      position: target.anchor,
      ...(target.focus === undefined ? {} : { focus: target.focus }),
      ...at,
    };
  core.rows.realize(target.blockId);
}

/**
 * The caret held input starts from: the landing's place in a text block. A landing on a block
 * without text (a divider, a picture, a drawn diagram, a block that is gone) goes to the end of
 * the nearest text block before it, else the start of the one after it; a table's goes to its cell.
 */
function cursorAt(core: EditorCore, target: Landing | null): Cursor | { readonly cell: string; readonly edge: "start" | "end" } | null {
  if (!target || target.kind === "range") return null;
  const block = textBlock(core, target.blockId);
  if (block) {
    const length = core.shown(block.id).length;
    if (target.kind === "whole") return { blockId: block.id, anchor: 0, focus: length };
    if (target.kind === "toggle") return { blockId: block.id, anchor: length, focus: length };
    const place = (at: number | "start" | "end") => (at === "start" ? 0 : at === "end" ? length : Math.min(Math.max(at, 0), length));
    return { blockId: block.id, anchor: place(target.anchor), focus: place(target.focus ?? target.anchor) };
  }
  const found = core.block(target.blockId);
  if (found?.kind === "table" && !core.legacyRuns.has(found.id))
    return { cell: found.id, edge: target.kind === "caret" && target.anchor === "start" ? "start" : "end" };
  const index = core.blocks.findIndex((candidate) => candidate.id === target.blockId);
  if (index < 0) return null;
  for (const step of [-1, 1] as const) {
    for (let at = textNeighbourIndex(core, index, step); at >= 0 && at < core.blocks.length; at = textNeighbourIndex(core, at, step)) {
      const near = textBlock(core, core.blocks[at]!.id);
      if (!near) continue;
      const offset = step < 0 ? core.shown(near.id).length : 0;
      return { blockId: near.id, anchor: offset, focus: offset };
    }
  }
  return null;
}

/** Applies held input to the text, then hands what only an operation can do to one, which holds the rest. */
function landText(core: EditorCore, model: LandingModel, entries: readonly HeldEntry[], withEditor: boolean): void {
  for (;;) {
    const { handover, rest } = model.apply(entries);
    putDown(core, model, withEditor, handover);
    if (!handover) return;
    const next = handOver(core, handover, model.cursor, rest, withEditor);
    if (next === null) return;
    model = new LandingModel(core, next);
    entries = next.rest;
  }
}

/**
 * What the model changed goes into the editor's store: an undo step before each change (as typing
 * leaves), the texts as drafts. The block the caret stays in keeps its text as a draft with the
 * caret in it; a block the input left, or all of them when the person has moved on, is saved as
 * leaving it would save it. Text a held cut took goes to the clipboard.
 */
function putDown(core: EditorCore, model: LandingModel, withEditor: boolean, handover: Handover | null): void {
  const changed = model.changed();
  for (const [id, text] of changed) {
    const undo = core.undoOf(id);
    for (const step of model.steps.get(id) ?? []) undo.record(step);
    core.edit(id, text);
  }
  for (const text of model.cuts) void navigator.clipboard?.writeText(text).catch(() => undefined);
  const cursor = model.cursor;
  // An operation saves its own block's text before it runs; a selection across blocks takes the texts it covers.
  const kept = handover === null ? (withEditor ? (cursor?.blockId ?? null) : null) : "blockId" in handover ? handover.blockId : undefined;
  if (kept !== undefined) for (const [id] of changed) if (id !== kept) void core.commit(id);
  if (handover !== null || !withEditor || !cursor) return;
  core.focusRequest = { blockId: cursor.blockId, position: cursor.anchor, focus: cursor.focus };
  core.rows.realize(cursor.blockId);
  core.setSlash(model.slash);
  core.setPicker(model.picker);
}

/**
 * Starts what held input handed on; answers where the rest goes on at once (a caret, after a
 * change the editor made itself), or null when an operation now holds it (or nothing is left).
 */
function handOver(
  core: EditorCore,
  handover: Handover,
  cursor: Cursor | null,
  rest: readonly HeldEntry[],
  withEditor: boolean,
): (Cursor & { readonly rest: readonly HeldEntry[] }) | null {
  if (handover.kind === "selectAll") {
    const targets = core.targets();
    const start = documentEdge(targets, "start");
    const end = documentEdge(targets, "end");
    if (start && end && start.blockId !== end.blockId) {
      core.setRange({ anchor: start, focus: end });
      onRange(core, rest, withEditor);
      return null;
    }
    return cursor ? { ...cursor, rest } : null;
  }
  if (handover.kind === "range") {
    if (!selectAgain(core, handover.entry)) return cursor ? { ...cursor, rest } : null;
    return actOnRange(core, handover.entry.action, rest, withEditor);
  }
  const count = core.operations.length;
  core.handingOver = cursor ? caretAt(cursor.blockId, cursor.focus) : null;
  try {
    startHandover(core, handover);
  } finally {
    core.handingOver = null;
  }
  return restGoesTo(core, count, rest);
}

function startHandover(core: EditorCore, handover: Exclude<Handover, { kind: "selectAll" } | { kind: "range" }>): void {
  const block = core.block(handover.blockId);
  if (!block) return;
  switch (handover.kind) {
    case "split":
      void splitBlock(core, block.id, handover.before, handover.after);
      return;
    case "convert":
      void convertKind(core, block, handover.to);
      return;
    case "quoteToParagraph":
      void quoteToParagraph(core, block.id);
      return;
    case "merge":
      void mergeIntoPrevious(core, block.id, handover.previousId);
      return;
    case "insertBelow":
      insertParagraphBelow(core, block, core.shown(block.id));
      return;
    case "paste":
      void pasteInto(core, block.id, handover.before, handover.markdown, handover.after);
      return;
  }
}

/**
 * After an operation was started from held input: the operation holding the editor now takes
 * the rest; after a change the editor made at once (a replacement inside one block, text typed
 * over a selection across blocks, which leaves its first block editable) the rest goes on at the
 * caret it put.
 */
function restGoesTo(
  core: EditorCore,
  count: number,
  rest: readonly HeldEntry[],
): (Cursor & { readonly rest: readonly HeldEntry[] }) | null {
  const started = core.operations.length > count ? core.operations[core.operations.length - 1]! : null;
  if (started?.holdsInput) {
    if (rest.length > 0) {
      started.entries.unshift(...rest);
      core.reportHeld();
    }
    return null;
  }
  const request = core.focusRequest;
  if (rest.length === 0 || !request || typeof request.position !== "number" || !textBlock(core, request.blockId)) return null;
  return { blockId: request.blockId, anchor: request.position, focus: request.focus ?? request.position, rest };
}

/** A selection across blocks stands (made again, or by Ctrl+A): the first entry acts on it, the rest follow. */
function onRange(core: EditorCore, entries: readonly HeldEntry[], withEditor: boolean): void {
  const range = core.range;
  if (!range || entries.length === 0) return;
  const [first, ...rest] = entries;
  const kind = core.block(range.derived.blocks[0]?.blockId ?? "")?.kind ?? "paragraph";
  const action = rangeActionOf(first!, kind);
  if (action) {
    const next = actOnRange(core, action, rest, withEditor);
    if (next) landText(core, new LandingModel(core, next), next.rest, withEditor);
    return;
  }
  // A caret key, Escape or a click ends the selection; the caret goes on from its focus.
  core.clearRange();
  const focus = range.selection.focus;
  const block = textBlock(core, focus.blockId);
  landText(
    core,
    new LandingModel(core, block ? { blockId: block.id, anchor: focus.offset, focus: focus.offset } : null),
    entries,
    withEditor,
  );
}

function actOnRange(
  core: EditorCore,
  action: RangeAction,
  rest: readonly HeldEntry[],
  withEditor: boolean,
): (Cursor & { readonly rest: readonly HeldEntry[] }) | null {
  const count = core.operations.length;
  void applyRangeAction(core, action);
  const next = restGoesTo(core, count, rest);
  if (!withEditor) {
    // The person has moved on: the caret the change asked for stays where they are, and a change
    // the editor made at once is saved as leaving the block would save it.
    const request = core.focusRequest;
    core.focusRequest = null;
    if (request && core.operations.length === count) void core.commit(request.blockId);
  }
  return next;
}

/** Makes a selection across blocks again after an operation, where its blocks still are; the caret goes to its focus only while it is with the editor. */
function reselect(core: EditorCore, selection: LogicalSelection, withEditor: boolean): boolean {
  if (!core.block(selection.anchor.blockId) || !core.block(selection.focus.blockId)) return false;
  const active = core.container?.ownerDocument.activeElement ?? null;
  if (!withEditor && !(active instanceof Element && keepsRange(active))) return false;
  core.setRange(selection);
  if (!core.range) return false;
  if (withEditor) {
    core.focusRequest = { blockId: selection.focus.blockId, position: selection.focus.offset };
    core.rows.realize(selection.focus.blockId);
  }
  return true;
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

// ---- Held input typed into a table's cell.

/**
 * Types held input into the focused cell of a table as the browser would have: each key to the
 * cell's own handlers first, then, when none of them took it, the browser's own action (a
 * character, a deletion, a caret move); text and pastes are inserted. A cell keeps its own text
 * model (the whole table is one block), so the cell's handlers do the rest.
 */
export function typeIntoCell(cell: HTMLElement, entries: readonly HeldEntry[]): void {
  for (const entry of entries) {
    if (!cell.isConnected || cell.ownerDocument.activeElement !== cell) return;
    if (entry.kind === "text") insertAtSelection(cell, "insertText", entry.text.replace(/\r?\n|\r/gu, " "));
    else if (entry.kind === "paste") insertAtSelection(cell, "insertFromPaste", entry.text.replace(/\r?\n|\r/gu, " "));
    else if (entry.kind === "key") pressInCell(cell, entry.press);
  }
}

function insertAtSelection(target: HTMLElement, inputType: string, text: string): void {
  const current = elementText(target);
  const selection = elementSelection(target) ?? { start: current.length, end: current.length };
  editText(target, inputType, text, selection.start, selection.end, text);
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

function pressInCell(target: HTMLElement, press: KeyPress): void {
  const init = { key: press.key, code: press.code, shiftKey: press.shift, ctrlKey: press.control, altKey: press.alt };
  const taken = !target.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init }));
  if (taken || !target.isConnected || target.ownerDocument.activeElement !== target || press.control || press.alt) return;
  const text = elementText(target);
  const selection = elementSelection(target) ?? { start: text.length, end: text.length, anchor: text.length, focus: text.length };
  if (press.key === "Backspace" || press.key === "Delete") {
    const backward = press.key === "Backspace";
    let { start, end } = selection;
    if (start === end) {
      if (backward ? start === 0 : end === text.length) return;
      if (backward) start -= widthBefore(text, start);
      else end += widthAfter(text, end);
    }
    editText(target, backward ? "deleteContentBackward" : "deleteContentForward", null, start, end, "");
    return;
  }
  const collapsedAt = press.key === "ArrowLeft" || press.key === "ArrowUp" ? selection.start : selection.end;
  const moved = caretTarget(text, press.key, press.shift || selection.start === selection.end ? selection.focus : collapsedAt);
  if (moved === null) return;
  if (press.shift) selectOffsets(target, selection.anchor, moved);
  else selectOffsets(target, moved);
}
