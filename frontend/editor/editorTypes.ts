// What the editor and the window exchange: the blocks it shows, the callbacks
// through which the window carries out its gestures, and what it reports back
// (the selection across blocks, the editor's handle).

import type { UnsavedBlockText } from "./blockStates";
import type { KeyPress } from "./keyMaps";
import type { ReferenceTarget } from "./markdown";

/** How a Mermaid block is shown: its diagram, the flowchart editor or its source. */
export type MermaidShellMode = "preview" | "visual" | "source";

/** A block as the editor reads it from the native side. */
export interface EditorBlock {
  readonly id: string;
  readonly kind: string;
  readonly content: string;
  readonly contentHash?: string;
  readonly markdownSource?: string;
  readonly properties?: Readonly<Record<string, unknown>>;
  readonly version?: number;
  readonly originalMarkdown?: string;
  readonly body?: { readonly kind?: string; readonly language?: string; readonly text?: string };
}

export interface CommitAnswer {
  readonly block: EditorBlock;
  readonly persisted: boolean;
}

/** A kept text stored as a new block of the document: that block, and whether the text is stored in it yet. */
export interface KeptTextAnswer {
  readonly block: EditorBlock;
  readonly textStored: boolean;
}

export interface SelectionBlockInput {
  readonly blockId: string;
  readonly expectedHash: string;
  readonly markdownSource: string;
}

export type RangeReplacement =
  | { readonly kind: "inlineText"; readonly text: string }
  | { readonly kind: "structuredMarkdown"; readonly markdown: string }
  | { readonly kind: "paragraphBreak" };

/** What the window does for the editor. Structural callbacks answer whether they succeeded. */
export interface BlockEditorCallbacks {
  /** `beforeOperation`: the save a structural operation makes first; refused, it refuses that operation. */
  onCommit(blockId: string, content: string, expectedHash: string, beforeOperation?: boolean): Promise<CommitAnswer | null>;
  /** Inserts an empty block of `kind` after a block, or (null) at the document's start. */
  onInsert(afterBlockId: string | null, kind: string): Promise<boolean>;
  onInsertMermaid(afterBlockId: string): Promise<boolean>;
  onDelete(blockId: string): Promise<boolean>;
  onSplit(blockId: string, before: string, after: string, expectedHash: string): Promise<boolean>;
  onMergeBackward(
    blockId: string,
    previousBlockId: string,
    currentContent: string,
    expectedHash: string,
    previousExpectedHash: string,
  ): Promise<boolean>;
  onMove(blockId: string, targetIndex: number): Promise<boolean>;
  /** Inserts a picture the person picks in the file dialog after the block (false: cancelled or refused). */
  onInsertImage?(afterBlockId: string): Promise<boolean>;
  /** Reads an image block's stored picture: {attachmentId, mediaType, dataBase64}. */
  onLoadImage?(attachmentId: string): Promise<unknown>;
  onChangeKind(blockId: string, kind: string, source: string, expectedHash: string): Promise<boolean>;
  onApplyEditorCommand(selection: readonly SelectionBlockInput[], command: unknown, revision: number): Promise<boolean>;
  onSetTodoChecked(blockId: string, content: string, checked: boolean, expectedHash: string): Promise<boolean>;
  onCutBlocks(
    blockIds: readonly string[],
    expectedHashes: readonly string[],
    before: string,
    after: string,
    replacement: RangeReplacement | null,
  ): Promise<{ retainedBlock?: EditorBlock } | null>;
  onPasteMarkdown(blockId: string, before: string, markdown: string, after: string, expectedHash: string): Promise<boolean>;
  onDirtyChange(blockIds: readonly string[]): void;
  /**
   * Whether input typed while an operation of the editor ran waits to land (it is the person's
   * text: unsaved until it has landed and been saved like any draft).
   */
  onHeldInputChange?(held: boolean): void;
  /**
   * Input typed while an operation ran found no text to land in (its block was deleted meanwhile,
   * or takes no typing now): the person is told, their letters are not dropped without a word.
   */
  onHeldInputLost?(): void;
  /**
   * A save of the block was refused: the window reads the document as it is stored now and shows
   * it. Answers the stored block, null when the block is no longer in the document, undefined when
   * the document could not be read.
   */
  onCommitRefused?(blockId: string): Promise<EditorBlock | null | undefined>;
  /**
   * Stores a kept text as a new block of `kind` after the block `afterBlockId` (null: at the
   * document's start; a block no longer there: at its end). Null when no block could be made.
   */
  onStoreKeptText?(afterBlockId: string | null, kind: string, text: string): Promise<KeptTextAnswer | null>;
  /**
   * A text was kept as a block of its own (its block was deleted elsewhere, or changed elsewhere so
   * that storing it would have overwritten the other text), and its store was tried: the person is told.
   */
  onTextKept?(reason: "deleted" | "changed"): void;
  /**
   * Whether a key is the window's own shortcut (the search, the zoom): it acts at once even while
   * an operation holds the editor, unless keys typed before it are held (it then waits its turn).
   */
  passesToWindow?(event: KeyboardEvent): boolean;
  /**
   * Opens the window's context menu at the caret, as the Menu key does, and hands it `keys` in
   * order (typed after a Menu key or a secondary press that waited for an operation); with
   * `closeAfter`, a press that came after them closes it. Answers, once it has closed, how many of
   * the keys it took (the rest are the page's); rejects when no menu opened.
   */
  openContextMenu?(keys: readonly KeyPress[], closeAfter: boolean): Promise<number>;
  /**
   * Keys typed after the ones handed to the context menu `openContextMenu` asked for, while that
   * menu is on its way or shows: they are its keys too, after those, and count among the keys it
   * answers it took.
   */
  giveContextMenuKeys?(keys: readonly KeyPress[]): void;
  onHeadingDraftChange?(blockId: string, draft: { level: number; text: string } | null): void;
  onRangeSelectionChange?(payload: RangeSelectionPayload | null): void;
  /** A click on a block's handle: that block alone, or (extend) every block from the selection's anchor to it. */
  onSelect?(blockId: string, extend: boolean): void;
  /** The block selection ends (Escape in a block). */
  onClearSelection?(): void;
  /** Opens the document or workspace source a reference link names. */
  onOpenReference?(target: ReferenceTarget): void;
}

