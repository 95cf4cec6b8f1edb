import { describe, expect, it } from "vitest";
import type { AgentCapabilities } from "../../../client/gatewayOverview";
import { coverageConfirmationText } from "../../../workspace/agent/coverageText";
import { followUpInstruction, followUpKind, recoverableHint, retryKind, retryLabel } from "../../../workspace/agent/documentAgentRecovery";
import {
  blockSelectionPayload,
  kSelectionChangedMessage,
  kSelectionCountMessage,
  kSelectionEmptyBlocksMessage,
  kSelectionEmptyTextMessage,
  kSelectionRangeMessage,
  selectionLabel,
  textRangePayload,
  type SelectedRange,
} from "../../../workspace/agent/selectionPayload";
import { afterPreflight, submissionRoute, supportsIntentTasks, type ReadMode } from "../../../workspace/agent/submissionRouting";
import type { Block } from "../../../workspace/types";
import { fixtureBlock } from "../../support/recordFixtures";
import { singleBlockScope } from "./fixtures";

const blocks: Block[] = Array.from({ length: 40 }, (_unused, index) =>
  fixtureBlock({ id: `b${index}`, content: index === 0 ? "中a" : index === 1 ? "" : `段落 ${index}`, contentHash: `h${index}` }),
);
const withSource: Block = fixtureBlock({ id: "md", content: "粗体", markdownSource: "**粗体**", contentHash: "hm" });

function range(block: Block, start: number, end: number, source = block.markdownSource ?? block.content): SelectedRange {
  return { blockId: block.id, markdownSource: source, start, end };
}

describe("selection payloads", () => {
  it("sends UTF-8 byte offsets with the block hash and revision", () => {
    expect(textRangePayload(5, blocks, [range(blocks[0]!, 0, 2)])).toEqual({
      expectedRevision: 5,
      blocks: [{ blockId: "b0", expectedHash: "h0", start: 0, end: 4 }],
    });
    expect(textRangePayload(5, [withSource], [range(withSource, 2, 4)]).blocks[0]).toMatchObject({ start: 2, end: 8 });
    expect(
      textRangePayload(1, [fixtureBlock({ id: "e", content: "a😀b" })], [{ blockId: "e", markdownSource: "a😀b", start: 1, end: 3 }])
        .blocks[0],
    ).toMatchObject({ start: 1, end: 5 });
  });

  const refused: Array<[string, readonly SelectedRange[], string]> = [
    ["33 blocks", blocks.slice(0, 33).map((block) => range(block, 0, 0)), kSelectionCountMessage],
    ["no block", [], kSelectionCountMessage],
    ["blocks not consecutive", [range(blocks[2]!, 0, 1), range(blocks[4]!, 0, 1)], kSelectionChangedMessage],
    ["a block that is gone", [{ blockId: "gone", markdownSource: "x", start: 0, end: 1 }], kSelectionChangedMessage],
    ["a changed source", [range(blocks[2]!, 0, 1, "旧文本")], kSelectionChangedMessage],
    ["all ranges empty", [range(blocks[2]!, 1, 1), range(blocks[3]!, 0, 0)], kSelectionEmptyTextMessage],
    ["an offset past the source", [range(blocks[0]!, 0, 3)], kSelectionRangeMessage],
    ["start after end", [range(blocks[0]!, 2, 1)], kSelectionRangeMessage],
    ["a fractional offset", [range(blocks[0]!, 0.5, 1)], kSelectionRangeMessage],
    ["an offset inside a surrogate pair", [{ blockId: "e", markdownSource: "a😀b", start: 0, end: 2 }], kSelectionRangeMessage],
  ];
  it.each(refused)("refuses %s", (_name, ranges, message) => {
    const documentBlocks = [...blocks, fixtureBlock({ id: "e", content: "a😀b" })];
    expect(() => textRangePayload(5, documentBlocks, ranges)).toThrow(message);
  });

  it("takes selected blocks whole", () => {
    expect(blockSelectionPayload(3, blocks, ["b0", "b1", "b2"]).blocks).toEqual([
      { blockId: "b0", expectedHash: "h0", start: 0, end: 4 },
      { blockId: "b1", expectedHash: "h1", start: 0, end: 0 },
      { blockId: "b2", expectedHash: "h2", start: 0, end: 8 },
    ]);
    expect(() => blockSelectionPayload(3, blocks, ["b1"])).toThrow(kSelectionEmptyBlocksMessage);
    expect(() =>
      blockSelectionPayload(
        3,
        blocks,
        blocks.slice(0, 33).map((block) => block.id),
      ),
    ).toThrow(kSelectionCountMessage);
    expect(() => blockSelectionPayload(3, blocks, ["b3", "b2"])).toThrow(kSelectionChangedMessage);
  });

  it.each([
    ["text", 1, "所选文字"],
    ["text", 3, "所选文字（3 段）"],
    ["blocks", 2, "所选 2 段"],
    ["blocks", 1, null],
  ] as const)("labels a %s selection of %i blocks", (kind, blockCount, label) => {
    expect(selectionLabel({ kind, blockCount })).toBe(label);
  });
});

