import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installShellTransport } from "../../client/transport";
import {
  CloudLibraryStore,
  CloudMirrorOutboxRunner,
  eligibleUserId,
  formatCloudDate,
  formatCloudSize,
  kCloudOrganizationKey,
  mergeCloudMirrors,
  mergeOverview,
  mirrorLabel,
  removalConfirmationNote,
  type CloudMirror,
} from "../../workspace/sources/cloudLibrary";
import { SourceLibraryStore, type SourceInputFile } from "../../workspace/sources/sourceLibrary";
import type { CloudMirror as AnsweredMirror } from "../../client/generated/commandContract";
import { FakeShell } from "../support/fakeShell";
import { fixtureSourceFile } from "../support/recordFixtures";

function mirror(sourceFileId: string, updatedAt: string, state = "mirrored", extra: Partial<AnsweredMirror> = {}): AnsweredMirror {
  return {
    sourceFileId,
    workspaceId: "w1",
    tenantId: "org-1",
    cloudDocumentId: null,
    contentHash: `hash-${sourceFileId}`,
    state,
    cloudContentVersion: null,
    lastErrorCode: null,
    lastErrorMessage: null,
    createdAt: updatedAt,
    updatedAt,
    ...extra,
  };
}

function page(count: number, prefix: string): CloudMirror[] {
  return Array.from({ length: count }, (_, i) => mirror(`${prefix}${i}`, `2026-12-14T10:00:${String(i).padStart(2, "0")}.000Z`));
}

/** A page answer the test releases. */
function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("CloudMirrorOutboxRunner", () => {
  it("takes one more pass after a full page and stops after a shorter one", async () => {
    const pages = [page(16, "a"), page(15, "b"), page(3, "c")];
    let passes = 0;
    const runner = new CloudMirrorOutboxRunner(() => Promise.resolve(pages[passes++]!));
    const records = await runner.process();
    expect(passes).toBe(2);
    expect(records).toHaveLength(31);
    expect(records[0]!.updatedAt >= records[1]!.updatedAt).toBe(true);
  });

  it("answers requests made during a pass with exactly one further pass", async () => {
    const answers = [deferred<CloudMirror[]>(), deferred<CloudMirror[]>(), deferred<CloudMirror[]>()];
    let passes = 0;
    const runner = new CloudMirrorOutboxRunner(() => answers[passes++]!.promise);
    const first = runner.process();
    const second = runner.process();
    const third = runner.process();
    expect(second).toBe(first);
    expect(third).toBe(first);
    answers[0]!.resolve([mirror("x", "2026-12-14T10:00:00.000Z")]);
    await flush();
    expect(passes).toBe(2);
    answers[1]!.resolve([]);
    const records = await first;
    expect(passes).toBe(2);
    expect(records.map((record) => record.sourceFileId)).toEqual(["x"]);
  });

  it("repeats a failing pass only when more was asked during it", async () => {
    const answers = [deferred<CloudMirror[]>(), deferred<CloudMirror[]>()];
    let passes = 0;
    const runner = new CloudMirrorOutboxRunner(() => answers[passes++]!.promise);
    const run = runner.process();
    void runner.process();
    answers[0]!.reject(new Error("down"));
    await flush();
    expect(passes).toBe(2);
    answers[1]!.reject(new Error("still down"));
    await expect(run).rejects.toThrow("still down");
  });

  it("answers nothing once reset, and starts afresh", async () => {
    const answer = deferred<CloudMirror[]>();
    const runner = new CloudMirrorOutboxRunner(() => answer.promise);
    const run = runner.process();
    runner.reset();
    answer.resolve(page(16, "a"));
    expect(await run).toEqual([]);
    const again = new CloudMirrorOutboxRunner(() => Promise.resolve(page(2, "b")));
    expect(await again.process()).toHaveLength(2);
  });
});

