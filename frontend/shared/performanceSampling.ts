// Performance sampling. The native side decides whether a sampling session
// runs and in which mode; when it does not, a measurement costs one check of
// the cached status and no call.

import { callCommand } from "../client/invoke";
import { isInsideShell } from "../client/transport";

export interface PerformanceSamplerStatus {
  readonly enabled: boolean;
  readonly mode?: "interactive" | "warmStart" | null;
}

const kDefaultStatus: PerformanceSamplerStatus = { enabled: false };
const kInteractiveMetrics = new Set(["editorInput", "autosave", "agentFirstProgress"]);

let cachedStatus: PerformanceSamplerStatus = kDefaultStatus;
let statusRequest: Promise<PerformanceSamplerStatus> | null = null;

function readStatus(answer: unknown): PerformanceSamplerStatus {
  if (answer === null || typeof answer !== "object") return kDefaultStatus;
  const { enabled, mode } = answer as { enabled?: unknown; mode?: unknown };
  if (typeof enabled !== "boolean") return kDefaultStatus;
  return { enabled, mode: mode === "interactive" || mode === "warmStart" ? mode : null };
}

/** The first call asks the native side; later calls share it. */
export function initializePerformanceSampler(): Promise<PerformanceSamplerStatus> {
  if (!statusRequest) {
    statusRequest = isInsideShell()
      ? callCommand("performance_sampler_status", {}).then(readStatus, () => kDefaultStatus)
      : Promise.resolve(kDefaultStatus);
    void statusRequest.then((status) => {
      cachedStatus = status;
    });
  }
  return statusRequest;
}

export async function reportPerformanceMilestone(milestone: string): Promise<void> {
  const status = await initializePerformanceSampler();
  const wantedMode = milestone === "quickCaptureReady" ? "interactive" : "warmStart";
  if (!status.enabled || status.mode !== wantedMode) return;
  await callCommand("performance_sampler_ready", { milestone }).catch(() => undefined);
}

export function beginPerformanceMeasurement(metric: string): number | undefined {
  if (!cachedStatus.enabled || cachedStatus.mode !== "interactive" || !kInteractiveMetrics.has(metric)) {
    return undefined;
  }
  return performance.now();
}

/** Runs the callback after `frames` animation frames; answers a cancel function. */
export function schedulePerformanceAfterPaint(callback: () => void, frames = 2): () => void {
  let remaining = Math.max(0, Math.floor(frames));
  if (remaining === 0) {
    callback();
    return () => undefined;
  }
  const hidden = typeof document !== "undefined" && document.hidden;
  let cancelled = false;
  let handle: number | undefined;
  const step = () => {
    if (cancelled) return;
    remaining -= 1;
    if (remaining <= 0) {
      callback();
      return;
    }
    handle = hidden ? window.setTimeout(step, 0) : window.requestAnimationFrame(step);
  };
  handle = hidden ? window.setTimeout(step, 0) : window.requestAnimationFrame(step);
  return () => {
    cancelled = true;
    if (handle === undefined) return;
    if (hidden) window.clearTimeout(handle);
    else window.cancelAnimationFrame(handle);
  };
}

export function scheduleWarmStartReadiness(callback: () => void): () => void {
  return schedulePerformanceAfterPaint(callback, 2);
}

export function measurePerformanceDurationAfterPaint(start: number | undefined, frames = 2): Promise<number | undefined> {
  if (start === undefined) return Promise.resolve(undefined);
  return new Promise((resolve) => {
    schedulePerformanceAfterPaint(() => {
      const duration = performance.now() - start;
      resolve(Number.isFinite(duration) && duration >= 0 ? duration : undefined);
    }, frames);
  });
}

export function recordPerformanceMeasurement(metric: string, durationMs: number): Promise<unknown> {
  return callCommand("performance_sampler_record", { metric, durationMs });
}

export async function completePerformanceMeasurementAfterPaint(metric: string, start: number | undefined, frames = 2): Promise<void> {
  const duration = await measurePerformanceDurationAfterPaint(start, frames);
  if (duration !== undefined) await recordPerformanceMeasurement(metric, duration);
}

export function consumeEditorInputMeasurementStart(
  starts: Map<Element, number>,
  element: Element,
  inputEvent: { readonly isComposing?: boolean; readonly inputType?: string },
  begin: (metric: string) => number | undefined = beginPerformanceMeasurement,
): number | undefined {
  const stored = starts.get(element);
  starts.delete(element);
  const composing = inputEvent.isComposing === true || element.getAttribute("data-is-composing") === "true";
  if (composing || (inputEvent.inputType ?? "").startsWith("history")) return undefined;
  return stored ?? begin("editorInput");
}

export function performanceTaskProgressKey(taskId: string, attempt: number): string {
  return taskId + ":" + attempt;
}

export function visibleTaskProgressKey(
  taskId: string,
  surface: string,
  progress: { readonly taskId: string; readonly attempt: number } | null | undefined,
): string | undefined {
  if (!progress || surface !== "drawer" || progress.taskId !== taskId) return undefined;
  return performanceTaskProgressKey(progress.taskId, progress.attempt);
}

export function shouldCommitVisibleTaskProgressMeasurement(
  key: string | undefined,
  visibleKey: string | undefined,
  cancelled: boolean,
): boolean {
  return !cancelled && key !== undefined && key === visibleKey;
}
