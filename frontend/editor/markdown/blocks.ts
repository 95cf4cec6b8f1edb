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

/**
 * Where the list items of Markdown written for several blocks stand, as the application's Markdown
 * export writes them and its import reads them (core/markdown/list_nesting.h): a nested item where
 * the text of the item it nests under starts (two spaces under "- " and a to-do's "- ", three under
 * "1. ", four under "10. "), a depth the document jumps to two spaces a level further, an item with
 * none open two spaces a level. An item whose text is on one line and more than blanks opens for
 * nesting (a to-do always; an ordered item of more than nine digits never); any other block that
 * writes something closes every item.
 */
export class ListNesting {
  private readonly items: Array<{ level: number; text: number }> = [];

  /** The spaces before the marker of an item of `level`. */
  write(level: number): number {
    while (this.items.length > 0 && this.items[this.items.length - 1]!.level >= level) this.items.pop();
    const parent = this.items[this.items.length - 1];
    return parent ? parent.text + 2 * (level - parent.level - 1) : 2 * level;
  }

  open(level: number, text: number): void {
    this.items.push({ level, text });
  }

  closeAll(): void {
    this.items.length = 0;
  }
}

/**
 * The Markdown of a whole block; with `nesting`, as one of several blocks written one after the
 * other, a list item indented as the items before it place it.
 */
export function blockMarkdown(block: BlockMarkdownInput, nesting?: ListNesting): string {
  const properties = block.properties ?? {};
  const written = (() => {
    if (block.kind === "codeBlock") return `\`\`\`${properties.language ?? ""}\n${block.source}\n\`\`\``;
    if (block.kind === "thematicBreak") return "---";
    return blockPrefix(block.kind, properties) + block.source;
  })();
  if (!isListKind(block.kind)) {
    if (written.trim() !== "") nesting?.closeAll();
    return written;
  }
  const level = Math.max(0, properties.indent ?? 0);
  if (!nesting) return "  ".repeat(level) + written;
  const spaces = nesting.write(level);
  const marker = blockPrefix(block.kind, properties);
  const todo = block.kind === "todo";
  const digits = /^\d*/u.exec(marker)?.[0].length ?? 0;
  if (block.source.includes("\n")) {
    nesting.closeAll();
  } else if (todo || (digits <= 9 && /[^ \t]/u.test(block.source))) {
    // A to-do's box is text to CommonMark readers: its text starts after "- ".
    nesting.open(level, spaces + (todo ? 2 : marker.length));
  }
  return " ".repeat(spaces) + written;
}
