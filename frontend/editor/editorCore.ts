// The editor's store: everything the editing surface holds outside React
// (drafts, commit chains, local undo, pending structural operations, the rows'
// elements, the open menus, the selection across blocks). The list renders
// through `version`, each row through its own row version.

import { blockKindEntry, isAtomicKind } from "./blockKinds";
import { editableSource, newMermaidBlockIds, snapshotOf } from "./blockSource";
import { leaveEditable, textNeighbourIndex } from "./caret";
import { BlockStates, type DraftPlace, type KeptReason, type KeptText, type UnsavedBlockText } from "./blockStates";
import type { CommitChains } from "./commitChains";
import { elementSelection } from "./domText";
import type { BlockDrafts } from "./drafts";
import type { BlockEditorCallbacks, CommitAnswer, EditorBlock, KeptTextAnswer, MermaidShellMode, RangeReplacement } from "./editorTypes";
import { LightRows } from "./lightRows";
import { LocalUndo } from "./localUndo";
import {
  type DerivedSelection,
  deriveSelection,
  type LegacyTableRun,
  legacyTableRuns,
  type LogicalPosition,
  type LogicalSelection,
  type RenderOptions,
  type SelectionTarget,
} from "./markdown";
import { caretAt, cutsOrCopies, type HeldEntry, type Landing, typedText, WaitingOperation } from "./heldInput";
import { beginLanding, handKeyToMenu, type HeldLanding, playLanding, textBlock } from "./heldLanding";
import type { RangeAction } from "./rangeCommands";
import type { RangeComposition } from "./rangeInput";
import { type ReferenceCandidate, referenceStatusText, type ReferenceTrigger } from "./references";
import { beginPerformanceMeasurement, completePerformanceMeasurementAfterPaint } from "../shared/performanceSampling";

export interface SlashState {
  readonly blockId: string;
  readonly query: string;
  readonly active: number;
}

export interface PickerState {
  readonly blockId: string;
  readonly trigger: ReferenceTrigger;
  readonly active: number;
}

/** The link card: the link's range in the block's source and where the card sits in the viewport. */
export interface LinkCardState {
  readonly blockId: string;
  readonly start: number;
  readonly end: number;
  readonly top: number;
  readonly left: number;
}

/** Where the caret goes next: a block's text at a position (or a selection in it), or a to-do's toggle. */
export interface FocusRequest {
  readonly blockId: string;
  readonly position: "start" | "end" | number | "toggle";
  /** A selection's focus, the position being its anchor. */
  readonly focus?: number;
  /** The block is brought to the middle of the stage first (it may lie far outside it). */
  readonly reveal?: boolean;
  /** Served once the editor shows this revision (the answer that named the block); a block missing then is gone. */
  readonly revision?: number;
}

export interface RangeState {
  readonly selection: LogicalSelection;
  readonly derived: DerivedSelection;
  readonly revision: number;
}

/**
 * Blocks held by the operations running on them. A block can be held twice (Enter pressed in the
 * first block of a replacement still on its way, or a second replacement typed there): it is let
 * go when the last of them ends.
 */
export class HeldBlocks {
  private readonly counts = new Map<string, number>();

  add(blockId: string): void {
    this.counts.set(blockId, (this.counts.get(blockId) ?? 0) + 1);
  }

  delete(blockId: string): void {
    const left = (this.counts.get(blockId) ?? 0) - 1;
    if (left > 0) this.counts.set(blockId, left);
    else this.counts.delete(blockId);
  }

  has(blockId: string): boolean {
    return this.counts.has(blockId);
  }

  /** Whether any block is held. */
  get any(): boolean {
    return this.counts.size > 0;
  }
}

/**
 * The editor's state outside React: drafts, commit chains, undo stacks,
 * pending structural operations, the elements of the rows and the selection
 * across blocks. React reads it through `version`.
 */
export class EditorCore {
  /** The blocks' drafts, save chains and undo steps: the window's, outliving this editor (`blockStates.ts`). */
  readonly drafts: BlockDrafts;
  readonly chains: CommitChains;
  readonly undo: Map<string, LocalUndo>;
  /** Where the blocks holding drafts stand, and the texts kept as blocks of their own: the window's too. */
  private readonly states: BlockStates;
  /** The document's blocks as stored; `blocks` shows the kept texts of the document among them. */
  private stored: readonly EditorBlock[] = [];
  /** Blocks a structural operation holds: their saves wait, and their blur saves nothing. */
  readonly pending = new HeldBlocks();
  /**
   * The first block of a text typed over a selection across blocks, while that replacement is on
   * its way: held like the others, but it stays editable, so what is typed next is kept.
   */
  readonly replacing = new HeldBlocks();
  /** Blocks shown with an optimistic text while a structural operation runs. */
  readonly optimistic = new Map<string, string>();
  /** Blocks hidden while a replacement across blocks runs. */
  readonly hidden = new Set<string>();
  readonly elements = new Map<string, HTMLElement>();
  readonly composing = new Set<string>();
  readonly inputStarts = new Map<Element, number>();
  structuralCount = 0;
  /**
   * The operations of the editor that have not landed yet, in the order they began: what each
   * holds, what was typed while it ran and where that goes (`heldInput.ts`). Input typed while one
   * of them holds the editor is never dropped while it waits.
   */
  operations: WaitingOperation[] = [];
  /** The operations running (structural ones and replacements across blocks), for `settle`. */
  private readonly running = new Set<Promise<unknown>>();
  /** The document the editor shows (its operations land in it only). */
  documentId = "";
  /** The editor's element and the hidden editable element the caret waits in while an operation holds the editor. */
  container: HTMLElement | null = null;
  inputSink: HTMLElement | null = null;
  /** An input method composes in the waiting element: what it holds lands once it has committed. */
  sinkComposing = false;
  /** The landing under way: an operation's input being played in the block it goes to (`heldLanding.ts`). */
  landing: HeldLanding | null = null;
  /** A held key is being played: the page's listeners see it as the key it was, and nothing holds it again. */
  playing = false;
  /** What a held cut or copy put on the clipboard once it was played: a paste held after it pastes that. */
  heldClipboard: string | null = null;
  /**
   * The person pressed the mouse outside the editor while an operation held it (the sidebar, a
   * button that takes no focus): keys reaching the page from then on are not the editor's.
   */
  inputLeft = false;
  /** An input method composes outside the editor (the title, the composer): a landing waits until it has committed. */
  composingElsewhere = false;
  /** The window was last told that input is held in this document, through its callbacks. */
  private heldReportedTo: { readonly documentId: string; readonly callbacks: BlockEditorCallbacks } | null = null;
  /** Resolved whenever an operation has landed (`settle` waits for the last). */
  private landedWaiters: (() => void)[] = [];
  blocks: readonly EditorBlock[] = [];
  // The blocks by id: a keystroke looks its block up, and a long document has thousands.
  private blocksById = new Map<string, EditorBlock>();
  revision = 0;
  slash: SlashState | null = null;
  picker: PickerState | null = null;
  linkCard: LinkCardState | null = null;
  /** The reference catalogue; null when the window gave none. */
  references: readonly ReferenceCandidate[] | null = null;
  private referenceIndex = new Map<string, ReferenceCandidate>();
  private referenceKey = "";
  /** How rendered reference links look their target up. */
  readonly renderOptions: RenderOptions = {
    describeReference: (kind, id) => {
      const status = this.referenceIndex.get(`${kind}:${id}`)?.status ?? "missing";
      return { status, statusText: referenceStatusText(status) };
    },
  };
  /** Every block of a legacy quoted-table run, with its run. */
  legacyRuns = new Map<string, LegacyTableRun>();
  range: RangeState | null = null;
  /** A composition that began over the selection across blocks, until its text replaces the selection. */
  rangeComposition: RangeComposition | null = null;
  /** The kind menu of the selection's toolbar is open. */
  rangeKindMenu = false;
  /**
   * The mouse button that makes a selection is held: the selection's toolbar waits for its
   * release, so it does not cover the lines the pointer is about to reach.
   */
  mouseSelecting = false;
  /**
   * Text the browser selected inside one block: no range of the editor's own
   * (typing over it stays the browser's), but reported like one so the agent
   * can take it as its scope.
   */
  textSelection: RangeState | null = null;
  /** The window's selection of several whole blocks, as the last render showed it. */
  blockSelectionIds: readonly string[] = [];
  /**
   * Where focus goes next: a block's text at a position, or a to-do's toggle.
   * `reveal` also brings the block to the middle of the stage first (it may lie
   * far outside it: a search hit, a jump to a block of a long document).
   */
  focusRequest: FocusRequest | null = null;
  /** The last collapsed caret in a block (a Shift press extends from it). */
  lastCaret: LogicalPosition | null = null;
  /** How each Mermaid block is shown; a block not in the map shows its preview. */
  readonly mermaidModes = new Map<string, MermaidShellMode>();
  /** While a Mermaid block is inserted from the editor: the blocks known before it. */
  mermaidInsertBase: ReadonlySet<string> | null = null;
  private lastDirty = "";
  /** Which rows exist and which are whole: a long document's rows are made as they are needed. */
  readonly rows: LightRows = new LightRows(this);
  version = 0;
  private readonly listeners = new Set<() => void>();

