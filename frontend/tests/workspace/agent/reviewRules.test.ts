import { describe, expect, it } from "vitest";
import { inlineReviewModel, isComplexBlock } from "../../../workspace/agent/inlineReviewModel";
import { proposalProjection, reviewedTask } from "../../../workspace/agent/proposalProjection";
import { isSettingsError, kErrorTextRowCount, taskErrorText } from "../../../workspace/agent/taskErrorText";
import type { AgentTaskDetail } from "../../../workspace/agent/taskTypes";
import { diffTokens, wordDiff, type DiffPart } from "../../../workspace/agent/wordDiff";
import type { Block } from "../../../workspace/types";
import { fixtureBlock } from "../../support/recordFixtures";
import { inlineRewrite, kBlockId, kDocumentId, varied } from "./fixtures";
import type { RawJson } from "../../support/rawJson";

const side = (parts: readonly DiffPart[], skip: DiffPart["kind"]): string =>
  parts
    .filter((part) => part.kind !== skip)
    .map((part) => part.text)
    .join("");

describe("wordDiff", () => {
  it("splits CJK characters, words, blanks and single marks", () => {
    expect(diffTokens("改写 the_text2，好")).toEqual(["改", "写", " ", "the_text2", "，", "好"]);
    expect(diffTokens("été😀")).toEqual(["été", "😀"]);
  });

  it("marks one inserted CJK character alone", () => {
    expect(wordDiff("我们今天开会", "我们今天不开会")).toEqual([
      { kind: "equal", text: "我们今天" },
      { kind: "insert", text: "不" },
      { kind: "equal", text: "开会" },
    ]);
  });

  it("replaces a word as a deletion then an insertion", () => {
    expect(wordDiff("hello world", "hello there")).toEqual([
      { kind: "equal", text: "hello " },
      { kind: "insert", text: "there" },
      { kind: "delete", text: "world" },
    ]);
  });

  it.each([
    ["", ""],
    ["", "新的"],
    ["旧的", ""],
    ["Agent 修改 the text.", "Agent 改 a text!"],
    ["a b c d e", "e d c b a"],
  ])("rebuilds both sides of %j → %j", (before, after) => {
    const parts = wordDiff(before, after)!;
    expect(side(parts, "insert")).toBe(before);
    expect(side(parts, "delete")).toBe(after);
    expect(parts.every((part, index) => index === 0 || part.kind !== parts[index - 1]!.kind)).toBe(true);
  });

  it("falls back past 2,000 tokens or 250,000 cells", () => {
    const cjk = (count: number): string => "字".repeat(count);
    expect(wordDiff(cjk(1900), cjk(100))).not.toBeNull();
    expect(wordDiff(cjk(1901), cjk(100))).toBeNull();
    expect(wordDiff(cjk(500), cjk(500))).not.toBeNull();
    expect(wordDiff(cjk(501), cjk(500))).toBeNull();
  });
});

describe("task error texts", () => {
  it("has the 24 rows", () => {
    expect(kErrorTextRowCount).toBe(24);
  });

  it.each([
    ["任务没有可写 Block", "任务没有可写段落"],
    ["Agent proposal does not identify a target Block", "Agent 提案未指定目标段落"],
    ["页面或末尾 Block 已在计划后发生变化，请重新确认插入位置", "文档或末尾段落已在计划后发生变化，请重新确认插入位置"],
    ["BYOK_RATE_LIMITED", "BYOK 服务请求过于频繁，请稍后重试"],
    ["DOCUMENT_AGENT_RESOURCE_STALE", "文档或资料已发生变化，请基于最新内容重新检查"],
    ["冻结 Block 0A1B2C3D-4e5f-6789-abcd-ef0123456789 当前不存在", "冻结段落 0A1B2C3D-4e5f-6789-abcd-ef0123456789 当前不存在"],
    ["冻结 Block not-a-uuid 当前不存在", "冻结 Block not-a-uuid 当前不存在"],
    ["前缀 冻结 Block 0a1b2c3d-4e5f-6789-abcd-ef0123456789 当前不存在", "前缀 冻结 Block 0a1b2c3d-4e5f-6789-abcd-ef0123456789 当前不存在"],
    ["未知错误", "未知错误"],
  ])("%s is shown as %s", (value, shown) => {
    expect(taskErrorText(value)).toBe(shown);
  });

  it.each([
    ["BYOK_NOT_CONFIGURED", true],
    ["今日免费额度已用完，请前往账户设置配置并验证 BYOK 后重试", true],
    ["BYOK_CONTEXT_TOO_LARGE", true],
    ["BYOK_RATE_LIMITED", false],
    ["BYOK 服务请求过于频繁，请稍后重试", false],
    // A failure recorded during a run carries its diagnostic number, and in debug mode its request.
    ["BYOK 服务拒绝了请求，请前往账户设置检查 API Key、模型和端点（诊断编号：d-1）", true],
    ["BYOK 服务拒绝了请求，请前往账户设置检查 API Key、模型和端点（诊断编号：d-1）；调试关联：服务端日志编号：r-1", true],
    ["BYOK 服务请求过于频繁，请稍后重试（诊断编号：d-2）", false],
    ["BYOK 服务拒绝了请求（诊断编号：d-3）", false],
    [undefined, false],
  ])("%s is a settings error: %s", (value, expected) => {
    expect(isSettingsError(value)).toBe(expected);
  });
});

