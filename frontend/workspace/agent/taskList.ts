// The task list: one detail per task id, newest first, and the model-route
// events merged into it.

import type { AgentTaskDetail, ModelRoute } from "./taskTypes";

/**
 * One entry per task id; a later entry replaces an earlier one only when its
 * `updatedAt` is greater (text comparison), so the entry given first wins
 * ties. Sorted by `updatedAt` descending.
 */
export function mergeTaskDetails(...lists: ReadonlyArray<readonly AgentTaskDetail[]>): AgentTaskDetail[] {
  const byId = new Map<string, AgentTaskDetail>();
  for (const list of lists) {
    for (const detail of list) {
      const known = byId.get(detail.task.id);
      if (!known || detail.task.updatedAt > known.task.updatedAt) byId.set(detail.task.id, detail);
    }
  }
  return [...byId.values()].sort((a, b) => (a.task.updatedAt < b.task.updatedAt ? 1 : a.task.updatedAt > b.task.updatedAt ? -1 : 0));
}

/** The list after an account change: fresh replies first, then what of the old list may stay. */
export function rebuiltTaskList(
  previous: readonly AgentTaskDetail[],
  fresh: readonly AgentTaskDetail[],
  freshExternal: readonly AgentTaskDetail[],
  signedIn: boolean,
): AgentTaskDetail[] {
  const kept = signedIn ? previous : previous.filter((detail) => detail.task.origin.kind === "externalAgent");
  return mergeTaskDetails(fresh, freshExternal, kept);
}

/** Reads an "agent-model-route-changed" payload; null when it is to be ignored. */
export function admittedRouteEvent(payload: unknown): { taskId: string; modelRoute: ModelRoute } | null {
  if (typeof payload !== "object" || payload === null) return null;
  const { taskId, modelRoute } = payload as { taskId?: unknown; modelRoute?: Partial<ModelRoute> };
  if (typeof taskId !== "string" || taskId === "") return null;
  if (typeof modelRoute !== "object" || modelRoute === null) return null;
  if (typeof modelRoute.updatedAt !== "string" || modelRoute.updatedAt === "") return null;
  if (typeof modelRoute.attempt !== "number" || modelRoute.attempt < 1) return null;
  return { taskId, modelRoute: modelRoute as ModelRoute };
}

/** Whether a new route replaces the stored one: never a higher attempt, nor "byok" by another route of its attempt. */
export function routeReplaces(stored: ModelRoute | undefined, next: ModelRoute): boolean {
  if (!stored) return true;
  if (stored.attempt > next.attempt) return false;
  if (stored.attempt === next.attempt && stored.route === "byok" && next.route !== "byok") return false;
  return true;
}

export function withModelRoute(list: readonly AgentTaskDetail[], taskId: string, route: ModelRoute): AgentTaskDetail[] {
  return list.map((detail) =>
    detail.task.id === taskId && routeReplaces(detail.latestModelRoute, route) ? { ...detail, latestModelRoute: route } : detail,
  );
}

/** The announcement of a route event, for "byok" routes only. */
export function routeAnnouncement(route: ModelRoute): string | null {
  if (route.route !== "byok") return null;
  const known = [route.endpointHost, route.model].filter((part): part is string => typeof part === "string" && part !== "");
  return "平台赠送额度已用完，本次 Agent 已自动切换到 BYOK" + (known.length > 0 ? "（" + known.join(" · ") + "）" : "") + "。";
}