  constructor(
    public callbacks: BlockEditorCallbacks,
    blockStates: BlockStates = new BlockStates(),
  ) {
    this.states = blockStates;
    this.drafts = blockStates.drafts;
    this.chains = blockStates.chains;
    this.undo = blockStates.undo;
  }

  // The editor component tells its core what the window gave it through these, never by writing
  // the fields itself: the core is the editor's store, which renders only read.

  /** The window's callbacks, as the editor's latest render received them. */
  setCallbacks(callbacks: BlockEditorCallbacks): void {
    this.callbacks = callbacks;
  }

  /** The window's selection of several whole blocks, as the editor's latest render showed it. */
  setBlockSelection(ids: readonly string[]): void {
    this.blockSelectionIds = ids;
  }

  /** The legacy quoted-table runs of the blocks shown. */
  setLegacyRuns(runs: readonly LegacyTableRun[]): void {
    this.legacyRuns = new Map(runs.flatMap((run) => run.blockIds.map((id) => [id, run] as const)));
  }

  /**
   * Asks for the focus at a block's position (or its to-do toggle) once the block can take it. An
   * operation of the editor that holds it takes the place instead: its input lands there first.
   * `revision` is that of the answer naming the block: the request waits until the editor shows it.
   */
  requestFocus(blockId: string, position: "start" | "end" | number | "toggle", revision?: number): void {
    const holder = this.holder();
    if (holder?.state === "running" && position !== "toggle") {
      holder.answerFocus = caretAt(blockId, position);
      if (revision !== undefined) holder.answerRevision = Math.max(holder.answerRevision ?? revision, revision);
      return;
    }
    this.focusRequest = revision === undefined ? { blockId, position } : { blockId, position, revision };
    this.rows.realize(blockId);
    this.changed();
  }

  /**
   * The window stored a change of the open document: the editor will show `revision` (null: the
   * answer is not shown, a newer one is). The input held by an operation waits for it.
   */
  noteAnswer(revision: number | null): void {
    for (const operation of this.operations)
      if (operation.state === "running") operation.answerRevision = Math.max(operation.answerRevision ?? 0, revision ?? this.revision);
  }

  /**
   * Shows a block wherever it lies in the document and puts the caret at its
   * start (or end): the one way in for everything that opens a document at a
   * block. The request waits until the block's row and text exist and the
   * editor is enabled; a row made lazily has to be made for the block asked for here.
   */
  revealBlock(blockId: string, position: "start" | "end" = "start"): void {
    this.focusRequest = { blockId, position, reveal: true };
    this.rows.realize(blockId);
    this.changed();
  }

  /**
   * The caret at the start of the document: in the first block that takes typing (its text, a
   * table's first cell), once the editor can take it. A document without one gets an empty
   * paragraph at its start, made as an operation of the editor: what is typed meanwhile waits for
   * it and lands in it.
   */
  focusDocumentStart(): void {
    const takesCaret = (block: EditorBlock) =>
      textBlock(this, block.id) !== null || (block.kind === "table" && !this.hidden.has(block.id) && !this.legacyRuns.has(block.id));
    const first = this.blocks.find(takesCaret);
    if (first) {
      this.focusRequest = { blockId: first.id, position: "start" };
      this.rows.realize(first.id);
      this.changed();
      return;
    }
    void this.structural([], new Map(), () => this.callbacks.onInsert(null, "paragraph"));
  }

  /** The focus request was served, or cannot be. */
  settleFocusRequest(): void {
    this.focusRequest = null;
  }

  /**
   * Whether the block's whole row stays whole far from the stage: the focus is in it, it is asked
   * for, or its text is being changed (composed, replaced).
   */
  holdsRow(blockId: string): boolean {
    if (this.pending.has(blockId) || this.composing.has(blockId)) return true;
    if (this.focusRequest?.blockId === blockId || this.rangeComposition?.blockId === blockId) return true;
    const row = this.elements.get(blockId)?.closest("[data-block-id]");
    return row !== null && row !== undefined && row.contains(row.ownerDocument.activeElement);
  }

