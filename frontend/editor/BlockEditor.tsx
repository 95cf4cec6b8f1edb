// The editing surface of the open document: one editable element per block,
// showing the block's Markdown source live. Typing stays local as a draft;
// leaving a block commits it; every structural gesture (split, merge, paste,
// move, kind change, to-do toggle, replacing a selection across blocks) is one
// callback, which the window answers with one checked command.
//
// Input-method composition is never interrupted: while an element composes it
// is not re-rendered, its draft keeps the hash current when composition
// started, and the selection across blocks is not rebuilt.

import {
  type CSSProperties,
  Fragment,
  memo,
  type ReactNode,
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  useSyncExternalStore,
} from "react";
import { shortcutLabel } from "../client/shortcutLabels";
import { BlockTools } from "./BlockTools";
import { DocumentImageBlock } from "./DocumentImageBlock";
import { KindMenu } from "./KindMenu";
import { LegacyTable } from "./LegacyTable";
import { LinkCard, openLinkCard } from "./LinkCard";
import { RangeLayer } from "./RangeLayer";
import { ReferencePicker } from "./ReferencePicker";
import { TableEditor } from "./TableEditor";
import { convertKind, dropBlock, kBlockDragType, toggleTodo } from "./blockActions";
import { onKeyDown } from "./blockKeys";
import { blockKindEntry, isAtomicKind } from "./blockKinds";
import { editableSource, isMermaid, isQuoteShown } from "./blockSource";
import { isEditable } from "./caret";
import { copyInBlock, onCopy, onPaste } from "./clipboard";
import { imageAttachmentId, pictureFiles } from "./documentImages";
import { elementSelection, elementText, paintSource, selectOffsets } from "./domText";
import { EditorCore } from "./editorCore";
import type { BlockEditorCallbacks, BlockEditorHandle, EditorBlock } from "./editorTypes";
import { onInput } from "./localEdits";
import { blockPrefix, type LegacyTableRun, legacyTableRuns, parseTable } from "./markdown";
import { FlowchartEditor } from "./mermaid/FlowchartEditor";
import { MermaidDiagram } from "./mermaid/MermaidDiagram";
import { clipboardMarkdown } from "./paste";
import { insertPictures } from "./pictureInput";
import { keepsRange, startMouseSelection } from "./rangeSelection";
import type { ReferenceCandidate } from "./references";
import { slashCandidates } from "./slashMenu";
import { editKind, startsUndoStep, type TypedEdit } from "./undoSteps";
import { beginPerformanceMeasurement } from "../shared/performanceSampling";

export type {
  MermaidShellMode,
  EditorBlock,
  CommitAnswer,
  SelectionBlockInput,
  RangeReplacement,
  BlockEditorCallbacks,
  RangeSelectionPayload,
  BlockEditorHandle,
} from "./editorTypes";
export { editableSource, newMermaidBlockIds } from "./blockSource";
export { EditorCore } from "./editorCore";
export { dropTargetIndex, toggleTodo } from "./blockActions";
export { linkCardPlacement } from "./LinkCard";
export { convertLegacyRun } from "./LegacyTable";

export interface BlockEditorProps {
  readonly blocks: readonly EditorBlock[];
  readonly documentRevision: number;
  readonly disabled: boolean;
  readonly callbacks: BlockEditorCallbacks;
  /**
   * The documents and workspace sources a reference can name, for the "[["
   * and "@" picker and the status of reference links. Without it references
   * read as internal references of unknown status.
   */
  readonly referenceTargets?: readonly ReferenceCandidate[];
  /** Receives the editor's operations once mounted (null on unmount). */
  readonly onHandle?: (handle: BlockEditorHandle | null) => void;
  /** Content the window shows right after a block (the review of an agent's change), or nothing. */
  readonly afterBlock?: (blockId: string) => ReactNode;
  /** Blocks an agent's pending change would replace or delete; they are marked as under review. */
  readonly reviewBlockIds?: ReadonlySet<string>;
  /** The whole blocks the window holds as selected (the handle's clicks change it through `onSelect`). */
  readonly selectedBlockIds?: readonly string[];
  /** While true, every row is followed by a button that picks it as the place an agent's answer goes. */
  readonly showInsertionAnchors?: boolean;
  /** The block the answer goes after, marked "将插入到此处". */
  readonly insertionAnchorBlockId?: string | null;
  readonly onSelectInsertionAnchor?: (blockId: string) => void;
}

// ---- React.

interface BlockRowProps {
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
}

function legacyKey(run: LegacyTableRun | undefined): string {
  return run ? `${run.blockIds.join(",")}\n${run.source}` : "";
}

