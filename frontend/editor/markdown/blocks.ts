// The Markdown of a whole block, as copied or taken into a selection.

export interface BlockMarkdownProperties {
  readonly indent?: number | null;
  readonly ordinal?: number | null;
  readonly checked?: boolean | null;
  readonly language?: string | null;
}

export interface BlockMarkdownInput {
  readonly kind: string;
  /** The block's editable source (for a code block, its code). */
  readonly source: string;
  readonly properties?: BlockMarkdownProperties;
}

const kListKinds = new Set(["unorderedListItem", "orderedListItem", "todo"]);

export function isListKind(kind: string): boolean {
  return kListKinds.has(kind);
}

/** The line prefix of a block kind ("# ", "- ", "1. ", "- [x] ", "> " or nothing). */
export function blockPrefix(kind: string, properties: BlockMarkdownProperties = {}): string {
  const heading = /^heading([1-6])$/u.exec(kind);
  if (heading) return `${"#".repeat(Number(heading[1]))} `;
  switch (kind) {
    case "unorderedListItem":
      return "- ";
    case "orderedListItem":
      return `${properties.ordinal ?? 1}. `;
    case "todo":
      return properties.checked ? "- [x] " : "- [ ] ";
    case "quote":
      return "> ";
    default:
      return "";
  }
}

export function blockMarkdown(block: BlockMarkdownInput): string {
  const properties = block.properties ?? {};
  if (block.kind === "codeBlock") return `\`\`\`${properties.language ?? ""}\n${block.source}\n\`\`\``;
  if (block.kind === "thematicBreak") return "---";
  const indent = isListKind(block.kind) ? "  ".repeat(Math.max(0, properties.indent ?? 0)) : "";
  return indent + blockPrefix(block.kind, properties) + block.source;
}
