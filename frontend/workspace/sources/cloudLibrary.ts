// The cloud library of the main window: provisioning when an account becomes
// usable, the overview with its mirror records, the single-flight runner of
// the native mirror outbox with its 60-second timer, the organization chosen
// in the library panel and its cloud documents, and the cloud steps of adding
// and removing library sources. Uploads, retries and trash requests are
// native; the page only queues, triggers and shows. Results of an earlier
// account (account token) or an earlier opening or organization choice
// (library token) are dropped.

import { commandErrorMessage, kMainWindowFallback } from "../../client/commandError";
import { workspaceCommandClient as client } from "../../client/workspaceCommandClient";
import { isSignedIn, type AccountSession } from "../../account/accountSession";
import { VersionedStore } from "../../shared/versionedStore";

export interface CloudMirror {
  readonly sourceFileId: string;
  readonly state: string;
  readonly updatedAt: string;
  readonly lastErrorMessage?: string | null;
}

export interface CloudOrganization {
  readonly id: string;
  readonly name: string;
}

export interface CloudOverview {
  readonly availability: string;
  readonly message?: string | null;
  readonly organizations: readonly CloudOrganization[];
  readonly mirrors: readonly CloudMirror[];
}

export interface CloudDocument {
  readonly id: string;
  readonly title: string;
  readonly sizeBytes: number;
  readonly updatedAt: string;
}

/** The removal answer of a library source, as far as the cloud steps read it. */
export interface CloudRemoval {
  readonly sourceFileId: string;
  readonly retainedForCloudReconciliation: boolean;
  readonly cloudMirror?: CloudMirror | null;
}

export const kOutboxFullPage = 16;
export const kOutboxIntervalMs = 60_000;
export const kCloudOrganizationKey = "orvo-plen.library-cloud-organization";
export const kCloudUnavailable = "Cloud 当前不可用；本地资料库仍可正常使用。";
export const kCloudEmpty = "当前组织没有你可读取的原始文档。Plen 镜像与 Orvo·Lirra不会重复显示在这里。";

const messageOf = (error: unknown) => commandErrorMessage(error, kMainWindowFallback);

// ---- Rules without a screen.

/** One record per source; an incoming one replaces a stored one that is not newer; newest first. */
export function mergeCloudMirrors(base: readonly CloudMirror[], incoming: readonly CloudMirror[]): CloudMirror[] {
  const bySource = new Map<string, CloudMirror>();
  for (const mirror of base) bySource.set(mirror.sourceFileId, mirror);
  for (const mirror of incoming) {
    const held = bySource.get(mirror.sourceFileId);
    if (!held || mirror.updatedAt >= held.updatedAt) bySource.set(mirror.sourceFileId, mirror);
  }
  return [...bySource.values()].sort((a, b) => (a.updatedAt < b.updatedAt ? 1 : a.updatedAt > b.updatedAt ? -1 : 0));
}

/** A new overview over the held one: its fields, with a held record winning when it is not older. */
export function mergeOverview(held: CloudOverview | null, fresh: CloudOverview): CloudOverview {
  if (!held) return { ...fresh, mirrors: mergeCloudMirrors([], fresh.mirrors) };
  return { ...fresh, mirrors: mergeCloudMirrors(fresh.mirrors, held.mirrors) };
}

/** The mirror label of a library source, or null. */
export function mirrorLabel(mirror: CloudMirror | undefined): string | null {
  switch (mirror?.state) {
    case "mirrored":
      return "已镜像到 Cloud";
    case "pending_upload":
    case "uploading":
      return "Cloud 上传中";
    case "upload_failed":
      return "Cloud 待重试";
    case "remote_deleted":
      return "仅保留在 Plen";
    default:
      return null;
  }
}

/** Below 1,024 bytes "N B", else kibibytes or mebibytes with one decimal. */
export function formatCloudSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

export function formatCloudDate(text: string): string {
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return "未知日期";
  return date.toLocaleDateString("zh-CN", { year: "numeric", month: "short", day: "numeric" });
}

