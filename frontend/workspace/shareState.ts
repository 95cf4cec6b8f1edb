// The public shares as the window shows them, and the operations that change
// them: which documents are shared, the open document's share state, whether
// a publish or a withdrawal runs, and reading, publishing and withdrawing
// shares (a withdrawal before a deletion included). Its own change signal;
// the workspace store holds one, passes its changes on and lends it what the
// operations need of the rest of the window (`ShareHost`).
//
// The share state the native side answers is its reconciled record: a share
// whose service side is not confirmed yet (a publish or a withdrawal whose
// answer was lost or uncertain) carries `pending` and counts as public until
// the rounds confirm it; a background round that changes a share announces
// it, and the refresh that follows reads the open share again.
//
// A share answer read before a newer operation on that document (a
// generation per document) or before another document was opened (the view
// token) is stale and shows nothing.

import { commandErrorMessage, hasCommandErrorCode, kMainWindowFallback } from "../client/commandError";
import { workspaceCommandClient as client } from "../client/workspaceCommandClient";
import { VersionedStore } from "../shared/versionedStore";
import { applySharedIds, shownShareState } from "./shareControl";
import type { DocumentShareState, DocumentStatus } from "./types";

/** What a failed publish or withdrawal says after its prefix while the service is out of reach. */
export const kShareOffline = "当前处于离线状态，请恢复网络后重试。";
export const kStillShared = "文稿仍在公开共享。请联网并确认登录状态，撤销共享后再删除。";
const kPublishFailed = "共享失败：";
const kWithdrawFailed = "取消共享失败：";

export type ShareFailureVerdict = "reauthenticate" | "offline" | null;

/** What the share operations need of the window. */
export interface ShareHost {
  /** The open document's id. */
  openId(): string | null;
  /** The highest revision known of a document. */
  knownRevision(id: string): number | undefined;
  /** The status of a document as last accepted. */
  documentStatus(id: string): DocumentStatus | undefined;
  /** The signed-in account's user id, or null for a guest. */
  signedInUserId(): string | null;
  requestSignIn(context: "login" | "reauthentication"): void;
  /** Runs `operation` with the document marked busy; nothing when it is busy already. */
  withDocumentBusy<T>(id: string, operation: () => Promise<T>): Promise<T | undefined>;
  /** Stores what the person typed into the document before it is published; throws what stopped it. */
  settleBeforePublish(id: string): Promise<void>;
  /** Asks the account layer about a failure; only remote account failures are classified. */
  classifyFailure(error: unknown): Promise<ShareFailureVerdict>;
  showError(message: string | null): void;
  /** A refresh of the workspace; the open share is read again once it completes when asked for. */
  refresh(): Promise<void>;
}

/** What a read of a document's share state is checked against when its answer comes. */
export interface ShareReadTicket {
  readonly documentId: string;
  readonly generation: number;
  readonly view: number;
}

export class ShareStateStore extends VersionedStore {
  /** The documents shared publicly, or that the service may serve. */
  sharedIds: readonly string[] = [];
  /** The open document's share state as its control shows it; null when unknown. */
  openShare: DocumentShareState | null = null;
  /** Whether a publish or a withdrawal runs. */
  busy = false;
  /** The document whose share a running withdrawal turns off; null while none runs. */
  withdrawing: string | null = null;
  private readonly generations = new Map<string, number>();
  private view = 0;
  /** The open document's share state is read again by the next refresh that completes. */
  private readWanted = false;

  constructor(private readonly host: ShareHost | null = null) {
    super();
  }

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

  /** Whether the sidebar's share menu of `id` reads "正在取消共享": its withdrawal runs or is not confirmed yet. */
  isWithdrawing(id: string): boolean {
    return this.withdrawing === id || (this.openShare?.documentId === id && this.openShare.pending === "withdraw");
  }

  // ---- Reading.

  /** Reads the open document's share state; a late or failed answer shows nothing new. */
  async loadOpenShare(): Promise<void> {
    const host = this.requireHost();
    const id = host.openId();
    if (id === null) return;
    const ticket = this.ticket(id);
    try {
      const state = await client.getDocumentShare(id);
      if (!this.isCurrent(ticket, host.openId())) return;
      this.showOpenShare(state, host.knownRevision(id));
      // The sidebar's mark follows what the share control shows.
      this.applyAnswers([{ documentId: id, state }]);
    } catch {
      if (host.openId() === id && this.isCurrentView(ticket)) this.showOpenShare(null, undefined);
    }
  }

  /** A background round may have changed a share: the refresh that completes next reads the open share again. */
  wantRead(): void {
    this.readWanted = true;
  }

  /**
   * After a refresh: reads the open document's share state again when asked to, or when the shared
   * list just answered disagrees with what its control shows (the list holds every document that
   * is, or may be, public).
   */
  async followOpenShare(): Promise<void> {
    const open = this.requireHost().openId();
    const wanted = this.readWanted;
    this.readWanted = false;
    if (open === null) return;
    const listed = this.sharedIds.includes(open);
    const shown = this.openShare?.status === "active";
    if (wanted || listed !== shown) await this.loadOpenShare();
  }

