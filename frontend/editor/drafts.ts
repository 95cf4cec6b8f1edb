// The local text of each block and what it was based on. Typing stays local
// as a draft; a commit sends the draft with the hash it was based on, and the
// answer either settles the draft or rebases the newer text on the answered
// hash. Nothing here is ever merged silently: a failed commit leaves the draft.

export interface PersistedSnapshot {
  readonly source: string;
  readonly contentHash: string;
  readonly version: number;
}

export interface BlockDraft {
  readonly content: string;
  readonly baseContentHash: string;
}

interface BlockState {
  snapshot?: PersistedSnapshot;
  draft?: BlockDraft;
  commitsInFlight: number;
  /** The hash current when input-method composition started. */
  compositionHash?: string;
  /**
   * While a replacement across blocks holds the block: the draft it had before, kept as the
   * answers of its saves still on their way would have left it (given back if the replacement fails).
   */
  beforeReplacement?: { readonly draft: BlockDraft | undefined };
  /** When the block was first seen, which orders the drafted blocks. */
  readonly seen: number;
}

export interface PendingCommit {
  readonly content: string;
  readonly expectedHash: string;
}

export class BlockDrafts {
  private readonly states = new Map<string, BlockState>();
  // The blocks holding a draft, kept beside the states: a keystroke asks for
  // them, and a long document has a state for every block.
  private readonly drafted = new Set<string>();

  private state(blockId: string): BlockState {
    let state = this.states.get(blockId);
    if (!state) {
      state = { commitsInFlight: 0, seen: this.states.size };
      this.states.set(blockId, state);
    }
    return state;
  }

  snapshot(blockId: string): PersistedSnapshot | undefined {
    return this.states.get(blockId)?.snapshot;
  }

  draft(blockId: string): BlockDraft | undefined {
    return this.states.get(blockId)?.draft;
  }

  commitsInFlight(blockId: string): number {
    return this.states.get(blockId)?.commitsInFlight ?? 0;
  }

  /** Ids of the blocks holding a draft, in the order the blocks were first seen. */
  draftedBlockIds(): string[] {
    const seen = (id: string) => this.states.get(id)?.seen ?? 0;
    return [...this.drafted].sort((a, b) => seen(a) - seen(b));
  }

  private setDraft(blockId: string, state: BlockState, draft: BlockDraft | undefined): void {
    state.draft = draft;
    if (draft) this.drafted.add(blockId);
    else this.drafted.delete(blockId);
  }

  /** The hash a change of the block is sent with: its draft's base, else the persisted hash. */
  expectedHash(blockId: string): string | undefined {
    const state = this.states.get(blockId);
    return state?.draft?.baseContentHash ?? state?.snapshot?.contentHash;
  }

  /**
   * A block as the document shows it: its snapshot is taken unless it is older
   * than the one held; a draft equal to the new source, with no commit in
   * flight, is dropped. Answers whether the block still holds a draft.
   */
  observe(blockId: string, snapshot: PersistedSnapshot): boolean {
    const state = this.state(blockId);
    if (!state.snapshot || snapshot.version >= state.snapshot.version) state.snapshot = snapshot;
    if (state.draft && state.commitsInFlight === 0 && state.draft.content === state.snapshot.source) {
      this.setDraft(blockId, state, undefined);
    }
    return state.draft !== undefined;
  }

  startComposition(blockId: string): void {
    const state = this.state(blockId);
    state.compositionHash = state.draft?.baseContentHash ?? state.snapshot?.contentHash;
  }

  endComposition(blockId: string): void {
    this.state(blockId).compositionHash = undefined;
  }

  /**
   * The block's text after an input. The draft is cleared when the text equals
   * the persisted source and no commit is in flight. Answers whether the block
   * holds a draft afterwards.
   */
  edit(blockId: string, text: string): boolean {
    const state = this.state(blockId);
    if (state.snapshot && text === state.snapshot.source && state.commitsInFlight === 0) {
      this.setDraft(blockId, state, undefined);
      return false;
    }
    const base = state.draft?.baseContentHash ?? state.compositionHash ?? state.snapshot?.contentHash ?? "";
    this.setDraft(blockId, state, { content: text, baseContentHash: base });
    return true;
  }

  /** Drops the draft (a structural operation succeeded, or the text was replaced). */
  discard(blockId: string): void {
    const state = this.states.get(blockId);
    if (state) this.setDraft(blockId, state, undefined);
  }

  /** Starts a commit of the draft; null when there is nothing to commit. */
  beginCommit(blockId: string): PendingCommit | null {
    const state = this.states.get(blockId);
    if (!state?.draft) return null;
    state.commitsInFlight += 1;
    return { content: state.draft.content, expectedHash: state.draft.baseContentHash };
  }

  /**
   * A commit answered with the stored block. The draft is dropped when it
   * still equals the committed text (or, once no commit is in flight, the
   * stored source); a newer draft is rebased on the answered hash.
   */
  commitSucceeded(blockId: string, committed: PendingCommit, answered: PersistedSnapshot): void {
    const state = this.state(blockId);
    state.commitsInFlight = Math.max(0, state.commitsInFlight - 1);
    state.snapshot = answered;
    if (state.draft) {
      if (state.draft.content === committed.content) this.setDraft(blockId, state, undefined);
      else this.setDraft(blockId, state, { content: state.draft.content, baseContentHash: answered.contentHash });
    }
    if (state.draft && state.commitsInFlight === 0 && state.draft.content === answered.source) this.setDraft(blockId, state, undefined);
    const kept = state.beforeReplacement?.draft;
    if (kept)
      state.beforeReplacement = {
        draft: kept.content === committed.content ? undefined : { content: kept.content, baseContentHash: answered.contentHash },
      };
  }

  /**
   * The block's text is replaced by a change on its way to the store (a text typed over a
   * selection across blocks): `text` becomes its draft at once, counted as a commit in flight, so
   * what is typed on meanwhile builds on it; `endReplacement` ends it.
   */
  beginReplacement(blockId: string, text: string): void {
    const state = this.state(blockId);
    const base = state.draft?.baseContentHash ?? state.snapshot?.contentHash ?? "";
    state.beforeReplacement = { draft: state.draft };
    this.setDraft(blockId, state, { content: text, baseContentHash: base });
    state.commitsInFlight += 1;
  }

  /**
   * The replacement ended. Stored (`stored` is what it stored as the block's text, `answered` the
   * block after it), newer text typed meanwhile stays as a draft on the answered block; refused
   * (`stored` null), the block gets back the draft it had before, as its own saves left it.
   */
  endReplacement(blockId: string, stored: PendingCommit | null, answered: PersistedSnapshot | undefined): void {
    const state = this.state(blockId);
    const before = state.beforeReplacement?.draft;
    state.beforeReplacement = undefined;
    if (stored && answered) {
      this.commitSucceeded(blockId, stored, answered);
      return;
    }
    state.commitsInFlight = Math.max(0, state.commitsInFlight - 1);
    this.setDraft(blockId, state, stored ? undefined : before);
  }

  /** A refused commit: the draft stays as it is. */
  commitFailed(blockId: string): void {
    const state = this.state(blockId);
    state.commitsInFlight = Math.max(0, state.commitsInFlight - 1);
  }
}
