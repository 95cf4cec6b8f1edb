// The full-coverage confirmation's text, from the preflight's counts.

import type { DocumentAgentPreflightReply } from "./taskTypes";

function minutes(seconds: number): number {
  return Math.max(1, Math.ceil(seconds / 60));
}

export function coverageConfirmationText(
  preflight: Pick<
    DocumentAgentPreflightReply,
    | "totalUnitCount"
    | "totalFragmentCount"
    | "plannedModelCalls"
    | "worstCaseModelCalls"
    | "estimatedDurationSeconds"
    | "worstCaseDurationSeconds"
  >,
): string {
  return (
    "将全文检查 " +
    preflight.totalUnitCount +
    " 个单元、" +
    preflight.totalFragmentCount +
    " 个片段；预计调用" +
    preflight.plannedModelCalls +
    " 次，最多" +
    preflight.worstCaseModelCalls +
    " 次，约" +
    minutes(preflight.estimatedDurationSeconds) +
    "–" +
    minutes(preflight.worstCaseDurationSeconds) +
    "分钟。只有达到 N/N 覆盖且引用校验通过后才会交付回答。"
  );
}