const capabilities: AgentCapabilities = {
  clientToolLoopVersions: ["document-intent-v1"],
  resourceWorkspaceVersions: [],
  coverageExecutionVersions: [],
  maxTools: 2,
  maxToolCallsPerTurn: 1,
  maxRequestBytes: 16_384,
  maxMessages: 2,
  maxInputTokens: 4_096,
  maxOutputTokens: 1_024,
  supportsToolCallStreaming: false,
  inputTokenEstimation: "utf8-bytes-upper-bound-v1",
};

describe("submission routing", () => {
  it.each([
    ["the minimum", {}, true],
    ["no intent loop", { clientToolLoopVersions: ["other"] }, false],
    ["another estimation", { inputTokenEstimation: "chars" }, false],
    ["one tool", { maxTools: 1 }, false],
    ["no tool call", { maxToolCallsPerTurn: 0 }, false],
    ["small requests", { maxRequestBytes: 16_383 }, false],
    ["one message", { maxMessages: 1 }, false],
    ["small input", { maxInputTokens: 4_095 }, false],
    ["small output", { maxOutputTokens: 1_023 }, false],
    ["streamed tool calls", { supportsToolCallStreaming: true }, false],
  ])("intent tasks with %s: %s", (_name, change, expected) => {
    expect(supportsIntentTasks({ agentCapabilities: { ...capabilities, ...change } })).toBe(expected);
  });

  it("needs a loaded overview with capabilities", () => {
    expect(supportsIntentTasks(null)).toBe(false);
    expect(supportsIntentTasks({})).toBe(false);
  });

  const routes: Array<[string, boolean, ReadMode, boolean, string]> = [
    ["请润色这一段", false, "relevant", true, "intent"],
    ["请润色这一段", false, "relevant", false, "conversation"],
    ["请润色这一段", false, "full-coverage", true, "preflight coverageFirst"],
    ["这篇文章讲了什么？", false, "relevant", true, "preflight searchFirst"],
    ["这篇文章讲了什么？", true, "full-coverage", false, "conversation"],
    ["合并段落", false, "relevant", false, "conversation"],
  ];
  it.each(routes)("%s (selection %s, %s, intent %s) → %s", (instruction, hasSelection, readMode, intentTasks, expected) => {
    const route = submissionRoute({ hasSelection, readMode, instruction, intentTasks });
    expect(route.kind === "preflight" ? `preflight ${route.retrievalPolicy}` : route.kind).toBe(expected);
    if (route.kind === "preflight") {
      expect(route.coverageSchema).toEqual(route.retrievalPolicy === "coverageFirst" ? { id: "document-qa-v1", version: 1 } : undefined);
    }
  });

  it.each([
    ["coverage_first", "confirm"],
    ["search_first", "resource"],
    ["direct", "direct"],
    ["something_new", "direct"],
  ])("after a %s preflight: %s", (strategy, next) => {
    expect(afterPreflight(strategy)).toBe(next);
  });
});

describe("coverage confirmation", () => {
  it("shows the counts and the range of minutes", () => {
    expect(
      coverageConfirmationText({
        totalUnitCount: 12,
        totalFragmentCount: 40,
        plannedModelCalls: 3,
        worstCaseModelCalls: 5,
        estimatedDurationSeconds: 30,
        worstCaseDurationSeconds: 200,
      }),
    ).toBe("将全文检查 12 个单元、40 个片段；预计调用3 次，最多5 次，约1–4分钟。只有达到 N/N 覆盖且引用校验通过后才会交付回答。");
  });

  it("never says less than a minute", () => {
    const text = coverageConfirmationText({
      totalUnitCount: 1,
      totalFragmentCount: 1,
      plannedModelCalls: 1,
      worstCaseModelCalls: 1,
      estimatedDurationSeconds: 0,
      worstCaseDurationSeconds: 60,
    });
    expect(text).toContain("约1–1分钟");
  });
});

