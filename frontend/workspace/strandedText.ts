// Text the person wrote that its document can no longer take: the document was
// moved to the bin, archived or purged elsewhere (another device, an agent)
// while the window held it unsaved. Nothing of it is dropped: it is stored in
// a document of its own, a draft copy, which the window opens in its place and
// names; the rest of the document stays where it went (the bin, the archive),
// and a purge's store keeps what it had stored but not synced in a copy of its
// own. The pure parts: the copy's title and Markdown, and what the window says.

import type { BlockStates } from "../editor/BlockEditor";
import { blockMarkdown } from "../editor/markdown/blocks";
import type { Block } from "./types";

/** How a document went. */
export type GoneAs = "archived" | "deleted" | "purged";

/** The title suffix of a document holding the texts a gone document could not take. */
export const kDraftCopySuffix = "（草稿副本）";
/** The title suffix of the copies the store makes (a purge keeps the work it had not synced in one). */
export const kSyncCopySuffix = "（同步冲突副本）";
/** Told when a title typed here meets a title given elsewhere meanwhile. */
export const kKeptTitleText = "文档标题已被其他操作更新，已显示新标题；本地输入的标题已另存为正文开头的新段落";

/** The most characters a title may hold once trimmed. */
const kTitleLimit = 1000;

/** One text of a document not stored, with its block's kind and properties. */
export interface StrandedPart {
  readonly kind: string;
  readonly text: string;
  readonly properties?: Readonly<Record<string, unknown>>;
}

/** A text not stored with the block (or kept text) that holds it. */
export interface UnsavedText extends StrandedPart {
  readonly blockId: string;
}

/**
 * The texts of document `documentId` not stored, in the document's order: its blocks' drafts and
 * the texts kept as blocks of their own (each after the block it follows), each with its block's
 * kind (a quote placeholder's is a quote); then drafted blocks the document no longer shows.
 */
export function unsavedTextsOf(
  documentId: string,
  blocks: readonly Block[],
  states: BlockStates,
  dirty: ReadonlySet<string> | undefined,
): UnsavedText[] {
  const order: { blockId: string; kind: string; properties?: Readonly<Record<string, unknown>> }[] = [];
  const listed = new Set<string>();
  const add = (entry: (typeof order)[number]) => {
    if (listed.has(entry.blockId)) return;
    listed.add(entry.blockId);
    order.push(entry);
  };
  const keptAfter = (afterId: string | null) => {
    for (const [keptId, kept] of states.kept)
      if (kept.documentId === documentId && kept.afterId === afterId) add({ blockId: keptId, kind: kept.block.kind });
  };
  keptAfter(null);
  for (const block of blocks) {
    const source = block.markdownSource ?? block.content;
    const placeholder = block.kind === "paragraph" && [">", ""].includes(block.content.trim()) && source.trim() === ">";
    add({ blockId: block.id, kind: placeholder ? "quote" : block.kind, properties: block.properties });
    keptAfter(block.id);
  }
  for (const blockId of dirty ?? []) add({ blockId, kind: states.places.get(blockId)?.kind ?? "paragraph" });
  for (const [blockId, place] of states.places) if (place.documentId === documentId) add({ blockId, kind: place.kind });
  for (const [keptId, kept] of states.kept) if (kept.documentId === documentId) add({ blockId: keptId, kind: kept.block.kind });
  const texts: UnsavedText[] = [];
  for (const entry of order) {
    const text = states.drafts.draft(entry.blockId)?.content;
    if (text !== undefined && text.trim() !== "") texts.push({ ...entry, text });
  }
  return texts;
}

/** `title` with `suffix`, the title cut (by characters) so that both fit a title's bound. */
export function titleWithSuffix(title: string, suffix: string, fallback: string): string {
  const base = title.trim() === "" ? fallback : title.trim();
  const room = kTitleLimit - [...suffix].length;
  const characters = [...base];
  return (characters.length > room ? characters.slice(0, room).join("").trimEnd() : base) + suffix;
}

const numberOr = (value: unknown): number | null => (typeof value === "number" && Number.isFinite(value) ? value : null);

/**
 * The Markdown of one text as a block of its kind: a code block's text stays code (a fence longer
 * than any run of backticks in it), a table's text is its Markdown, every other kind takes its line
 * prefix.
 */
export function partMarkdown(part: StrandedPart): string {
  const properties = part.properties ?? {};
  if (part.kind === "codeBlock") {
    const longest = Math.max(0, ...[...part.text.matchAll(/`+/gu)].map((run) => run[0].length));
    const fence = "`".repeat(Math.max(3, longest + 1));
    const language = typeof properties.language === "string" ? properties.language.trim() : "";
    return `${fence}${language}\n${part.text}\n${fence}`;
  }
  if (part.kind === "table") return part.text;
  return blockMarkdown({
    kind: part.kind,
    source: part.text,
    properties: {
      indent: numberOr(properties.indent),
      ordinal: numberOr(properties.ordinal),
      checked: properties.checked === true,
    },
  });
}

/** The Markdown of a draft copy's body: each text a block of its own, in order. */
export function strandedMarkdown(parts: readonly StrandedPart[]): string {
  return parts.map(partMarkdown).join("\n\n");
}

const kGoneWords: Readonly<Record<GoneAs, string>> = {
  archived: "归档",
  deleted: "移到废纸篓",
  purged: "永久删除",
};

/**
 * What the window says of a document that went: where the texts it held unsaved went (the draft
 * copy), and where the store kept what it had not synced (a purge's copy), whichever was made.
 */
export function goneMessage(title: string, gone: GoneAs, draftCopy: string | null, syncCopy: string | null): string {
  const said = [`“${title.trim() === "" ? "未命名文档" : title.trim()}”已被${kGoneWords[gone]}`];
  if (syncCopy !== null) said.push(`本机已保存的内容已另存为“${syncCopy}”`);
  if (draftCopy !== null) said.push(`本地草稿已另存为新文档“${draftCopy}”`);
  return said.join("，");
}

/** What the window says when the texts of a gone document could not be stored yet (tried again later). */
export function goneRefusalMessage(title: string, gone: GoneAs, reason: string): string {
  return `“${title.trim() === "" ? "未命名文档" : title.trim()}”已被${kGoneWords[gone]}，本地草稿暂未另存：${reason}`;
}

/**
 * Plain text as Markdown that reads back as the same text: the characters that would begin a mark,
 * a link, HTML or an entity are escaped, and so is a line's first character where it would begin a
 * heading, a list, a quote or a rule.
 */
export function escapeInlineMarkdown(text: string): string {
  return text
    .split("\n")
    .map((line) =>
      line
        .replace(/[\\`*_[\]<>~|]/gu, "\\$&")
        .replace(/&(?=#?[0-9A-Za-z]+;)/gu, "\\&")
        .replace(/^(\s*)([#+=-])/u, "$1\\$2")
        .replace(/^(\s*\d+)([.)])/u, "$1\\$2"),
    )
    .join("\n");
}
