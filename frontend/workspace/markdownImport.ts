// Markdown files brought into the workspace: by drop, or opened from the
// operating system.

import type { PendingMarkdownOpenResult } from "./types";

export const kMarkdownOnlyMessage = "文档导入只支持 Markdown；其他格式请从 Agent 输入框添加为资料。";

const kMarkdownExtension = /\.(md|markdown)$/i;

export interface DroppedFileLike {
  readonly name: string;
  readonly type: string;
}

/** The first Markdown file of a drop, by extension in any case or by type. */
export function pickMarkdownFile<T extends DroppedFileLike>(files: readonly T[]): T | null {
  return files.find((file) => kMarkdownExtension.test(file.name) || file.type === "text/markdown") ?? null;
}

export function importTitleOf(fileName: string): string {
  const title = fileName.replace(kMarkdownExtension, "");
  return title === "" ? "导入文档" : title;
}

/** The banner text of the files that failed, or null when none did. */
export function failedFilesMessage(results: readonly PendingMarkdownOpenResult[]): string | null {
  const failed = results.filter((result) => result.error !== undefined);
  if (failed.length === 0) return null;
  const named = failed
    .slice(0, 3)
    .map((result) => `“${result.fileName}”：${result.error === "" ? "无法导入。" : result.error}`)
    .join("；");
  if (failed.length > 3) return `部分 Markdown 文件打开失败：${named}；另有 ${failed.length - 3} 个文件。`;
  return `Markdown 文件打开失败：${named}`;
}
