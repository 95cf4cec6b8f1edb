// One row of the editor: a block's gutter, its text (or its table, picture,
// diagram, divider or legacy table), its tools and the slash menu and the
// reference picker under it. A row renders again only for a change of its own
// block, place or state (`sameRow`) or of its row version in the editor's
// store, never for another row's typing.

import {
  type CSSProperties,
  memo,
  type ReactNode,
  useCallback,
  useEffect,
  useLayoutEffect,
  useRef,
  useState,
  useSyncExternalStore,
} from "react";
import { BlockGutter } from "./BlockGutter";
import { BlockTools } from "./BlockTools";
import { DocumentImageBlock } from "./DocumentImageBlock";
import { LegacyTable } from "./LegacyTable";
import { openLinkCard } from "./LinkCard";
import { ReferencePicker } from "./ReferencePicker";
import { SlashMenu } from "./SlashMenu";
import { TableEditor } from "./TableEditor";
import { onKeyDown } from "./blockKeys";
import { blockKindEntry, isAtomicKind } from "./blockKinds";
import { editableSource, isMermaid, isQuoteShown } from "./blockSource";
import { copyInBlock, onCopy, onPaste } from "./clipboard";
import { imageAttachmentId } from "./documentImages";
import { elementSelection, elementText, paintSource, selectOffsets } from "./domText";
import type { EditorCore } from "./editorCore";
import type { EditorBlock } from "./editorTypes";
import { beforeTyping, onInput } from "./localEdits";
import { blockPrefix, type LegacyTableRun, parseTable } from "./markdown";
import { FlowchartEditor } from "./mermaid/FlowchartEditor";
import { MermaidDiagram } from "./mermaid/MermaidDiagram";
import { clipboardMarkdown } from "./paste";
import { beginRangeComposition, endRangeComposition, replaceRangeBeforeInput, settleRangeComposition } from "./rangeInput";
import { startMouseSelection } from "./rangeSelection";

export interface BlockRowProps {
  readonly core: EditorCore;
  readonly block: EditorBlock;
  readonly index: number;
  readonly disabled: boolean;
  /** The block takes part in the selection across blocks. */
  readonly inRange: boolean;
  /** A selection across blocks exists. */
  readonly rangeActive: boolean;
  /** The legacy quoted-table run this row shows, when the block starts one. */
  readonly legacy?: LegacyTableRun;
  /** An agent's pending change would replace or delete the block. */
  readonly underReview?: boolean;
  /** The block belongs to a selection of several whole blocks. */
  readonly inBlockSelection?: boolean;
  /** How many whole blocks that selection holds (0 when the block is in none). */
  readonly blockSelectionSize?: number;
  /** An ordered list item: the number it shows, its place in its run (markdown/listNumbers.ts). */
  readonly listNumber?: number;
}

function legacyKey(run: LegacyTableRun | undefined): string {
  return run ? `${run.blockIds.join(",")}\n${run.source}` : "";
}

/** A row renders again when its block, place or state changes, never for another row's typing. */
export function sameRow(a: BlockRowProps, b: BlockRowProps): boolean {
  return (
    a.core === b.core &&
    a.index === b.index &&
    a.disabled === b.disabled &&
    a.inRange === b.inRange &&
    a.rangeActive === b.rangeActive &&
    a.underReview === b.underReview &&
    a.inBlockSelection === b.inBlockSelection &&
    a.blockSelectionSize === b.blockSelectionSize &&
    a.listNumber === b.listNumber &&
    legacyKey(a.legacy) === legacyKey(b.legacy) &&
    (a.block === b.block ||
      (a.block.id === b.block.id &&
        a.block.kind === b.block.kind &&
        a.block.version === b.block.version &&
        a.block.contentHash === b.block.contentHash &&
        a.block.markdownSource === b.block.markdownSource &&
        a.block.content === b.block.content &&
        JSON.stringify(a.block.properties ?? {}) === JSON.stringify(b.block.properties ?? {})))
  );
}