describe("inlineReviewModel", () => {
  it("takes a single-block rewrite whose stored scope differs only by absent keys", () => {
    expect(inlineReviewModel(inlineRewrite())).toEqual({
      taskId: "task-1",
      documentId: kDocumentId,
      proposalId: "proposal-1",
      baseRevision: 7,
      blockId: kBlockId,
      instruction: "把这句改短",
      before: "这是一个很长的句子。",
      after: "短句。",
      kind: "paragraph",
    });
  });

  const failing: Array<[string, (copy: RawJson) => void]> = [
    ["an external agent's task", (d) => (d.task.origin = { kind: "externalAgent", label: "A" })],
    ["a document entry point", (d) => (d.task.entryPoint = "document")],
    ["a completed task", (d) => (d.task.status = "completed")],
    ["no primary document", (d) => delete d.task.primaryDocumentId],
    ["no current proposal id", (d) => delete d.task.currentProposalId],
    [
      "source files",
      (d) =>
        (d.sourceFiles = [{ source: { id: "s", fileName: "a.pdf", format: "pdf" }, usageStatus: "used", usedChunkCount: 1, ordinal: 0 }]),
    ],
    ["citations", (d) => (d.citations = [{ id: "c" }])],
    ["a proposal no longer pending", (d) => (d.proposals[0].status = "superseded")],
    ["a proposal of another document", (d) => (d.proposals[0].proposal.documentId = "doc-2")],
    ["a proposal of an earlier attempt", (d) => (d.task.attempt = 2)],
    ["a proposal scope that differs", (d) => (d.proposals[0].proposal.taskScope.writeScope.allowInsertAdjacent = true)],
    ["two operations", (d) => d.proposals[0].proposal.operations.push(d.proposals[0].proposal.operations[0])],
    ["two diff entries", (d) => d.proposals[0].proposal.diff.push(d.proposals[0].proposal.diff[0])],
    ["a delete", (d) => (d.proposals[0].proposal.operations[0] = { operation: "delete_block", block_id: kBlockId })],
    ["an unchanged text", (d) => (d.proposals[0].proposal.diff[0].after = d.proposals[0].proposal.diff[0].before)],
    ["a kind change", (d) => (d.proposals[0].proposal.diff[0].afterKind = "heading")],
    ["a diff of another block", (d) => (d.proposals[0].proposal.diff[0].blockId = "other")],
    ["a hash that is not the frozen one", (d) => (d.proposals[0].proposal.operations[0].expected_hash = "hash-b")],
    ["a replacement of another kind", (d) => (d.proposals[0].proposal.operations[0].replacement.kind = "quote")],
    ["a replacement of other text", (d) => (d.proposals[0].proposal.operations[0].replacement.content = "别的")],
  ];
  // Scope rules are checked on both the task and its proposal, which must stay equal.
  const scopeFailing: Array<[string, (scope: RawJson) => void]> = [
    ["a document level", (s) => (s.level = "document")],
    ["discovery collections", (s) => (s.discoveryScope.collectionIds = ["c"])],
    ["a discovery query", (s) => (s.discoveryScope.query = "q")],
    ["a result limit", (s) => (s.discoveryScope.maxResults = 3)],
    ["two read blocks", (s) => s.readScope.blockIds.push("other")],
    ["read sources", (s) => (s.readScope.sourceFileIds = ["s"])],
    ["frozen sources", (s) => (s.readScope.frozenSourceFiles = [{}])],
    ["two frozen documents", (s) => s.readScope.frozenDocuments.push({ documentId: "doc-2", revision: 1 })],
    ["another write block", (s) => (s.writeScope.blockIds = ["other"])],
    ["draft creation", (s) => (s.writeScope.allowCreateDraft = true)],
    ["an insertion anchor", (s) => (s.writeScope.insertAfterBlockId = kBlockId)],
    ["rename", (s) => (s.actionScope.allowRename = true)],
    ["large delete", (s) => (s.actionScope.allowLargeDelete = true)],
  ];
  it.each(failing)("refuses %s", (_name, edit) => {
    expect(inlineReviewModel(varied(inlineRewrite(), edit))).toBeNull();
  });
  it.each(scopeFailing)("refuses a scope with %s", (_name, edit) => {
    const detail = varied(inlineRewrite(), (d) => {
      edit(d.task.scope);
      edit(d.proposals[0].proposal.taskScope);
    });
    expect(inlineReviewModel(detail)).toBeNull();
  });

  it.each([
    [{ kind: "paragraph", content: "a" }, false],
    [{ kind: "table", content: "a" }, true],
    [{ kind: "paragraph", content: "a", markdownSource: "a" }, false],
    [{ kind: "paragraph", content: "a", markdownSource: "**a**" }, true],
    [{ kind: "paragraph", content: "a", body: { kind: "inlineContent", inlines: [{ node: { kind: "text", text: "a" } }] } }, false],
    [{ kind: "paragraph", content: "a", body: { kind: "inlineContent", inlines: [{ node: { kind: "strong" }, children: [] }] } }, true],
    [{ kind: "paragraph", content: "a", body: { kind: "mathContent", source: "a" } }, true],
  ])("%j is complex: %s", (block, complex) => {
    expect(isComplexBlock(block)).toBe(complex);
  });
});

