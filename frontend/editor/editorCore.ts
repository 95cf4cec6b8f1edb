// The editor's store: everything the editing surface holds outside React
// (drafts, commit chains, local undo, pending structural operations, the rows'
// elements, the open menus, the selection across blocks). The list renders
// through `version`, each row through its own row version.

import { isAtomicKind } from "./blockKinds";
import { editableSource, newMermaidBlockIds, snapshotOf } from "./blockSource";
import { CommitChains } from "./commitChains";
import { elementSelection } from "./domText";
import { BlockDrafts } from "./drafts";
import type { BlockEditorCallbacks, CommitAnswer, EditorBlock, MermaidShellMode, RangeReplacement } from "./editorTypes";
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
import { type QueuedKey, queueReplacement } from "./keyQueue";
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
  readonly drafts = new BlockDrafts();
  readonly chains = new CommitChains();
  readonly undo = new Map<string, LocalUndo>();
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
   * Keys typed while an operation of the editor held the text they were meant for (Enter's split,
   * a merge, a conversion, a replacement across blocks), in order: they are replayed into the
   * block that holds the caret once the operations have ended, never dropped while they wait.
   */
  keys: QueuedKey[] = [];
  /**
   * A replacement across blocks was refused while keys waited behind it: they were typed on the
   * joined text it showed, which goes with it (as does what was typed into that text directly),
   * so they go too. Keys behind any other refused operation are replayed where the caret goes back.
   */
  keysRefused = false;
  /** The queued keys are being replayed: they act now, they are not queued again. */
  replayingKeys = false;
  /** The operations running or waiting in the editor (structural ones and replacements across blocks). */
  private readonly running = new Set<Promise<unknown>>();
  /** Selections waiting to be made again once the document a command answered is shown (`whenShown`). */
  selectionRequests = 0;
  /**
   * After an operation stored its change with keys waiting: the revision shown then. The keys wait
   * until the document it answered is shown (a newer revision) and the caret and selection are
   * placed, so they act on the blocks as the store now has them; never longer than about a second
   * (`over`): a caret that cannot be placed does not hold the person's typing back.
   */
  private settling: { readonly revision: number; over: boolean } | null = null;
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
  focusRequest: { blockId: string; position: "start" | "end" | number | "toggle"; reveal?: boolean } | null = null;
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

  constructor(public callbacks: BlockEditorCallbacks) {}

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

  /** Asks for the focus at a block's position (or its to-do toggle) once the block can take it. */
  requestFocus(blockId: string, position: "start" | "end" | number | "toggle"): void {
    this.focusRequest = { blockId, position };
    this.rows.realize(blockId);
    this.changed();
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

  /** New blocks from the document: snapshots are taken, drafts equal to the new source dropped. */
  setBlocks(blocks: readonly EditorBlock[], revision: number): void {
    this.blocks = blocks;
    this.rows.setBlocks(blocks);
    this.blocksById = new Map();
    for (const block of blocks) if (!this.blocksById.has(block.id)) this.blocksById.set(block.id, block);
    if (this.range && this.range.revision !== revision && this.composing.size === 0) this.clearRange();
    if (this.textSelection && this.textSelection.revision !== revision) this.setTextSelection(null);
    this.revision = revision;
    for (const block of blocks) {
      const drafted = this.drafts.draft(block.id) !== undefined;
      // A draft the document now holds as it is has been stored.
      if (!this.drafts.observe(block.id, snapshotOf(block)) && drafted) this.textStored(block.id);
    }
    if (this.mermaidInsertBase) {
      const inserted = newMermaidBlockIds(this.mermaidInsertBase, blocks);
      // A diagram inserted from the editor opens in the flowchart editor.
      for (const id of inserted) this.mermaidModes.set(id, "visual");
      if (inserted.length > 0) this.mermaidInsertBase = null;
    }
    // Called while rendering: the window hears of the drafts after it.
    queueMicrotask(() => this.reportDirty());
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
      const pending = this.drafts.beginCommit(blockId);
      if (!pending) return true;
      const mark = this.storeMark(blockId);
      const start = beginPerformanceMeasurement("autosave");
      this.touch(blockId);
      let answer: CommitAnswer | null;
      try {
        answer = await this.callbacks.onCommit(blockId, pending.content, pending.expectedHash);
      } catch {
        answer = null;
      }
      if (!answer) {
        // The text stays a draft, "保存失败" shown, until the next blur, operation or flush saves it.
        this.drafts.commitFailed(blockId);
        this.reportDirty();
        this.touch(blockId);
        return false;
      }
      this.drafts.commitSucceeded(blockId, pending, snapshotOf(answer.block));
      this.textStored(blockId, mark);
      this.reportDirty();
      this.touch(blockId);
      if (answer.persisted) void completePerformanceMeasurementAfterPaint("autosave", start);
      return true;
    });
  }

  /** An operation stored its change: keys waiting behind it wait for the document it answered. */
  private operationStored(): void {
    if (this.keys.length === 0) return;
    const settling = { revision: this.revision, over: false };
    this.settling = settling;
    let frames = 60;
    const step = () =>
      requestAnimationFrame(() => {
        if (this.settling !== settling) return;
        frames -= 1;
        if (frames > 0) {
          step();
          return;
        }
        settling.over = true;
        this.changed();
      });
    step();
  }

  /** A replacement across blocks was refused: keys waiting behind it were typed on its text and go with it. */
  private replacementRefused(): void {
    if (this.keys.length > 0) this.keysRefused = true;
  }

  /** The queued keys go (replayed, or dropped with a refused replacement or a caret that went elsewhere). */
  dropKeys(): void {
    this.keys = [];
    this.keysRefused = false;
    this.settling = null;
  }

  /** The queued keys have all been replayed. */
  keysReplayed(): void {
    if (this.keys.length === 0) this.settling = null;
  }

  /**
   * Whether queued keys can be replayed now: nothing holds a block, and the document the last
   * operation answered is shown with the caret and the selection placed (or that took too long).
   */
  canReplayKeys(): boolean {
    if (this.structuralCount > 0 || this.pending.any || this.composing.size > 0) return false;
    if (this.settling?.over) return true;
    return (
      this.focusRequest === null && this.selectionRequests === 0 && (this.settling === null || this.settling.revision !== this.revision)
    );
  }

  private track<T>(operation: Promise<T>): Promise<T> {
    this.running.add(operation);
    const done = () => this.running.delete(operation);
    operation.then(done, done);
    return operation;
  }

  /**
   * Resolves once nothing of the editor is on its way: no operation runs or waits and every
   * block's chain is empty. The document's undo waits for it, so it takes back the change the
   * person made last, not one that a waiting replacement is about to follow.
   */
  async settle(): Promise<void> {
    for (;;) {
      await Promise.all([...this.running].map((operation) => operation.catch(() => undefined)));
      await this.chains.idle(this.blocks.map((block) => block.id));
      if (this.running.size === 0) return;
    }
  }

  async flushPendingEdits(): Promise<boolean> {
    try {
      for (const blockId of this.drafts.draftedBlockIds()) {
        if (!this.block(blockId)) continue;
        if (!(await this.commit(blockId))) return false;
      }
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
   * from a text that is gone).
   */
  structural(
    blockIds: readonly string[],
    optimistic: ReadonlyMap<string, string>,
    call: () => Promise<boolean>,
    hide: readonly string[] = [],
  ): Promise<boolean> {
    return this.track(this.runStructural(blockIds, optimistic, call, hide));
  }

  private async runStructural(
    blockIds: readonly string[],
    optimistic: ReadonlyMap<string, string>,
    call: () => Promise<boolean>,
    hide: readonly string[],
  ): Promise<boolean> {
    // Where the caret was: a refused operation gives it back, so the person goes on where they were.
    const focused = blockIds.find((id) => {
      const element = this.elements.get(id);
      return element !== undefined && element.ownerDocument.activeElement === element;
    });
    const caret = focused !== undefined ? (elementSelection(this.elements.get(focused)!)?.focus ?? null) : null;
    const marks = new Map(blockIds.map((id) => [id, this.storeMark(id)]));
    const texts = blockIds.map((id) => this.ownText(id));
    for (const id of blockIds) this.pending.add(id);
    for (const [id, text] of optimistic) this.optimistic.set(id, text);
    for (const id of hide) this.hidden.add(id);
    this.structuralCount += 1;
    this.setSlash(null);
    this.setPicker(null);
    this.setLinkCard(null);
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
    // The one operation that hides blocks is a replacement across blocks: refused, the keys typed
    // on the text it showed go with it, before anything waiting behind it learns the outcome.
    if (!ok && hide.length > 0) this.replacementRefused();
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
    if (ok) this.operationStored();
    else if (this.focusRequest === null) {
      // The caret goes back where it was, and the keys typed meanwhile follow it there: the
      // operation did not happen, the text it was typed after is back. When the operation came
      // from a menu and the keys went to the page, they go to the end of its block, where its
      // success would have put the caret; a caret the person moved elsewhere stays there.
      const back = focused ?? (this.keys.length > 0 ? blockIds[0] : undefined);
      if (back !== undefined && this.block(back) && !this.hidden.has(back) && !focusedElsewhere(this.elements, blockIds))
        this.focusRequest = { blockId: back, position: back === focused ? (caret ?? "end") : "end" };
    }
    this.changed();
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
    // would cut is not settled yet. It waits in the key queue with the selection, as a key typed
    // over it does, and goes once the operation is over if the selection still stands.
    if (this.rangeHeld()) {
      queueReplacement(this, replacement);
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
    const previous = range.selection;
    this.range = null;
    this.reportRange();
    this.focusRequest = { blockId: first, position: before.length + inline.length };
    const ok = await this.structural(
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
      ids.slice(1),
    );
    if (!ok) this.setRange(previous);
    return ok;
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
          if (!stored) {
            this.drafts.endReplacement(first, null, undefined);
            // Inside the chain, so an operation waiting behind the replacement finds it known.
            this.replacementRefused();
          }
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
      this.operationStored();
      const element = this.elements.get(first);
      const focused = element !== undefined && element.ownerDocument.activeElement === element;
      if (this.drafts.draft(first) && !focused) void this.commit(first);
    } else {
      this.focusRequest = { blockId: range.selection.focus.blockId, position: range.selection.focus.offset };
      this.setRange(range.selection);
    }
    this.changed();
    return ok;
  }
}

/**
 * Whether the person put the focus somewhere else while an operation on these blocks ran: on
 * anything but the page itself (which WebKit gives the focus to when the text stops being
 * editable) and the blocks' own rows.
 */
function focusedElsewhere(elements: ReadonlyMap<string, HTMLElement>, blockIds: readonly string[]): boolean {
  const shown = blockIds.map((id) => elements.get(id)).filter((element) => element !== undefined);
  const active = (shown[0]?.ownerDocument ?? document).activeElement;
  if (active === null || active === active.ownerDocument.body || active === active.ownerDocument.documentElement) return false;
  return !shown.some((element) => (element.closest("[data-block-id]") ?? element).contains(active));
}
