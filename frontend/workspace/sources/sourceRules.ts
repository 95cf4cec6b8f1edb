// The pure rules of the source screens: the records they receive, which files
// are accepted and the limits checked before anything is sent, the texts of
// sizes, dates, statuses and chunk locations, the library filter, and the
// attachment rows rebuilt at start-up.

import type { CloudMirror } from "./cloudLibrary";
import { kMaxSourceFileBytes } from "../../client/sourceFileBody";
import { sourceReferenceTarget, type ReferenceCandidate } from "../../editor/references";

export type SourceFormat = "pdf" | "docx" | "pptx" | "text" | "markdown";
export type SourceParseStatus = "pending" | "parsing" | "ready" | "failed" | "stale";
export type SourceLifecycle = "temporary" | "workspace-knowledge";

export interface SourceFile {
  readonly id: string;
  readonly fileName: string;
  readonly format: SourceFormat | string;
  readonly byteSize: number;
  readonly chunkCount: number;
  readonly modifiedAt: string;
  readonly updatedAt: string;
  readonly lifecycle: SourceLifecycle | string;
  readonly parseStatus: SourceParseStatus | string;
  readonly parseError?: string;
}

export interface SourceChunk {
  readonly id?: string;
  /** The chunk's place in reading order, from 0. */
  readonly ordinal?: number;
  readonly heading?: string | null;
  readonly pageNumber?: number | null;
  readonly text: string;
}

export interface SourceLocator {
  readonly source: SourceFile;
  /** Absent (or null) for a source without chunks. */
  readonly chunk?: SourceChunk | null;
  /** The chunks before and after `chunk` in reading order; null at either end. */
  readonly previousChunkId?: string | null;
  readonly nextChunkId?: string | null;
}

export interface SourceCitation {
  readonly id: string;
  readonly sourceFileId: string;
  readonly chunkId: string;
  readonly fileName: string;
  readonly heading?: string | null;
  readonly pageNumber?: number | null;
  readonly excerpt: string;
}

export interface WorkspaceKnowledgeRemoval {
  readonly sourceFileId: string;
  readonly retainedForTaskHistory: boolean;
  readonly retainedForCloudReconciliation: boolean;
  readonly cloudMirror?: CloudMirror | null;
}

export type AttachmentStatus = "uploading" | "pending" | "parsing" | "ready" | "failed" | "stale" | "removing";

export interface SourceAttachment {
  readonly clientId: string;
  readonly fileName: string;
  readonly byteSize: number;
  readonly status: AttachmentStatus;
  readonly source?: SourceFile;
  readonly error?: string;
}

/** What the limit checks read of a picked file. */
export interface PickedFile {
  readonly name: string;
  readonly type: string;
  readonly size: number;
}

export const kSourceExtensions = ["pdf", "docx", "pptx", "txt", "text", "md", "markdown", "mdown"] as const;
export const kSourceMediaTypes = [
  "application/pdf",
  "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
  "application/vnd.openxmlformats-officedocument.presentationml.presentation",
  "text/plain",
  "text/markdown",
  "text/x-markdown",
] as const;
/** The pickers' accept list: the extensions with a leading dot, then the media types. */
export const SOURCE_FILE_ACCEPT = [...kSourceExtensions.map((extension) => "." + extension), ...kSourceMediaTypes].join(",");

export const kMaxTaskAttachments = 16;
export const kMaxTaskAttachmentBytes = 200 * 1024 * 1024;
export const kFileTooLarge = "文件超过 50 MiB 限制";
export const kTooManyAttachments = "单个任务最多可使用 16 份资料";
export const kAttachmentsTooLarge = "任务资料总大小不能超过 200 MiB";
export const kInterruptedImport = "上次导入未完成，请移除后重新添加";
export const kParseFailed = "资料解析失败";

export function isSupportedSourceFile(file: Pick<PickedFile, "name" | "type">): boolean {
  const dot = file.name.lastIndexOf(".");
  const extension = dot >= 0 ? file.name.slice(dot + 1).toLowerCase() : "";
  if ((kSourceExtensions as readonly string[]).includes(extension)) return true;
  return (kSourceMediaTypes as readonly string[]).includes(file.type);
}

function formatRefusal(file: PickedFile): string {
  return `不支持“${file.name}”的格式；可添加 PDF、DOCX、PPTX、TXT 或 Markdown`;
}

function sizeRefusal(file: PickedFile): string {
  return `“${file.name}”超过 50 MiB 限制`;
}

/** The first failing limit of an attachment batch, in the order format, count, one file, total; null when it passes. */
export function validateTaskAttachments(listedCount: number, listedBytes: number, files: readonly PickedFile[]): string | null {
  const unsupported = files.find((file) => !isSupportedSourceFile(file));
  if (unsupported) return formatRefusal(unsupported);
  if (listedCount + files.length > kMaxTaskAttachments) return kTooManyAttachments;
  const large = files.find((file) => file.size > kMaxSourceFileBytes);
  if (large) return sizeRefusal(large);
  const total = files.reduce((sum, file) => sum + file.size, listedBytes);
  if (total > kMaxTaskAttachmentBytes) return kAttachmentsTooLarge;
  return null;
}

