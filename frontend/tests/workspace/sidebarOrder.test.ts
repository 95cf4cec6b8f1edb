import { describe, expect, it } from "vitest";
import {
  groupDocuments,
  kEmptySidebarOrder,
  parseCollapsedNotebooks,
  parseSidebarOrder,
  placeDocuments,
  reorderNotebooks,
  sanitizeSidebarOrder,
  sidebarSections,
} from "../../workspace/sidebarOrder";
import type { DocumentSummary, Notebook } from "../../workspace/types";
import { fixtureNotebook } from "../support/recordFixtures";

function summary(id: string, updatedAt: string, extra: Partial<DocumentSummary> = {}): DocumentSummary {
  return { id, workspaceId: "w", title: id, revision: 1, status: "active", isFavorite: false, updatedAt, ...extra };
}

describe("SidebarOrder sanitiser", () => {
  const manyNotebooks = Array.from({ length: 600 }, (_, index) => `nb-${index}`);
  const cases: Array<[string, unknown, (order: ReturnType<typeof sanitizeSidebarOrder>) => void]> = [
    ["a non-object is the empty order", [1, 2], (order) => expect(order).toStrictEqual(kEmptySidebarOrder)],
    ["null is the empty order", null, (order) => expect(order).toStrictEqual(kEmptySidebarOrder)],
    [
      "600 notebook ids keep the first 512",
      { notebookIds: manyNotebooks },
      (order) => expect(order.notebookIds).toStrictEqual(manyNotebooks.slice(0, 512)),
    ],
    [
      "a 161-character id is dropped, 160 kept",
      { notebookIds: ["a".repeat(161), "b".repeat(160), "", 7] },
      (order) => expect(order.notebookIds).toStrictEqual(["b".repeat(160)]),
    ],
    [
      "duplicates are dropped, in notebooks and across groups",
      {
        notebookIds: ["x", "x", "y"],
        documentGroups: [
          { key: "g2", documentIds: ["d1", "d3"] },
          { key: "g1", documentIds: ["d1", "d2", "d2"] },
          { key: "g1", documentIds: ["d9"] },
        ],
      },
      (order) =>
        expect(order).toStrictEqual({
          notebookIds: ["x", "y"],
          documentGroups: [
            { key: "g1", documentIds: ["d1", "d2"] },
            { key: "g2", documentIds: ["d3"] },
          ],
        }),
    ],
    [
      "at most 513 groups and 10,000 document ids",
      {
        documentGroups: Array.from({ length: 600 }, (_, group) => ({
          key: `g${String(group).padStart(3, "0")}`,
          documentIds: Array.from({ length: 20 }, (_, index) => `d${group}-${index}`),
        })),
      },
      (order) => {
        expect(order.documentGroups).toHaveLength(513);
        expect(order.documentGroups.reduce((sum, group) => sum + group.documentIds.length, 0)).toBe(10_000);
      },
    ],
    [
      "the serialised length stays within 2,000,000 characters",
      {
        documentGroups: Array.from({ length: 200 }, (_, group) => ({
          key: `g${group}`,
          documentIds: Array.from({ length: 50 }, (_, index) => `${group}-${index}-`.padEnd(160, "x")),
        })),
      },
      (order) => {
        expect(JSON.stringify(order).length).toBeLessThanOrEqual(2_000_000);
        expect(order.documentGroups.reduce((sum, group) => sum + group.documentIds.length, 0)).toBeGreaterThan(9_000);
      },
    ],
  ];
  it.each(cases)("%s", (_name, input, check) => {
    const order = sanitizeSidebarOrder(input);
    check(order);
    expect(sanitizeSidebarOrder(order)).toStrictEqual(order);
  });

  const storedCases: Array<[string, string | null, boolean]> = [
    ["over 2,000,000 characters is empty", JSON.stringify({ notebookIds: ["a"], pad: "x".repeat(2_000_000) }), true],
    ["unparseable is empty", "{notebookIds", true],
    ["missing is empty", null, true],
    ["a valid text is read", JSON.stringify({ notebookIds: ["a"] }), false],
  ];
  it.each(storedCases)("stored text: %s", (_name, text, empty) => {
    const order = parseSidebarOrder(text);
    if (empty) expect(order).toStrictEqual(kEmptySidebarOrder);
    else expect(order.notebookIds).toStrictEqual(["a"]);
  });

  it("collapsed notebooks keep valid keys, sorted", () => {
    expect(parseCollapsedNotebooks(JSON.stringify(["b", 3, "a", "", "x".repeat(161), "b"]))).toStrictEqual(["a", "b"]);
    expect(parseCollapsedNotebooks("{")).toStrictEqual([]);
  });
});

