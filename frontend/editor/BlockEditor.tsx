// The editing surface of the open document: one editable element per block,
// showing the block's Markdown source live. Typing stays local as a draft;
// leaving a block commits it; every structural gesture (split, merge, paste,
// move, kind change, to-do toggle, replacing a selection across blocks) is one
// callback, which the window answers with one checked command.
//
// Input-method composition is never interrupted: while an element composes it
// is not re-rendered, its draft keeps the hash current when composition
// started, and the selection across blocks is not rebuilt.

import { Fragment, memo, type ReactNode, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { flushSync } from "react-dom";
import { EditorRow } from "./LightRow";
import { LinkCard } from "./LinkCard";
import { RangeLayer } from "./RangeLayer";
import { movedAsDrag } from "./blockActions";
import { type BlockDragView, dropPlaceAt, showBlockDrag } from "./blockDrag";
import { isAtomicKind } from "./blockKinds";
import type { BlockStates } from "./blockStates";
import { editableSource, isMermaid } from "./blockSource";
import { focusBlockEdge, isEditable, offsetAtPoint } from "./caret";
import { elementSelection, selectOffsets } from "./domText";
import { EditorCore } from "./editorCore";
import type { BlockEditorCallbacks, BlockEditorHandle, EditorBlock } from "./editorTypes";
import { type HeldEntry, heldEntryOfKey, type WaitingOperation } from "./heldInput";
import { menuOpening, playLate } from "./heldLanding";
import { pressOf, withoutControlCharacters } from "./keyMaps";
import { legacyTableRuns, listNumbers } from "./markdown";
import { clipboardMarkdown } from "./paste";
import { rangeActionOfPress } from "./rangeCommands";
import { keepsRange } from "./rangeSelection";
import { bringIntoView } from "./usePopover";
import type { ReferenceCandidate } from "./references";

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
export { BlockStates } from "./blockStates";
export { dropTargetIndex, toggleTodo } from "./blockActions";
export { linkCardPlacement } from "./LinkCard";
export { convertLegacyRun } from "./LegacyTable";

export interface BlockEditorProps {
  /** The document shown: what an operation of another document held does not land in it. */
  readonly documentId?: string;
  readonly blocks: readonly EditorBlock[];
  readonly documentRevision: number;
  readonly disabled: boolean;
  readonly callbacks: BlockEditorCallbacks;
  /**
   * The window's state of every block (drafts, saves, undo steps), which outlives this editor: a
   * text not stored when another document opens is shown and saved when its document opens again.
   * Without it the editor keeps its own.
   */
  readonly blockStates?: BlockStates;
  /**
   * The documents and workspace sources a reference can name, for the "[["
   * and "@" picker and the status of reference links. Without it references
   * read as internal references of unknown status.
   */
  readonly referenceTargets?: readonly ReferenceCandidate[];
  /** Receives the editor's operations once mounted (null on unmount). */
  readonly onHandle?: (handle: BlockEditorHandle | null) => void;
  /**
   * Where the caret goes as the editor first shows (a text that moved here from a document gone
   * elsewhere while the person typed): served in the same commit, so no key typed on goes astray.
   */
  readonly initialCaret?: { readonly blockId: string; readonly position: number };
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

/**
 * The editor renders again only when its own props change: the window's
 * other changes (the save state, a busy flag elsewhere) do not walk its rows.
 */
export const BlockEditor = memo(function BlockEditor(props: BlockEditorProps): ReactNode {
  // One core for the editor's life; it follows the window's latest callbacks.
  const [core] = useState(() => new EditorCore(props.callbacks, props.blockStates));
  core.setCallbacks(props.callbacks);
  const [version, setVersion] = useState(0);
  const container = useRef<HTMLDivElement | null>(null);
  // The selection's layer measures the editor's element while rendering: it is handed over as state.
  const [containerElement, setContainerElement] = useState<HTMLDivElement | null>(null);
  const attachContainer = useCallback(
    (element: HTMLDivElement | null) => {
      container.current = element;
      core.container = element;
      setContainerElement(element);
    },
    [core],
  );
  const attachSink = useCallback(
    (element: HTMLDivElement | null) => {
      core.inputSink = element;
    },
    [core],
  );
  useEffect(() => core.subscribe(() => setVersion(core.version)), [core]);
  useMemo(() => core.setDocument(props.documentId ?? ""), [core, props.documentId]);
  // Once, as the editor first shows its document.
  useState(() => {
    if (props.initialCaret) core.focusRequest = { blockId: props.initialCaret.blockId, position: props.initialCaret.position };
  });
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
  // The editor waits, disabled, while one of its operations runs and until the input typed meanwhile has landed.
  // While that input lands it takes its keys, as an idle editor does: they are played in its blocks.
  const disabled = !core.landingNow && (props.disabled || core.structuralCount > 0 || core.holdingInput());

  const { onHandle } = props;
  useEffect(() => {
    onHandle?.({
      flushPendingEdits: () => core.flushPendingEdits(),
      heldTexts: () => core.heldTexts(),
      settle: () => core.settle(),
      holdForWindow: () => core.holdForWindow(),
      requestFocus: (blockId, position, revision) => {
        core.requestFocus(blockId, position, revision);
      },
      noteAnswer: (revision) => core.noteAnswer(revision),
      revealBlock: (blockId) => core.revealBlock(blockId),
      focusDocumentStart: () => core.focusDocumentStart(),
      releaseCaret: () => core.releaseCaret(),
      realizeRow: (blockId) => {
        flushSync(() => core.rows.realize(blockId));
        return container.current?.querySelector<HTMLElement>(`[data-block-id="${blockId}"]`) ?? null;
      },
    });
    return () => onHandle?.(null);
  }, [core, onHandle]);

  // After each render the rows near the stage are made whole: light ones, and those a gap there
  // stands for.
  useEffect(() => {
    let frame = requestAnimationFrame(() => {
      frame = 0;
      core.rows.scan();
    });
    return () => {
      if (frame) cancelAnimationFrame(frame);
    };
  }, [core, version, props.blocks]);

  // Rows away from the stage stay light until they come near it.
  useEffect(
    () => (containerElement ? core.rows.watch(containerElement, containerElement.closest(".document-stage")) : undefined),
    [core, containerElement],
  );

  // Rows made above the viewport do not move what the person looks at.
  useLayoutEffect(() => core.rows.settle());

  // Nothing the editor holds can land once it has left the page.
  useEffect(() => () => core.detach(), [core]);

  // A focus request is served once the block is shown and the editor is enabled; a light or
  // unmade row is made whole first. A request that can never be served ends: its block is gone
  // once the revision it was made for is shown, or it shows no text (a divider, a picture).
  useLayoutEffect(() => {
    const request = core.focusRequest;
    if (!request || disabled) return;
    if (request.revision !== undefined && core.revision < request.revision) return;
    if (core.rows.realize(request.blockId)) return;
    const target = core.block(request.blockId);
    if (!target) {
      core.settleFocusRequest();
      return;
    }
    if (isAtomicKind(target.kind) && target.kind !== "table" && !request.reveal) {
      core.settleFocusRequest();
      return;
    }
    // A block of a legacy quoted table is shown in the row of the run's first block.
    const rowId = core.legacyRuns.get(request.blockId)?.blockIds[0] ?? request.blockId;
    const row = () => container.current?.querySelector<HTMLElement>(`[data-block-id="${CSS.escape(rowId)}"]`) ?? null;
    if (isMermaid(target) && core.mermaidModes.get(target.id) !== "source") {
      // A diagram shown as a picture or in the flowchart editor has no text to focus.
      if (request.reveal) bringIntoView(row(), "center");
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
    if (target.kind === "table" && !element && !core.pending.has(request.blockId) && container.current) {
      // A table takes the caret in its first cell (at the start) or its last one (at the end).
      if (!focusBlockEdge(core, container.current, request.blockId, request.position === "end" ? "end" : "start")) return;
      if (request.reveal) bringIntoView(row(), "center");
      core.settleFocusRequest();
      return;
    }
    if (request.reveal && !(element && isEditable(element))) {
      // A picture, a divider or a table is shown without a caret; a block being changed, or whose
      // row is not made yet, waits.
      const shown = row();
      if (!shown || core.pending.has(request.blockId)) return;
      bringIntoView(shown, "center");
      core.settleFocusRequest();
      return;
    }
    if (!element || !isEditable(element)) return;
    core.settleFocusRequest();
    if (request.reveal) {
      bringIntoView(element.closest("[data-block-id]") ?? element, "center");
      element.focus({ preventScroll: true });
    } else element.focus();
    const length = core.shown(request.blockId).length;
    const place = (at: "start" | "end" | number) => (at === "start" ? 0 : at === "end" ? length : Math.min(at, length));
    selectOffsets(element, place(request.position), place(request.focus ?? request.position));
  });

  // Input typed while an operation ran lands once it has ended and the editor shows its answer
  // (rendered enabled for it): the caret goes where the operation put it and the input is played
  // there. After a caret the editor asked for meanwhile, which the effect above places first.
  useLayoutEffect(() => {
    if (core.operations.length > 0 || core.landing) core.land();
  });

  // While an operation of the editor holds it, everything typed for its text is kept in the
  // operation's record: keys, text an input method committed, pastes, clicks into a block's text.
  // While a replacement across blocks holds a selection, a key over that selection (and what is
  // typed after it) waits in the replacement's record the same way.
  useEffect(() => {
    const editor = () => container.current;
    const swallow = (event: Event) => {
      event.preventDefault();
      event.stopPropagation();
    };
    // The window's own keys act at once, unless keys typed before them wait: they wait their turn.
    const passesToWindow = (event: KeyboardEvent) => core.callbacks.passesToWindow?.(event) === true && !core.inputHeld();
    const onKeyDown = (event: KeyboardEvent) => {
      const target = event.target;
      // A held key being played is the key it was: nothing holds it again.
      if (core.playing || !editor() || !(target instanceof Node)) return;
      const holder = core.holder();
      if (holder) {
        if (!takesHeldInput(core, target)) return;
        const entry = heldEntryOfKey(event, passesToWindow);
        if (!entry) return;
        swallow(event);
        core.hold(holder, entry);
        return;
      }
      // The wait ended while this key was on its way to the element the caret waited in (a listener
      // before this one let the page's pending work run, the landing with it): it is played where
      // the caret is now, as the keys held before it were.
      if (target === core.inputSink && document.activeElement !== target) {
        const entry = heldEntryOfKey(event, passesToWindow);
        if (!entry) return;
        swallow(event);
        playLate(core, entry);
        return;
      }
      if (!(target instanceof Element) || !editor()!.contains(target) || !isTextTarget(core, target)) return;
      if (event.isComposing || event.keyCode === 229) return;
      const waiting = core.rangeWaiting();
      if (waiting) {
        const entry = heldEntryOfKey(event, passesToWindow);
        if (!entry) return;
        swallow(event);
        core.hold(waiting, entry);
        return;
      }
      if (!core.rangeHeld()) return;
      const action = rangeActionOfPress(pressOf(event));
      if (action && core.holdOverRange(action)) swallow(event);
    };
    // A press of a mouse button in the editor while it waits keeps the caret waiting (the text is
    // not editable now); the press is kept as it was made (its button, click count and Shift) where
    // it went in a block's text or a table's cell, and played there after what was typed before it
    // has landed: a double click selects the word, Shift extends the selection, the secondary
    // button opens the context menu; a drag from there selects up to where the button is released.
    // A press on a control of a row (a to-do's check box) is kept too and made again on that control.
    let dragged: (HeldEntry & { readonly kind: "caret" }) | null = null;
    const onMouseDown = (event: MouseEvent) => {
      const holder = core.holder();
      const target = event.target;
      dragged = null;
      if (core.playing || !holder || !(target instanceof Element)) return;
      // A press on the selection toolbar was kept at its pointer's press (`onPointerDown`).
      if (toolPressed) {
        toolPressed = false;
        swallow(event);
        return;
      }
      if (!editor()?.contains(target)) {
        // Elsewhere in the window (the sidebar, a button that takes no focus): what is typed next is not the editor's.
        core.inputLeft = true;
        return;
      }
      swallow(event);
      core.inputSink?.focus({ preventScroll: true });
      const row = event.button <= 2 ? target.closest<HTMLElement>("[data-block-id]") : null;
      const blockId = row?.dataset.blockId;
      const element = blockId !== undefined ? core.elements.get(blockId) : undefined;
      if (!row || blockId === undefined) return;
      // A press on a control was kept at its pointer's press (`onPointerDown`).
      if (controlOf(row, element, target)) return;
      // A table has no text of its own: the press went into one of its cells.
      const cell = element ? null : target.closest<HTMLElement>("[data-cell]");
      const text = element ?? (cell && row.contains(cell) ? cell : null);
      if (!text) return;
      const entry: HeldEntry & { readonly kind: "caret" } = {
        kind: "caret",
        blockId,
        ...(cell ? { cell: cell.dataset.cell! } : {}),
        offset: pointIn(text, event),
        button: event.button,
        clicks: Math.max(1, event.detail),
        shift: event.shiftKey,
      };
      if (event.button === 0) dragged = entry;
      core.hold(holder, entry);
    };
    const pointIn = (element: HTMLElement, event: MouseEvent) => {
      const box = element.getBoundingClientRect();
      return offsetAtPoint(element, event.clientX, event.clientY) ?? (event.clientY < box.top ? 0 : (element.textContent ?? "").length);
    };
    /**
     * Where the drag from a click into a block's text has reached: the text under the pointer; from
     * a table's cell, a place in that cell, as the engine keeps a selection made in one: under the
     * pointer, else the cell's end past it (to its right or below it) and its start before it.
     */
    const dragTo = (event: MouseEvent) => {
      const entry = dragged;
      if (!entry) return;
      if (entry.cell !== undefined) {
        const row = container.current?.querySelector<HTMLElement>(`[data-block-id="${CSS.escape(entry.blockId)}"]`);
        const cell = row?.querySelector<HTMLElement>(`[data-cell="${CSS.escape(entry.cell)}"]`);
        if (!cell) return;
        const box = cell.getBoundingClientRect();
        const inside = event.clientX >= box.left && event.clientX <= box.right && event.clientY >= box.top && event.clientY <= box.bottom;
        const past = event.clientY > box.bottom || (event.clientY >= box.top && event.clientX > box.right);
        entry.cellFocus =
          (inside ? offsetAtPoint(cell, event.clientX, event.clientY) : null) ?? (past ? (cell.textContent ?? "").length : 0);
        return;
      }
      const blockId = document.elementFromPoint(event.clientX, event.clientY)?.closest<HTMLElement>("[data-block-id]")?.dataset.blockId;
      const element = blockId !== undefined ? core.elements.get(blockId) : undefined;
      if (blockId === undefined || !element || !editor()?.contains(element)) return;
      entry.focus = { blockId, offset: pointIn(element, event) };
    };
    const onMouseMove = (event: MouseEvent) => {
      if (dragged && (event.buttons & 1) !== 0) dragTo(event);
    };
    const onMouseUp = (event: MouseEvent) => {
      const entry = dragged;
      if (!entry || event.button !== 0) return;
      dragTo(event);
      dragged = null;
      // Released after its click had landed: the selection it made is made now.
      const waiting = core.operations.some((operation) => operation.entries.includes(entry)) || core.landing?.entries.includes(entry);
      if (!waiting && (entry.focus || entry.cellFocus !== undefined)) playLate(core, entry);
    };
    // The person scrolls the stage with the wheel while keys wait: the view stays where they left it
    // once the keys have landed, as it would had the keys landed before the scroll.
    let wheelAt = -Infinity;
    const onWheel = () => {
      if (core.holder()) wheelAt = performance.now();
    };
    const onScroll = (event: Event) => {
      const holder = core.holder();
      const target = event.target;
      if (!holder || core.landing || !(target instanceof Element) || !target.contains(editor())) return;
      if (performance.now() - wheelAt > 600) return;
      const last = holder.entries.at(-1);
      if (last?.kind === "scroll" && last.element === target) {
        last.top = target.scrollTop;
        last.left = target.scrollLeft;
      } else core.hold(holder, { kind: "scroll", element: target, top: target.scrollTop, left: target.scrollLeft });
    };
    // The rows' controls are disabled while the editor waits, and the engine sends a disabled
    // control the pointer's press only (no mouse events, and the focus leaves the waiting element):
    // a press on one is kept here, and the caret goes back to wait.
    // A press on the selection toolbar while it is disabled, or where it stood before its own
    // command took it away, is a press on that button: its command runs, in order, once the
    // selection is given back.
    let toolPressed = false;
    let toolClicked = false;
    // The press on a row's control kept last: the click that ends it is the press's, played when
    // it lands (the click count it tells goes with it).
    let pressClicked: (HeldEntry & { readonly kind: "press" }) | null = null;
    // A press on a block's handle while its button is down, and where it went down: it lands once
    // released, as a click, or as a drag should the pointer go far enough meanwhile.
    let handlePress: { readonly entry: HeldEntry & { readonly kind: "press" }; readonly x: number; readonly y: number } | null = null;
    // Such a press moved as a drag shows where the block will land, as an idle drag does.
    let heldDrag: BlockDragView | null = null;
    const releaseHandle = (event: PointerEvent | null) => {
      const pressed = handlePress;
      if (!pressed) return;
      handlePress = null;
      heldDrag?.end();
      heldDrag = null;
      if (event && pressed.entry.drag === undefined && movedAsDrag(pressed, { x: event.clientX, y: event.clientY }))
        pressed.entry.drag = null;
      if (event && pressed.entry.drag !== undefined) pressed.entry.drag = dropPlaceAt(core, event.clientX, event.clientY);
      pressed.entry.down = false;
      if (core.landing?.entries.includes(pressed.entry)) core.changed();
    };
    const onPointerMove = (event: PointerEvent) => {
      const pressed = handlePress;
      if (!pressed) return;
      if (heldDrag) heldDrag.moveTo(event.clientX, event.clientY);
      else if (pressed.entry.drag === undefined && movedAsDrag(pressed, { x: event.clientX, y: event.clientY })) {
        pressed.entry.drag = null;
        heldDrag = showBlockDrag(core, pressed.entry.blockId, event.clientX, event.clientY);
      }
    };
    const onPointerUp = (event: PointerEvent) => releaseHandle(event);
    // Released where no event tells (the window lost the pointer): a press that went nowhere.
    const onPointerLost = () => releaseHandle(null);
    const onPointerDown = (event: PointerEvent) => {
      const holder = core.holder();
      const target = event.target;
      toolPressed = false;
      toolClicked = false;
      // A press being played is the press it was: nothing holds it again.
      if (core.playing) return;
      pressClicked = null;
      releaseHandle(null);
      if (!holder || !(target instanceof Element)) return;
      const tool = event.button === 0 ? toolAt(core, holder, target, event) : null;
      if (tool === null && !editor()?.contains(target)) return;
      event.stopPropagation();
      let entry: HeldEntry | null = null;
      if (tool !== null) {
        entry = { kind: "tool", tool };
        toolPressed = true;
        toolClicked = true;
      } else {
        const row = event.button === 0 ? target.closest<HTMLElement>("[data-block-id]") : null;
        const blockId = row?.dataset.blockId;
        const control = row && blockId !== undefined ? controlOf(row, core.elements.get(blockId), target) : null;
        if (row && blockId !== undefined && control) {
          const press: HeldEntry & { readonly kind: "press" } = {
            kind: "press",
            blockId,
            path: pathFrom(row, control),
            button: event.button,
            clicks: Math.max(1, event.detail),
            shift: event.shiftKey,
            control: event.ctrlKey,
            alt: event.altKey,
            meta: event.metaKey,
          };
          if (control.classList.contains("block-handle")) {
            press.down = true;
            handlePress = { entry: press, x: event.clientX, y: event.clientY };
          }
          pressClicked = press;
          entry = press;
        }
      }
      if (!entry) return;
      event.preventDefault();
      core.hold(holder, entry);
      const sink = core.inputSink;
      setTimeout(() => {
        const active = document.activeElement;
        if (sink && core.holder() && (active === null || active === document.body)) sink.focus({ preventScroll: true });
      });
    };
    // The click that ends a press kept for the toolbar acts on nothing beneath where the toolbar
    // stood; the one that ends a press kept on a row's control (a handle is not disabled meanwhile)
    // acts when that press lands.
    const onClick = (event: MouseEvent) => {
      // (A click of the keyboard's tells no click count, and a click being played is its own.)
      const pressed = core.playing || event.detail === 0 ? null : pressClicked;
      if (pressed) {
        pressClicked = null;
        pressed.clicks = event.detail;
      }
      if (!toolClicked && !pressed) return;
      toolClicked = false;
      swallow(event);
    };
    // No context menu shows while the editor waits: a press of the secondary button, or the Menu
    // key, opens it where it lands (`heldLanding.ts`), unless it is that landing's own.
    const onContextMenu = (event: MouseEvent) => {
      const target = event.target;
      if (!core.holder() || menuOpening(core) || !(target instanceof Node) || !takesHeldInput(core, target)) return;
      swallow(event);
    };
    const onPaste = (event: ClipboardEvent) => {
      const target = event.target;
      if (core.playing || !(target instanceof Node) || !event.clipboardData) return;
      const holder = core.holder() ?? (target instanceof Element && editor()?.contains(target) ? core.rangeWaiting() : null);
      if (!holder && target === core.inputSink) {
        // The wait ended on the paste's way to the element the caret waited in.
        swallow(event);
        playLate(core, { kind: "paste", text: clipboardMarkdown(event.clipboardData), afterCut: false });
        return;
      }
      if (!holder || !takesHeldInput(core, target)) return;
      swallow(event);
      core.hold(holder, { kind: "paste", text: clipboardMarkdown(event.clipboardData), afterCut: core.cutHeld() });
    };
    // A cut from the web view's menu while the editor waits is kept as the key that cuts.
    const onCut = (event: ClipboardEvent) => {
      const holder = core.holder();
      if (core.playing || !holder || !(event.target instanceof Node) || !takesHeldInput(core, event.target)) return;
      swallow(event);
      core.hold(holder, { kind: "key", press: { key: "x", code: "KeyX", shift: false, control: true, alt: false } });
    };
    // An input method composing outside the editor (the title, the composer) is never interrupted by a landing.
    const onCompositionStart = (event: CompositionEvent) => {
      if (event.target instanceof Node && !editor()?.contains(event.target)) core.composingElsewhere = true;
    };
    const onCompositionEnd = (event: CompositionEvent) => {
      if (!(event.target instanceof Node) || editor()?.contains(event.target)) return;
      core.composingElsewhere = false;
      core.changed();
    };
    document.addEventListener("keydown", onKeyDown, true);
    document.addEventListener("mousedown", onMouseDown, true);
    document.addEventListener("mousemove", onMouseMove, true);
    document.addEventListener("mouseup", onMouseUp, true);
    document.addEventListener("wheel", onWheel, { capture: true, passive: true });
    document.addEventListener("scroll", onScroll, true);
    document.addEventListener("pointerdown", onPointerDown, true);
    document.addEventListener("pointermove", onPointerMove, true);
    document.addEventListener("pointerup", onPointerUp, true);
    document.addEventListener("pointercancel", onPointerLost, true);
    window.addEventListener("blur", onPointerLost);
    document.addEventListener("click", onClick, true);
    document.addEventListener("contextmenu", onContextMenu, true);
    document.addEventListener("paste", onPaste, true);
    document.addEventListener("cut", onCut, true);
    document.addEventListener("compositionstart", onCompositionStart, true);
    document.addEventListener("compositionend", onCompositionEnd, true);
    return () => {
      document.removeEventListener("compositionstart", onCompositionStart, true);
      document.removeEventListener("compositionend", onCompositionEnd, true);
      document.removeEventListener("keydown", onKeyDown, true);
      document.removeEventListener("mousedown", onMouseDown, true);
      document.removeEventListener("mousemove", onMouseMove, true);
      document.removeEventListener("mouseup", onMouseUp, true);
      document.removeEventListener("wheel", onWheel, true);
      document.removeEventListener("scroll", onScroll, true);
      document.removeEventListener("pointerdown", onPointerDown, true);
      document.removeEventListener("pointermove", onPointerMove, true);
      document.removeEventListener("pointerup", onPointerUp, true);
      document.removeEventListener("pointercancel", onPointerLost, true);
      window.removeEventListener("blur", onPointerLost);
      document.removeEventListener("click", onClick, true);
      document.removeEventListener("contextmenu", onContextMenu, true);
      document.removeEventListener("paste", onPaste, true);
      document.removeEventListener("cut", onCut, true);
    };
  }, [core]);

  // No key types a control character into a block or a cell: the engine types U+007F for a
  // Delete its key bindings leave without a command (Shift+Delete); the rest of the text is typed.
  useEffect(() => {
    const onBeforeInput = (event: InputEvent) => {
      const target = event.target;
      if (event.isComposing || !(target instanceof Node) || target === core.inputSink || !container.current?.contains(target)) return;
      if (!["insertText", "insertReplacementText", "insertFromYank"].includes(event.inputType) || event.data === null) return;
      const text = withoutControlCharacters(event.data);
      if (text === event.data) return;
      event.preventDefault();
      event.stopImmediatePropagation();
      if (text !== "") queueMicrotask(() => target.ownerDocument?.execCommand("insertText", false, text));
    };
    document.addEventListener("beforeinput", onBeforeInput, true);
    return () => document.removeEventListener("beforeinput", onBeforeInput, true);
  }, [core]);

  // The element the caret waits in: what an input method composes or dictation inserts there is
  // kept as text once it is committed; the element itself never keeps any.
  useEffect(() => {
    const sink = core.inputSink;
    if (!sink) return;
    const keep = (typed: string | null | undefined) => {
      const text = typed ? withoutControlCharacters(typed) : typed;
      if (!text) return;
      const holder = core.holder();
      // Committed after the wait ended: it goes where the caret is now.
      if (holder) core.hold(holder, { kind: "text", text });
      else playLate(core, { kind: "text", text });
    };
    const onBeforeInput = (event: InputEvent) => {
      if (event.isComposing || event.inputType === "insertCompositionText") return;
      event.preventDefault();
      if (event.inputType !== "insertText" && event.inputType !== "insertReplacementText" && event.inputType !== "insertFromYank") return;
      // The engine types into the element holding the page's selection even when the focus went to
      // a control that takes no text (an outline entry, a sidebar row, a toolbar button), and gives
      // that element the focus: so it does into a block's text with nothing waiting. The caret is
      // with the editor again.
      const active = sink.ownerDocument.activeElement;
      const elsewhere = active !== null && active !== sink && !takesHeldInput(core, active);
      keep(event.data ?? event.dataTransfer?.getData("text/plain"));
      if (elsewhere && core.holder()) {
        core.inputLeft = false;
        sink.focus({ preventScroll: true });
      }
    };
    const onCompositionStart = () => {
      core.sinkComposing = true;
    };
    const onCompositionEnd = (event: CompositionEvent) => {
      core.sinkComposing = false;
      keep(event.data);
      core.changed();
    };
    // The committed text the engine puts in (with this input or one after it) is kept already; the
    // element is emptied outside a composition, and when the caret leaves it.
    const empty = () => {
      if (!core.sinkComposing) sink.textContent = "";
    };
    sink.addEventListener("beforeinput", onBeforeInput);
    sink.addEventListener("compositionstart", onCompositionStart);
    sink.addEventListener("compositionend", onCompositionEnd);
    sink.addEventListener("input", empty);
    sink.addEventListener("blur", empty);
    return () => {
      sink.removeEventListener("beforeinput", onBeforeInput);
      sink.removeEventListener("compositionstart", onCompositionStart);
      sink.removeEventListener("compositionend", onCompositionEnd);
      sink.removeEventListener("input", empty);
      sink.removeEventListener("blur", empty);
    };
  }, [core]);

  // Leaving the editor (focus elsewhere in the window) clears the selection across blocks, except
  // for the agent's composer dock: the selection is what the person is about to ask about. Inside
  // the editor, a caret that moves into the text of a block outside the selection ends it too (a
  // focus moved there by the page or the keyboard): what is typed there would otherwise replace
  // text the person no longer faces.
  useEffect(() => {
    const onFocusIn = (event: FocusEvent) => {
      if (!core.range || !container.current || !(event.target instanceof Node)) return;
      if (keepsRange(event.target)) return;
      if (container.current.contains(event.target)) {
        const target = event.target;
        if (!(target instanceof Element) || !isTextTarget(core, target)) return;
        const blockId = target.closest<HTMLElement>("[data-block-id]")?.dataset.blockId;
        if (core.range.derived.mutationBlocks.some((part) => part.blockId === blockId)) return;
      }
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
  // The rows: the document's blocks, and the texts kept where a block of theirs was deleted or changed elsewhere.
  const shown = core.blocks;
  // A legacy table's run is one row, made with the document.
  const hasRow = (index: number) => core.rows.isMade(shown[index]!.id) || core.legacyRuns.has(shown[index]!.id);
  // Ordered items show the numbers a Markdown reader gives them, counted over the whole document.
  const numbers = listNumbers(shown);
  return (
    // Busy while input waits for an operation or lands (a context menu it opened may still be open):
    // the text is about to change.
    <div
      className="block-editor"
      ref={attachContainer}
      data-version={version}
      aria-busy={core.inputHeld() || core.landing !== null || undefined}
    >
      {shown.map((block, index) => {
        if (!hasRow(index)) {
          // The first block of a run without rows stands for the run: one box of the rows' height.
          if (index > 0 && !hasRow(index - 1)) return null;
          let to = index + 1;
          while (to < shown.length && !hasRow(to)) to += 1;
          return (
            <div
              key={`gap:${block.id}`}
              className="row-gap"
              aria-hidden="true"
              data-gap-from={index}
              data-gap-to={to}
              style={{ height: core.rows.gapHeight({ from: index, to }) }}
            />
          );
        }
        if (core.hidden.has(block.id) || (core.legacyRuns.has(block.id) && !runStarts.has(block.id))) return null;
        const legacy = runStarts.get(block.id);
        // A light row shows the block's text alone: the editor's state (disabled, a selection) does
        // not reach it, so a change of that state renders the whole rows only. A row that turns
        // whole (or light) renders the list again, which hands it the state.
        const light = core.rows.isLight(block);
        const selected = !light && blockSelection.has(block.id);
        const state = {
          disabled: light ? false : disabled,
          inRange: !light && inRange.has(block.id),
          rangeActive: !light && core.range !== null,
          selected,
          size: selected ? blockSelection.size : 0,
        };
        const row = () => (
          <Fragment key={block.id}>
            <EditorRow
              core={core}
              block={block}
              index={index}
              disabled={state.disabled}
              inRange={state.inRange}
              rangeActive={state.rangeActive}
              legacy={legacy}
              underReview={props.reviewBlockIds?.has(block.id) === true}
              inBlockSelection={state.selected}
              blockSelectionSize={state.size}
              listNumber={numbers.get(block.id)}
            />
            {legacy
              ? // A legacy run is one row: what follows each of its blocks comes after the table.
                legacy.blockIds.map((id) => <Fragment key={id}>{props.afterBlock?.(id) ?? null}</Fragment>)
              : (props.afterBlock?.(block.id) ?? null)}
            {anchorButton(legacy?.blockIds.at(-1) ?? block.id)}
          </Fragment>
        );
        // Without the review's additions a row's element depends on these alone.
        return props.afterBlock || props.showInsertionAnchors
          ? row()
          : core.rows.keep(
              block.id,
              [
                block,
                index,
                state.disabled,
                state.inRange,
                state.rangeActive,
                legacy,
                props.reviewBlockIds?.has(block.id) === true,
                state.selected,
                state.size,
                numbers.get(block.id),
              ],
              row,
            );
      })}
      <div ref={attachSink} className="held-input" contentEditable suppressContentEditableWarning tabIndex={-1} spellCheck={false} />
      <RangeLayer core={core} container={containerElement} disabled={disabled} version={version} />
      {card ? <LinkCard key={`${card.blockId}:${card.start}:${card.end}`} core={core} card={card} disabled={disabled} /> : null}
    </div>
  );
});

/** Whether an element of the editor takes typed text: a block's text or a table's cell. */
export function isTextTarget(core: EditorCore, element: Element): element is HTMLElement {
  if (!(element instanceof HTMLElement)) return false;
  if (element.matches("[data-cell]")) return true;
  const row = element.closest<HTMLElement>("[data-block-id]");
  return row !== null && core.elements.get(row.dataset.blockId ?? "") === element;
}

/** The controls of a block's row a press acts on: a press on one while the editor waits is made again on it. */
const kControls = 'button, a[href], input, select, textarea, summary, [role="checkbox"], [role="button"], [draggable="true"]';

/** The control of a block's row a press on `target` is on, if any (never the block's own text). */
function controlOf(row: HTMLElement, text: HTMLElement | undefined, target: Element): HTMLElement | null {
  const control = target.closest<HTMLElement>(kControls);
  return control && row.contains(control) && !(text?.contains(control) ?? false) ? control : null;
}

/**
 * The selection toolbar's button a press goes to while an operation holds the editor: the toolbar
 * shown (its buttons disabled meanwhile), or where it stood before the command that holds took it
 * away; null for a press anywhere else.
 */
function toolAt(core: EditorCore, holder: WaitingOperation, target: Element, event: MouseEvent): string | null {
  const shown = target.closest<HTMLElement>(".selection-toolbar [data-tool]");
  if (shown && core.container?.contains(shown)) return shown.dataset.tool ?? null;
  const { clientX: x, clientY: y } = event;
  return holder.toolbar.find((place) => x >= place.left && x <= place.right && y >= place.top && y <= place.bottom)?.tool ?? null;
}

/** The path of child indexes from `root` down to `element`, inside it. */
function pathFrom(root: Element, element: Element): number[] {
  const path: number[] = [];
  for (let at: Element = element; at !== root && at.parentElement; at = at.parentElement)
    path.unshift([...at.parentElement.children].indexOf(at));
  return path;
}

/**
 * Whether input reaching `target` is the editor's while an operation holds it: the waiting element,
 * the editor itself, the page unless the person pressed the mouse elsewhere since.
 */
function takesHeldInput(core: EditorCore, target: Node): boolean {
  const doc = target.ownerDocument ?? document;
  if (target === core.inputSink) return true;
  if (target === doc.body || target === doc.documentElement || target === doc) return !core.inputLeft;
  return core.container?.contains(target) === true;
}