/** A row renders again when its block, place or state changes, never for another row's typing. */
function sameRow(a: BlockRowProps, b: BlockRowProps): boolean {
  return (
    a.core === b.core &&
    a.index === b.index &&
    a.disabled === b.disabled &&
    a.inRange === b.inRange &&
    a.rangeActive === b.rangeActive &&
    a.underReview === b.underReview &&
    a.inBlockSelection === b.inBlockSelection &&
    a.blockSelectionSize === b.blockSelectionSize &&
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

const BlockRow = memo(function BlockRow(props: BlockRowProps): ReactNode {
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
      if (event.isComposing || core.composing.has(block.id)) return;
      if (!core.inputStarts.has(node)) {
        const start = beginPerformanceMeasurement("editorInput");
        if (start !== undefined) core.inputStarts.set(node, start);
      }
      // Typing is undone a word or a pause at a time: a snapshot is kept only where a step begins.
      const selection = elementSelection(node) ?? { start: 0, end: 0 };
      const edit: TypedEdit = {
        time: performance.now(),
        kind: editKind(event.inputType),
        start: selection.start,
        end: selection.end,
        data: event.data ?? "",
      };
      const undo = core.undoOf(block.id);
      const started = startsUndoStep(core.lastEdits.get(block.id) ?? null, edit);
      if (started) undo.record({ source: elementText(node), selection: { start: selection.start, end: selection.end } });
      else undo.continueStep();
      core.typingEdits.set(block.id, { edit, started });
    };
    node.addEventListener("beforeinput", beforeInput);
    return () => node.removeEventListener("beforeinput", beforeInput);
  }, [core, block.id]);

  const heading = /^heading([1-6])$/u.exec(block.kind);
  const mermaid = isMermaid(block);
  const mermaidMode = mermaid ? (core.mermaidModes.get(block.id) ?? "preview") : null;
  // The fence marker belongs to the source; a drawn diagram does not show it.
  const prefix = code ? (mermaidMode === null || mermaidMode === "source" ? "```" : "") : blockPrefix(block.kind, properties).trimEnd();
  const indent = ["unorderedListItem", "orderedListItem", "todo"].includes(block.kind) ? (properties.indent ?? 0) * 20 : 0;
  const quote = isQuoteShown(block);
  const slash = core.slash?.blockId === block.id ? core.slash : null;
  const candidates = slash ? slashCandidates(slash.query) : [];
  const picker = core.picker?.blockId === block.id ? core.picker : null;
  // A block a shortcut is converting stays editable while the editor waits: no keystroke is lost.
  const editable = (!disabled || core.converting.has(block.id)) && !core.pending.has(block.id) && !isAtomicKind(block.kind);
  const [menuOpen, setMenuOpen] = useState(false);
  const [toolsOpen, setToolsOpen] = useState(false);
  const pending = core.pending.has(block.id);

  return (
    <div
      className={`block-row block-${block.kind}${quote ? " block-quote-shown" : ""}${props.inRange ? " block-in-range" : ""}${props.underReview ? " is-under-review" : ""}${
        props.inBlockSelection ? " is-block-selected" : ""
      }`}
      data-block-id={block.id}
      data-kind={block.kind}
      style={indent ? ({ "--block-indent": `${indent}px` } as CSSProperties) : undefined}
      onDragOver={(event) => {
        if (event.dataTransfer.types.includes(kBlockDragType)) event.preventDefault();
      }}
      onDrop={(event) => {
        const dragged = event.dataTransfer.getData(kBlockDragType);
        if (!dragged) return;
        event.preventDefault();
        const box = event.currentTarget.getBoundingClientRect();
        // Below the middle of a legacy run's table is after the whole run.
        dropBlock(core, dragged, event.clientY < box.top + box.height / 2 ? props.index : (legacy?.endIndex ?? props.index + 1));
      }}
    >
      <button
        type="button"
        className="block-style-trigger"
        aria-label={`当前样式：${label}；点击转换`}
        aria-expanded={menuOpen}
        disabled={disabled || props.rangeActive || legacy !== undefined}
        tabIndex={-1}
        onMouseDown={(event) => event.preventDefault()}
        onClick={() => setMenuOpen(!menuOpen)}
      >
        {entry?.shortLabel ?? "T"}
      </button>
      {menuOpen ? <KindMenu core={core} block={block} close={() => setMenuOpen(false)} /> : null}
      <button
        type="button"
        className="block-handle"
        aria-label={
          props.inBlockSelection
            ? "段落操作；当前已连续选择多个段落"
            : `段落操作；Shift 或 ${shortcutLabel("extendClick")} 点击可连续选择；拖动可排序`
        }
        title={`段落操作；Shift 或 ${shortcutLabel("extendClick")} 点击可连续选择`}
        aria-expanded={toolsOpen}
        draggable={!disabled && !props.inBlockSelection}
        tabIndex={-1}
        onMouseDown={(event) => event.preventDefault()}
        onKeyDown={(event) => {
          // Backspace or Delete on the handle of a selection of several blocks deletes them all.
          if (!props.inBlockSelection || disabled || (event.key !== "Backspace" && event.key !== "Delete")) return;
          event.preventDefault();
          event.stopPropagation();
          void core.deleteBlocks(core.blockSelectionIds);
        }}
        onClick={(event) => {
          // With Shift, Command or Control the click extends the block selection and opens nothing.
          if (event.shiftKey || event.metaKey || event.ctrlKey) {
            core.callbacks.onSelect?.(block.id, true);
            return;
          }
          core.callbacks.onSelect?.(block.id, false);
          setToolsOpen(!toolsOpen && core.slash === null && legacy === undefined);
        }}
        onDragStart={(event) => {
          // Unsaved text goes first: the drag is cancelled and that block committed.
          const unsaved = core.blocks.find((candidate) => {
            const draft = core.drafts.draft(candidate.id);
            return draft !== undefined && draft.content !== core.drafts.snapshot(candidate.id)?.source;
          });
          if (unsaved) {
            event.preventDefault();
            void core.commit(unsaved.id);
            return;
          }
          event.dataTransfer.setData(kBlockDragType, block.id);
          event.dataTransfer.effectAllowed = "move";
        }}
      >
        ⋮⋮
      </button>
      <span className="block-prefix">
        {block.kind === "todo" && !legacy ? (
          <button
            type="button"
            role="checkbox"
            className="todo-toggle"
            aria-checked={properties.checked === true}
            aria-label={properties.checked ? "将待办标记为未完成" : "将待办标记为已完成"}
            title={properties.checked ? "标记为未完成" : "标记为已完成"}
            disabled={disabled}
            onMouseDown={(event) => event.preventDefault()}
            onClick={(event) => void toggleTodo(core, block, event.currentTarget)}
          >
            {properties.checked ? "✓" : ""}
          </button>
        ) : null}
        {block.kind === "unorderedListItem" ? <span className="list-marker">•</span> : null}
        {block.kind === "orderedListItem" ? <span className="list-marker">{`${properties.ordinal ?? 1}.`}</span> : null}
        {prefix && !legacy ? (
          <span className="markdown-block-prefix" aria-hidden="true">
            {prefix}
          </span>
        ) : null}
      </span>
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
          onInput={(event) => onInput(core, block, event.currentTarget, event.nativeEvent as InputEvent)}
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
            const pictures = text === "" ? pictureFiles(event.clipboardData) : [];
            if (pictures.length > 0) void insertPictures(core, block.id, pictures);
            else onPaste(core, block, event.currentTarget, text);
          }}
          onCopy={(event) => {
            if (!onCopy(core, event)) copyInBlock(core, block, event.currentTarget, event, false);
          }}
          onCut={(event) => {
            if (onCopy(core, event)) void core.replaceRange(null);
            else copyInBlock(core, block, event.currentTarget, event, true);
          }}
          onCompositionStart={() => {
            core.composing.add(block.id);
            core.drafts.startComposition(block.id);
          }}
          onCompositionEnd={(event) => {
            core.composing.delete(block.id);
            // The composed text becomes the draft on the hash current when composition started.
            onInput(core, block, event.currentTarget, null);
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
      {slash ? (
        <div className="slash-menu" role="listbox" aria-label="更改段落样式">
          {candidates.length === 0 ? <p className="slash-empty">没有匹配的段落样式</p> : null}
          {candidates.map((candidate, index) => (
            <div
              key={candidate.kind}
              role="option"
              aria-selected={index === slash.active}
              className={index === slash.active ? "slash-option active" : "slash-option"}
              onMouseEnter={() => core.setSlash({ ...slash, active: index })}
              onMouseDown={(event) => {
                event.preventDefault();
                void convertKind(core, block, candidate.kind);
              }}
            >
              <span className="slash-glyph">{candidate.glyph}</span>
              <span className="slash-label">{candidate.label}</span>
              <span className="slash-description">{candidate.description}</span>
            </div>
          ))}
        </div>
      ) : null}
      {picker ? <ReferencePicker core={core} block={block} picker={picker} /> : null}
    </div>
  );
}, sameRow);

