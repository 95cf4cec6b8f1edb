import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installShellTransport } from "../../client/transport";
import { locatorExcerpt } from "../../workspace/sources/SourceLocatorPanel";
import { SourceLibraryStore, type SourceInputFile } from "../../workspace/sources/sourceLibrary";
import {
  attachmentsFromUnbound,
  filterSources,
  formatByteSize,
  isSupportedSourceFile,
  locationText,
  SOURCE_FILE_ACCEPT,
  sourceReferenceTargets,
  taskSourceIds,
  upsertSource,
  validateLibraryFiles,
  validateTaskAttachments,
} from "../../workspace/sources/sourceRules";
import type { SourceFile as GeneratedSourceFile } from "../../client/generated/commandContract";
import { FakeShell } from "../support/fakeShell";
import { fixtureSourceFile } from "../support/recordFixtures";

const MiB = 1024 * 1024;

function file(name: string, size = 10, type = ""): SourceInputFile {
  return { name, type, size, lastModified: 1_700_000_000_000, arrayBuffer: () => Promise.resolve(new ArrayBuffer(size)) };
}

function source(id: string, extra: Partial<GeneratedSourceFile> = {}): GeneratedSourceFile {
  return fixtureSourceFile({
    id,
    fileName: `${id}.md`,
    mediaType: "text/markdown",
    format: "markdown",
    byteSize: 10,
    chunkCount: 1,
    modifiedAt: "2026-01-01T00:00:00Z",
    updatedAt: "2026-01-01T00:00:00Z",
    lifecycle: "temporary",
    parseStatus: "ready",
    ...extra,
  });
}

describe("limits checked before anything is sent", () => {
  const pdfs = (n: number, size = 10) => Array.from({ length: n }, (_, i) => file(`f${i}.pdf`, size));
  const cases: { name: string; listed: [number, number]; files: SourceInputFile[]; task: string | null; library: string | null }[] = [
    { name: "17 files on an empty composer", listed: [0, 0], files: pdfs(17), task: "单个任务最多可使用 16 份资料", library: null },
    { name: "16 files", listed: [0, 0], files: pdfs(16), task: null, library: null },
    {
      name: "an unsupported presentation among three PDFs names it",
      listed: [0, 0],
      files: [...pdfs(3), file("deck.key", 10, "application/x-iwork-keynote-sffkey")],
      task: "不支持“deck.key”的格式；可添加 PDF、DOCX、PPTX、TXT 或 Markdown",
      library: "不支持“deck.key”的格式；可添加 PDF、DOCX、PPTX、TXT 或 Markdown",
    },
    {
      name: "three 40 MiB files with 90 MiB listed",
      listed: [1, 90 * MiB],
      files: pdfs(3, 40 * MiB),
      task: "任务资料总大小不能超过 200 MiB",
      library: null,
    },
    {
      name: "two files of 120 MiB with 90 MiB listed",
      listed: [1, 90 * MiB],
      files: pdfs(2, 60 * MiB),
      task: "“f0.pdf”超过 50 MiB 限制",
      library: "“f0.pdf”超过 50 MiB 限制",
    },
    { name: "exactly 50 MiB", listed: [0, 0], files: pdfs(1, 50 * MiB), task: null, library: null },
    {
      name: "one byte over 50 MiB",
      listed: [0, 0],
      files: pdfs(1, 50 * MiB + 1),
      task: "“f0.pdf”超过 50 MiB 限制",
      library: "“f0.pdf”超过 50 MiB 限制",
    },
    {
      name: "format before count",
      listed: [16, 0],
      files: [file("a.exe")],
      task: "不支持“a.exe”的格式；可添加 PDF、DOCX、PPTX、TXT 或 Markdown",
      library: "不支持“a.exe”的格式；可添加 PDF、DOCX、PPTX、TXT 或 Markdown",
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      expect(validateTaskAttachments(c.listed[0], c.listed[1], c.files)).toBe(c.task);
      expect(validateLibraryFiles(c.files)).toBe(c.library);
    });
  }

  it("accepts by extension or media type", () => {
    const table: [string, string, boolean][] = [
      ["NOTES.MARKDOWN", "", true],
      ["README", "text/markdown", true],
      ["report.Pdf", "", true],
      ["notes.mdown", "", true],
      ["slides.ppt", "", false],
      ["archive.zip", "application/zip", false],
      ["plain", "text/plain", true],
    ];
    for (const [name, type, accepted] of table) expect(isSupportedSourceFile({ name, type }), name).toBe(accepted);
    expect(SOURCE_FILE_ACCEPT.startsWith(".pdf,.docx,.pptx,.txt,.text,.md,.markdown,.mdown,application/pdf,")).toBe(true);
  });
});

