// The sidebar's selection rules: plain, toggling and range clicks over the rows shown, the rows
// each section shows, and when a selection stops holding.

import { describe, expect, it } from "vitest";
import {
  kNoSelection,
  selectedWith,
  selectionAfterClick,
  selectionHolds,
  visibleRows,
  type RowClick,
  type Selection,
  type ShownRows,
} from "../../workspace/sidebarSelection";
import type { DocumentStatus, DocumentSummary } from "../../workspace/types";

function summary(id: string, status: DocumentStatus = "active"): DocumentSummary {
  return { id, title: id, status } as DocumentSummary;
}

const shown: ShownRows = {
  sections: { favorites: [summary("b")], lirra: [summary("l")], archived: [summary("x", "archived")], trash: [summary("t", "deleted")] },
  groups: [
    { key: "n1", notebook: null, name: "一", documents: [summary("a"), summary("b"), summary("c")] },
    { key: "n2", notebook: null, name: "二", documents: [summary("d")] },
  ],
  collapsedGroups: new Set(["n2"]),
  expanded: { documents: true, lirra: true, archived: false, trash: true },
};
const rowsOf = (status: DocumentStatus) => visibleRows(status, shown);

function click(id: string, keys: Partial<RowClick> = {}): RowClick {
  return { id, status: "active", shift: false, toggle: false, ...keys };
}

describe("sidebar rows", () => {
  it.each<[DocumentStatus, string[]]>([
    // Favourites first, then the notebooks that are not folded, then the companion's section.
    ["active", ["b", "a", "b", "c", "l"]],
    // A folded section shows nothing.
    ["archived", []],
    ["deleted", ["t"]],
  ])("shows for %s documents %j", (status, rows) => {
    expect(visibleRows(status, shown)).toEqual(rows);
  });
});

describe("sidebar clicks", () => {
  const selected = (ids: string[], anchor: string | null = ids.at(-1) ?? null): Selection => ({ ids, status: "active", anchor });
  it.each<[string, Selection, RowClick, Selection, boolean]>([
    ["a plain click selects and opens", kNoSelection, click("a"), selected(["a"]), true],
    [
      "a plain click on a trashed document does not open it",
      kNoSelection,
      click("t", { status: "deleted" }),
      { ids: ["t"], status: "deleted", anchor: "t" },
      false,
    ],
    ["Ctrl adds a document", selected(["a"]), click("c", { toggle: true }), selected(["a", "c"]), false],
    ["Ctrl removes a selected one", selected(["a", "c"]), click("a", { toggle: true }), selected(["c"], "a"), false],
    [
      "Ctrl on the last one empties the selection",
      selected(["a"]),
      click("a", { toggle: true }),
      { ids: [], status: null, anchor: "a" },
      false,
    ],
    [
      "Ctrl on another status starts over",
      { ids: ["t"], status: "deleted", anchor: "t" },
      click("a", { toggle: true }),
      selected(["a"]),
      true,
    ],
    [
      "Shift takes the shown rows between, once each, from a document's first row",
      selected(["c"]),
      click("b", { shift: true, id: "b" }),
      selected(["b", "a", "c"], "c"),
      false,
    ],
    [
      "Shift from a favourite reaches into the notebooks",
      selected(["l"]),
      click("b", { shift: true }),
      selected(["b", "a", "c", "l"], "l"),
      false,
    ],
    ["Shift without an anchor is a plain click", kNoSelection, click("c", { shift: true }), selected(["c"]), true],
    ["Shift to a folded notebook's row is a plain click", selected(["a"]), click("d", { shift: true }), selected(["d"]), true],
  ])("%s", (_name, before, clicked, after, open) => {
    expect(selectionAfterClick(before, clicked, rowsOf)).toEqual({ selection: after, open });
  });
});

describe("sidebar selection scope", () => {
  const two: Selection = { ids: ["a", "c"], status: "active", anchor: "c" };
  it("applies a row's action to the selection it belongs to, else to the row alone", () => {
    expect(selectedWith(two, "c", "active")).toEqual(["a", "c"]);
    expect(selectedWith(two, "b", "active")).toEqual(["b"]);
    expect(selectedWith({ ids: ["a"], status: "active", anchor: "a" }, "a", "active")).toEqual(["a"]);
  });

  it("holds only while every document keeps the selection's status", () => {
    const statuses = new Map<string, DocumentStatus>([
      ["a", "active"],
      ["c", "active"],
    ]);
    expect(selectionHolds(two, (id) => statuses.get(id))).toBe(true);
    statuses.set("c", "archived");
    expect(selectionHolds(two, (id) => statuses.get(id))).toBe(false);
    statuses.delete("c");
    expect(selectionHolds(two, (id) => statuses.get(id))).toBe(false);
  });
});
