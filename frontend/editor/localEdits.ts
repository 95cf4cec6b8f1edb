// Local edits of a block's text: what typing leaves in the element (the draft,
// the undo step, the slash menu and the reference picker it opens or closes),
// and an edit the editor makes itself (a format, a chosen reference, a pasted
// text), which records an undo step and paints the text again.

import { elementSelection, elementText, paintSource, repaintAfterEdit, selectOffsets, watchEdit } from "./domText";
import type { EditorCore } from "./editorCore";
import type { EditorBlock } from "./editorTypes";
import { referenceLink } from "./markdown";
import { insertReference, type ReferenceCandidate, referenceTrigger, type ReferenceTrigger } from "./references";
import { slashMenuOpens, slashQuery } from "./slashMenu";
import {
  beginPerformanceMeasurement,
  completePerformanceMeasurementAfterPaint,
  consumeEditorInputMeasurementStart,
} from "../shared/performanceSampling";

/** Where the trigger text ends: the caret while the picker is open. */
export function triggerEnd(trigger: ReferenceTrigger): number {
  return trigger.start + (trigger.trigger === "wiki" ? 2 : 1) + trigger.query.length;
}

/** Replaces the trigger text by a reference link to `target`, as a local edit; the caret goes after the link. */
export function chooseReference(
  core: EditorCore,
  block: EditorBlock,
  node: HTMLElement,
  trigger: ReferenceTrigger,
  target: ReferenceCandidate,
): void {
  core.setPicker(null);
  const link = referenceLink(target.kind, target.id, target.label);
  if (!link.ok) return;
  const inserted = insertReference(core.shown(block.id), trigger, triggerEnd(trigger), link.markdown);
  applyLocal(core, block, node, inserted.source, inserted.caret);
}

/**
 * What an input event left in a block's element becomes its draft: painted again at the same
 * offset, the slash menu and the reference picker opened, moved or closed.
 * Nothing happens while the element composes; `event` is null for the text a composition left.
 */
export function onInput(core: EditorCore, block: EditorBlock, node: HTMLElement, event: InputEvent | null): void {
  if (event?.isComposing || core.composing.has(block.id)) return;
  const previous = core.shown(block.id);
  const text = elementText(node);
  const start = event ? consumeEditorInputMeasurementStart(core.inputStarts, node, event) : undefined;
  core.inputStarts.delete(node);
  if (core.range) core.clearRange();
  core.edit(block.id, text);
  // The text changed under the rendering: render it again at the same source offset.
  repaintAfterEdit(node, text, block.kind === "codeBlock", core.renderOptions);
  node.dataset.painted = text;
  const selection = elementSelection(node);
  if (start !== undefined) void completePerformanceMeasurementAfterPaint("editorInput", start);
  const caret = selection?.focus ?? text.length;
  const query = slashQuery(block.kind, text, caret);
  if (query === null) {
    if (core.slash?.blockId === block.id) core.setSlash(null);
  } else if (core.slash?.blockId === block.id) {
    core.setSlash({ blockId: block.id, query, active: query === core.slash.query ? core.slash.active : 0 });
  } else if (slashMenuOpens(previous, text)) {
    core.setSlash({ blockId: block.id, query, active: 0 });
  }
  if (core.linkCard?.blockId === block.id) core.setLinkCard(null);
  const trigger = block.kind === "codeBlock" || block.kind === "table" ? null : referenceTrigger(text, caret);
  const open = core.picker?.blockId === block.id ? core.picker : null;
  if (trigger) {
    const same = open !== null && open.trigger.start === trigger.start && open.trigger.query === trigger.query;
    core.setPicker({ blockId: block.id, trigger, active: same ? open.active : 0 });
  } else if (open) {
    core.setPicker(null);
  }
}

/** An edit the editor makes to a block's text: one undo step, the draft, the element painted with the caret or selection set. */
export function applyLocal(
  core: EditorCore,
  block: EditorBlock,
  node: HTMLElement,
  text: string,
  anchor: number,
  focus: number = anchor,
): void {
  const selection = elementSelection(node) ?? { start: 0, end: 0 };
  core.undoOf(block.id).record({ source: core.shown(block.id), selection: { start: selection.start, end: selection.end } });
  core.edit(block.id, text);
  paintSource(node, text, block.kind === "codeBlock", core.renderOptions);
  node.dataset.painted = text;
  selectOffsets(node, anchor, focus);
}

/**
 * Before the browser changes a block's text for typing: the input's time is measured from here,
 * and the text as it is now, with its selection, is kept as a local undo step (every input is one).
 */
export function beforeTyping(core: EditorCore, blockId: string, node: HTMLElement, event: InputEvent): void {
  if (event.isComposing || core.composing.has(blockId)) return;
  if (!core.inputStarts.has(node)) {
    const start = beginPerformanceMeasurement("editorInput");
    if (start !== undefined) core.inputStarts.set(node, start);
  }
  const selection = elementSelection(node) ?? { start: 0, end: 0 };
  core.undoOf(blockId).record({ source: elementText(node), selection: { start: selection.start, end: selection.end } });
  // The repaint after the edit goes over what the edit reaches.
  watchEdit(node);
}