describe("cloud library rules", () => {
  it("merges by source with ties going to the incoming record, newest first", () => {
    const held = [mirror("a", "2026-01-02T00:00:00.000Z", "uploading"), mirror("b", "2026-01-01T00:00:00.000Z")];
    const merged = mergeCloudMirrors(held, [mirror("a", "2026-01-02T00:00:00.000Z", "mirrored"), mirror("c", "2026-01-03T00:00:00.000Z")]);
    expect(merged.map((record) => `${record.sourceFileId}:${record.state}`)).toEqual(["c:mirrored", "a:mirrored", "b:mirrored"]);
    expect(mergeCloudMirrors(merged, [mirror("c", "2025-12-31T00:00:00.000Z", "uploading")])[0]!.state).toBe("mirrored");
  });

  it("keeps a held record of the same time when a new overview arrives", () => {
    const held = { availability: "available", organizations: [], mirrors: [mirror("a", "2026-01-02T00:00:00.000Z", "mirrored")] };
    const fresh = {
      availability: "offline",
      message: "m",
      organizations: [],
      mirrors: [mirror("a", "2026-01-02T00:00:00.000Z", "uploading"), mirror("b", "2026-01-01T00:00:00.000Z")],
    };
    const merged = mergeOverview(held, fresh);
    expect(merged.availability).toBe("offline");
    expect(merged.mirrors.map((record) => record.state)).toEqual(["mirrored", "mirrored"]);
  });

  it("labels, sizes, dates and confirmation notes", () => {
    const labels = ["mirrored", "pending_upload", "uploading", "upload_failed", "remote_deleted", "protected", "detached"].map((state) =>
      mirrorLabel(mirror("a", "t", state)),
    );
    expect(labels).toEqual(["已镜像到 Cloud", "Cloud 上传中", "Cloud 上传中", "Cloud 待重试", "仅保留在 Plen", null, null]);
    expect(mirrorLabel(undefined)).toBeNull();
    expect([0, 1023, 1024, 1536, 1024 * 1024 - 1, 5 * 1024 * 1024 + 100].map(formatCloudSize)).toEqual([
      "0 B",
      "1023 B",
      "1.0 KB",
      "1.5 KB",
      "1024.0 KB",
      "5.0 MB",
    ]);
    expect(formatCloudDate("nonsense")).toBe("未知日期");
    expect(formatCloudDate("2026-03-05T12:00:00Z")).toContain("2026");
    expect(removalConfirmationNote(mirror("a", "t", "pending_upload"))).toBe(" 尚未发出的 Cloud 上传会取消。");
    expect(removalConfirmationNote(undefined)).toBe("");
  });

  it("acts only for an active account without pending clean-up", () => {
    const base = {
      status: "authenticated" as const,
      user: { id: "u1", displayName: "Ada" },
      credentialStatus: "active" as const,
      logoutCleanupPending: false,
    };
    expect(eligibleUserId(base as never)).toBe("u1");
    expect(eligibleUserId({ ...base, credentialStatus: "offline" } as never)).toBeNull();
    expect(eligibleUserId({ ...base, logoutCleanupPending: true } as never)).toBeNull();
    expect(eligibleUserId({ status: "guest", configured: true, logoutCleanupPending: false })).toBeNull();
  });
});

