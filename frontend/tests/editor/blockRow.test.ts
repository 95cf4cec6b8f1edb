// When a memoised row renders again: for a change of its own block, place or
// state, never for an equal copy of its block (the window's blocks are new
// objects after every answered command).

import { describe, expect, it } from "vitest";
import { sameRow, type BlockRowProps } from "../../editor/BlockRow";
import { EditorCore } from "../../editor/editorCore";
import type { EditorBlock } from "../../editor/editorTypes";
import type { LegacyTableRun } from "../../editor/markdown";
import { fakeEditorCallbacks } from "../support/editorCallbacks";

const callbacks = () => fakeEditorCallbacks((id, content) => ({ id, kind: "paragraph", content }));
const core = new EditorCore(callbacks());
const block: EditorBlock = {
  id: "b1",
  kind: "todo",
  content: "buy",
  markdownSource: "- [ ] buy",
  contentHash: "h1",
  version: 2,
  properties: { checked: false, indent: 1 },
};
const run = (source: string, ...blockIds: string[]) => ({ blockIds, source }) as unknown as LegacyTableRun;
const row: BlockRowProps = { core, block, index: 3, disabled: false, inRange: false, rangeActive: false };

describe("a row renders again", () => {
  it.each<[string, Partial<BlockRowProps>, boolean]>([
    ["the same props", {}, true],
    ["an equal copy of its block", { block: { ...block, properties: { checked: false, indent: 1 } } }, true],
    ["the same legacy run as a new object", { legacy: run("| a |", "b1", "b2") }, true],
    ["another core", { core: new EditorCore(callbacks()) }, false],
    ["another place", { index: 4 }, false],
    ["the editor disabled", { disabled: true }, false],
    ["the block in the selection across blocks", { inRange: true }, false],
    ["a selection across blocks made elsewhere", { rangeActive: true }, false],
    ["the block under review", { underReview: true }, false],
    ["the block in a selection of several", { inBlockSelection: true }, false],
    ["that selection's size", { blockSelectionSize: 2 }, false],
    ["another legacy run", { legacy: run("| b |", "b1", "b2") }, false],
    ["a run of other blocks", { legacy: run("| a |", "b1", "b3") }, false],
    ["another block", { block: { ...block, id: "b2" } }, false],
    ["another kind", { block: { ...block, kind: "paragraph" } }, false],
    ["another version", { block: { ...block, version: 3 } }, false],
    ["another hash", { block: { ...block, contentHash: "h2" } }, false],
    ["another source", { block: { ...block, markdownSource: "- [x] buy" } }, false],
    ["another content", { block: { ...block, content: "sell" } }, false],
    ["other properties", { block: { ...block, properties: { checked: true, indent: 1 } } }, false],
  ])("%s: unchanged is %s", (_name, change, unchanged) => {
    const before = { ...row, legacy: change.legacy ? run("| a |", "b1", "b2") : undefined };
    expect(sameRow(before, { ...before, ...change })).toBe(unchanged);
  });
});
