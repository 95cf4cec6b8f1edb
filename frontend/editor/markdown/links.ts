// Links and reference links: labels, destinations, and writing them into a
// source. A reference link points at a workspace document ("orvo-doc:<id>")
// or a workspace source ("orvo-source:<id>").

import { flattenNodes, parseInline, type InlineNode } from "./inline";
import type { SourceRange } from "./offsets";

export type ReferenceKind = "document" | "source";

export interface ReferenceTarget {
  readonly kind: ReferenceKind;
  readonly id: string;
}

const kReferencePrefixes: Record<ReferenceKind, string> = { document: "orvo-doc:", source: "orvo-source:" };
const kReferenceId = /^[A-Za-z0-9_-]{1,128}$/u;

export const kInvalidReferenceId = "引用目标 ID 无效";

/** The reference a destination names, or null for an ordinary link. */
export function parseReferenceDestination(destination: string): ReferenceTarget | null {
  for (const kind of ["document", "source"] as const) {
    const prefix = kReferencePrefixes[kind];
    if (!destination.startsWith(prefix)) continue;
    const id = destination.slice(prefix.length);
    return kReferenceId.test(id) ? { kind, id } : null;
  }
  return null;
}

/** Escapes the characters that would turn a new or edited label into Markdown. */
export function escapeLinkLabel(label: string): string {
  return label.replace(/[\\`*_[\]<>~]/gu, (ch) => `\\${ch}`);
}

function encodeParentheses(text: string): string {
  return text.replace(/\(/gu, "%28").replace(/\)/gu, "%29");
}

/**
 * The destination as written into a link: a reference stays as it is (trimmed);
 * anything else is trimmed and URI-encoded with parentheses encoded too.
 * Percent escapes already present are kept rather than encoded twice; text
 * that cannot be encoded (a lone surrogate) gets its backslashes and spaces
 * encoded instead.
 */
export function linkDestination(destination: string): string {
  const trimmed = destination.trim();
  if (parseReferenceDestination(trimmed)) return trimmed;
  try {
    const encoded = trimmed.replace(/%[0-9A-Fa-f]{2}|[^%]+|%/gu, (part) => (/^%[0-9A-Fa-f]{2}$/u.test(part) ? part : encodeURI(part)));
    return encodeParentheses(encoded);
  } catch {
    return encodeParentheses(trimmed.replace(/\\/gu, "%5C").replace(/ /gu, "%20"));
  }
}

export type ReferenceLinkResult = { readonly ok: true; readonly markdown: string } | { readonly ok: false; readonly message: string };

/** The Markdown of a new reference to a target whose display label is `label`. */
export function referenceLink(kind: ReferenceKind, id: string, label: string): ReferenceLinkResult {
  if (!kReferenceId.test(id)) return { ok: false, message: kInvalidReferenceId };
  const collapsed = label.replace(/\s+/gu, " ").trim() || "未命名";
  const escaped = collapsed.replace(/[\\[\]]/gu, (ch) => `\\${ch}`);
  return { ok: true, markdown: `[${escaped}](${kReferencePrefixes[kind]}${id})` };
}

/** The innermost link whose whole range holds `offset` (its end included), if any. */
export function linkAt(source: string, offset: number): InlineNode | undefined {
  let found: InlineNode | undefined;
  for (const node of flattenNodes(parseInline(source))) {
    if (node.kind === "link" && node.start <= offset && offset <= node.end) found = node;
  }
  return found;
}

export interface EditResult {
  readonly source: string;
  readonly selection: SourceRange;
}

/**
 * Writes a link over `range` (an existing link's whole range when editing it).
 * The label is escaped unless it equals `unchangedLabelSource`, the label's
 * source text when it was not edited. The selection covers the label.
 */
export function writeLink(
  source: string,
  range: SourceRange,
  label: string,
  destination: string,
  unchangedLabelSource?: string,
): EditResult {
  const written = unchangedLabelSource !== undefined && label === unchangedLabelSource ? label : escapeLinkLabel(label);
  const before = source.slice(0, range.start);
  const markdown = `[${written}](${linkDestination(destination)})`;
  return {
    source: before + markdown + source.slice(range.end),
    selection: { start: before.length + 1, end: before.length + 1 + written.length },
  };
}

/** Removes a link, leaving its label's source text; the selection covers the label. */
export function removeLink(source: string, link: InlineNode): EditResult {
  const label = source.slice(link.contentStart, link.contentEnd);
  return {
    source: source.slice(0, link.start) + label + source.slice(link.end),
    selection: { start: link.start, end: link.start + label.length },
  };
}