describe("texts", () => {
  it("byte sizes", () => {
    const table: [number, string][] = [
      [0, "0 B"],
      [1023, "1023 B"],
      [1024, "1.0 KB"],
      [1536, "1.5 KB"],
      [1_048_575, "1024.0 KB"],
      [1_048_576, "1.0 MB"],
      [52_428_800, "50.0 MB"],
    ];
    for (const [bytes, text] of table) expect(formatByteSize(bytes)).toBe(text);
  });

  it("locations", () => {
    expect(locationText("pptx", null, 3)).toBe("第 3 张幻灯片");
    expect(locationText("pdf", null, 3)).toBe("第 3 页");
    expect(locationText("docx", "Intro", null)).toBe("Intro");
    expect(locationText("pdf", "Intro", 2)).toBe("Intro · 第 2 页");
    expect(locationText("text", null, null)).toBe("");
  });

  it("a citation whose chunk is gone shows its snapshot, not another chunk", () => {
    const citation = {
      id: "c",
      sourceFileId: "s",
      chunkId: "gone",
      fileName: "deck.pptx",
      heading: null,
      pageNumber: 3,
      excerpt: "saved words",
    };
    const excerpt = locatorExcerpt({
      locator: null,
      locatorTarget: { sourceFileId: "s", sourceChunkId: "gone", fallbackCitation: citation },
    });
    expect(excerpt).toEqual({ text: "saved words", snapshot: true, location: "第 3 页" });
    const located = locatorExcerpt({
      locator: { source: source("s", { format: "pptx" }), chunk: { text: "live words", heading: null, pageNumber: 3 } },
      locatorTarget: { sourceFileId: "s" },
    });
    expect(located).toEqual({ text: "live words", snapshot: false, location: "第 3 张幻灯片" });
    // Absent and null chunk read alike.
    const bare = locatorExcerpt({ locator: { source: source("s"), chunk: null }, locatorTarget: { sourceFileId: "s" } });
    expect(bare.text).toBeNull();
  });

  it("offers library sources as @ targets", () => {
    expect(sourceReferenceTargets([source("a", { fileName: "Deck.pptx", format: "pptx", parseStatus: "stale" })])).toEqual([
      { kind: "source", id: "a", label: "Deck.pptx", status: "stale", subtitle: "PPTX · 工作区资料" },
    ]);
  });

  it("filters by name, format and status label", () => {
    const list = [source("a", { fileName: "Alpha.pdf", format: "pdf" }), source("b", { fileName: "beta.md", parseStatus: "failed" })];
    expect(filterSources(list, "  ALPHA ").map((s) => s.id)).toEqual(["a"]);
    expect(filterSources(list, "解析失败").map((s) => s.id)).toEqual(["b"]);
    expect(filterSources(list, "markdown").map((s) => s.id)).toEqual(["b"]);
    expect(filterSources(list, "").length).toBe(2);
  });

  it("keeps the library newest first when a source is inserted or replaced", () => {
    const older = source("a", { updatedAt: "2026-01-01T00:00:00Z" });
    const newer = source("b", { updatedAt: "2026-02-01T00:00:00Z" });
    const list = upsertSource([older], newer);
    expect(list.map((s) => s.id)).toEqual(["b", "a"]);
    expect(upsertSource(list, { ...older, updatedAt: "2026-03-01T00:00:00Z" }).map((s) => s.id)).toEqual(["a", "b"]);
  });
});

describe("attachment rows rebuilt at start-up", () => {
  it("shows cut-off imports as failed and keeps parse errors", () => {
    const rows = attachmentsFromUnbound([
      source("p", { parseStatus: "pending" }),
      source("q", { parseStatus: "parsing" }),
      source("f", { parseStatus: "failed", parseError: "坏文件" }),
      source("r"),
    ]);
    expect(rows.map((row) => [row.clientId, row.status, row.error])).toEqual([
      ["p", "failed", "上次导入未完成，请移除后重新添加"],
      ["q", "failed", "上次导入未完成，请移除后重新添加"],
      ["f", "failed", "坏文件"],
      ["r", "ready", undefined],
    ]);
    // A failed parse is still sent with the task; a cut-off import whose source is pending is not.
    expect(taskSourceIds(rows)).toEqual(["f", "r"]);
  });
});