describe("grouping", () => {
  const notebooks: Notebook[] = [
    { id: "n10", name: "笔记 10" },
    { id: "n2", name: "笔记 2" },
    { id: "gone", name: "已删", deletedAt: "2026-01-01T00:00:00Z" },
    { id: "na", name: "笔记 9" },
  ].map((notebook) => fixtureNotebook(notebook));

  it("orders notebooks by the zh-CN numeric collator: 笔记 2 before 笔记 10", () => {
    const groups = groupDocuments([], notebooks, new Set(), kEmptySidebarOrder);
    const names = groups.map((group) => group.name);
    expect(names).toHaveLength(4);
    expect(names.indexOf("笔记 2")).toBeLessThan(names.indexOf("笔记 10"));
    expect(names.at(-1)).toBe("未分类");
  });

  it("listed notebooks come first, in their listed order", () => {
    const groups = groupDocuments([], notebooks, new Set(), { notebookIds: ["n10", "missing"], documentGroups: [] });
    expect(groups.map((group) => group.key)).toStrictEqual(["n10", "n2", "na", "uncategorized"]);
  });

  it("files documents into shown notebooks, else uncategorized; manual order, then newest, then id", () => {
    const documents = [
      summary("a", "2026-01-01T00:00:00Z", { notebookId: "n2" }),
      summary("b", "2026-01-03T00:00:00Z", { notebookId: "n2" }),
      summary("c", "2026-01-02T00:00:00Z", { notebookId: "n2" }),
      summary("d", "2026-01-02T00:00:00Z", { notebookId: "gone" }),
      summary("e", "2026-01-02T00:00:00Z"),
      summary("f", "2026-01-09T00:00:00Z", { status: "archived" }),
      summary("lirra", "2026-01-09T00:00:00Z"),
    ];
    const groups = groupDocuments(documents, notebooks, new Set(["lirra"]), {
      notebookIds: [],
      documentGroups: [{ key: "n2", documentIds: ["a"] }],
    });
    const byKey = Object.fromEntries(groups.map((group) => [group.key, group.documents.map((document) => document.id)]));
    expect(byKey).toStrictEqual({ n2: ["a", "b", "c"], na: [], n10: [], uncategorized: ["d", "e"] });
  });

  it("the other sections sort newest first", () => {
    const sections = sidebarSections(
      [
        summary("old", "2026-01-01T00:00:00Z", { isFavorite: true }),
        summary("new", "2026-01-05T00:00:00Z", { isFavorite: true }),
        summary("arch", "2026-01-02T00:00:00Z", { status: "archived" }),
        summary("del", "2026-01-02T00:00:00Z", { status: "deleted", isFavorite: true }),
      ],
      new Set(["old"]),
    );
    expect(sections.favorites.map((document) => document.id)).toStrictEqual(["new", "old"]);
    expect(sections.lirra.map((document) => document.id)).toStrictEqual(["old"]);
    expect(sections.archived.map((document) => document.id)).toStrictEqual(["arch"]);
    expect(sections.trash.map((document) => document.id)).toStrictEqual(["del"]);
  });
});

describe("manual order", () => {
  const cases: Array<[string, string | null, "before" | "after", string[]]> = [
    ["before a notebook", "a", "before", ["c", "a", "b"]],
    ["after a notebook", "a", "after", ["a", "c", "b"]],
    ["over the uncategorized group goes last", null, "after", ["a", "b", "c"]],
  ];
  it.each(cases)("notebook dragged %s", (_name, target, placement, expected) => {
    expect(reorderNotebooks(["a", "c", "b"], "c", target, placement)).toStrictEqual(expected);
  });

  it("documents dropped after a row leave every group and land after it, in shown order", () => {
    const order = placeDocuments(
      {
        notebookIds: [],
        documentGroups: [
          { key: "n1", documentIds: ["x", "y"] },
          { key: "uncategorized", documentIds: ["p"] },
        ],
      },
      "uncategorized",
      ["p", "q"],
      ["y", "x"],
      "p",
      "after",
    );
    expect(order.documentGroups).toStrictEqual([
      { key: "n1", documentIds: [] },
      { key: "uncategorized", documentIds: ["p", "y", "x", "q"] },
    ]);
  });
});