export function cloudDocumentMeta(document: CloudDocument): string {
  return `${formatCloudSize(document.sizeBytes)} · Cloud 原始文档 · 在 Plen 中只读`;
}

/** The text of the cloud section when the cloud is not available. */
export function unavailableText(overview: CloudOverview | null): string {
  return overview?.message ? overview.message : kCloudUnavailable;
}

/** The user id of an account the cloud library may act for, or null. */
export function eligibleUserId(session: AccountSession | null | undefined): string | null {
  if (!isSignedIn(session) || session.credentialStatus !== "active" || session.logoutCleanupPending) return null;
  return session.user.id;
}

/** What the removal confirmation adds for a source's mirror. */
export function removalConfirmationNote(mirror: CloudMirror | undefined): string {
  switch (mirror?.state) {
    case "mirrored":
    case "pending_trash":
    case "trash_failed":
      return " 对应 Cloud 副本仍为个人可见且内容未变化时，只会移到 Cloud 回收站；如果它已经共享或内容变化，Cloud 文档会被保留。";
    case "pending_upload":
      return " 尚未发出的 Cloud 上传会取消。";
    case "uploading":
    case "upload_failed":
      return " 已发出的 Cloud 上传会先按来源和内容校验进行幂等确认；资料会立即从 Plen 隐藏，但应用会暂存本地副本，待远端副本回收后自动清理。";
    default:
      return "";
  }
}

// ---- The outbox runner.

/**
 * One run of the native outbox at a time: a request during a run extends it
 * by one more pass instead of starting another; a pass of a full page (16
 * records) asks for one more; a reset makes the running run answer nothing.
 */
export class CloudMirrorOutboxRunner {
  private generation = 0;
  private requests = 0;
  private active: Promise<CloudMirror[]> | null = null;

  constructor(private readonly processPage: () => Promise<readonly CloudMirror[]>) {}

  process(): Promise<CloudMirror[]> {
    this.requests += 1;
    if (this.active) return this.active;
    const generation = this.generation;
    const run = (async () => {
      let merged: CloudMirror[] = [];
      for (;;) {
        const seen = this.requests;
        let full: boolean;
        try {
          const page = await this.processPage();
          merged = mergeCloudMirrors(merged, page);
          full = page.length >= kOutboxFullPage;
        } catch (error) {
          if (generation !== this.generation) return [];
          if (this.requests > seen) continue;
          throw error;
        }
        if (generation !== this.generation) return [];
        if (!full && this.requests === seen) return merged;
      }
    })();
    const tracked: Promise<CloudMirror[]> = run.finally(() => {
      if (this.active === tracked) this.active = null;
    });
    this.active = tracked;
    return tracked;
  }

  reset(): void {
    this.generation += 1;
    this.requests = 0;
    this.active = null;
  }
}

// ---- The store.

export interface CloudLibraryHost {
  /** The library's error line. */
  setLibraryError(message: string | null): void;
  readonly storage?: Pick<Storage, "getItem" | "setItem"> | null;
  readonly timers?: { setInterval(run: () => void, ms: number): unknown; clearInterval(handle: unknown): void };
}

function readOrganization(host: CloudLibraryHost): string | null {
  try {
    return (host.storage ?? globalThis.localStorage)?.getItem(kCloudOrganizationKey) ?? null;
  } catch {
    return null;
  }
}

function storeOrganization(host: CloudLibraryHost, id: string): void {
  try {
    (host.storage ?? globalThis.localStorage)?.setItem(kCloudOrganizationKey, id);
  } catch {
    // Remembering the choice is a convenience only.
  }
}

export class CloudLibraryStore extends VersionedStore {
  overview: CloudOverview | null = null;
  documents: CloudDocument[] = [];
  loading = false;
  selectedOrganizationId: string | null = null;
  accountToken = 0;
  libraryToken = 0;
  readonly runner = new CloudMirrorOutboxRunner(async () => await client.processCloudMirrorOutbox());
  // undefined until the first account is told (and again once disposed).
  private userId: string | null | undefined = undefined;
  private timer: unknown = null;

