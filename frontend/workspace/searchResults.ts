// The search panel's rules that do not need a screen.

import { commandErrorMessage } from "../client/commandError";
import { byUpdatedAtDescending, type WorkspaceSearchResult } from "./types";

export type SearchFilter = "all" | "document" | "source";

export const kSearchDelayMs = 120;
export const kSearchLimit = 40;
/** The longest query the workspace search takes, in UTF-8 bytes once trimmed. */
export const kSearchQueryMaxBytes = 512;
export const kSearchQueryTooLong = "搜索内容过长，请缩短到 512 字节以内。";

/**
 * The text of a failed search. The command refuses an overlong query with a
 * message about changed data; the panel says what is wrong with the query.
 */
export function searchFailureText(query: string, failure: unknown, fallback: string): string {
  if (new TextEncoder().encode(query.trim()).length > kSearchQueryMaxBytes) return kSearchQueryTooLong;
  return commandErrorMessage(failure, fallback);
}

export function searchResultKey(result: WorkspaceSearchResult): string {
  return [result.kind, result.documentId ?? "", result.blockId ?? "", result.sourceFileId ?? "", result.sourceChunkId ?? ""].join(":");
}

/** The shown results: the answered relevance order, or newest first; one kind or both. */
export function shownResults(results: readonly WorkspaceSearchResult[], filter: SearchFilter, recent: boolean): WorkspaceSearchResult[] {
  const kept = filter === "all" ? [...results] : results.filter((result) => result.kind === filter);
  return recent ? kept.sort(byUpdatedAtDescending) : kept;
}

export function resultDate(updatedAt: string): string {
  const date = new Date(updatedAt);
  if (Number.isNaN(date.getTime())) return "未知日期";
  return date.toLocaleDateString("zh-CN", { month: "numeric", day: "numeric" });
}

/** The panel's hidden status line; it names the highlighted result's place as the store answered it. */
export function searchStatusLine(
  searching: boolean,
  query: string,
  results: readonly WorkspaceSearchResult[],
  highlighted: WorkspaceSearchResult | undefined,
): string {
  if (searching) return "正在搜索";
  if (query.trim() === "") return "输入关键词开始搜索";
  if (results.length === 0 || !highlighted) return "没有匹配结果";
  return `共 ${results.length} 项结果，当前选择 ${highlighted.title === "" ? "未命名" : highlighted.title}，${highlighted.location}`;
}