/**
 * The editor renders again only when its own props change: the window's
 * other changes (the save state, a busy flag elsewhere) do not walk its rows.
 */
export const BlockEditor = memo(function BlockEditor(props: BlockEditorProps): ReactNode {
  // One core for the editor's life; it follows the window's latest callbacks.
  const [core] = useState(() => new EditorCore(props.callbacks));
  core.setCallbacks(props.callbacks);
  const [version, setVersion] = useState(0);
  const container = useRef<HTMLDivElement | null>(null);
  // The selection's layer measures the editor's element while rendering: it is handed over as state.
  const [containerElement, setContainerElement] = useState<HTMLDivElement | null>(null);
  const attachContainer = useCallback((element: HTMLDivElement | null) => {
    container.current = element;
    setContainerElement(element);
  }, []);
  useEffect(() => core.subscribe(() => setVersion(core.version)), [core]);
  useMemo(() => core.setBlocks(props.blocks, props.documentRevision), [core, props.blocks, props.documentRevision]);
  const referenceKey = core.setReferences(props.referenceTargets);
  const paintedReferenceKey = useRef(referenceKey);
  useLayoutEffect(() => {
    if (referenceKey === paintedReferenceKey.current) return;
    paintedReferenceKey.current = referenceKey;
    core.repaintReferences();
  }, [core, referenceKey]);
  const runs = useMemo(() => {
    const found = legacyTableRuns(
      props.blocks.map((block) => ({
        id: block.id,
        kind: block.kind,
        source: editableSource(block),
        originalMarkdown: block.originalMarkdown,
      })),
    );
    core.setLegacyRuns(found);
    return found;
  }, [core, props.blocks]);
  const disabled = props.disabled || core.structuralCount > 0;

  const { onHandle } = props;
  useEffect(() => {
    onHandle?.({
      flushPendingEdits: () => core.flushPendingEdits(),
      requestFocus: (blockId, position) => {
        // A block a shortcut converts keeps its caret: the person is typing in it.
        if (core.converting.has(blockId)) return;
        core.requestFocus(blockId, position);
      },
    });
    return () => onHandle?.(null);
  }, [core, onHandle]);

  // A focus request is served once the block is shown and the editor is enabled.
  useLayoutEffect(() => {
    const request = core.focusRequest;
    if (!request || disabled) return;
    const target = core.block(request.blockId);
    if (target && isMermaid(target) && core.mermaidModes.get(target.id) !== "source") {
      // A diagram shown as a picture or in the flowchart editor has no text to focus.
      core.settleFocusRequest();
      return;
    }
    if (request.position === "toggle") {
      const toggle = container.current?.querySelector<HTMLButtonElement>(`[data-block-id="${request.blockId}"] .todo-toggle`);
      if (!toggle || toggle.disabled) return;
      core.settleFocusRequest();
      toggle.focus();
      return;
    }
    const element = core.elements.get(request.blockId);
    if (!element || !isEditable(element)) return;
    core.settleFocusRequest();
    element.focus();
    const length = core.shown(request.blockId).length;
    const offset = request.position === "start" ? 0 : request.position === "end" ? length : Math.min(request.position, length);
    selectOffsets(element, offset);
  });

  // Leaving the editor (focus elsewhere in the window) clears the selection across blocks, except
  // for the agent's composer dock: the selection is what the person is about to ask about.
  useEffect(() => {
    const onFocusIn = (event: FocusEvent) => {
      if (!core.range || !container.current || !(event.target instanceof Node)) return;
      if (container.current.contains(event.target) || keepsRange(event.target)) return;
      core.clearRange();
    };
    const onPointerDown = (event: PointerEvent) => {
      if (!core.range || !(event.target instanceof Element)) return;
      if (event.target.closest(".selection-toolbar") || keepsRange(event.target)) return;
      // A Shift press inside the editor has just made the range from the remembered caret.
      if (event.shiftKey && container.current?.contains(event.target)) return;
      core.clearRange();
    };
    // Scrolling and resizing move the highlight and the toolbar: measured again once per frame.
    let frame = 0;
    const onLayout = () => {
      if (!core.range || frame) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        core.changed();
      });
    };
    document.addEventListener("focusin", onFocusIn);
    document.addEventListener("pointerdown", onPointerDown);
    window.addEventListener("scroll", onLayout, true);
    window.addEventListener("resize", onLayout);
    return () => {
      document.removeEventListener("focusin", onFocusIn);
      document.removeEventListener("pointerdown", onPointerDown);
      window.removeEventListener("scroll", onLayout, true);
      window.removeEventListener("resize", onLayout);
      if (frame) cancelAnimationFrame(frame);
    };
  }, [core]);

  // Text selected inside one block is reported as the selection (once per frame); it goes with
  // the browser's selection, except while focus is in the agent's composer dock.
  useEffect(() => {
    let frame = 0;
    const evaluate = () => {
      frame = 0;
      if (core.range || core.composing.size > 0) return;
      const selection = document.getSelection();
      const anchor = selection?.anchorNode ?? null;
      const row = (anchor instanceof Element ? anchor : anchor?.parentElement)?.closest<HTMLElement>("[data-block-id]");
      const blockId = row?.dataset.blockId;
      const element = blockId ? core.elements.get(blockId) : undefined;
      const within =
        element && selection && !selection.isCollapsed && container.current?.contains(element) ? elementSelection(element) : null;
      if (blockId && within && within.start !== within.end) {
        core.setTextSelection({ anchor: { blockId, offset: within.anchor }, focus: { blockId, offset: within.focus } });
        return;
      }
      const active = document.activeElement;
      if (active && keepsRange(active)) return;
      core.setTextSelection(null);
    };
    const onSelectionChange = () => {
      if (!frame) frame = requestAnimationFrame(evaluate);
    };
    document.addEventListener("selectionchange", onSelectionChange);
    return () => {
      document.removeEventListener("selectionchange", onSelectionChange);
      if (frame) cancelAnimationFrame(frame);
    };
  }, [core]);

  const inRange = new Set(core.range?.derived.mutationBlocks.map((part) => part.blockId) ?? []);
  const runStarts = new Map(runs.map((run) => [run.blockIds[0], run]));
  // A selection of one block is the caret's block, not a selection scope: only several are marked.
  const blockSelection = new Set(
    props.selectedBlockIds && props.selectedBlockIds.length > 1 && core.range === null ? props.selectedBlockIds : [],
  );
  core.setBlockSelection([...blockSelection]);
  const anchorButton = (blockId: string) =>
    props.showInsertionAnchors ? (
      <button
        type="button"
        className={`insertion-anchor${props.insertionAnchorBlockId === blockId ? " is-chosen" : ""}`}
        aria-pressed={props.insertionAnchorBlockId === blockId}
        onMouseDown={(event) => event.preventDefault()}
        onClick={() => props.onSelectInsertionAnchor?.(blockId)}
      >
        {props.insertionAnchorBlockId === blockId ? "将插入到此处" : "插入到此处"}
      </button>
    ) : null;
  const card = core.linkCard;
  return (
    <div
      className="block-editor"
      ref={attachContainer}
      data-version={version}
      onDragOver={(event) => {
        // Picture files dropped on the document become image blocks.
        if (!disabled && event.dataTransfer.types.includes("Files")) event.preventDefault();
      }}
      onDrop={(event) => {
        // Other files go on to the window, which imports Markdown files.
        const pictures = pictureFiles(event.dataTransfer);
        if (pictures.length === 0) return;
        event.preventDefault();
        const row = event.target instanceof Element ? event.target.closest<HTMLElement>("[data-block-id]") : null;
        const after = row?.dataset.blockId ?? props.blocks.at(-1)?.id;
        if (!disabled && after) void insertPictures(core, after, pictures);
      }}
    >
      {props.blocks.map((block, index) =>
        core.hidden.has(block.id) || (core.legacyRuns.has(block.id) && !runStarts.has(block.id)) ? null : (
          <Fragment key={block.id}>
            <BlockRow
              core={core}
              block={block}
              index={index}
              disabled={disabled}
              inRange={inRange.has(block.id)}
              rangeActive={core.range !== null}
              legacy={runStarts.get(block.id)}
              underReview={props.reviewBlockIds?.has(block.id) === true}
              inBlockSelection={blockSelection.has(block.id)}
              blockSelectionSize={blockSelection.has(block.id) ? blockSelection.size : 0}
            />
            {runStarts.has(block.id)
              ? // A legacy run is one row: what follows each of its blocks comes after the table.
                runStarts.get(block.id)!.blockIds.map((id) => <Fragment key={id}>{props.afterBlock?.(id) ?? null}</Fragment>)
              : (props.afterBlock?.(block.id) ?? null)}
            {anchorButton(runStarts.get(block.id)?.blockIds.at(-1) ?? block.id)}
          </Fragment>
        ),
      )}
      <RangeLayer core={core} container={containerElement} disabled={disabled} version={version} />
      {card ? <LinkCard key={`${card.blockId}:${card.start}:${card.end}`} core={core} card={card} disabled={disabled} /> : null}
    </div>
  );
});