  constructor(private readonly host: CloudLibraryHost) {
    super();
  }

  private get timers() {
    return (
      this.host.timers ?? {
        setInterval: (run: () => void, ms: number) => setInterval(run, ms),
        clearInterval: (handle: unknown) => clearInterval(handle as ReturnType<typeof setInterval>),
      }
    );
  }

  /** The mirror record of a source, when an overview is held. */
  mirrorOf(sourceFileId: string): CloudMirror | undefined {
    return this.overview?.mirrors.find((mirror) => mirror.sourceFileId === sourceFileId);
  }

  /** Merges records from any command into the held overview (nothing without one). */
  mergeMirrors(records: readonly CloudMirror[]): void {
    if (!this.overview || records.length === 0) return;
    this.overview = { ...this.overview, mirrors: mergeCloudMirrors(this.overview.mirrors, records) };
    this.changed();
  }

  private mergeFreshOverview(fresh: CloudOverview): void {
    this.overview = mergeOverview(this.overview, fresh);
    this.changed();
  }

  /** Runs the outbox; the records merged, or null when the account changed meanwhile. Throws a failing run. */
  async processOutbox(): Promise<CloudMirror[] | null> {
    const token = this.accountToken;
    const records = await this.runner.process();
    if (token !== this.accountToken) return null;
    this.mergeMirrors(records);
    return records;
  }

  private quietOutbox(): void {
    this.processOutbox().catch(() => undefined);
  }

  private stopTimer(): void {
    if (this.timer !== null) this.timers.clearInterval(this.timer);
    this.timer = null;
  }

  /** The eligible account's user id changed (null: none). */
  accountChanged(userId: string | null): void {
    if (userId === this.userId) return;
    this.userId = userId;
    this.runner.reset();
    this.libraryToken += 1;
    this.accountToken += 1;
    this.overview = null;
    this.documents = [];
    this.loading = false;
    this.selectedOrganizationId = null;
    this.stopTimer();
    this.changed();
    if (userId === null) return;
    const token = this.accountToken;
    this.timer = this.timers.setInterval(() => this.quietOutbox(), kOutboxIntervalMs);
    void (async () => {
      try {
        const provision = await client.provisionCloudIntegration();
        if (token !== this.accountToken || provision?.availability !== "available") return;
        const overview = await client.getCloudLibraryOverview();
        if (token !== this.accountToken) return;
        this.mergeFreshOverview(overview);
        await this.processOutbox();
      } catch {
        // The section shows the unavailable text.
      }
    })();
  }

  /** Stops the timer for good (the window goes). */
  dispose(): void {
    this.stopTimer();
    this.runner.reset();
    this.accountToken += 1;
    this.userId = undefined;
  }

  private async loadDocuments(token: number, organizationId: string): Promise<void> {
    this.documents = [];
    this.loading = true;
    this.changed();
    try {
      const documents = await client.listCloudDocuments(organizationId);
      if (token !== this.libraryToken) return;
      this.documents = [...documents];
    } catch (error) {
      if (token === this.libraryToken) this.host.setLibraryError(`Cloud 资料暂不可用；本地资料不受影响：${messageOf(error)}`);
    } finally {
      if (token === this.libraryToken) {
        this.loading = false;
        this.changed();
      }
    }
  }

  /** Each opening of the library panel. */
  async libraryOpened(): Promise<void> {
    const token = ++this.libraryToken;
    this.host.setLibraryError(null);
    this.changed();
    try {
      const overview = await client.getCloudLibraryOverview();
      if (token !== this.libraryToken) return;
      this.mergeFreshOverview(overview);
    } catch (error) {
      if (token === this.libraryToken) this.host.setLibraryError(`Cloud 资料暂不可用；本地资料不受影响：${messageOf(error)}`);
      return;
    }
    const organizations = this.overview?.organizations ?? [];
    const stored = readOrganization(this.host);
    const chosen = organizations.find((organization) => organization.id === stored) ?? organizations[0];
    if (!chosen) {
      this.selectedOrganizationId = null;
      this.documents = [];
      this.changed();
      return;
    }
    this.selectedOrganizationId = chosen.id;
    await this.loadDocuments(token, chosen.id);
  }

