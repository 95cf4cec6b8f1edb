// The export page's rules without a screen: how blocks group into quote runs,
// list markers, page counts, where each page's footer goes and the page's face.

import { storedOrdinal } from "../editor/markdown";

export const kPageWidth = 595;
export const kPageHeight = 842;
export const kPageSideMargin = 45;
export const kMaxPages = 2048;
/** How far a measured width may read past the page it is (see pageCountOf). */
export const kMeasureSlack = 1;
export const kWidthInvalid = "PDF export width is invalid";
export const kPageCountOutOfRange = "PDF export page count is outside the supported range";
/**
 * The page's text face (the stack of `.document-export-page` in export.css,
 * which says why each font is there). The diagrams' labels are set, and
 * measured for their layout, in it as well: in the windows' diagram face
 * (Noto CJK here) "分支一" was written to the PDF's text as "分⽀⼀", radicals.
 */
export const kExportFontFamily = '-apple-system, "PingFang SC", "DejaVu Sans", "Export CJK", system-ui, "Noto Sans CJK SC", sans-serif';

/** The fields of a block the export page reads. */
export interface ExportBlock {
  readonly id: string;
  readonly kind: string;
  readonly content: string;
  readonly markdownSource?: string;
  readonly originalMarkdown?: string;
  readonly properties?: Readonly<Record<string, unknown>>;
  readonly body?: unknown;
}

export type ExportItem =
  { readonly kind: "quoteRun"; readonly blocks: readonly ExportBlock[] } | { readonly kind: "block"; readonly block: ExportBlock };

/** A paragraph that only continues a quote: blank (or ">") text with ">" as its source. */
export function isEmptyQuoteContinuation(block: ExportBlock): boolean {
  if (block.kind !== "paragraph") return false;
  const text = block.content.trim();
  return (text === "" || text === ">") && (block.markdownSource ?? "").trim() === ">";
}

export function isQuoteLike(block: ExportBlock): boolean {
  return block.kind === "quote" || isEmptyQuoteContinuation(block);
}

/** A blank line (spaces and tabs allowed) at the end of the block's original Markdown. */
function endsWithBlankLine(block: ExportBlock): boolean {
  return /\r?\n[ \t]*\r?\n[ \t\r\n]*$/.test(block.originalMarkdown ?? "");
}

/** Consecutive quote-like blocks form one quote unless a blank line ends the one before. */
export function groupExportBlocks(blocks: readonly ExportBlock[]): ExportItem[] {
  const items: ExportItem[] = [];
  let run: ExportBlock[] | null = null;
  let previous: ExportBlock | null = null;
  for (const block of blocks) {
    if (isQuoteLike(block)) {
      if (run && previous && isQuoteLike(previous) && !endsWithBlankLine(previous)) {
        run.push(block);
      } else {
        run = [block];
        items.push({ kind: "quoteRun", blocks: run });
      }
    } else {
      run = null;
      items.push({ kind: "block", block });
    }
    previous = block;
  }
  return items;
}

/**
 * "•", "<number>." or the to-do box of a list-like block; null for other kinds.
 * An ordered item shows `number`, its place in its run (listNumbers), or else
 * its own ordinal.
 */
export function listMarker(block: ExportBlock, number?: number): string | null {
  if (block.kind === "unorderedListItem") return "•";
  if (block.kind === "orderedListItem") return `${number ?? storedOrdinal(block)}.`;
  if (block.kind === "todo") return block.properties?.["checked"] === true ? "☒" : "☐";
  return null;
}

export function indentOf(block: ExportBlock): number {
  const indent = block.properties?.["indent"];
  return typeof indent === "number" && Number.isInteger(indent) && indent > 0 ? indent : 0;
}

/**
 * Pages of a page element `scrollWidth` wide; throws the page's texts when out
 * of range. The page is zoomed (export.css) and the engine measures whole
 * device pixels, 1.25 to the CSS pixel, so one page, 595 wide, reads as 596: a
 * page counts only for what reaches more than a pixel past the pages before
 * it, as the native side counts the columns it prints.
 */
export function pageCountOf(scrollWidth: number): number {
  if (!Number.isFinite(scrollWidth) || scrollWidth <= 0) throw new Error(kWidthInvalid);
  const count = Math.max(1, Math.ceil((scrollWidth - kMeasureSlack) / kPageWidth));
  if (count > kMaxPages) throw new Error(kPageCountOutOfRange);
  return count;
}

/** The left edge of page `index`'s footer. */
export function footerLeft(index: number): number {
  return index * kPageWidth + kPageSideMargin;
}

export function imageAlignClass(block: ExportBlock): string {
  const align = block.properties?.["imageAlign"];
  return `is-align-${align === "left" || align === "right" || align === "center" ? align : "center"}`;
}

export function imageSizeClass(block: ExportBlock): string {
  const size = block.properties?.["imageSize"];
  return `is-size-${size === "small" || size === "medium" || size === "large" || size === "full" ? size : "large"}`;
}
