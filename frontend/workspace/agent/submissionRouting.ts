// How a composer submission becomes a task: a document-agent run after a
// preflight, or an intent or conversation task started at once.

import type { AgentCapabilities, GatewayOverview } from "../../client/gatewayOverview";

export type ReadMode = "relevant" | "full-coverage";

export const editIntentPattern = /改写|重写|润色|修改|删除|删掉|插入|补写|续写|追加|写入|替换|移动|合并段落|拆分段落/u;

export const kCoverageSchema = { id: "document-qa-v1", version: 1 } as const;

export function supportsIntentTasks(overview: Pick<GatewayOverview, "agentCapabilities"> | null | undefined): boolean {
  const capabilities: AgentCapabilities | undefined = overview?.agentCapabilities;
  if (!capabilities) return false;
  return (
    Array.isArray(capabilities.clientToolLoopVersions) &&
    capabilities.clientToolLoopVersions.includes("document-intent-v1") &&
    capabilities.inputTokenEstimation === "utf8-bytes-upper-bound-v1" &&
    capabilities.maxTools >= 2 &&
    capabilities.maxToolCallsPerTurn >= 1 &&
    capabilities.maxRequestBytes >= 16_384 &&
    capabilities.maxMessages >= 2 &&
    capabilities.maxInputTokens >= 4_096 &&
    capabilities.maxOutputTokens >= 1_024 &&
    capabilities.supportsToolCallStreaming === false
  );
}

export type SubmissionRoute =
  | {
      readonly kind: "preflight";
      readonly retrievalPolicy: "coverageFirst" | "searchFirst";
      readonly coverageSchema?: typeof kCoverageSchema;
    }
  | { readonly kind: "intent" }
  | { readonly kind: "conversation" };

/** The first step of a submission: preflight, or which direct start. */
export function submissionRoute(input: {
  readonly hasSelection: boolean;
  readonly readMode: ReadMode;
  readonly instruction: string;
  readonly intentTasks: boolean;
}): SubmissionRoute {
  if (!input.hasSelection) {
    if (input.readMode === "full-coverage") return { kind: "preflight", retrievalPolicy: "coverageFirst", coverageSchema: kCoverageSchema };
    if (!editIntentPattern.test(input.instruction)) return { kind: "preflight", retrievalPolicy: "searchFirst" };
  }
  return directRoute(input.intentTasks);
}

/** The start after a preflight that chose neither a confirmation nor a resource run. */
export function directRoute(intentTasks: boolean): SubmissionRoute {
  return intentTasks ? { kind: "intent" } : { kind: "conversation" };
}

/** What follows a composer preflight, by its strategy; any unknown strategy starts directly. */
export function afterPreflight(strategy: string): "confirm" | "resource" | "direct" {
  if (strategy === "coverage_first") return "confirm";
  if (strategy === "search_first") return "resource";
  return "direct";
}
