// Text that reaches a block without a key press of its own, over a selection
// across blocks: an input method's composition, dictation and text
// replacement. Like a typed letter, it replaces the whole selection.
//
// A composition is never interrupted: it runs in the focused block as the
// browser does it, and the selection stays. Once it is over (the composed
// text is in the element: after "compositionend", or after the input that
// follows it, where the engine inserts the committed text only then), the
// block shows its own text again and the composed text replaces the
// selection.

import { elementText, paintSource } from "./domText";
import type { EditorCore, RangeState } from "./editorCore";

/** A composition that began while a selection across blocks existed. */
export interface RangeComposition {
  readonly blockId: string;
  /** The selection it replaces, as it was when the composition began. */
  readonly range: RangeState;
  /** The element's text before and after the browser's selection when it began: the composed text goes between. */
  readonly before: string;
  readonly after: string;
  /** "compositionend" has come: the composed text it carried, and the turn that settles it. */
  ended: { readonly data: string; readonly timer: ReturnType<typeof setTimeout> } | null;
}

/** The input types that put text at the selection without a key press the editor sees. */
const kReplacingInputs = new Set(["insertText", "insertReplacementText", "insertFromYank"]);

/**
 * Before the browser puts dictated or replacement text (or a letter it did
 * not announce with a key) into a block: over a selection across blocks it
 * replaces the selection instead. Answers whether it did.
 */
export function replaceRangeBeforeInput(core: EditorCore, event: InputEvent): boolean {
  if (!core.range || event.isComposing || core.composing.size > 0 || core.rangeComposition) return false;
  if (!kReplacingInputs.has(event.inputType)) return false;
  const text = event.data ?? event.dataTransfer?.getData("text/plain") ?? "";
  if (text === "" || !event.cancelable) return false;
  event.preventDefault();
  void core.replaceRange({ kind: "inlineText", text });
  return true;
}

/** A composition begins in a block: over a selection across blocks, what is around it is remembered. */
export function beginRangeComposition(core: EditorCore, blockId: string, node: HTMLElement, start: number, end: number): void {
  if (!core.range) {
    core.rangeComposition = null;
    return;
  }
  const text = elementText(node);
  core.rangeComposition = { blockId, range: core.range, before: text.slice(0, start), after: text.slice(end), ended: null };
}

/**
 * "compositionend" in a block composing over a selection: the replacement
 * waits for the committed text to be in the element (the input right after,
 * or the next turn). Answers false when no such composition runs.
 */
export function endRangeComposition(core: EditorCore, blockId: string, node: HTMLElement, data: string, typed: () => void): boolean {
  const composition = core.rangeComposition;
  if (!composition || composition.blockId !== blockId) return false;
  composition.ended = { data, timer: setTimeout(() => settleRangeComposition(core, blockId, node, typed), 0) };
  return true;
}

/**
 * The composed text is in the element: the block shows its own text again and
 * the composed text replaces the selection. When the document changed
 * meanwhile the selection is gone, and the text stays where it was composed,
 * as typing (`typed`). Answers false when no ended composition over a
 * selection waits in this block.
 */
export function settleRangeComposition(core: EditorCore, blockId: string, node: HTMLElement, typed: () => void): boolean {
  const composition = core.rangeComposition;
  if (!composition || composition.blockId !== blockId || !composition.ended) return false;
  clearTimeout(composition.ended.timer);
  core.rangeComposition = null;
  const text = elementText(node);
  const { before, after } = composition;
  const fits = text.length >= before.length + after.length && text.startsWith(before) && text.endsWith(after);
  const composed = fits ? text.slice(before.length, text.length - after.length) : composition.ended.data;
  if (composed !== "" && !core.restoreRange(composition.range)) {
    typed();
  } else {
    const own = core.shown(blockId);
    paintSource(node, own, core.block(blockId)?.kind === "codeBlock", core.renderOptions);
    node.dataset.painted = own;
    // A cancelled composition leaves the selection as it was.
    if (composed !== "") void core.replaceRange({ kind: "inlineText", text: composed });
  }
  core.drafts.endComposition(blockId);
  return true;
}
