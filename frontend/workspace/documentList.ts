// The workspace's lists as the sidebar shows them: the document summaries (by
// last change), the notebooks, the companion's documents and its unread ones,
// the workspace's id and whether the start-up data came. Its own change
// signal; the workspace store holds one, passes its changes on and runs the
// operations that change it.

import { VersionedStore } from "../shared/versionedStore";
import { byUpdatedAtDescending, type BootstrapData, type DocumentSummary, type Notebook } from "./types";

export class DocumentListStore extends VersionedStore {
  /** Every document's summary, the last changed first; changed in place. */
  documents: DocumentSummary[] = [];
  notebooks: Notebook[] = [];
  /** The companion's documents. */
  lirraIds = new Set<string>();
  /** The companion's documents not read yet. */
  unreadLirraIds = new Set<string>();
  workspaceId: string | null = null;
  /** Whether the start-up data came. */
  ready = false;

  summary(id: string): DocumentSummary | undefined {
    return this.documents.find((document) => document.id === id);
  }

  /** Takes a document's summary in at its place by last change. */
  putSummary(summary: DocumentSummary): void {
    const index = this.documents.findIndex((entry) => entry.id === summary.id);
    if (index >= 0) this.documents[index] = summary;
    else this.documents.push(summary);
    this.documents.sort(byUpdatedAtDescending);
    this.changed();
  }

  /** The notebooks and the companion's sets the native side answered (start-up, refresh). */
  followLists(data: BootstrapData): void {
    this.notebooks = [...data.notebooks];
    this.lirraIds = new Set(data.lirraDocumentIds);
    this.unreadLirraIds = new Set(data.unreadLirraDocumentIds);
    this.changed();
  }

  /** The companion's document `id` was read. */
  markRead(id: string): void {
    if (this.unreadLirraIds.delete(id)) this.changed();
  }
}