  /** A collapsed caret in a block, where a Shift press extends from. */
  rememberCaret(caret: LogicalPosition): void {
    this.lastCaret = caret;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  changed(): void {
    this.version += 1;
    for (const listener of this.listeners) listener();
  }

  private readonly rowVersions = new Map<string, number>();
  private readonly rowListeners = new Map<string, Set<() => void>>();

  /** A change that only one row shows: that row renders again, the other rows and the list do not. */
  touch(blockId: string): void {
    this.rowVersions.set(blockId, (this.rowVersions.get(blockId) ?? 0) + 1);
    for (const listener of this.rowListeners.get(blockId) ?? []) listener();
  }

  rowVersion(blockId: string): number {
    return this.rowVersions.get(blockId) ?? 0;
  }

  subscribeRow(blockId: string, listener: () => void): () => void {
    let listeners = this.rowListeners.get(blockId);
    if (!listeners) this.rowListeners.set(blockId, (listeners = new Set()));
    listeners.add(listener);
    return () => {
      listeners.delete(listener);
      if (listeners.size === 0) this.rowListeners.delete(blockId);
    };
  }

  /** Opens, moves or closes the slash menu; the rows concerned render again. */
  setSlash(next: SlashState | null): void {
    const previous = this.slash;
    this.slash = next;
    if (previous) this.touch(previous.blockId);
    if (next && next.blockId !== previous?.blockId) this.touch(next.blockId);
  }

  /** Opens, moves or closes the reference picker; the rows concerned render again. */
  setPicker(next: PickerState | null): void {
    const previous = this.picker;
    this.picker = next;
    if (previous) this.touch(previous.blockId);
    if (next && next.blockId !== previous?.blockId) this.touch(next.blockId);
  }

  /** The card is drawn by the editor itself, over the rows. */
  setLinkCard(next: LinkCardState | null): void {
    if (next === this.linkCard) return;
    this.linkCard = next;
    this.changed();
  }

  /** A new reference catalogue; answers a key that changes when the statuses shown may change. */
  setReferences(targets: readonly ReferenceCandidate[] | undefined): string {
    this.references = targets ?? null;
    const key = targets ? targets.map((target) => `${target.kind}:${target.id}:${target.status}`).join("\n") : "\u0000";
    if (key !== this.referenceKey) {
      this.referenceKey = key;
      this.referenceIndex = new Map((targets ?? []).map((target) => [`${target.kind}:${target.id}`, target]));
    }
    return key;
  }

  /** Rows showing reference links render again, with the catalogue's statuses. */
  repaintReferences(): void {
    for (const block of this.blocks) {
      if (!/orvo-(?:doc|source):/u.test(this.shown(block.id))) continue;
      const element = this.elements.get(block.id);
      if (element) delete element.dataset.painted;
      this.touch(block.id);
    }
  }

  /**
   * New blocks from the document: snapshots are taken, drafts equal to the new source dropped, and
   * a draft whose block the document no longer holds is kept as a text of its own where the block
   * stood. Answers the rows to show: the blocks and the document's kept texts.
   */
  setBlocks(blocks: readonly EditorBlock[], revision: number): readonly EditorBlock[] {
    // A selection across blocks made on another revision stands on this one only where each of its
    // blocks still shows the text it was made on (the save of a text typed there, which moves no
    // character): whether the answer of that save came before or after the press that made it
    // must not decide what the next key replaces.
    const range = this.range && this.range.revision !== revision && this.composing.size === 0 ? this.range : null;
    const rangeTexts = range && new Map(range.derived.mutationBlocks.map((part) => [part.blockId, this.shown(part.blockId)]));
    this.stored = blocks;
    this.showBlocks();
    if (this.textSelection && this.textSelection.revision !== revision) this.setTextSelection(null);
    this.revision = revision;
    let previous: string | null = null;
    for (const block of blocks) {
      const drafted = this.drafts.draft(block.id) !== undefined;
      // A draft the document now holds as it is has been stored.
      if (this.drafts.observe(block.id, snapshotOf(block)))
        this.states.places.set(block.id, { documentId: this.documentId, afterId: previous, kind: block.kind });
      else if (drafted) this.textStored(block.id);
      previous = block.id;
    }
    if (this.keepDeletedTexts()) this.showBlocks();
    if (this.mermaidInsertBase) {
      const inserted = newMermaidBlockIds(this.mermaidInsertBase, blocks);
      // A diagram inserted from the editor opens in the flowchart editor.
      for (const id of inserted) this.mermaidModes.set(id, "visual");
      if (inserted.length > 0) this.mermaidInsertBase = null;
    }
    if (range && rangeTexts) this.carryRange(range, rangeTexts);
    // Called while rendering: the window hears of the drafts after it.
    queueMicrotask(() => this.reportDirty());
    return this.blocks;
  }

  /**
   * Derives a selection across blocks again on the revision now shown, where it still covers the
   * same blocks showing the same texts; clears it otherwise.
   */
  private carryRange(range: RangeState, texts: ReadonlyMap<string, string>): void {
    if (this.range !== range) return;
    const same = () => {
      const parts = this.range?.derived.mutationBlocks ?? [];
      return parts.length === texts.size && parts.every((part) => texts.get(part.blockId) === this.shown(part.blockId));
    };
    if ([...texts].every(([blockId]) => this.block(blockId) && !this.hidden.has(blockId))) {
      this.setRange(range.selection);
      if (same()) return;
    }
    this.clearRange();
  }

  /** The rows shown: the stored blocks, each kept text of the document after the block it follows. */
  private showBlocks(): void {
    let shown = this.stored;
    for (const [id, kept] of this.states.kept) {
      if (kept.documentId !== this.documentId) continue;
      // Emptied by the person, a kept text is no longer kept.
      if (!this.drafts.draft(id) && this.chains.pending(id) === 0) {
        this.states.kept.delete(id);
        continue;
      }
      const list = shown === this.stored ? [...shown] : (shown as EditorBlock[]);
      const anchor = kept.afterId === null ? -1 : list.findIndex((block) => block.id === kept.afterId);
      let at = kept.afterId !== null && anchor < 0 ? list.length : anchor + 1;
      while (at < list.length && this.states.kept.has(list[at]!.id)) at += 1;
      list.splice(at, 0, kept.block);
      shown = list;
    }
    this.blocks = shown;
    this.rows.setBlocks(shown);
    this.blocksById = new Map();
    for (const block of shown) if (!this.blocksById.has(block.id)) this.blocksById.set(block.id, block);
  }

  /**
   * The drafts of this document whose block it no longer holds (deleted elsewhere while the text was
   * not stored): each is kept as a text of its own where the block stood. A block an operation of
   * the person's own takes away (a merge, a cut across blocks), or whose save is on its way, is not
   * gone yet: that operation, or the save's refusal, settles it. Answers whether one was kept.
   */
  private keepDeletedTexts(): boolean {
    let kept = false;
    for (const [blockId, place] of this.states.places) {
      if (place.documentId !== this.documentId || this.blocksById.has(blockId)) continue;
      if (!this.drafts.draft(blockId)) {
        this.states.places.delete(blockId);
        continue;
      }
      if (this.pending.has(blockId) || this.chains.pending(blockId) > 0) continue;
      this.keepText(blockId, place, "deleted");
      kept = true;
    }
    return kept;
  }

  /**
   * Keeps the draft of `blockId` as a text of its own, shown after `place.afterId`, and stores it as
   * a new block of the document (the person is told once that was tried). The block keeps its
   * stored text and no local undo steps: those led to the text kept now. A draft that holds no
   * text is dropped instead: there is nothing to keep.
   */
  private keepText(blockId: string, place: Pick<DraftPlace, "afterId" | "kind">, reason: KeptReason): void {
    const text = this.drafts.draft(blockId)?.content ?? "";
    this.drafts.discard(blockId);
    this.undo.delete(blockId);
    this.states.places.delete(blockId);
    if (text.trim() === "") return;
    const id = this.states.keptId();
    const block: EditorBlock = { id, kind: keptKind(place.kind), content: "", markdownSource: "", contentHash: "", version: 0 };
    this.states.kept.set(id, { documentId: this.documentId, afterId: place.afterId, reason, block });
    this.drafts.observe(id, snapshotOf(block));
    this.drafts.edit(id, text);
    void this.commit(id).then(() => this.callbacks.onTextKept?.(reason));
  }

  /** Where a block of the document stands: the block before it, and its kind. */
  private placeOf(blockId: string): Pick<DraftPlace, "afterId" | "kind"> {
    const index = this.stored.findIndex((block) => block.id === blockId);
    return { afterId: index > 0 ? this.stored[index - 1]!.id : null, kind: this.stored[index]?.kind ?? "paragraph" };
  }

  block(blockId: string): EditorBlock | undefined {
    return this.blocksById.get(blockId);
  }

  /** The text a block shows: an optimistic text, else its draft, else its persisted source. */
  shown(blockId: string): string {
    return this.optimistic.get(blockId) ?? this.ownText(blockId);
  }

  /** The block's own text, without what an operation shows in its place: its draft, else its persisted source. */
  private ownText(blockId: string): string {
    const draft = this.drafts.draft(blockId);
    if (draft) return draft.content;
    const snapshot = this.drafts.snapshot(blockId);
    if (snapshot) return snapshot.source;
    const block = this.block(blockId);
    return block ? editableSource(block) : "";
  }

  undoOf(blockId: string): LocalUndo {
    let undo = this.undo.get(blockId);
    if (!undo) {
      undo = new LocalUndo();
      this.undo.set(blockId, undo);
    }
    return undo;
  }

  /** Where a change of the block's text on its way to the store starts: what is typed after it begins a new undo step. */
  private storeMark(blockId: string): number {
    return this.undoOf(blockId).mark();
  }

  /**
   * The block's text is stored, whatever stored it (leaving the block, a split, a conversion, a
   * replacement, the document showing it so): the local undo steps kept before `mark` (all of them
   * without one) led to the stored text, which the document's undo takes back from now on.
   */
  private textStored(blockId: string, mark?: number): void {
    const undo = this.undo.get(blockId);
    if (!undo) return;
    if (mark === undefined) undo.clear();
    else undo.forgetBefore(mark);
  }

  reportDirty(): void {
    const ids = this.drafts.draftedBlockIds().filter((id) => this.blocksById.has(id));
    // Where each block holding a draft stands, so that its text is kept there should the block go.
    for (const id of ids)
      if (!this.states.places.has(id) && !this.states.kept.has(id))
        this.states.places.set(id, { documentId: this.documentId, ...this.placeOf(id) });
    const key = ids.join("\n");
    if (key === this.lastDirty) return;
    this.lastDirty = key;
    this.callbacks.onDirtyChange(ids);
  }

  /** A local edit of a block's text (typing, a format toggle, an undo step). */
  edit(blockId: string, text: string): void {
    this.drafts.edit(blockId, text);
    const block = this.block(blockId);
    const heading = block && /^heading([1-6])$/u.exec(block.kind);
    if (heading) this.callbacks.onHeadingDraftChange?.(blockId, { level: Number(heading[1]), text });
    this.reportDirty();
    this.touch(blockId);
  }

  setMermaidMode(blockId: string, mode: MermaidShellMode): void {
    this.mermaidModes.set(blockId, mode);
    // Text typed in the source is not lost when its element goes away.
    if (!this.pending.has(blockId) && this.drafts.draft(blockId)) void this.commit(blockId);
    this.touch(blockId);
  }

  /** Inserts a Mermaid block after `afterBlockId`; the new block opens in the flowchart editor. */
  insertMermaid(afterBlockId: string): Promise<boolean> {
    return this.insertAfter(afterBlockId, async () => {
      this.mermaidInsertBase = new Set(this.blocks.map((block) => block.id));
      try {
        return await this.callbacks.onInsertMermaid(afterBlockId);
      } finally {
        this.mermaidInsertBase = null;
      }
    });
  }

  /**
   * Inserts something after a block (a divider, a picture, a diagram, a paragraph) as a structural
   * operation of that block: its unsaved text is saved first, and the insert goes after it.
   */
  insertAfter(blockId: string, insert: () => Promise<boolean>): Promise<boolean> {
    return this.structural([blockId], new Map(), insert);
  }

  /**
   * Commits the block's draft through its own chain; answers false when the commit failed. A block
   * a structural operation holds is not saved (its text is the operation's to store), unless the
   * operation itself saves it first (`beforeOperation`).
   */
  commit(blockId: string, beforeOperation = false): Promise<boolean> {
    return this.chains.run(blockId, async () => {
      if (this.pending.has(blockId) && !beforeOperation) return true;
      const kept = this.states.kept.get(blockId);
      if (kept) return this.storeKeptText(blockId, kept);
      const pending = this.drafts.beginCommit(blockId);
      if (!pending) return true;
      const mark = this.storeMark(blockId);
      const start = beginPerformanceMeasurement("autosave");
      this.touch(blockId);
      let answer: CommitAnswer | null;
      try {
        answer = beforeOperation
          ? await this.callbacks.onCommit(blockId, pending.content, pending.expectedHash, true)
          : await this.callbacks.onCommit(blockId, pending.content, pending.expectedHash);
      } catch {
        answer = null;
      }
      if (!answer) {
        // The text stays a draft, "保存失败" shown, until the next blur, operation or flush saves it;
        // unless it can never be stored there. (The save before an operation is not looked into: the
        // operation was made on the person's text, and does not run on another.)
        this.drafts.commitFailed(blockId);
        if (!beforeOperation) await this.reviewRefusal(blockId);
        this.reportDirty();
        this.touch(blockId);
        return false;
      }
      this.drafts.commitSucceeded(blockId, pending, snapshotOf(answer.block));
      if (!this.drafts.draft(blockId)) this.states.places.delete(blockId);
      this.textStored(blockId, mark);
      this.reportDirty();
      this.touch(blockId);
      if (answer.persisted) void completePerformanceMeasurementAfterPaint("autosave", start);
      return true;
    });
  }

  /**
   * A save of the block was refused: the document is read as it is stored. When the block is gone,
   * or holds a text changed elsewhere since the draft was based on it, the draft can never be stored
   * there; nothing is merged: the block shows what is stored, and the person's text is kept as a
   * block of its own (where the block stood, or right after it). Refused for any other cause (a
   * full disk, a held lock), the draft stays on its block for the next leave to save.
   */
  private async reviewRefusal(blockId: string): Promise<void> {
    const read = this.callbacks.onCommitRefused;
    if (!read) return;
    let stored: EditorBlock | null | undefined;
    try {
      stored = await read(blockId);
    } catch {
      return;
    }
    const draft = this.drafts.draft(blockId);
    if (stored === undefined || !draft) return;
    if (stored === null) {
      this.keepText(blockId, this.states.places.get(blockId) ?? this.placeOf(blockId), "deleted");
    } else if (!this.drafts.observe(blockId, snapshotOf(stored))) {
      this.textStored(blockId);
      return;
    } else if (stored.contentHash !== draft.baseContentHash) {
      this.keepText(blockId, { afterId: blockId, kind: stored.kind }, "changed");
    } else {
      return;
    }
    this.showBlocks();
    this.touch(blockId);
    this.changed();
  }

  /**
   * Stores a kept text as a new block of its document, through its own chain. Once the block is
   * made the text is that block's: what was typed into it meanwhile, or a text the block could not
   * take yet, goes on as the new block's draft.
   */
  private async storeKeptText(id: string, kept: KeptText): Promise<boolean> {
    const pending = this.drafts.beginCommit(id);
    if (!pending) return true;
    this.touch(id);
    let answer: KeptTextAnswer | null;
    try {
      answer = (await this.callbacks.onStoreKeptText?.(kept.afterId, kept.block.kind, pending.content)) ?? null;
    } catch {
      answer = null;
    }
    // The kept text's own save has ended, whatever came of it.
    this.drafts.commitFailed(id);
    if (answer) {
      const text = this.drafts.draft(id)?.content ?? pending.content;
      this.drafts.discard(id);
      this.states.kept.delete(id);
      this.undo.delete(id);
      const made = answer.block.id;
      if (!this.drafts.observe(made, snapshotOf(answer.block)) && text !== snapshotOf(answer.block).source) this.drafts.edit(made, text);
      this.showBlocks();
      this.changed();
    }
    this.reportDirty();
    this.touch(id);
    return answer !== null && answer.textStored && this.drafts.draft(answer.block.id) === undefined;
  }

  // ---- Operations and the input they hold.

  /** The operation that holds the editor, whose record takes what is typed now; null when none does. */
  holder(): WaitingOperation | null {
    for (let index = this.operations.length - 1; index >= 0; index -= 1) {
      const operation = this.operations[index]!;
      // An operation of a document no longer shown holds nothing typed into the one shown now.
      if (operation.holdsInput && operation.documentId === this.documentId) return operation;
    }
    return null;
  }

  /**
   * Whether an operation holds the editor: it runs, or it has answered and not landed yet (the
   * editor stays disabled until it has: the input typed meanwhile, and the caret or selection its
   * answer asks for, come first).
   */
  holdingInput(): boolean {
    return this.holder() !== null;
  }

  /**
   * The text typed while operations held the editor and not landed yet, each as a text of its own
   * after the block its operation holds (or the block its caret went back to): what the window
   * keeps of it should the application end before it lands.
   */
  heldTexts(): UnsavedBlockText[] {
    const texts: UnsavedBlockText[] = [];
    for (const operation of this.operations) {
      const text = typedText(operation.entries);
      if (text.trim() === "") continue;
      const back = operation.back !== null && "blockId" in operation.back ? operation.back.blockId : undefined;
      const after = operation.blockIds.at(-1) ?? back;
      texts.push({ documentId: operation.documentId, ...(after === undefined ? {} : { afterBlockId: after }), kind: "paragraph", text });
    }
    return texts;
  }

  /**
   * The replacement across blocks still on its way that input waits in: a key typed over a
   * selection it holds, and everything typed after such a key until it lands.
   */
  rangeWaiting(): WaitingOperation | null {
    return this.operations.find((operation) => operation.joinedOn === "self" && !operation.holdsInput && operation.holding) ?? null;
  }

  /** The replacement across blocks that holds `blockId` as its first block, if one runs. */
  private replacementOf(blockId: string): WaitingOperation | null {
    return (
      this.operations.find(
        (operation) => operation.joinedOn === "self" && operation.state === "running" && operation.blockIds[0] === blockId,
      ) ?? null
    );
  }

  /** Keeps what the person did while `operation` runs. */
  hold(operation: WaitingOperation, entry: HeldEntry): void {
    operation.entries.push(entry);
    // Typed while its input is being played (a row it waits for): it is played after the rest;
    // typed at the context menu that input opened, it is that menu's.
    if (this.landing?.operation === operation) {
      this.landing.entries = [...this.landing.entries, entry];
      handKeyToMenu(this, this.landing, entry);
    }
    this.reportHeld();
    // Typed after its answer, before its input landed: it lands with it.
    if (operation.state !== "running") this.changed();
  }

  /** Whether a cut or a copy waits among the held input: a paste held after it pastes what that takes. */
  cutHeld(): boolean {
    return this.operations.some((operation) => operation.entries.some(cutsOrCopies)) || (this.landing?.entries.some(cutsOrCopies) ?? false);
  }

  /** Whether input typed into the document shown waits to land. */
  inputHeld(): boolean {
    return (
      this.operations.some((operation) => operation.documentId === this.documentId && operation.holding) ||
      (this.landing !== null && this.landing.entries.length > 0)
    );
  }

  /** Tells the window whether input is held, so that it is counted as unsaved (the save state, the close guard). */
  reportHeld(): void {
    const held = this.inputHeld();
    if (held && this.heldReportedTo?.documentId === this.documentId) return;
    if (!held && this.heldReportedTo === null) return;
    // Held input of a document no longer shown can no longer land: that document holds none now.
    this.heldReportedTo?.callbacks.onHeldInputChange?.(false);
    this.heldReportedTo = held ? { documentId: this.documentId, callbacks: this.callbacks } : null;
    if (held) this.callbacks.onHeldInputChange?.(true);
  }

  /**
   * Whether the caret is still with the editor: in its text, in the element it waits in, or on the
   * page (WebKit gives the focus to the page when the text stops being editable). Anywhere else (a
   * field, the composer, a dialog) the person has moved on, and nothing takes the focus from there.
   * For `operation`, it must still be where that operation left it (or where it was when it began):
   * not in another block or a field the person went to since, nor waiting for another operation.
   */
  inputWithEditor(operation?: WaitingOperation): boolean {
    const doc = this.container?.ownerDocument ?? document;
    const active = doc.activeElement;
    if (active === null || active === doc.body || active === doc.documentElement) return !this.inputLeft;
    if (active === this.inputSink) {
      const holder = this.holder();
      // An operation on the text a replacement shows waits on that replacement's behalf.
      return operation === undefined || holder === null || holder === operation || holder.joinedOn === operation;
    }
    if (operation?.startFocus === active) return true;
    if (this.container?.contains(active) !== true) return false;
    const blockId = active.closest<HTMLElement>("[data-block-id]")?.dataset.blockId;
    return operation === undefined || blockId === undefined || operation.blockIds.includes(blockId);
  }

  /**
   * The window goes to another document while input waits here: the caret leaves the element it
   * waits in, as it leaves a block's text that another document's blocks replace, so that what is
   * typed from now on (a key the engine would type into the element still holding the page's
   * selection) is not this document's. What waits lands all the same.
   */
  releaseCaret(): void {
    const sink = this.inputSink;
    if (!sink) return;
    this.inputLeft = true;
    const doc = sink.ownerDocument;
    const selection = doc.getSelection();
    if (doc.activeElement === sink) leaveEditable(sink);
    else if (selection && selection.rangeCount > 0 && sink.contains(selection.anchorNode)) selection.removeAllRanges();
  }

  /** The caret waits in the hidden element while an operation holds the editor, under the block it is about. */
  private takeInput(blockId: string | undefined): void {
    const sink = this.inputSink;
    if (!sink || !this.inputWithEditor()) return;
    const row = blockId !== undefined ? this.elements.get(blockId)?.closest<HTMLElement>("[data-block-id]") : undefined;
    if (row && this.container && row.offsetParent !== null) sink.style.top = `${row.offsetTop + row.offsetHeight}px`;
    this.inputLeft = false;
    if (sink.ownerDocument.activeElement !== sink) sink.focus({ preventScroll: true });
  }

  /**
   * Keeps an operation in order among the others: one started while held input is played stands
   * where the one whose input started it stands, ahead of anything typed after that input.
   */
  private addOperation(operation: WaitingOperation): void {
    // A fresh wait: where the person clicks from now on says whether they stay with the editor.
    if (!this.landing && this.holder() === null) this.inputLeft = false;
    const parent = this.landing ? this.operations.indexOf(this.landing.operation) : -1;
    if (parent < 0) this.operations.push(operation);
    else this.operations.splice(parent + 1, 0, operation);
  }

  /** Whether `operation` may land now: it has ended and the editor shows what its answer made. */
  private readyToLand(operation: WaitingOperation): boolean {
    if (operation.state === "running") return false;
    if (operation.documentId !== this.documentId) return true;
    // A composition is never interrupted: what it commits is the operation's input too.
    if ((operation.holdsInput && this.sinkComposing) || (operation.holding && (this.composing.size > 0 || this.composingElsewhere)))
      return false;
    if (operation.state === "refused") return true;
    // A replacement across blocks that left its first block editable has nothing to put down but a selection.
    if (!operation.holdsInput && !operation.holding && operation.landing?.kind !== "range" && operation.landing?.kind !== "whole")
      return true;
    // Input, a caret and a selection go into the texts the answer made: the editor shows them first.
    // Until then the operation holds the editor, so no key reaches a text about to change. (A
    // window that tells no revision, and nothing typed: nothing waits for one.)
    if (
      operation.answerRevision === null &&
      !operation.holding &&
      operation.landing?.kind !== "range" &&
      operation.landing?.kind !== "whole"
    )
      return true;
    return this.revision >= (operation.answerRevision ?? operation.startRevision + 1);
  }

  /**
   * The operation to land next, if one may: operations holding input land in the order they
   * began (what was typed behind one was typed before what waits in the next).
   */
  landable(): WaitingOperation | null {
    if (this.landing) return null;
    for (const operation of this.operations) {
      if (this.readyToLand(operation)) return operation;
      if (operation.holdsInput || operation.holding) return null;
    }
    return null;
  }

  /** Whether a landing is under way or may begin at this render: the editor takes its keys meanwhile. */
  get landingNow(): boolean {
    return this.landing !== null || this.landable() !== null;
  }

  /**
   * Lands what may land now, after a render that shows the editor enabled (`heldLanding.ts`):
   * the caret goes where each operation's input goes and the input is played there. A landing that
   * waits for a render goes on after it.
   */
  land(): void {
    if (this.playing) return;
    let landed = false;
    for (;;) {
      if (!this.landing) {
        const next = this.landable();
        if (!next) break;
        this.landing = beginLanding(this, next);
        if (!this.landing) {
          this.removeOperation(next);
          landed = true;
          continue;
        }
      }
      if (!playLanding(this, this.landing)) break;
      this.removeOperation(this.landing.operation);
      this.landing = null;
      landed = true;
    }
    if (!landed) return;
    if (this.operations.length === 0) this.heldClipboard = null;
    this.reportHeld();
    this.wakeSettle();
    this.changed();
  }

  private removeOperation(operation: WaitingOperation): void {
    const index = this.operations.indexOf(operation);
    if (index >= 0) this.operations.splice(index, 1);
  }

  /**
   * Without an editor on the page (none mounted) nothing can be played: what has ended is put down
   * as it is. With one, the next render lands it.
   */
  private landLater(): void {
    if (this.container) {
      this.changed();
      return;
    }
    for (const operation of [...this.operations]) if (this.readyToLand(operation)) this.removeOperation(operation);
    this.reportHeld();
    this.wakeSettle();
    this.changed();
  }

  /** The editor leaves the page: nothing it holds can land any more, and nothing waits for it. */
  detach(): void {
    this.operations = [];
    this.landing?.returnTo?.giveBack();
    this.landing = null;
    this.reportHeld();
    this.wakeSettle();
  }

  private wakeSettle(): void {
    const waiters = this.landedWaiters;
    this.landedWaiters = [];
    for (const resolve of waiters) resolve();
  }

  /** A new document: what waits for the one before cannot land in it. */
  setDocument(documentId: string): void {
    if (documentId === this.documentId) return;
    this.documentId = documentId;
    this.focusRequest = null;
    queueMicrotask(() => this.landLater());
  }

  private track<T>(operation: Promise<T>): Promise<T> {
    this.running.add(operation);
    const done = () => this.running.delete(operation);
    operation.then(done, done);
    return operation;
  }

  /**
   * Resolves once nothing of the editor is on its way: no operation runs, waits or holds input that
   * has not landed, and every block's chain is empty. The document's undo, the flush before an
   * export, a share or an update, and everything that settles the document wait for it, so what
   * the person typed last is in the store first. With `until`, an operation of the window that
   * holds the editor meanwhile, only what began before it counts.
   */
  async settle(until?: WaitingOperation): Promise<void> {
    const before = () => {
      const index = until ? this.operations.indexOf(until) : -1;
      return index < 0 ? this.operations : this.operations.slice(0, index);
    };
    for (;;) {
      await Promise.all([...this.running].map((operation) => operation.catch(() => undefined)));
      if (before().length > 0 && this.running.size === 0) {
        await new Promise<void>((resolve) => this.landedWaiters.push(resolve));
        continue;
      }
      await this.chains.idle(this.blocks.map((block) => block.id));
      if (this.running.size === 0 && before().length === 0) return;
    }
  }

  /**
   * Holds the editor while an operation of the window on the document runs (its undo): keys typed
   * meanwhile are held like those typed behind the editor's own operations and land once the
   * document it answers is shown, where the caret was (or where its text went). `settle` waits for
   * what the editor had on its way before it; `end` tells the revision the answer showed (null: none).
   */
  holdForWindow(): { settle(): Promise<void>; end(revision: number | null): void } {
    const doc = this.container?.ownerDocument ?? document;
    const active = doc.activeElement;
    const blockId = active instanceof HTMLElement ? active.closest<HTMLElement>("[data-block-id]")?.dataset.blockId : undefined;
    const element = blockId !== undefined ? this.elements.get(blockId) : undefined;
    const caret = element === active && blockId !== undefined ? elementSelection(element) : null;
    const operation = new WaitingOperation(
      [],
      this.documentId,
      this.revision,
      caret && blockId !== undefined ? caretAt(blockId, caret.focus) : null,
      null,
      true,
      null,
    );
    operation.fromWindow = true;
    operation.startFocus = active;
    if (caret && blockId !== undefined) {
      const index = this.blocks.findIndex((block) => block.id === blockId);
      const previous = this.blocks[textNeighbourIndex(this, index, -1)];
      if (previous) operation.caretHome = { previousId: previous.id, previousLength: this.shown(previous.id).length };
    }
    this.addOperation(operation);
    this.takeInput(blockId);
    this.changed();
    return {
      settle: () => this.settle(operation),
      end: (revision) => {
        if (operation.state !== "running") return;
        operation.state = "stored";
        operation.answerRevision = revision ?? this.revision;
        this.landLater();
      },
    };
  }

  /**
   * Saves a block's text for a key that acts on the stored text (Alt+Shift+↑ with unsaved text):
   * the editor waits for the save as for any operation, and what is typed meanwhile lands once it
   * has answered, where the caret was; a refused save leaves the text a draft, "保存失败".
   */
  saveForKey(blockId: string): Promise<boolean> {
    return this.track(this.runSaveForKey(blockId));
  }

  private async runSaveForKey(blockId: string): Promise<boolean> {
    const operation = new WaitingOperation([blockId], this.documentId, this.revision, this.caretBack([blockId]), null, true, null);
    operation.startFocus = (this.container?.ownerDocument ?? document).activeElement;
    this.addOperation(operation);
    this.takeInput(blockId);
    this.changed();
    let ok: boolean;
    try {
      ok = await this.commit(blockId);
    } catch {
      ok = false;
    }
    operation.state = ok ? "stored" : "refused";
    // A save that sent nothing shows no new revision: the input lands on what is shown.
    operation.answerRevision ??= this.revision;
    this.landLater();
    return ok;
  }

  async flushPendingEdits(): Promise<boolean> {
    try {
      await this.settle();
      // Every text is tried: a save refused does not hold back the others.
      for (const blockId of this.drafts.draftedBlockIds()) if (this.block(blockId)) await this.commit(blockId);
      await this.chains.idle(this.blocks.map((block) => block.id));
      return this.drafts.draftedBlockIds().every((id) => !this.block(id));
    } catch {
      return false;
    }
  }

  /**
   * Runs a structural operation: each block's unsaved text is saved first, the blocks show
   * `optimistic` texts (and `hide` disappear) at once, the operation waits for their commit
   * chains, and a failure puts the earlier texts back, on screen and as drafts, unsaved. It does
   * not run, and fails, over a block whose save was just refused (the text stays a draft: an
   * operation that does not carry the text would drop it) or whose text changed while it waited
   * (Enter in a block whose replacement across blocks was refused meanwhile: its halves were cut
   * from a text that is gone). While it runs the editor waits for it, and what is typed meanwhile
   * is held in its record: `back` is where that goes when it is refused (by default where the caret
   * was), `landing` where its success puts the caret when the answer names no block.
   */
  structural(
    blockIds: readonly string[],
    optimistic: ReadonlyMap<string, string>,
    call: () => Promise<boolean>,
    options: { readonly hide?: readonly string[]; readonly back?: Landing; readonly landing?: Landing } = {},
  ): Promise<boolean> {
    return this.track(this.runStructural(blockIds, optimistic, call, options.hide ?? [], options.back, options.landing ?? null));
  }

  /** Where the caret is when an operation on `blockIds` begins, if it is in one of their texts. */
  private caretBack(blockIds: readonly string[]): Landing | null {
    for (const id of blockIds) {
      const element = this.elements.get(id);
      if (element !== undefined && element.ownerDocument.activeElement === element)
        return caretAt(id, elementSelection(element)?.focus ?? "end");
    }
    return null;
  }

  private async runStructural(
    blockIds: readonly string[],
    optimistic: ReadonlyMap<string, string>,
    call: () => Promise<boolean>,
    hide: readonly string[],
    back: Landing | undefined,
    landing: Landing | null,
  ): Promise<boolean> {
    const joinedOn = hide.length > 0 ? "self" : (blockIds.map((id) => this.replacementOf(id)).find((found) => found !== null) ?? null);
    const operation = new WaitingOperation(
      blockIds,
      this.documentId,
      this.revision,
      back ?? this.caretBack(blockIds),
      landing,
      true,
      joinedOn,
    );
    operation.startFocus = (this.container?.ownerDocument ?? document).activeElement;
    this.addOperation(operation);
    const marks = new Map(blockIds.map((id) => [id, this.storeMark(id)]));
    const texts = blockIds.map((id) => this.ownText(id));
    for (const id of blockIds) this.pending.add(id);
    for (const [id, text] of optimistic) this.optimistic.set(id, text);
    for (const id of hide) this.hidden.add(id);
    this.structuralCount += 1;
    this.setSlash(null);
    this.setPicker(null);
    this.setLinkCard(null);
    this.takeInput(blockIds[0]);
    for (const id of [...blockIds, ...optimistic.keys()]) this.touch(id);
    this.changed();
    let ok: boolean;
    try {
      await this.chains.idle(blockIds);
      ok = blockIds.every((id, index) => this.ownText(id) === texts[index]);
      // The text as it stands is stored before the operation: undoing the operation keeps it.
      for (const id of ok ? blockIds : []) if (this.drafts.draft(id)) await this.commit(id, true);
      ok = ok && !blockIds.some((id) => this.drafts.draft(id)) && (await call());
    } catch {
      ok = false;
    }
    operation.state = ok ? "stored" : "refused";
    for (const id of blockIds) {
      this.pending.delete(id);
      if (!ok) continue;
      this.drafts.discard(id);
      this.textStored(id, marks.get(id));
    }
    for (const id of optimistic.keys()) this.optimistic.delete(id);
    for (const id of hide) this.hidden.delete(id);
    this.structuralCount -= 1;
    this.reportDirty();
    for (const id of [...blockIds, ...optimistic.keys()]) this.touch(id);
    this.landLater();
    return ok;
  }

  // ---- The selection across blocks.

  targets(): SelectionTarget[] {
    return this.blocks
      .filter((block) => !this.hidden.has(block.id))
      .map((block) => ({
        blockId: block.id,
        text: this.shown(block.id),
        atomic: isAtomicKind(block.kind),
        kind: block.kind,
        properties: (block.properties ?? {}) as SelectionTarget["properties"],
      }));
  }

  /** The legacy runs among the shown blocks, indexed like `targets()`. */
  targetRuns(): LegacyTableRun[] {
    return legacyTableRuns(
      this.blocks
        .filter((block) => !this.hidden.has(block.id))
        .map((block) => ({ id: block.id, kind: block.kind, source: editableSource(block), originalMarkdown: block.originalMarkdown })),
    );
  }

  setRange(selection: LogicalSelection | null): void {
    const derived = selection ? deriveSelection(this.targets(), selection, this.targetRuns()) : null;
    const spans = derived !== null && selection !== null && selection.anchor.blockId !== selection.focus.blockId;
    this.range = spans ? { selection: selection!, derived: derived!, revision: this.revision } : null;
    this.textSelection = null;
    this.reportRange();
    this.changed();
  }

  /** Whether an operation still holds a block of the selection across blocks. */
  rangeHeld(): boolean {
    return this.range !== null && this.range.derived.mutationBlocks.some((part) => this.pending.has(part.blockId));
  }

  /**
   * Deletes the whole blocks of `ids` (the window's selection of several blocks) as one range
   * deletion from the start of the first to the end of the last.
   */
  async deleteBlocks(ids: readonly string[]): Promise<boolean> {
    const chosen = new Set(ids);
    const shown = this.blocks.filter((block) => chosen.has(block.id) && !this.hidden.has(block.id));
    if (shown.length < 2) return false;
    const first = shown[0]!.id;
    const last = shown[shown.length - 1]!.id;
    this.setRange({ anchor: { blockId: first, offset: 0 }, focus: { blockId: last, offset: this.shown(last).length } });
    if (!this.range) return false;
    const ok = await this.replaceRange(null);
    if (ok) this.callbacks.onClearSelection?.();
    return ok;
  }

  /** The browser's text selection inside one block, or null once it went; reported only when it changed. */
  setTextSelection(selection: LogicalSelection | null): void {
    if (this.range) return;
    const derived =
      selection && selection.anchor.blockId === selection.focus.blockId
        ? deriveSelection(this.targets(), selection, this.targetRuns())
        : null;
    const next = derived && selection ? { selection, derived, revision: this.revision } : null;
    const previous = this.textSelection;
    if (
      next === null
        ? previous === null
        : previous !== null &&
          previous.revision === next.revision &&
          previous.selection.anchor.blockId === next.selection.anchor.blockId &&
          previous.selection.anchor.offset === next.selection.anchor.offset &&
          previous.selection.focus.offset === next.selection.focus.offset
    )
      return;
    this.textSelection = next;
    this.reportRange();
  }

  /**
   * Takes back a selection across blocks that went while an input method
   * composed over it; answers false when the document has changed since.
   */
  restoreRange(saved: RangeState): boolean {
    if (this.range) return true;
    if (saved.revision !== this.revision) return false;
    this.range = saved;
    return true;
  }

  /** A mouse selection starts or ends; at its end the toolbar of the selection it made shows. */
  setMouseSelecting(held: boolean): void {
    if (this.mouseSelecting === held) return;
    this.mouseSelecting = held;
    if (!held && this.range) this.changed();
  }

  setRangeKindMenu(open: boolean): void {
    if (this.rangeKindMenu === open) return;
    this.rangeKindMenu = open;
    this.changed();
  }

  clearRange(): void {
    if (!this.range) return;
    this.range = null;
    this.rangeKindMenu = false;
    this.reportRange();
    this.changed();
  }

  private reportRange(): void {
    const range = this.range ?? this.textSelection;
    if (!range) {
      this.callbacks.onRangeSelectionChange?.(null);
      return;
    }
    this.callbacks.onRangeSelectionChange?.({
      documentRevision: range.revision,
      markdown: range.derived.markdown,
      direction: range.derived.direction,
      blocks: range.derived.blocks.map((part) => ({
        blockId: part.blockId,
        expectedHash: this.drafts.expectedHash(part.blockId) ?? "",
        markdownSource: this.shown(part.blockId),
        start: part.start,
        end: part.end,
      })),
    });
  }

  /**
   * Replaces the selection across blocks (null deletes it). The blocks replaced are those whose
   * text it takes: a block it only touches at an edge (from the end of one block, to the start of
   * the next) keeps its text. Across blocks the change is one "cut_blocks"; when the text taken
   * lies in one block, it is replaced there as a selection inside that block is.
   */
  async replaceRange(replacement: RangeReplacement | null): Promise<boolean> {
    const range = this.range;
    if (!range) return false;
    // A change across blocks does not start over a block an operation still holds: the text it
    // would cut is not settled yet. It waits with the selection in that operation's record, as a
    // key typed over it does, and goes once the operation is over if the selection still stands.
    if (this.rangeHeld()) {
      this.holdOverRange({ kind: "replace", replacement });
      return false;
    }
    const ids = range.derived.blocks.map((part) => part.blockId);
    const first = ids[0]!;
    const atomic = isAtomicKind(this.block(first)?.kind ?? "paragraph");
    if (ids.length === 1 && !atomic) return this.replaceInBlock(range, first, replacement);
    if (replacement?.kind === "inlineText" && !atomic) return this.replaceWithText(range, replacement.text);
    const before = range.derived.beforeContent;
    const after = range.derived.afterContent;
    const inline = replacement?.kind === "inlineText" ? replacement.text : "";
    const joined = before + inline + after;
    this.range = null;
    this.reportRange();
    // Refused, the selection comes back (and the caret with it, unless the person moved on).
    return this.structural(
      ids,
      new Map([[first, joined]]),
      // The hashes are taken once the blocks' saves have ended: a save still on its way changes them.
      () =>
        this.callbacks
          .onCutBlocks(
            ids,
            ids.map((id) => this.drafts.expectedHash(id) ?? ""),
            before,
            after,
            replacement,
          )
          .then((answer) => answer !== null),
      { hide: ids.slice(1), back: { kind: "range", selection: range.selection }, landing: caretAt(first, before.length + inline.length) },
    );
  }

  /**
   * Keeps a change of the selection across blocks that an operation still holds, with the selection
   * and the texts it was made on, in the record of the replacement holding its first block.
   */
  holdOverRange(action: RangeAction): boolean {
    const range = this.range;
    const holder = range ? this.replacementOf(range.derived.mutationBlocks[0]?.blockId ?? "") : null;
    if (!range || !holder) return false;
    const texts = new Map(range.derived.mutationBlocks.map((part) => [part.blockId, this.shown(part.blockId)]));
    this.hold(holder, { kind: "range", selection: range.selection, texts, action });
    return true;
  }

  /**
   * The selection takes text of one block only: typed text and a deletion are a local edit of the
   * block (one undo step), a paragraph break splits it, structured Markdown is pasted into it.
   */
  private async replaceInBlock(range: RangeState, blockId: string, replacement: RangeReplacement | null): Promise<boolean> {
    const before = range.derived.beforeContent;
    const after = range.derived.afterContent;
    const expected = () => this.drafts.expectedHash(blockId) ?? "";
    this.clearRange();
    if (replacement?.kind === "paragraphBreak")
      return this.structural([blockId], new Map([[blockId, before]]), () => this.callbacks.onSplit(blockId, before, after, expected()));
    if (replacement?.kind === "structuredMarkdown")
      return this.structural([blockId], new Map(), () =>
        this.callbacks.onPasteMarkdown(blockId, before, replacement.markdown, after, expected()),
      );
    const text = replacement?.text ?? "";
    const part = range.derived.blocks[0]!;
    this.undoOf(blockId).record({ source: this.shown(blockId), selection: { start: part.start, end: part.end } });
    this.edit(blockId, before + text + after);
    this.focusRequest = { blockId, position: before.length + text.length };
    this.changed();
    return true;
  }

  /**
   * Text typed over a selection across blocks whose first block holds text. Every block of the
   * selection is held at once: none of them is saved on its own while the replacement runs (the
   * first block's joined text is the replacement's to store, never a save of that block). The
   * first block shows the text in place of the selection, as its draft, and stays editable: what
   * the person types on stays a draft on the answered block, saved after it (at once when they
   * have left the block). The other blocks are hidden meanwhile. The one "cut_blocks" enters the
   * first block's commit chain at once and goes once the saves already on their way have ended, so
   * a save of the newer text, and any operation on the block, goes after it. Refused, the first
   * block gets back the draft it had (as its saves left it), the hidden blocks come back and the
   * selection with them.
   */
  private async replaceWithText(range: RangeState, text: string): Promise<boolean> {
    const ids = range.derived.blocks.map((part) => part.blockId);
    const first = ids[0]!;
    const others = ids.slice(1);
    const before = range.derived.beforeContent;
    const after = range.derived.afterContent;
    const joined = before + text + after;
    this.range = null;
    this.reportRange();
    this.setSlash(null);
    this.setPicker(null);
    this.setLinkCard(null);
    // Refused, the selection comes back with the caret at its focus (unless the person moved on).
    const operation = new WaitingOperation(
      ids,
      this.documentId,
      this.revision,
      { kind: "range", selection: range.selection },
      null,
      false,
      "self",
    );
    this.addOperation(operation);
    // The replacement is the document's to undo; what is typed after it begins the block's local steps.
    this.undoOf(first).clear();
    for (const id of ids) this.pending.add(id);
    this.replacing.add(first);
    for (const id of others) this.hidden.add(id);
    this.drafts.beginReplacement(first, joined);
    this.focusRequest = { blockId: first, position: before.length + text.length };
    this.reportDirty();
    for (const id of ids) this.touch(id);
    this.changed();
    // The replacement takes its place in the first block's chain at once: an operation started on
    // that block from now on (Enter, a conversion, a merge into it) waits for it and builds on what
    // it stored, and no save of the block can carry the joined text. Inside the chain it waits for
    // the other blocks' saves already on their way, whose answers give the hashes it is sent with.
    const ok = await this.track(
      this.chains.run(first, async () => {
        let stored = false;
        try {
          await this.chains.idle(others);
          const hashes = ids.map((id) => this.drafts.expectedHash(id) ?? "");
          let answer: { retainedBlock?: EditorBlock } | null;
          try {
            answer = await this.callbacks.onCutBlocks(ids, hashes, before, after, { kind: "inlineText", text });
          } catch {
            answer = null;
          }
          if (answer) {
            const retained = answer.retainedBlock ? snapshotOf(answer.retainedBlock) : undefined;
            this.drafts.endReplacement(first, { content: joined, expectedHash: hashes[0]! }, retained);
            for (const id of others) {
              this.drafts.discard(id);
              this.undo.delete(id);
            }
            stored = true;
          }
        } finally {
          // Inside the chain, so an operation waiting behind the replacement finds the outcome known.
          operation.state = stored ? "stored" : "refused";
          if (!stored) this.drafts.endReplacement(first, null, undefined);
          // The blocks are let go inside the chain, before anything queued behind the replacement runs.
          for (const id of ids) this.pending.delete(id);
          this.replacing.delete(first);
          for (const id of others) this.hidden.delete(id);
        }
        return stored;
      }),
    );
    this.reportDirty();
    for (const id of ids) this.touch(id);
    if (ok) {
      const element = this.elements.get(first);
      const focused = element !== undefined && element.ownerDocument.activeElement === element;
      if (this.drafts.draft(first) && !focused) void this.commit(first);
    }
    this.landLater();
    return ok;
  }
}

/**
 * The kind of the block a kept text becomes: its own (a code block's text stays code, so its "*",
 * "_" and "<" are not read as marks or HTML), unless no block of that kind can be made empty to take
 * the text (a table, a picture, a divider, a file): then a paragraph holding the text.
 */
export function keptKind(kind: string): string {
  const entry = blockKindEntry(kind);
  return entry === undefined || entry.group === "insert" ? "paragraph" : kind;
}