export interface RangeSelectionPayload {
  readonly documentRevision: number;
  readonly markdown: string;
  readonly direction: "forward" | "backward";
  readonly blocks: readonly (SelectionBlockInput & { readonly start: number; readonly end: number })[];
}

export interface BlockEditorHandle {
  flushPendingEdits(): Promise<boolean>;
  /** The text typed while an operation held the editor, not landed yet (`heldInput.ts`), as texts of their own. */
  heldTexts(): UnsavedBlockText[];
  /**
   * Resolves once no operation of the editor runs or waits, the input typed meanwhile has landed,
   * and every block's saves have ended.
   */
  settle(): Promise<void>;
  /**
   * Holds the editor while an operation of the window on the document runs (its undo): keys typed
   * meanwhile land, once `end` has told the revision its answer showed (null: none), where the
   * caret was; `settle` waits for what the editor had on its way before it.
   */
  holdForWindow(): { settle(): Promise<void>; end(revision: number | null): void };
  /** Asks for the caret at a block's start or end, once the editor shows `revision` (the answer naming the block). */
  requestFocus(blockId: string, position: "start" | "end", revision?: number): void;
  /**
   * The window stored a change of the shown document: the editor will show `revision` (null: that
   * answer is not shown, the document already shows a newer one).
   */
  noteAnswer(revision: number | null): void;
  /** Scrolls the block into the middle of the stage and puts the caret at its start, once its row can take it. */
  revealBlock(blockId: string): void;
  /**
   * Puts the caret at the start of the first block that takes typing (its text, a table's first
   * cell), once the editor can take it; a document without one gets an empty paragraph at its
   * start, and what is typed while it is made lands in it.
   */
  focusDocumentStart(): void;
  /**
   * The window goes to another document while input typed here waits: the caret leaves the element
   * it waits in, and what is typed from now on is not this document's (what waits lands all the same).
   */
  releaseCaret(): void;
  /** Makes the block's row (and the rows before it) at once; answers the row's element, if it is shown. */
  realizeRow(blockId: string): HTMLElement | null;
}