describe("the source chain", () => {
  let shell: FakeShell;
  let pending = 0;
  let banner: string | null = null;
  beforeEach(() => {
    shell = new FakeShell().install();
    pending = 0;
    banner = null;
  });
  afterEach(() => installShellTransport(undefined));

  const library = () =>
    new SourceLibraryStore({
      addPendingSourceWork: (by) => {
        pending += by;
      },
      showError: (message) => {
        banner = message;
      },
    });

  it("adding three files where the second cannot be parsed keeps the others and deletes its copy", async () => {
    let next = 0;
    shell
      .answer("create_source_file", () => source(`s${++next}`, { parseStatus: "pending" }))
      .answer("parse_source_file", (body) => {
        const id = (body as { sourceFileId: string }).sourceFileId;
        return id === "s2" ? source(id, { parseStatus: "failed", parseError: "无法读取" }) : source(id);
      })
      .answer("promote_source_file", (body) =>
        source((body as { sourceFileId: string }).sourceFileId, { lifecycle: "workspace-knowledge" }),
      );
    const store = library();
    await store.addLibraryFiles([file("one.md"), file("two.md"), file("three.md")]);
    expect(store.library.map((s) => s.id).sort()).toEqual(["s1", "s3"]);
    expect(store.libraryError).toBe("“two.md”：无法读取");
    expect(shell.calls.filter((call) => call.command === "delete_source_file").map((call) => call.body)).toEqual([{ sourceFileId: "s2" }]);
    expect(store.libraryAdding).toBe(false);
    expect(pending).toBe(0);
  });

  it("a failed clean-up is named in the error", async () => {
    shell
      .answer("create_source_file", () => source("s1", { parseStatus: "pending" }))
      .answer("parse_source_file", () => source("s1", { parseStatus: "failed" }))
      .answer("delete_source_file", () => {
        throw { code: "LOCAL_SOURCE_IO_ERROR", message: "denied" };
      });
    const store = library();
    await store.addLibraryFiles([file("bad.pdf")]);
    expect(store.libraryError).toBe("“bad.pdf”：资料解析失败（临时副本清理失败）");
  });

  it("attachments run one at a time and a failed parse stays listed with its error", async () => {
    let next = 0;
    shell
      .answer("create_source_file", () => source(`s${++next}`, { parseStatus: "pending" }))
      .answer("parse_source_file", (body) => {
        const id = (body as { sourceFileId: string }).sourceFileId;
        return id === "s1" ? source(id, { parseStatus: "failed", parseError: "PDF 文本提取失败" }) : source(id);
      });
    const store = library();
    await store.attachComposerFiles([file("a.pdf"), file("b.md")]);
    expect(store.attachments.map((row) => [row.fileName, row.status, row.error])).toEqual([
      ["a.pdf", "failed", "PDF 文本提取失败"],
      ["b.md", "ready", undefined],
    ]);
    expect(shell.commands()).toEqual(["create_source_file", "parse_source_file", "create_source_file", "parse_source_file"]);
    expect(taskSourceIds(store.attachments)).toEqual(["s1", "s2"]);
    expect(pending).toBe(0);
    await store.attachComposerFiles(Array.from({ length: 15 }, (_, i) => file(`x${i}.md`)));
    expect(banner).toBe("单个任务最多可使用 16 份资料");
    expect(store.attachments.length).toBe(2);
  });

  it("the library list is asked for once while one request runs, and not again once answered", async () => {
    let answered = 0;
    shell.answer("list_workspace_knowledge_sources", () => {
      answered += 1;
      return answered === 1 ? [source("a", { lifecycle: "workspace-knowledge" })] : [];
    });
    const store = library();
    await Promise.all([store.ensureLibraryList(), store.ensureLibraryList()]);
    await store.ensureLibraryList();
    expect(answered).toBe(1);
    expect(store.library.map((s) => s.id)).toEqual(["a"]);
    expect(store.libraryLoaded).toBe(true);
    expect(pending).toBe(0);
  });

  it("a failed library listing is retried by the next request", async () => {
    let fail = true;
    shell.answer("list_workspace_knowledge_sources", () => {
      if (fail) throw { code: "STORAGE_ERROR", message: "busy" };
      return [source("a", { lifecycle: "workspace-knowledge" })];
    });
    const store = library();
    await store.ensureLibraryList();
    expect(banner).toContain("busy");
    expect(store.libraryLoaded).toBe(false);
    fail = false;
    await store.ensureLibraryList();
    expect(store.library.map((s) => s.id)).toEqual(["a"]);
  });

  it("removing a library source a task still uses marks it as a task attachment in the document's list", async () => {
    shell
      .answer("list_document_source_files", () => [source("s1", { lifecycle: "workspace-knowledge" }), source("s2")])
      .answer("remove_workspace_knowledge_source", (body) => ({
        sourceFileId: (body as { sourceFileId: string }).sourceFileId,
        retainedForTaskHistory: true,
        retainedForCloudReconciliation: false,
        cloudMirror: null,
      }));
    const store = library();
    store.library = [source("s1", { lifecycle: "workspace-knowledge" })];
    await store.loadDocumentSources("doc-1");
    expect(await store.removeLibrarySource("s1")).toBe(true);
    expect(store.library).toEqual([]);
    expect(store.documentSources.map((s) => [s.id, s.lifecycle])).toEqual([
      ["s1", "temporary"],
      ["s2", "temporary"],
    ]);
  });

  it("removing attachments: a promoted row is only dropped; a failed deletion restores the status with its error", async () => {
    shell.answer("delete_source_file", () => {
      throw { code: "SOURCE_DELETE_CONFLICT", message: "资料原文件和删除隔离文件同时存在，请重启应用完成安全恢复" };
    });
    const store = library();
    store.attachments = [
      { clientId: "p", fileName: "p.md", byteSize: 1, status: "ready", source: source("p", { lifecycle: "workspace-knowledge" }) },
      { clientId: "t", fileName: "t.md", byteSize: 1, status: "failed", source: source("t", { parseStatus: "failed" }), error: "old" },
    ];
    await store.removeAttachment("p");
    expect(shell.commands()).toEqual([]);
    await store.removeAttachment("t");
    expect(store.attachments).toEqual([
      {
        clientId: "t",
        fileName: "t.md",
        byteSize: 1,
        status: "failed",
        source: source("t", { parseStatus: "failed" }),
        error: "资料原文件和删除隔离文件同时存在，请重启应用完成安全恢复",
      },
    ]);
    expect(pending).toBe(0);
  });

  it("re-indexing shows the first chunk and drops the target's chunk id", async () => {
    shell
      .answer("get_source_locator", (body) => ({
        source: source((body as { sourceFileId: string }).sourceFileId, { parseStatus: "failed" }),
      }))
      .answer("parse_source_file", () => source("s"));
    const store = library();
    await store.openSourceLocator({ sourceFileId: "s", sourceChunkId: "c9" });
    shell.answer("get_source_locator", () => ({
      source: source("s"),
      chunk: { id: "c1", sourceFileId: "s", ordinal: 0, text: "first", contentHash: "hash-c1" },
      previousChunkId: null,
      nextChunkId: null,
    }));
    await store.reindexSource(store.locator!.source);
    expect(store.locator?.chunk?.text).toBe("first");
    expect(store.locatorTarget).toEqual({ sourceFileId: "s" });
    expect(shell.lastBody("get_source_locator")).toEqual({ sourceFileId: "s", sourceChunkId: undefined });
    expect(store.reindexing).toBe(false);
  });

  it("a late locator answer is dropped", async () => {
    let release!: (value: unknown) => void;
    shell.answer("get_source_locator", (body) => {
      const id = (body as { sourceFileId: string }).sourceFileId;
      if (id === "slow") return new Promise((resolve) => (release = resolve));
      return { source: source(id) };
    });
    const store = library();
    const slow = store.openSourceLocator({ sourceFileId: "slow" });
    await store.openSourceLocator({ sourceFileId: "fast" });
    release({ source: source("slow") });
    await slow;
    expect(store.locator?.source.id).toBe("fast");
    expect(store.locatorLoading).toBe(false);
  });
});
