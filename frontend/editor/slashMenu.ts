// The slash menu of an empty paragraph: its query, its candidates and the
// movement of its active option.

import { kBlockKindCatalogue, type BlockKindEntry } from "./blockKinds";

/** The query of a paragraph whose text starts with "/", has no line break and ends at the caret; null otherwise. */
export function slashQuery(kind: string, text: string, caret: number): string | null {
  if (kind !== "paragraph" || !text.startsWith("/") || /[\r\n]/u.test(text) || caret !== text.length) return null;
  return text.slice(1);
}

/** The menu opens when the text becomes "/" from empty. */
export function slashMenuOpens(previousText: string, text: string): boolean {
  return previousText === "" && text === "/";
}

/** NFKC, lower case, without whitespace, "-", "_", ".", "/" and backslashes. */
export function normaliseSlashText(text: string): string {
  return text
    .normalize("NFKC")
    .toLowerCase()
    .replace(/[\s\-_./\\]/gu, "");
}

/** The kinds the slash menu offers for a query, in catalogue order. */
export function slashCandidates(query: string): BlockKindEntry[] {
  const wanted = normaliseSlashText(query);
  return kBlockKindCatalogue.filter(
    (entry) =>
      entry.convertible &&
      (wanted === "" || [entry.label, entry.kind, ...entry.aliases].some((name) => normaliseSlashText(name).includes(wanted))),
  );
}

export type MenuKey = "ArrowDown" | "ArrowUp" | "Home" | "End";

/** The active option after a key, wrapping at both ends; -1 when there is no option. */
export function moveActiveOption(active: number, count: number, key: MenuKey): number {
  if (count <= 0) return -1;
  switch (key) {
    case "Home":
      return 0;
    case "End":
      return count - 1;
    case "ArrowDown":
      return active < 0 ? 0 : (active + 1) % count;
    case "ArrowUp":
      return active <= 0 ? count - 1 : active - 1;
  }
}
