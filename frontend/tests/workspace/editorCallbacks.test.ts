// The editor's callbacks as the window answers them: local checks against the
// freshest document refuse with their texts and send nothing; the commands
// carry the revision and hashes of that document.

import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installShellTransport } from "../../client/transport";
import { documentEditorCallbacks } from "../../workspace/editorCallbacks";
import type { Block, WorkspaceDocument } from "../../workspace/types";
import { WorkspaceStore } from "../../workspace/workspaceStore";
import { FakeShell } from "../support/fakeShell";

const block = (id: string, source: string, hash: string, kind = "paragraph"): Block => ({
  id,
  kind,
  content: source,
  markdownSource: source,
  properties: {},
  contentHash: hash,
  version: 1,
});

function doc(revision: number, blocks: Block[]): WorkspaceDocument {
  return {
    id: "d",
    workspaceId: "w",
    title: "t",
    revision,
    status: "active",
    isFavorite: false,
    createdAt: "2026-12-01T00:00:00Z",
    updatedAt: "2026-12-01T00:00:00Z",
    blocks,
  };
}

let shell: FakeShell;
let store: WorkspaceStore;
beforeEach(() => {
  shell = new FakeShell().install();
  store = new WorkspaceStore({ nextFrame: () => Promise.resolve() });
  store.acceptDocument(doc(3, [block("h", "Title", "hh", "heading1"), block("a", "text", "ha"), block("q", ">", "hq")]), true);
});
afterEach(() => installShellTransport(undefined));

describe("the editor's callbacks", () => {
  const refusals: Array<[string, (c: ReturnType<typeof documentEditorCallbacks>) => Promise<unknown>, string]> = [
    ["a commit over a changed block", (c) => c.onCommit("a", "new", "stale"), "目标段落已被其他操作更新，本地草稿未覆盖新内容"],
    ["a commit of a missing block", (c) => c.onCommit("gone", "new", "ha"), "目标段落不存在"],
    ["a split of a changed block", (c) => c.onSplit("a", "te", "xt", "stale"), "目标段落已变化，无法安全拆分"],
    ["a merge with a changed neighbour", (c) => c.onMergeBackward("a", "h", "", "ha", "stale"), "待合并的段落已变化，未覆盖当前内容"],
    ["a kind change of a changed block", (c) => c.onChangeKind("a", "heading2", "", "stale"), "目标段落已变化，无法安全切换样式"],
    ["a to-do toggle of a paragraph", (c) => c.onSetTodoChecked("a", "text", true, "ha"), "目标待办已不存在"],
    [
      "a format at another revision",
      (c) => c.onApplyEditorCommand([{ blockId: "a", expectedHash: "ha", markdownSource: "x" }], {}, 2),
      "文档已变化，请重新选择后再修改格式",
    ],
    [
      "a format over blocks out of order",
      (c) =>
        c.onApplyEditorCommand(
          [
            { blockId: "a", expectedHash: "ha", markdownSource: "x" },
            { blockId: "h", expectedHash: "hh", markdownSource: "y" },
          ],
          {},
          3,
        ),
      "所选段落已变化，无法安全修改格式",
    ],
  ];
  it.each(refusals)("%s is refused locally", async (_name, run, text) => {
    const answer = await run(documentEditorCallbacks(store, "d"));
    expect(answer === null || answer === false).toBe(true);
    expect(store.errorBanner).toBe(text);
    expect(shell.commands()).toEqual([]);
    expect(store.saveState("d")).toBe("error");
  });

  it("a deletion of the only block is refused without a banner and sends nothing", async () => {
    store.acceptDocument(doc(4, [block("a", "text", "ha")]), true);
    expect(await documentEditorCallbacks(store, "d").onDelete("a")).toBe(false);
    expect(store.errorBanner).toBeNull();
    expect(shell.commands()).toEqual([]);
    expect(store.saveState("d")).not.toBe("error");
  });

  it("a commit of unchanged text sends nothing and answers the stored block as not persisted", async () => {
    const answer = await documentEditorCallbacks(store, "d").onCommit("a", "text", "ha");
    expect(answer).toEqual({ block: block("a", "text", "ha"), persisted: false });
    expect(shell.commands()).toEqual([]);
  });

  it("a commit sends update_block; a quote placeholder is committed as a quote", async () => {
    shell.answer("update_block", () => ({
      document: doc(4, [block("h", "Title", "hh"), block("a", "new", "h2"), block("q", ">", "hq")]),
      changeId: "c1",
    }));
    shell.answer("apply_editor_command", () => ({
      document: doc(5, [block("h", "Title", "hh"), block("a", "new", "h2"), block("q", "said", "h3", "quote")]),
      changeId: "c2",
    }));
    const callbacks = documentEditorCallbacks(store, "d");
    const answer = await callbacks.onCommit("a", "new", "ha");
    expect(answer?.persisted).toBe(true);
    expect(shell.lastBody("update_block")).toEqual({ documentId: "d", blockId: "a", content: "new", expectedHash: "ha" });
    await callbacks.onCommit("q", "said", "hq");
    expect(shell.lastBody("apply_editor_command")).toEqual({
      documentId: "d",
      selection: [{ blockId: "q", expectedHash: "hq", markdownSource: "said" }],
      editorCommand: { command: "setBlockKind", blockKind: "quote" },
      expectedRevision: 4,
    });
  });

  it("cut_blocks carries the freshest revision and answers the retained block", async () => {
    shell.answer("cut_blocks", () => ({ document: doc(4, [block("h", "Tx", "h5")]), changeId: "c3" }));
    const answer = await documentEditorCallbacks(store, "d").onCutBlocks(["h", "a"], ["hh", "ha"], "T", "", {
      kind: "inlineText",
      text: "x",
    });
    expect(answer?.retainedBlock?.markdownSource).toBe("Tx");
    expect(shell.lastBody("cut_blocks")).toMatchObject({
      selectedBlockIds: ["h", "a"],
      expectedRevision: 3,
      replacement: { kind: "inlineText", text: "x" },
    });
  });
});
