// The keys of a block's text: the selection across blocks (select all, extend,
// replace, format, leave), local undo, the inline formats, the reference
// picker and the slash menu, the Markdown shortcuts, and the structural keys
// (Enter splits, Backspace merges, Alt+Shift+arrows move, arrows step to the
// neighbouring block). Nothing is done while an input method composes.

import type { KeyboardEvent } from "react";
import { convertKind, insertParagraphBelow, mergeIntoPrevious, quoteToParagraph, splitBlock } from "./blockActions";
import { isQuoteShown } from "./blockSource";
import { focusBlockEdge, isEditable, leaveEditable, neighbourIndex, textNeighbourIndex } from "./caret";
import { elementSelection, paintSource, selectOffsets } from "./domText";
import type { EditorCore } from "./editorCore";
import type { EditorBlock } from "./editorTypes";
import { formatOfKey, pressOf, shortcutLetter } from "./keyMaps";
import { applyLocal, chooseReference } from "./localEdits";
import { documentEdge, toggleFormat } from "./markdown";
import { applyRangeAction, rangeActionOfPress } from "./rangeCommands";
import { extendRange } from "./rangeSelection";
import { referenceCandidates, referenceTrigger } from "./references";
import { isCodeFenceShortcut, shortcutKind } from "./shortcuts";
import { moveActiveOption, slashCandidates, slashQuery } from "./slashMenu";