  libraryClosed(): void {
    this.libraryToken += 1;
    this.loading = false;
    this.changed();
  }

  async chooseOrganization(organizationId: string): Promise<void> {
    if (organizationId === this.selectedOrganizationId) return;
    const token = ++this.libraryToken;
    this.selectedOrganizationId = organizationId;
    this.host.setLibraryError(null);
    storeOrganization(this.host, organizationId);
    this.documents = [];
    this.loading = true;
    this.changed();
    try {
      const documents = await client.listCloudDocuments(organizationId);
      if (token !== this.libraryToken) return;
      this.documents = [...documents];
    } catch (error) {
      if (token === this.libraryToken) this.host.setLibraryError(messageOf(error));
    } finally {
      if (token === this.libraryToken) {
        this.loading = false;
        this.changed();
      }
    }
  }

  /** The destination dialog confirmed an organization. */
  rememberDestination(organizationId: string): void {
    storeOrganization(this.host, organizationId);
  }

  // ---- Cloud steps of the library's add and remove flows.

  /** Queues one promoted source; the record merged. Throws the command's failure. */
  async queueUpload(sourceFileId: string, organizationId: string): Promise<void> {
    const mirror = await client.queueCloudMirrorUpload(sourceFileId, organizationId);
    this.mergeMirrors([mirror]);
  }

  /** After files were added to an organization: the outbox run, and the text to show, if any. */
  async noteAfterAdding(): Promise<string | null> {
    try {
      const records = await this.processOutbox();
      if (records === null) return null;
      const open = records
        .filter((record) => record.state === "upload_failed" || record.state === "protected")
        .map((record) => record.lastErrorMessage || "Cloud 镜像暂未完成，将在后台重试");
      return open.length > 0 ? `资料已保存在 Plen；Cloud 镜像未全部完成：${open.join("；")}` : null;
    } catch (error) {
      return `资料已保存在 Plen；Cloud 镜像将在后台重试：${messageOf(error)}`;
    }
  }

  /**
   * After a source left the library: `show` first tells what happens, then the
   * outbox runs and the answer is the final text (null: keep the first).
   */
  async noteAfterRemoval(removal: CloudRemoval, show: (message: string) => void): Promise<string | null> {
    const mirror = removal.cloudMirror;
    if (!mirror) return null;
    this.mergeMirrors([mirror]);
    if (!["pending_trash", "trash_failed", "detached", "uploading", "upload_failed"].includes(mirror.state)) return null;
    const trashing = mirror.state === "pending_trash" || mirror.state === "trash_failed";
    const retainedText = "资料已从 Plen 资料库移除；应用会暂存本地副本，待确认已发出的 Cloud 上传并清理远端副本后自动删除。";
    const retryText = "资料已从 Plen 移除；Cloud 回收站操作将在联网后重试。";
    if (removal.retainedForCloudReconciliation)
      show("资料已从 Plen 资料库移除；应用会暂存本地副本，并在后台确认 Cloud 上传后清理远端副本。");
    else if (trashing) show("资料已从 Plen 移除；Cloud 回收站操作正在后台处理。");
    try {
      const records = await this.processOutbox();
      if (records === null) return null;
      const record = records.find((entry) => entry.sourceFileId === removal.sourceFileId);
      if (record?.state === "protected")
        return record.lastErrorMessage || "资料已从 Plen 移除；Cloud 文档已共享或内容已变化，因此予以保留。";
      if (record?.state === "trash_failed") return retryText;
      if (removal.retainedForCloudReconciliation && (!record || ["detached", "uploading", "upload_failed"].includes(record.state)))
        return retainedText;
      return null;
    } catch {
      return removal.retainedForCloudReconciliation ? retainedText : retryText;
    }
  }
}