export const BlockRow = memo(function BlockRow(props: BlockRowProps): ReactNode {
  const { core, block, disabled, legacy } = props;
  useSyncExternalStore(
    useCallback((listener: () => void) => core.subscribeRow(block.id, listener), [core, block.id]),
    () => core.rowVersion(block.id),
  );
  const element = useRef<HTMLDivElement | null>(null);
  const entry = blockKindEntry(block.kind);
  const label = entry?.label ?? block.kind;
  const code = block.kind === "codeBlock";
  const shown = core.shown(block.id);
  const properties = (block.properties ?? {}) as { indent?: number; checked?: boolean; ordinal?: number; language?: string };

  const attach = useCallback(
    (node: HTMLDivElement | null) => {
      const previous = element.current;
      element.current = node;
      if (node) core.elements.set(block.id, node);
      else if (core.elements.get(block.id) === previous) core.elements.delete(block.id);
    },
    [core, block.id],
  );

  // Re-render the element when the text it should show is not the one it has,
  // never while it composes.
  useLayoutEffect(() => {
    const node = element.current;
    if (!node || core.composing.has(block.id)) return;
    if (node.dataset.painted === shown && elementText(node) === shown) return;
    const focused = node.ownerDocument.activeElement === node;
    const selection = focused ? elementSelection(node) : null;
    paintSource(node, shown, code, core.renderOptions);
    node.dataset.painted = shown;
    if (focused && selection) selectOffsets(node, Math.min(selection.anchor, shown.length), Math.min(selection.focus, shown.length));
  });

  useEffect(() => {
    const node = element.current;
    if (!node) return;
    // The undo snapshot is taken before the browser changes the text.
    const beforeInput = (event: InputEvent) => {
      // Dictated or replacement text over a selection across blocks replaces it.
      if (replaceRangeBeforeInput(core, event)) return;
      // What an input method composed over such a selection is not typing in this block.
      if (core.rangeComposition?.blockId === block.id) return;
      beforeTyping(core, block.id, node, event);
    };
    node.addEventListener("beforeinput", beforeInput);
    return () => node.removeEventListener("beforeinput", beforeInput);
  }, [core, block.id]);

  const heading = /^heading([1-6])$/u.exec(block.kind);
  const mermaid = isMermaid(block);
  const mermaidMode = mermaid ? (core.mermaidModes.get(block.id) ?? "preview") : null;
  // The fence marker belongs to the source; a drawn diagram does not show it.
  const prefix = code
    ? mermaidMode === null || mermaidMode === "source"
      ? "```"
      : ""
    : blockPrefix(block.kind, props.listNumber === undefined ? properties : { ...properties, ordinal: props.listNumber }).trimEnd();
  const indent = ["unorderedListItem", "orderedListItem", "todo"].includes(block.kind) ? (properties.indent ?? 0) * 20 : 0;
  const quote = isQuoteShown(block);
  const slash = core.slash?.blockId === block.id ? core.slash : null;
  const picker = core.picker?.blockId === block.id ? core.picker : null;
  // The first block of a replacement across blocks stays editable while it is stored: no keystroke is lost.
  const editable = !disabled && (!core.pending.has(block.id) || core.replacing.has(block.id)) && !isAtomicKind(block.kind);
  const [toolsOpen, setToolsOpen] = useState(false);
  const [menuOpen, setMenuOpen] = useState(false);
  const pending = core.pending.has(block.id);

  return (
    <div
      className={`block-row block-${block.kind}${quote ? " block-quote-shown" : ""}${props.inRange ? " block-in-range" : ""}${props.underReview ? " is-under-review" : ""}${
        props.inBlockSelection ? " is-block-selected" : ""
      }${menuOpen ? " has-kind-menu" : ""}`}
      data-block-id={block.id}
      data-kind={block.kind}
      style={indent ? ({ "--block-indent": `${indent}px` } as CSSProperties) : undefined}
    >
      <BlockGutter
        core={core}
        block={block}
        prefix={prefix}
        listNumber={props.listNumber}
        disabled={disabled}
        rangeActive={props.rangeActive}
        legacy={legacy}
        inBlockSelection={props.inBlockSelection}
        toolsOpen={toolsOpen}
        setToolsOpen={setToolsOpen}
        menuOpen={menuOpen}
        setMenuOpen={setMenuOpen}
      />
      {mermaid ? (
        <div className="mermaid-shell-head">
          <span className="mermaid-title">Mermaid 流程图</span>
          <span role="group" aria-label="流程图编辑模式" className="mermaid-modes">
            {(
              [
                ["preview", "预览"],
                ["visual", "图形编辑"],
                ["source", disabled ? "查看源码" : "编辑源码"],
              ] as const
            ).map(([mode, text]) => (
              <button
                key={mode}
                type="button"
                aria-pressed={mermaidMode === mode}
                onMouseDown={(event) => event.preventDefault()}
                onClick={() => core.setMermaidMode(block.id, mode)}
              >
                {text}
              </button>
            ))}
          </span>
        </div>
      ) : null}
      {legacy ? (
        <LegacyTable core={core} run={legacy} disabled={disabled} />
      ) : block.kind === "thematicBreak" ? (
        <hr className="block-content" aria-label="Markdown 分隔线" />
      ) : mermaidMode === "preview" ? (
        <div className="block-content mermaid-preview">
          <MermaidDiagram source={shown} />
        </div>
      ) : mermaidMode === "visual" ? (
        <div className="block-content mermaid-visual">
          <FlowchartEditor
            source={shown}
            disabled={disabled || pending}
            onChange={(source, final) => {
              // The whole rewritten source becomes the draft; a final change is committed.
              core.edit(block.id, source);
              if (final) void core.commit(block.id);
            }}
          />
        </div>
      ) : imageAttachmentId(block) !== null ? (
        <DocumentImageBlock
          attachmentId={imageAttachmentId(block)!}
          alt={block.content}
          properties={block.properties}
          disabled={disabled || pending}
          onLoad={core.callbacks.onLoadImage?.bind(core.callbacks)}
          onLayout={(alignment, size) =>
            void core.structural([block.id], new Map(), () =>
              core.callbacks.onApplyEditorCommand(
                [{ blockId: block.id, expectedHash: block.contentHash ?? "", markdownSource: editableSource(block) }],
                { command: "setImageLayout", alignment, size },
                core.revision,
              ),
            )
          }
        />
      ) : block.kind === "table" && parseTable(shown) ? (
        <TableEditor core={core} block={block} disabled={disabled || core.pending.has(block.id)} />
      ) : (
        <div
          ref={attach}
          className={`block-content${heading ? ` block-h${heading[1]}` : ""}${code ? " block-code" : ""}`}
          role="textbox"
          aria-multiline="true"
          aria-label={`编辑${label}`}
          aria-level={heading ? Number(heading[1]) : undefined}
          spellCheck
          contentEditable={editable}
          suppressContentEditableWarning
          data-is-composing={core.composing.has(block.id) ? "true" : undefined}
          onInput={(event) => {
            // The text an input method committed over a selection across blocks replaces the selection.
            const node = event.currentTarget;
            if (settleRangeComposition(core, block.id, node, () => onInput(core, block, node, null))) return;
            onInput(core, block, node, event.nativeEvent as InputEvent);
          }}
          onKeyDown={(event) => onKeyDown(core, block, props.index, event)}
          onSelect={(event) => {
            const selection = elementSelection(event.currentTarget);
            if (selection && selection.start === selection.end && !core.range)
              core.rememberCaret({ blockId: block.id, offset: selection.focus });
          }}
          onBlur={() => {
            if (core.picker?.blockId === block.id) core.setPicker(null);
            if (!core.pending.has(block.id) && core.drafts.draft(block.id)) void core.commit(block.id);
          }}
          onClick={(event) => {
            if (event.button !== 0 || event.shiftKey || event.ctrlKey || event.metaKey || event.altKey || core.range) return;
            const link = event.target instanceof Element ? event.target.closest<HTMLElement>(".markdown-link") : null;
            if (!link || !event.currentTarget.contains(link)) return;
            const selection = elementSelection(event.currentTarget);
            if (selection && selection.start !== selection.end) return;
            openLinkCard(core, block.id, link);
          }}
          onPointerDown={(event) => {
            if (event.button === 0) startMouseSelection(core, block, event.currentTarget, event.clientX, event.clientY, event.shiftKey);
          }}
          onPaste={(event) => {
            event.preventDefault();
            const text = clipboardMarkdown(event.clipboardData);
            if (text !== "") onPaste(core, block, event.currentTarget, text);
          }}
          onCopy={(event) => {
            if (!onCopy(core, event)) copyInBlock(core, block, event.currentTarget, event, false);
          }}
          onCut={(event) => {
            if (onCopy(core, event)) void core.replaceRange(null);
            else copyInBlock(core, block, event.currentTarget, event, true);
          }}
          onCompositionStart={(event) => {
            core.composing.add(block.id);
            core.drafts.startComposition(block.id);
            const node = event.currentTarget;
            const at = elementSelection(node) ?? { start: elementText(node).length, end: elementText(node).length };
            beginRangeComposition(core, block.id, node, at.start, at.end);
          }}
          onCompositionEnd={(event) => {
            const node = event.currentTarget;
            core.composing.delete(block.id);
            const typed = () => onInput(core, block, node, null);
            // Over a selection across blocks the composed text replaces it (once it is in the element).
            if (endRangeComposition(core, block.id, node, event.data, typed)) return;
            // Else it becomes the draft on the hash current when composition started.
            typed();
            core.drafts.endComposition(block.id);
          }}
        />
      )}
      {toolsOpen ? (
        <BlockTools
          core={core}
          block={block}
          disabled={disabled}
          selectionSize={props.inBlockSelection ? (props.blockSelectionSize ?? 0) : 0}
          close={() => setToolsOpen(false)}
        />
      ) : null}
      {slash ? <SlashMenu core={core} block={block} slash={slash} /> : null}
      {picker ? <ReferencePicker core={core} block={block} picker={picker} /> : null}
    </div>
  );
}, sameRow);