describe("document-agent recovery", () => {
  it.each([
    ["DOCUMENT_AGENT_QUOTA_INSUFFICIENT", "额度可用后点击“继续原任务”。"],
    ["DOCUMENT_AGENT_NETWORK_UNCERTAIN", "点击“恢复原任务”将复用原请求身份。"],
    ["DOCUMENT_AGENT_COVERAGE_INCOMPLETE", "请点击“基于最新内容重新检查”。"],
    ["DOCUMENT_AGENT_RESOURCE_STALE", "请点击“基于最新内容重新检查”。"],
    ["DOCUMENT_AGENT_WORK_BUDGET_EXHAUSTED", "确认追加预算后继续检查。"],
    ["OTHER", null],
    ["toString", null],
  ])("%s announces %s", (code, hint) => {
    expect(recoverableHint(code)).toBe(hint);
  });

  const loop = { executionMode: "documentLoopV1" } as const;
  it.each([
    [{ ...loop, status: "failed", lastError: "DOCUMENT_AGENT_RESOURCE_STALE" }, "repreflight", "基于最新内容重新检查"],
    [{ ...loop, status: "failed", lastError: "DOCUMENT_AGENT_COVERAGE_INCOMPLETE" }, "repreflight", "基于最新内容重新检查"],
    [{ ...loop, status: "paused", pauseReason: "budget_exhausted" }, "resume", "确认追加预算"],
    [{ ...loop, status: "paused", pauseReason: "quota_insufficient" }, "resume", "继续原任务"],
    [{ ...loop, status: "paused", pauseReason: "model_call_uncertain" }, "resume", "恢复原任务"],
    [{ ...loop, status: "paused", pauseReason: "client_restarted" }, "resume", "重试"],
    // A run stopped where it cannot go on, and never retried as a quick task would be.
    [{ ...loop, status: "paused", pauseReason: "waiting_for_user" }, null, "重试"],
    [{ ...loop, status: "paused", pauseReason: "context_exhausted" }, null, "重试"],
    [{ ...loop, status: "failed", lastError: "DOCUMENT_AGENT_WORK_BUDGET_EXHAUSTED" }, null, "重试"],
    [{ executionMode: "fastEdit", status: "failed", lastError: "DOCUMENT_AGENT_RESOURCE_STALE" }, "retry", "重试"],
    [{ executionMode: "fastEdit", status: "paused", pauseReason: "budget_exhausted" }, "retry", "确认追加预算"],
    // A failed run starts over from a fresh preflight, whatever stopped it: a rejected own key, or
    // an uncertain call before it (whose pause reason it keeps) is not resumed.
    [{ ...loop, status: "failed", lastError: "BYOK_REQUEST_REJECTED" }, "repreflight", "重试"],
    [{ ...loop, status: "failed", lastError: "Agent 返回的内容无效，请重新生成" }, "repreflight", "重试"],
    [{ ...loop, status: "failed", pauseReason: "model_call_uncertain", lastError: "x" }, "repreflight", "重试"],
    [{ ...loop, status: "failed", pauseReason: "quota_insufficient" }, "repreflight", "重试"],
  ] as const)("%j retries by %s labelled %s", (task, kind, label) => {
    expect(retryKind(task)).toBe(kind);
    expect(retryLabel(task)).toBe(label);
  });

  const scope = singleBlockScope();
  const seeded = { ...scope, conversationSeed: { taskId: "conversation", messageId: "answer", contentHash: "0".repeat(64) } };
  it.each([
    [{ executionMode: "fastEdit", taskPurpose: "conversation", scope }, "continue"],
    [{ executionMode: "fastEdit", taskPurpose: "edit", scope }, "continue"],
    [{ executionMode: "documentLoopV1", taskPurpose: "conversation", scope }, "document"],
    [{ executionMode: "documentLoopV1", taskPurpose: "edit", scope }, null],
    // An answer inserted as it stands takes no turn a model would write.
    [{ executionMode: "fastEdit", taskPurpose: "edit", scope: seeded }, null],
  ] as const)("%j follows up by %s", (task, kind) => {
    expect(followUpKind(task)).toBe(kind);
  });

  // The new run of a document-agent follow-up sees only its own question: it carries the one it
  // follows while both fit in the 4,000 code points of an instruction.
  it.each([
    ["a question", "发布说明里有哪些已知问题？", "再简短一些", "发布说明里有哪些已知问题？\n\n再简短一些"],
    ["no question", undefined, "再简短一些", "再简短一些"],
    ["a blank question", "   ", "再简短一些", "再简短一些"],
    ["exactly the limit", "问".repeat(3993), "再简短一些", "问".repeat(3993) + "\n\n再简短一些"],
    ["one over the limit", "问".repeat(3994), "再简短一些", "再简短一些"],
    ["code points, not UTF-16 units", "😀".repeat(3993), "再简短一些", "😀".repeat(3993) + "\n\n再简短一些"],
  ] as const)("a follow-up after %s", (_case, earlier, followUp, asked) => {
    expect(followUpInstruction(earlier, followUp)).toBe(asked);
  });
});
