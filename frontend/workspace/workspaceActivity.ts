// What runs in the workspace and what the window tells of it: operations
// pending, documents busy (one operation or a batch), the source work an
// update or an account change waits for, the error banner and the notice of
// an archived or deleted document. Its own change signal; the workspace store
// holds one, passes its changes on and runs the operations that change it.

import { VersionedStore } from "../shared/versionedStore";

export interface ActionNotice {
  readonly documentId: string;
  readonly title: string;
  readonly kind: "archived" | "deleted";
}

export class WorkspaceActivityStore extends VersionedStore {
  /** Workspace operations running. */
  pendingOperations = 0;
  /** Mutations running that asked to be counted as busy. */
  trackedBusy = 0;
  /** Whether a batch runs. */
  batchBusy = false;
  /** The documents an operation or a batch holds. */
  readonly busy = new Set<string>();
  /** Source work running. */
  pendingSourceWork = 0;
  errorBanner: string | null = null;
  /** The banner tells a refused change of a document's structure: operations started by held input do not clear it. */
  refusalShown = false;
  /** The document whose text the banner tells of (a refused save of it), if any: it is told when that document shows. */
  bannerDocument: string | null = null;
  notice: ActionNotice | null = null;

  showError(message: string | null): void {
    this.errorBanner = message;
    this.refusalShown = false;
    this.bannerDocument = null;
    this.changed();
  }

  setNotice(notice: ActionNotice | null): void {
    this.notice = notice;
    this.changed();
  }

  /** Source work started (a positive count) or ended (a negative one). */
  addPendingSourceWork(by: number): void {
    this.pendingSourceWork = Math.max(0, this.pendingSourceWork + by);
    this.changed();
  }
}