/** A key pressed in the text of the block at `index`: handled here (and swallowed) or left to the browser. */
export function onKeyDown(core: EditorCore, block: EditorBlock, index: number, event: KeyboardEvent<HTMLDivElement>): void {
  const native = event.nativeEvent;
  if (native.isComposing || native.keyCode === 229 || core.composing.has(block.id)) return;
  const node = event.currentTarget;
  const control = event.ctrlKey || event.metaKey;
  const plain = !event.shiftKey && !control && !event.altKey;
  const source = core.shown(block.id);
  const selection = elementSelection(node) ?? { start: source.length, end: source.length, anchor: source.length, focus: source.length };
  const editable = isEditable(node);
  const swallow = () => {
    event.preventDefault();
    event.stopPropagation();
  };

  if (control && !event.altKey && shortcutLetter(event) === "a") {
    const targets = core.targets();
    const start = documentEdge(targets, "start");
    const end = documentEdge(targets, "end");
    if (start && end && start.blockId !== end.blockId) {
      swallow();
      core.setRange({ anchor: start, focus: end });
    }
    return;
  }
  if (event.shiftKey && !event.altKey && ["ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown", "Home", "End"].includes(event.key)) {
    if (extendRange(core, block, node, event)) swallow();
    return;
  }
  if (core.range) {
    if (pressOf(event).key === "Tab") {
      // Tab is not a key of the selection: it takes the caret away (to the next place that takes
      // the focus), and the selection ends with it, so what is typed there replaces nothing.
      core.clearRange();
      return;
    }
    if (event.key === "Escape") {
      swallow();
      if (core.rangeKindMenu) core.setRangeKindMenu(false);
      else core.clearRange();
      return;
    }
    if (!editable) return;
    const action = rangeActionOfPress(pressOf(event));
    if (action) {
      swallow();
      void applyRangeAction(core, action);
      return;
    }
    if (["ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown", "Home", "End"].includes(event.key)) core.clearRange();
    return;
  }

  if (
    (event.key === "Backspace" || event.key === "Delete") &&
    !control &&
    !event.altKey &&
    editable &&
    core.blockSelectionIds.length >= 2 &&
    core.blockSelectionIds.includes(block.id)
  ) {
    // The blocks selected whole go, with the caret in one of them: one range deletion.
    swallow();
    void core.deleteBlocks(core.blockSelectionIds);
    return;
  }

  if (control && !event.altKey && shortcutLetter(event) === "z") {
    const undo = core.undoOf(block.id);
    const current = { source, selection: { start: selection.start, end: selection.end } };
    const restored = event.shiftKey ? undo.redo(current) : undo.undo(current);
    if (restored) {
      swallow();
      core.edit(block.id, restored.source);
      paintSource(node, restored.source, block.kind === "codeBlock", core.renderOptions);
      node.dataset.painted = restored.source;
      selectOffsets(node, restored.selection.start, restored.selection.end);
    } else if (core.drafts.draft(block.id)) {
      // A draft exists: the document's undo must not run under it.
      swallow();
    }
    return;
  }
  const format = formatOfKey(event);
  if (format) {
    swallow();
    if (!editable || block.kind === "codeBlock" || block.kind === "table") return;
    const result = toggleFormat(source, { start: selection.start, end: selection.end }, format);
    if (result.source !== source) applyLocal(core, block, node, result.source, result.selection.start, result.selection.end);
    // Past a run's closing delimiter the text stays as it is and only the caret moves.
    else selectOffsets(node, result.selection.start, result.selection.end);
    return;
  }

  const picker = core.picker?.blockId === block.id ? core.picker : null;
  if (picker) {
    const trigger = referenceTrigger(source, selection.focus);
    if (!trigger || trigger.start !== picker.trigger.start) {
      core.setPicker(null);
    } else {
      const candidates = referenceCandidates(core.references ?? [], trigger).shown;
      if (event.key === "Escape") {
        swallow();
        core.setPicker(null);
        return;
      }
      if (plain && (event.key === "ArrowDown" || event.key === "ArrowUp" || event.key === "Home" || event.key === "End")) {
        swallow();
        core.setPicker({ ...picker, trigger, active: moveActiveOption(picker.active, candidates.length, event.key) });
        return;
      }
      if (plain && event.key === "Enter") {
        const chosen = candidates[picker.active];
        if (chosen && editable) {
          swallow();
          chooseReference(core, block, node, trigger, chosen);
          return;
        }
        // Nothing to pick: the picker closes and Enter does what it does anyway.
        core.setPicker(null);
      }
    }
  }

  const slash = core.slash?.blockId === block.id ? core.slash : null;
  if (slash && slashQuery(block.kind, source, selection.focus) !== null) {
    const candidates = slashCandidates(slash.query);
    if (event.key === "Escape") {
      swallow();
      core.setSlash(null);
      return;
    }
    if (plain && (event.key === "ArrowDown" || event.key === "ArrowUp" || event.key === "Home" || event.key === "End")) {
      swallow();
      core.setSlash({ ...slash, active: moveActiveOption(slash.active, candidates.length, event.key) });
      return;
    }
    if (plain && event.key === "Enter") {
      swallow();
      const chosen = candidates[slash.active];
      if (chosen && editable) void convertKind(core, block, chosen.kind);
      return;
    }
  }

  if (event.key === "Escape") {
    swallow();
    leaveEditable(node);
    core.callbacks.onClearSelection?.();
    return;
  }
  if (!editable) {
    if (event.key === "Enter") swallow();
    return;
  }
  if (event.key === " " && plain) {
    const kind = shortcutKind(block.kind, source, selection.focus);
    if (kind && selection.start === selection.end) {
      swallow();
      void convertKind(core, block, kind);
    }
    return;
  }
  if (event.key === "Enter" && event.shiftKey && !control && !event.altKey) {
    swallow();
    applyLocal(core, block, node, source.slice(0, selection.start) + "\n" + source.slice(selection.end), selection.start + 1);
    return;
  }
  if (event.key === "Enter" && plain) {
    swallow();
    if (block.kind === "codeBlock") {
      applyLocal(core, block, node, source.slice(0, selection.start) + "\n" + source.slice(selection.end), selection.start + 1);
      return;
    }
    if (isCodeFenceShortcut(block.kind, source)) {
      void convertKind(core, block, "codeBlock");
      return;
    }
    // Any other block splits, an empty list item too (it adds an item).
    const before = source.slice(0, selection.start);
    const after = source.slice(selection.end);
    void splitBlock(core, block.id, before, after);
    return;
  }
  if (event.key === "Enter" && control && !event.shiftKey) {
    swallow();
    insertParagraphBelow(core, block, source);
    return;
  }
  if (event.key === "Backspace" && source === "") {
    // An empty quote turns into a paragraph before anything is merged away (Backspace alone); any
    // other empty block (an empty list item too), or an empty quote with a modifier held, is
    // merged into the one before it.
    if (isQuoteShown(block) && plain) {
      swallow();
      void quoteToParagraph(core, block.id);
      return;
    }
    const previousIndex = neighbourIndex(core, index, -1);
    const previous = core.blocks[previousIndex];
    const run = previous && core.legacyRuns.get(previous.id);
    if (run) {
      // The run's quotes are not merged into: its convert button takes the focus instead.
      swallow();
      const row = node.closest(".block-editor")?.querySelector<HTMLElement>(`[data-block-id="${run.blockIds[0]}"] .legacy-table-convert`);
      row?.focus();
      return;
    }
    if (previous) {
      swallow();
      void mergeIntoPrevious(core, block.id, previous.id);
    }
    return;
  }
  if (event.altKey && event.shiftKey && !control && (event.key === "ArrowUp" || event.key === "ArrowDown")) {
    swallow();
    const step = event.key === "ArrowUp" ? -1 : 1;
    let target = neighbourIndex(core, index, step);
    // A legacy run counts as one neighbour: the block moves past the whole run.
    const run = core.blocks[target] && core.legacyRuns.get(core.blocks[target]!.id);
    if (run) target = step < 0 ? run.startIndex : run.endIndex - 1;
    if (target < 0 || target >= core.blocks.length) return;
    const snapshot = core.drafts.snapshot(block.id);
    if (core.drafts.draft(block.id) && source !== snapshot?.source) {
      // The first press saves the text; what is typed meanwhile (the second press that moves the
      // block) waits for the save, as it waits for any operation.
      void core.saveForKey(block.id);
      return;
    }
    void core.structural([block.id], new Map(), () => core.callbacks.onMove(block.id, target));
    return;
  }
  if (plain && event.key === "ArrowUp" && selection.start === 0 && selection.end === 0) {
    const previous = core.blocks[textNeighbourIndex(core, index, -1)];
    if (previous && focusBlockEdge(core, node, previous.id, "end")) swallow();
    return;
  }
  if (plain && event.key === "ArrowDown" && selection.start === source.length && selection.end === source.length) {
    const next = core.blocks[textNeighbourIndex(core, index, 1)];
    if (next && focusBlockEdge(core, node, next.id, "start")) swallow();
  }
}
