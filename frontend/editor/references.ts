// The reference picker: the trigger typed before the caret ("[[" for a
// document, "@" for a workspace source or a document), its candidates, and
// the status texts of reference targets.

import type { ReferenceKind } from "./markdown";

export type ReferenceTriggerKind = "wiki" | "mention";

export interface ReferenceTrigger {
  readonly trigger: ReferenceTriggerKind;
  /** Where the trigger text starts ("[[" or "@"); it runs to the caret. */
  readonly start: number;
  readonly query: string;
}

export interface ReferenceCandidate {
  readonly kind: ReferenceKind;
  readonly id: string;
  readonly label: string;
  readonly status: string;
  readonly subtitle: string;
}

/** At most this many candidates are shown. */
export const kReferencePickerLimit = 24;

const kWiki = /\[\[([^\]\r\n]{0,80})$/u;
const kMention = /(?:^|[\s([{“‘，。；：])@([^\r\n()[\]{}]{0,80})$/u;

/** The trigger ending at the caret, if any; of two, the one nearer the caret. */
export function referenceTrigger(text: string, caret: number): ReferenceTrigger | null {
  const before = text.slice(0, caret);
  const wiki = kWiki.exec(before);
  const mention = kMention.exec(before);
  const wikiStart = wiki ? before.length - wiki[0].length : -1;
  const mentionStart = mention ? before.length - (mention[1]?.length ?? 0) - 1 : -1;
  if (wiki && wikiStart >= mentionStart) return { trigger: "wiki", start: wikiStart, query: wiki[1] ?? "" };
  if (mention) return { trigger: "mention", start: mentionStart, query: mention[1] ?? "" };
  return null;
}

function lower(text: string): string {
  return text.toLocaleLowerCase("zh-CN");
}

export interface ReferenceCandidates {
  readonly shown: readonly ReferenceCandidate[];
  /** How many more match than are shown. */
  readonly hidden: number;
  /** All matches by kind, shown or not. */
  readonly sources: number;
  readonly documents: number;
}

/**
 * The targets matching a trigger's query by label or subtitle: documents only
 * for "[["; sources first for "@"; then labels starting with the query, then
 * labels in Chinese collation.
 */
export function referenceCandidates(targets: readonly ReferenceCandidate[], trigger: ReferenceTrigger): ReferenceCandidates {
  const query = lower(trigger.query.trim());
  const collator = new Intl.Collator("zh-CN");
  const kindRank = (kind: ReferenceKind) => (trigger.trigger === "mention" ? (kind === "source" ? 0 : 1) : kind === "document" ? 0 : 1);
  const matching = targets.filter(
    (target) =>
      (trigger.trigger === "mention" || target.kind === "document") &&
      (lower(target.label).includes(query) || lower(target.subtitle).includes(query)),
  );
  matching.sort(
    (a, b) =>
      kindRank(a.kind) - kindRank(b.kind) ||
      Number(!lower(a.label).startsWith(query)) - Number(!lower(b.label).startsWith(query)) ||
      collator.compare(a.label, b.label),
  );
  const sources = matching.filter((target) => target.kind === "source").length;
  return {
    shown: matching.slice(0, kReferencePickerLimit),
    hidden: Math.max(0, matching.length - kReferencePickerLimit),
    sources,
    documents: matching.length - sources,
  };
}

const kStatusTexts: Record<string, string> = {
  active: "可用",
  ready: "可用",
  archived: "已归档",
  deleted: "在废纸篓",
  pending: "等待解析",
  parsing: "重新索引中",
  failed: "解析失败",
  stale: "已过期",
  missing: "目标缺失",
};

/** How a reference target's status reads; an unknown status reads as a missing target. */
export function referenceStatusText(status: string): string {
  return kStatusTexts[status] ?? "目标缺失";
}

/** Replaces the trigger text before the caret by a link; the caret goes after it. */
export function insertReference(text: string, trigger: ReferenceTrigger, caret: number, link: string): { source: string; caret: number } {
  const source = text.slice(0, trigger.start) + link + text.slice(caret);
  return { source, caret: trigger.start + link.length };
}

const kDocumentSubtitles: Record<string, string> = { archived: "已归档文档", deleted: "废纸篓文档" };

/** A workspace document as a reference target. */
export function documentReferenceTarget(document: { id: string; title: string; status: string }): ReferenceCandidate {
  return {
    kind: "document",
    id: document.id,
    label: document.title.trim() === "" ? "未命名文档" : document.title,
    status: document.status,
    subtitle: kDocumentSubtitles[document.status] ?? "文档",
  };
}

/** A workspace source as a reference target; its status is its parse status. */
export function sourceReferenceTarget(source: { id: string; fileName: string; format: string; status: string }): ReferenceCandidate {
  return {
    kind: "source",
    id: source.id,
    label: source.fileName,
    status: source.status,
    subtitle: `${source.format.toUpperCase()} · 工作区资料`,
  };
}

/** The picker's heading and count line for a trigger and its candidates. */
export function referencePickerTexts(
  trigger: ReferenceTriggerKind,
  candidates: ReferenceCandidates,
): {
  label: string;
  heading: string;
  count: string;
  empty: string;
  more: string | null;
} {
  const wiki = trigger === "wiki";
  return {
    label: wiki ? "引用文档" : "引用文档或工作区资料",
    heading: wiki ? "引用文档" : "工作区资料优先 · 也可引用文档",
    count: wiki ? `${candidates.documents} 篇文档` : `${candidates.sources} 份资料 · ${candidates.documents} 篇文档`,
    empty: wiki ? "没有匹配的文档" : "没有匹配的工作区资料或文档；资料需先存入左侧资料库",
    more: candidates.hidden > 0 ? `另有 ${candidates.hidden} 项， 请继续输入关键词筛选` : null,
  };
}
