// The progress store's rules: which progress event is kept for a task, so
// that late or reordered events never move a task backwards.

import type { TaskProgress } from "./taskTypes";

export const kActiveStages: ReadonlySet<string> = new Set(["queued", "preparing", "analyzing", "generating", "streaming", "validating"]);

// "generating" ranks below "analyzing": a long document is analysed in units
// after the first generation request went out.
const kStageRank: Readonly<Record<string, number>> = {
  queued: 0,
  preparing: 1,
  generating: 2,
  analyzing: 3,
  streaming: 4,
  validating: 5,
  awaitingReview: 6,
  answerReady: 6,
  failed: 6,
};

export function stageRank(stage: string): number {
  return kStageRank[stage] ?? 0;
}

export function isActiveStage(stage: string | undefined): boolean {
  return stage !== undefined && kActiveStages.has(stage);
}

export const kStageLabels: Readonly<Record<string, string>> = {
  queued: "正在等待开始…",
  preparing: "正在准备范围…",
  analyzing: "正在分析长文…",
  generating: "正在生成内容…",
  streaming: "正在接收结果…",
  validating: "正在校验结果…",
  awaitingReview: "已生成，等待审阅",
  answerReady: "回答已准备",
  failed: "执行失败",
};

/** The status line's text for a progress: "analyzing" with known units counts them. */
export function progressLabel(progress: TaskProgress): string {
  const label = kStageLabels[progress.stage] ?? progress.stage;
  if (progress.stage === "analyzing" && progress.totalUnits !== undefined) {
    return `${label} ${progress.completedUnits ?? 0}/${progress.totalUnits}`;
  }
  return label;
}

export function mergeTaskProgress(previous: TaskProgress | undefined, next: TaskProgress): TaskProgress {
  if (!previous || previous.taskId !== next.taskId) return next;
  if (next.attempt < previous.attempt) return previous;
  if (next.attempt > previous.attempt) return next;
  const previousRank = stageRank(previous.stage);
  const nextRank = stageRank(next.stage);
  if (nextRank < previousRank || (nextRank === previousRank && next.occurredAt < previous.occurredAt)) return previous;
  if (
    next.stage === "failed" &&
    next.failedFromStage === undefined &&
    previous.stage !== "failed" &&
    previous.stage !== "awaitingReview" &&
    previous.stage !== "answerReady"
  ) {
    return { ...next, failedFromStage: previous.stage };
  }
  return next;
}

/**
 * Reads an "agent-task-progress" payload; null when it is to be ignored: no
 * task id or time, a negative attempt, or an attempt the durable detail
 * already covers.
 */
export function admittedProgress(payload: unknown, knownAttempt: number | undefined): TaskProgress | null {
  if (typeof payload !== "object" || payload === null) return null;
  const event = payload as Partial<TaskProgress>;
  if (typeof event.taskId !== "string" || event.taskId === "") return null;
  if (typeof event.occurredAt !== "string" || event.occurredAt === "") return null;
  if (typeof event.attempt !== "number" || !Number.isInteger(event.attempt) || event.attempt < 0) return null;
  if (typeof event.stage !== "string") return null;
  if (knownAttempt !== undefined && event.attempt <= knownAttempt) return null;
  return event as TaskProgress;
}