/** The library's checks: format, then one file's size. */
export function validateLibraryFiles(files: readonly PickedFile[]): string | null {
  const unsupported = files.find((file) => !isSupportedSourceFile(file));
  if (unsupported) return formatRefusal(unsupported);
  const large = files.find((file) => file.size > kMaxSourceFileBytes);
  if (large) return sizeRefusal(large);
  return null;
}

export function formatByteSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

function dateOf(text: string): Date | null {
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? null : date;
}

/** A list row's date: year, short month and day. */
export function formatListDate(text: string): string {
  const date = dateOf(text);
  if (!date) return "未知日期";
  return date.toLocaleDateString("zh-CN", { year: "numeric", month: "short", day: "numeric" });
}

/** The locator card's date: with hour and minute. */
export function formatCardDate(text: string): string {
  const date = dateOf(text);
  if (!date) return "时间未知";
  return date.toLocaleString("zh-CN", { year: "numeric", month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" });
}

export const kAttachmentStatusLabels: Readonly<Record<AttachmentStatus, string>> = {
  uploading: "正在读取",
  pending: "等待解析",
  parsing: "解析中",
  ready: "可使用",
  failed: "解析失败",
  stale: "已失效",
  removing: "正在移除",
};

const kTransient: readonly AttachmentStatus[] = ["uploading", "pending", "parsing", "removing"];
export function isTransientAttachment(row: SourceAttachment): boolean {
  return kTransient.includes(row.status);
}

/** The library's and the document list's status words. */
export function parseStatusLabel(status: string): string {
  switch (status) {
    case "pending":
      return "等待解析";
    case "parsing":
      return "解析中";
    case "ready":
      return "可用";
    case "failed":
      return "解析失败";
    case "stale":
      return "已失效";
    default:
      return status;
  }
}

/** The format in capitals, as rows and cards show it. */
export function formatLabel(format: string): string {
  return format.toUpperCase();
}

/** The location of a chunk: heading and page joined with " · "; slides for a PPTX source. */
export function locationText(format: string, heading: string | null | undefined, pageNumber: number | null | undefined): string {
  const parts: string[] = [];
  if (heading) parts.push(heading);
  if (typeof pageNumber === "number") parts.push(format === "pptx" ? `第 ${pageNumber} 张幻灯片` : `第 ${pageNumber} 页`);
  return parts.join(" · ");
}

/** The sources whose name, format and status label contain the trimmed query, case-folded. */
export function filterSources(sources: readonly SourceFile[], query: string): SourceFile[] {
  const needle = query.trim().toLocaleLowerCase("zh-CN");
  if (needle === "") return [...sources];
  return sources.filter((source) =>
    [source.fileName, source.format, parseStatusLabel(source.parseStatus)].join(" ").toLocaleLowerCase("zh-CN").includes(needle),
  );
}

export function byUpdatedAtDescending(a: SourceFile, b: SourceFile): number {
  const delta = Date.parse(b.updatedAt) - Date.parse(a.updatedAt);
  if (delta !== 0 && !Number.isNaN(delta)) return delta;
  return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
}

/** The library list with `source` inserted or replaced by id, newest first. */
export function upsertSource(list: readonly SourceFile[], source: SourceFile): SourceFile[] {
  return [...list.filter((entry) => entry.id !== source.id), source].sort(byUpdatedAtDescending);
}

/** The attachment rows of the sources left unbound by an earlier run; cut-off imports show as failed. */
export function attachmentsFromUnbound(sources: readonly SourceFile[]): SourceAttachment[] {
  return sources.map((source) => {
    const interrupted = source.parseStatus === "pending" || source.parseStatus === "parsing";
    const row: SourceAttachment = {
      clientId: source.id,
      fileName: source.fileName,
      byteSize: source.byteSize,
      status: interrupted ? "failed" : (source.parseStatus as AttachmentStatus),
      source,
    };
    const error = interrupted ? kInterruptedImport : source.parseError;
    return error === undefined ? row : { ...row, error };
  });
}

/** The ids a task is started with: the rows whose source is ready or failed. */
export function taskSourceIds(rows: readonly SourceAttachment[]): string[] {
  return rows
    .filter((row) => row.source && (row.source.parseStatus === "ready" || row.source.parseStatus === "failed"))
    .map((row) => row.source!.id);
}

/** A fresh client id: the platform's random UUID, or a version-4 UUID from 16 random bytes. */
export function newClientId(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  bytes[6] = (bytes[6]! & 0x0f) | 0x40;
  bytes[8] = (bytes[8]! & 0x3f) | 0x80;
  const hex = [...bytes].map((byte) => byte.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

/** The editor's "@" targets of the library's sources (listed after the documents). */
export function sourceReferenceTargets(library: readonly SourceFile[]): ReferenceCandidate[] {
  return library.map((source) =>
    sourceReferenceTarget({ id: source.id, fileName: source.fileName, format: source.format, status: source.parseStatus }),
  );
}