  // ---- Publishing and withdrawing.

  /**
   * Publishes the open document's share (a new link or an updated snapshot).
   * Answers whether it was published and the document is still open, where
   * the share menu then shows the link's actions.
   */
  async publishOpenDocument(): Promise<boolean> {
    const host = this.requireHost();
    const id = host.openId();
    if (id === null || this.busy) return false;
    const userId = host.signedInUserId();
    if (userId === null) {
      host.requestSignIn("login");
      return false;
    }
    if (host.documentStatus(id) !== "active") return false;
    const published = await this.runShareOperation(id, kPublishFailed, async () => {
      await host.settleBeforePublish(id);
      return await client.publishDocumentShare(id, userId);
    });
    return published && host.openId() === id;
  }

  async revokeShare(id: string): Promise<boolean> {
    const host = this.requireHost();
    if (this.busy) return false;
    const userId = host.signedInUserId();
    if (userId === null) {
      host.requestSignIn("login");
      return false;
    }
    return this.runShareOperation(
      id,
      kWithdrawFailed,
      async () => {
        await client.revokeDocumentShare(id, userId);
        return null;
      },
      true,
    );
  }

  /**
   * Withdraws the public shares of documents about to be deleted (moved to the bin or purged): the
   * deletion goes on only once nothing of them is served. A guest cannot withdraw them, so deletion
   * stops while any is still shared; a withdrawal that fails stops it with the words the share
   * commands use. Answers whether the deletion may go on.
   */
  async withdrawBeforeDeleting(ids: readonly string[]): Promise<boolean> {
    const host = this.requireHost();
    let verdict: ShareFailureVerdict = null;
    try {
      const states = await Promise.all(ids.map(async (id) => ({ documentId: id, state: await client.getDocumentShare(id) })));
      const userId = host.signedInUserId();
      // Signed in, every document with a share on record goes to the native side, which reads the
      // service for any that may serve one and skips the others without a call; a guest cannot
      // withdraw what is shown shared.
      const shared = states
        .filter(
          ({ documentId, state }) =>
            state?.status === "active" || this.sharedIds.includes(documentId) || (userId !== null && state !== null),
        )
        .map(({ documentId }) => documentId);
      if (shared.length === 0) return true;
      if (userId === null) {
        host.showError(kStillShared);
        return false;
      }
      this.bumpGenerations(shared, host.openId());
      try {
        await client.revokeDocumentShares(shared, userId);
      } finally {
        const after = await Promise.all(
          shared.map(async (id) => ({ documentId: id, state: await client.getDocumentShare(id).catch(() => undefined) })),
        );
        const read = after.filter(
          (answer): answer is { documentId: string; state: DocumentShareState | null } => answer.state !== undefined,
        );
        this.applyAnswers(read);
        const open = read.find(({ documentId }) => documentId === host.openId());
        if (open) this.showOpenShare(open.state, host.knownRevision(open.documentId));
      }
      return true;
    } catch (error) {
      verdict = await this.tellFailure(kWithdrawFailed, error);
      return false;
    } finally {
      if (verdict === "reauthenticate") host.requestSignIn("reauthentication");
    }
  }

  private async runShareOperation(
    id: string,
    failurePrefix: string,
    operation: () => Promise<DocumentShareState | null>,
    withdrawal = false,
  ): Promise<boolean> {
    const host = this.requireHost();
    let verdict: ShareFailureVerdict = null;
    this.setBusy(true, withdrawal ? id : null);
    this.bumpGenerations([id], host.openId());
    try {
      const done = await host.withDocumentBusy(id, async () => {
        const state = await operation();
        this.applyAnswers([{ documentId: id, state }]);
        if (host.openId() === id) this.showOpenShare(state, host.knownRevision(id));
        return true;
      });
      return done === true;
    } catch (error) {
      verdict = await this.tellFailure(failurePrefix, error);
      // The failed call may still have changed the share (an upload whose answer was lost stays on
      // record, unconfirmed): the shared list and the open document's state are read again.
      this.readWanted = true;
      void host.refresh();
      return false;
    } finally {
      this.setBusy(false);
      if (verdict === "reauthenticate") host.requestSignIn("reauthentication");
    }
  }

  /**
   * Tells a failed share operation in the banner after `prefix`. A service out of reach (the
   * session offline, or the connection to the sync service lost) is told as being offline, not as
   * the account platform's trouble; a session that needs confirming is told by the sign-in dialog.
   */
  private async tellFailure(prefix: string, error: unknown): Promise<ShareFailureVerdict> {
    const host = this.requireHost();
    const verdict = await host.classifyFailure(error);
    if (verdict === "offline" || (verdict === null && hasCommandErrorCode(error, "ACCOUNT_UNAVAILABLE")))
      host.showError(prefix + kShareOffline);
    else if (verdict === null) host.showError(prefix + commandErrorMessage(error, kMainWindowFallback));
    return verdict;
  }

  private requireHost(): ShareHost {
    if (this.host === null) throw new Error("share operations need the window");
    return this.host;
  }
}
