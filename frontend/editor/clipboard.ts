// Paste, copy and cut in a block and over a selection across blocks: the
// clipboard carries Markdown; structured Markdown pasted is one structural
// operation, plain text a local edit.

import { pasteInto } from "./blockActions";
import { isEditable } from "./caret";
import { elementSelection } from "./domText";
import type { EditorCore } from "./editorCore";
import type { EditorBlock } from "./editorTypes";
import { applyLocal } from "./localEdits";
import { blockMarkdown, markdownOfRange, type SelectionTarget, widenRange } from "./markdown";
import { isStructuredPaste } from "./paste";

/**
 * Copy and cut inside one block: the whole text copies as the block's
 * Markdown with its prefix, a part as its Markdown slice; cut removes the part
 * widened to whole formatting nodes, as a local edit.
 */
export function copyInBlock(
  core: EditorCore,
  block: EditorBlock,
  node: HTMLElement,
  event: { clipboardData: DataTransfer; preventDefault(): void },
  cut: boolean,
): void {
  const selection = elementSelection(node);
  if (!selection || selection.start === selection.end) return;
  const source = core.shown(block.id);
  const whole = selection.start === 0 && selection.end === source.length;
  const markdown = whole
    ? blockMarkdown({ kind: block.kind, source, properties: (block.properties ?? {}) as SelectionTarget["properties"] })
    : markdownOfRange(source, selection.start, selection.end);
  event.preventDefault();
  event.clipboardData.setData("text/plain", markdown);
  event.clipboardData.setData("text/markdown", markdown);
  if (!cut || !isEditable(node)) return;
  const widened = widenRange(source, selection.start, selection.end);
  applyLocal(core, block, node, source.slice(0, widened.start) + source.slice(widened.end), widened.start);
}

/**
 * Text pasted into a block (already read as Markdown): over a selection across blocks it replaces
 * the selection; structured Markdown is one "paste_markdown"; plain text a local edit.
 */
export function onPaste(core: EditorCore, block: EditorBlock, node: HTMLElement, text: string): void {
  if (text === "") return;
  if (core.range) {
    // The first block whose text is selected decides: pasted into code, the text stays the code's text.
    const first = core.range.derived.blocks[0]?.blockId;
    const structured = isStructuredPaste((first !== undefined ? core.block(first)?.kind : undefined) ?? "paragraph", text);
    void core.replaceRange(structured ? { kind: "structuredMarkdown", markdown: text } : { kind: "inlineText", text });
    return;
  }
  const source = core.shown(block.id);
  const selection = elementSelection(node) ?? { start: source.length, end: source.length };
  if (isStructuredPaste(block.kind, text)) {
    const before = source.slice(0, selection.start);
    const after = source.slice(selection.end);
    void pasteInto(core, block.id, before, text, after);
    return;
  }
  const next = source.slice(0, selection.start) + text + source.slice(selection.end);
  applyLocal(core, block, node, next, selection.start + text.length);
}

/** Copy over a selection across blocks: its Markdown; answers false when there is no such selection. */
export function onCopy(core: EditorCore, event: { clipboardData: DataTransfer; preventDefault(): void }): boolean {
  if (!core.range) return false;
  event.preventDefault();
  event.clipboardData.setData("text/plain", core.range.derived.markdown);
  event.clipboardData.setData("text/markdown", core.range.derived.markdown);
  return true;
}
