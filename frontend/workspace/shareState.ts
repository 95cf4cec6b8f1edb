// The public shares as the window shows them: which documents are shared, the
// open document's share state, and whether a publish or a withdrawal runs.
// Its own change signal; the workspace store holds one, passes its changes on
// and runs the operations that change it.
//
// A share answer read before a newer operation on that document (a
// generation per document) or before another document was opened (the view
// token) is stale and shows nothing.

import { VersionedStore } from "../shared/versionedStore";
import { applySharedIds, shownShareState } from "./shareControl";
import type { DocumentShareState } from "./types";

/** What a read of a document's share state is checked against when its answer comes. */
export interface ShareReadTicket {
  readonly documentId: string;
  readonly generation: number;
  readonly view: number;
}

export class ShareStateStore extends VersionedStore {
  /** The documents shared publicly. */
  sharedIds: readonly string[] = [];
  /** The open document's share state as its control shows it; null when unknown. */
  openShare: DocumentShareState | null = null;
  /** Whether a publish or a withdrawal runs. */
  busy = false;
  /** The document whose share a running withdrawal turns off; null while none runs. */
  withdrawing: string | null = null;
  private readonly generations = new Map<string, number>();
  private view = 0;

  /** The list the native side answered (start-up, refresh). */
  followSharedIds(ids: readonly string[]): void {
    this.sharedIds = [...ids];
    this.changed();
  }

  /** Another document (or none) is open: its share state is unknown until read. */
  forgetOpenShare(): void {
    this.openShare = null;
    this.view += 1;
    this.changed();
  }

  /** An operation on the shares of `ids` starts: reads begun before it are stale. */
  bumpGenerations(ids: readonly string[], openId: string | null): void {
    for (const id of ids) this.generations.set(id, (this.generations.get(id) ?? 0) + 1);
    if (openId !== null && ids.includes(openId)) this.view += 1;
  }

  ticket(documentId: string): ShareReadTicket {
    return { documentId, generation: this.generations.get(documentId) ?? 0, view: this.view };
  }

  /** Whether an answer read with `ticket` may still be shown while `openId` is open. */
  isCurrent(ticket: ShareReadTicket, openId: string | null): boolean {
    return (
      openId === ticket.documentId && this.isCurrentView(ticket) && ticket.generation === (this.generations.get(ticket.documentId) ?? 0)
    );
  }

  /** Whether no other document was opened since `ticket`. */
  isCurrentView(ticket: ShareReadTicket): boolean {
    return ticket.view === this.view;
  }

  /** Shows the open document's share state (`knownRevision` tells whether it has unpublished changes). */
  showOpenShare(state: DocumentShareState | null, knownRevision: number | undefined): void {
    this.openShare = shownShareState(state, knownRevision);
    this.changed();
  }

  /** Takes the share states just answered for some documents into the shared list. */
  applyAnswers(answers: readonly { readonly documentId: string; readonly state: DocumentShareState | null }[]): void {
    this.sharedIds = applySharedIds(this.sharedIds, answers);
    this.changed();
  }

  /** A publish (or, naming its document, a withdrawal) starts; or whatever ran ends. */
  setBusy(busy: boolean, withdrawing: string | null = null): void {
    this.busy = busy;
    this.withdrawing = busy ? withdrawing : null;
    this.changed();
  }
}