function editTask(id: string, operations: unknown[], diff: unknown[], baseRevision = 7): AgentTaskDetail {
  return varied(inlineRewrite(), (d) => {
    d.task.id = id;
    d.task.entryPoint = "document";
    d.proposals[0].proposal.operations = operations;
    d.proposals[0].proposal.diff = diff;
    d.proposals[0].proposal.baseRevision = baseRevision;
  });
}

const documentBlocks: Block[] = [
  fixtureBlock({ id: "A", content: "甲乙" }),
  fixtureBlock({ id: "R", content: "旧的话" }),
  fixtureBlock({ id: "T", content: "表", markdownSource: "| a |\n| --- |" }),
];

describe("proposalProjection", () => {
  it("puts chained insertions after the first anchor, in order", () => {
    const detail = editTask(
      "t",
      [
        { operation: "insert_block", block: { id: "B", kind: "paragraph", content: "乙" }, after_block_id: "A" },
        { operation: "insert_block", block: { id: "C", kind: "paragraph", content: "丙", markdownSource: "**丙**" }, after_block_id: "B" },
        { operation: "insert_block", block: { id: "D", kind: "paragraph", content: "丁" } },
      ],
      [],
    );
    const projection = proposalProjection(detail, { revision: 7, blocks: documentBlocks })!;
    expect([...projection.groups.entries()]).toEqual([
      [
        "A",
        [
          { kind: "insert", blockId: "B", markdown: "乙" },
          { kind: "insert", blockId: "C", markdown: "**丙**" },
        ],
      ],
      ["", [{ kind: "insert", blockId: "D", markdown: "丁" }]],
    ]);
    expect(projection.firstAnchor).toBe("A");
    expect(projection.stale).toBe(false);
  });

  it("word-diffs plain replacements and strikes complex ones; deletions use the diff", () => {
    const detail = editTask(
      "t",
      [
        { operation: "replace_block", block_id: "R", expected_hash: "h", replacement: { kind: "paragraph", content: "新的话" } },
        {
          operation: "replace_block",
          block_id: "A",
          expected_hash: "h",
          replacement: { kind: "table", content: "x", markdownSource: "| x |" },
        },
        { operation: "delete_block", block_id: "T" },
        { operation: "replace_block", block_id: "missing", expected_hash: "h", replacement: { kind: "paragraph", content: "x" } },
      ],
      [
        { blockId: "R", before: "旧的话（diff）", after: "新的话", beforeKind: "paragraph", afterKind: "paragraph" },
        { blockId: "A", before: "甲乙", after: "x", beforeKind: "paragraph", afterKind: "table" },
        { blockId: "T", before: "表", after: "", beforeKind: "table", afterKind: "table" },
      ],
    );
    const projection = proposalProjection(detail, { revision: 7, blocks: documentBlocks })!;
    expect(projection.groups.get("R")).toEqual([
      {
        kind: "replace",
        blockId: "R",
        before: "旧的话",
        after: "新的话",
        beforeKind: "paragraph",
        afterKind: "paragraph",
        parts: [
          { kind: "insert", text: "新" },
          { kind: "delete", text: "旧" },
          { kind: "equal", text: "的话" },
        ],
      },
    ]);
    expect(projection.groups.get("A")).toMatchObject([{ kind: "replace", after: "| x |", parts: null }]);
    expect(projection.groups.get("T")).toEqual([{ kind: "delete", blockId: "T", before: "表" }]);
    expect(projection.groups.has("missing")).toBe(false);
    expect([...projection.replacedBlockIds]).toEqual(["R", "A", "T", "missing"]);
  });

  it("uses the diff's before text when the document moved on, and is stale", () => {
    const detail = editTask(
      "t",
      [{ operation: "replace_block", block_id: "R", expected_hash: "h", replacement: { kind: "paragraph", content: "新的话" } }],
      [{ blockId: "R", before: "更早的话", after: "新的话", beforeKind: "paragraph", afterKind: "paragraph" }],
      6,
    );
    const projection = proposalProjection(detail, { revision: 7, blocks: documentBlocks })!;
    expect(projection.stale).toBe(true);
    expect(projection.groups.get("R")).toMatchObject([{ before: "更早的话" }]);
  });

  it("reviews the shown edit task, else the first awaiting review", () => {
    const first = editTask("first", [], []);
    const shown = editTask("shown", [], []);
    const conversation = varied(editTask("talk", [], []), (d) => (d.task.taskPurpose = "conversation"));
    const list = [conversation, first, shown];
    expect(reviewedTask(list, "shown", kDocumentId)?.task.id).toBe("shown");
    expect(reviewedTask(list, "talk", kDocumentId)?.task.id).toBe("first");
    expect(reviewedTask(list, null, "doc-2")).toBeNull();
  });
});
