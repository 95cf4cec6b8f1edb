// The editor's session: which document is open and its record, every known
// document's record and revision, and per document its save state (saves in
// flight, a failed save, the mutation chain), its drafts (title, dirty
// blocks, renames in flight, input the editor holds while one of its
// operations runs), the change undo takes next, and a new
// document's title asking for the focus. Its own change signal; the
// workspace store holds one, passes its changes on and runs the operations
// that change it.

import { VersionedStore } from "../shared/versionedStore";
import type { SaveState, WorkspaceDocument } from "./types";

export class EditorSessionStore extends VersionedStore {
  openId: string | null = null;
  openDocument: WorkspaceDocument | null = null;
  /** A document just created whose title field takes the focus, selected, when it shows. */
  titleFocusRequest: string | null = null;

  readonly knownRevisions = new Map<string, number>();
  readonly cache = new Map<string, WorkspaceDocument>();
  /** Per document, the change of the last answer accepted from this window: what undo takes back. */
  readonly undoIds = new Map<string, string>();
  readonly failedSaves = new Set<string>();
  readonly inFlight = new Map<string, number>();
  readonly chains = new Map<string, Promise<void>>();
  readonly dirtyBlocks = new Map<string, Set<string>>();
  readonly titleDrafts = new Map<string, string>();
  /**
   * The stored title each title draft began from (the title of the window's own last rename while
   * the draft goes on): a rename is sent with it, so a title given elsewhere meanwhile refuses the
   * rename instead of being overwritten.
   */
  readonly titleBases = new Map<string, string>();
  readonly renamesInFlight = new Map<string, number>();
  /**
   * Documents whose editor holds input typed while one of its operations ran, not yet landed in a
   * block: the person's text, unsaved like a draft.
   */
  readonly heldInput = new Set<string>();

  hasDrafts(id: string): boolean {
    return this.titleDrafts.has(id) || (this.dirtyBlocks.get(id)?.size ?? 0) > 0 || this.heldInput.has(id);
  }

  saveState(id: string): SaveState {
    if ((this.inFlight.get(id) ?? 0) > 0) return "saving";
    if (this.failedSaves.has(id)) return "error";
    return this.hasDrafts(id) ? "dirty" : "saved";
  }

  /** The open document's title as its field shows it: the draft, else the stored one. */
  titleText(): string {
    if (!this.openDocument) return "";
    return this.titleDrafts.get(this.openDocument.id) ?? this.openDocument.title;
  }

  /** Whether any document has a draft. */
  hasAnyDrafts(): boolean {
    return this.titleDrafts.size > 0 || this.heldInput.size > 0 || [...this.dirtyBlocks.values()].some((set) => set.size > 0);
  }

  /** Remembers (or forgets, undefined) the change undo takes back. */
  setUndoId(id: string, changeId: string | undefined): void {
    if (changeId === undefined) this.undoIds.delete(id);
    else this.undoIds.set(id, changeId);
  }
}