describe("CloudLibraryStore", () => {
  let shell: FakeShell;
  const intervals = new Map<number, () => void>();
  let nextHandle = 1;
  const timers = {
    setInterval: (run: () => void) => {
      intervals.set(nextHandle, run);
      return nextHandle++;
    },
    clearInterval: (handle: unknown) => {
      intervals.delete(handle as number);
    },
  };
  const stored = new Map<string, string>();
  const storage = {
    getItem: (key: string) => stored.get(key) ?? null,
    setItem: (key: string, value: string) => void stored.set(key, value),
  };
  const overview = {
    availability: "available",
    message: null,
    organizations: [
      { id: "org-1", name: "Team", role: "member" },
      { id: "org-2", name: "Lab", role: "member" },
    ],
    mirrors: [],
  };

  beforeEach(() => {
    shell = new FakeShell();
    installShellTransport(shell);
    intervals.clear();
    stored.clear();
    shell.answer("provision_cloud_integration", () => ({ availability: "available", created: false, organizations: [], message: null }));
    shell.answer("get_cloud_library_overview", () => overview);
    shell.answer("process_cloud_mirror_outbox", () => []);
    shell.answer("list_cloud_documents", () => [
      {
        id: "d1",
        title: "Plan",
        originalFilename: "plan.pdf",
        mimeType: "application/pdf",
        sizeBytes: 10,
        sha256: "00",
        status: "ready",
        updatedAt: "2026-01-01T00:00:00Z",
        source: {},
      },
    ]);
  });
  afterEach(() => installShellTransport(undefined));

  it("provisions for an eligible account and stops its timer on sign-out", async () => {
    const cloud = new CloudLibraryStore({ setLibraryError: () => undefined, storage, timers });
    cloud.accountChanged("u1");
    await flush();
    expect(shell.commands()).toEqual(["provision_cloud_integration", "get_cloud_library_overview", "process_cloud_mirror_outbox"]);
    expect(intervals.size).toBe(1);
    [...intervals.values()][0]!();
    await flush();
    expect(shell.commands().filter((command) => command === "process_cloud_mirror_outbox")).toHaveLength(2);
    cloud.accountChanged(null);
    expect(intervals.size).toBe(0);
    expect(cloud.overview).toBeNull();
  });

  it("opens the library on the stored organization, or the first when it is gone", async () => {
    const cloud = new CloudLibraryStore({ setLibraryError: () => undefined, storage, timers });
    stored.set(kCloudOrganizationKey, "org-2");
    await cloud.libraryOpened();
    expect(cloud.selectedOrganizationId).toBe("org-2");
    expect(shell.lastBody("list_cloud_documents")).toEqual({ tenantId: "org-2" });
    expect(cloud.documents).toHaveLength(1);
    stored.set(kCloudOrganizationKey, "org-9");
    await cloud.libraryOpened();
    expect(cloud.selectedOrganizationId).toBe("org-1");
  });

  it("keeps both added files when the second cannot be queued, and says which", async () => {
    const cloud = new CloudLibraryStore({ setLibraryError: () => undefined, storage, timers });
    const library = new SourceLibraryStore({ addPendingSourceWork: () => undefined, showError: () => undefined });
    library.cloud = cloud;
    let created = 0;
    const idOf = (body: unknown) => String((body as { sourceFileId: string }).sourceFileId);
    shell.answer("create_source_file", () => fixtureSourceFile({ id: `s${++created}`, lifecycle: "temporary", parseStatus: "pending" }));
    shell.answer("parse_source_file", (body) => fixtureSourceFile({ id: idOf(body), lifecycle: "temporary", parseStatus: "ready" }));
    shell.answer("promote_source_file", (body) =>
      fixtureSourceFile({ id: idOf(body), lifecycle: "workspace-knowledge", parseStatus: "ready" }),
    );
    shell.answer("queue_cloud_mirror_upload", (body) => {
      if (idOf(body) === "s2") throw { code: "NOT_FOUND", message: "资料不存在" };
      return mirror(idOf(body), "2026-01-01T00:00:00.000Z", "pending_upload");
    });
    const file = (name: string): SourceInputFile => ({
      name,
      type: "text/markdown",
      size: 4,
      lastModified: 1,
      arrayBuffer: () => Promise.resolve(new ArrayBuffer(4)),
    });
    await library.addLibraryFiles([file("a.md"), file("b.md")], "org-1");
    expect(library.library.map((source) => source.id).sort()).toEqual(["s1", "s2"]);
    expect(library.libraryError).toBe("资料已保存在 Plen；Cloud 镜像未全部排队：“b.md”：资料不存在");
    expect(shell.commands()).toContain("process_cloud_mirror_outbox");
  });
});
