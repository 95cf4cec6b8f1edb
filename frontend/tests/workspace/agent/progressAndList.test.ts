import { describe, expect, it } from "vitest";
import { admittedProgress, mergeTaskProgress, progressLabel } from "../../../workspace/agent/taskProgress";
import {
  admittedRouteEvent,
  mergeTaskDetails,
  rebuiltTaskList,
  routeAnnouncement,
  withModelRoute,
} from "../../../workspace/agent/taskList";
import type { AgentTaskDetail, ModelRoute, TaskProgress } from "../../../workspace/agent/taskTypes";
import { inlineRewrite, varied } from "./fixtures";

function progress(stage: string, attempt = 1, occurredAt = "2026-12-14T10:00:01Z", taskId = "t"): TaskProgress {
  return { taskId, occurredAt, attempt, stage, entryPoint: "document" };
}

describe("mergeTaskProgress", () => {
  const cases: Array<[string, TaskProgress | undefined, TaskProgress, TaskProgress]> = [
    ["nothing stored takes the event", undefined, progress("queued"), progress("queued")],
    ["another task's progress is replaced", progress("streaming", 1, "a", "other"), progress("queued"), progress("queued")],
    [
      "failed after streaming remembers the stage",
      progress("streaming"),
      progress("failed", 1, "2026-12-14T10:00:02Z"),
      { ...progress("failed", 1, "2026-12-14T10:00:02Z"), failedFromStage: "streaming" },
    ],
    ["queued after generating is ignored", progress("generating"), progress("queued", 1, "2026-12-14T10:00:09Z"), progress("generating")],
    ["analyzing after generating is taken", progress("generating"), progress("analyzing"), progress("analyzing")],
    ["a lower attempt is ignored", progress("queued", 2), progress("validating", 1), progress("queued", 2)],
    ["a higher attempt is taken whatever its stage", progress("validating", 1), progress("queued", 2), progress("queued", 2)],
    [
      "an equal rank that is older is ignored",
      progress("failed", 1, "2026-12-14T10:00:05Z"),
      progress("answerReady", 1, "2026-12-14T10:00:04Z"),
      progress("failed", 1, "2026-12-14T10:00:05Z"),
    ],
    [
      "failed after answerReady keeps no stage",
      progress("answerReady"),
      progress("failed", 1, "2026-12-14T10:00:02Z"),
      progress("failed", 1, "2026-12-14T10:00:02Z"),
    ],
  ];
  it.each(cases)("%s", (_name, previous, next, expected) => {
    expect(mergeTaskProgress(previous, next)).toEqual(expected);
  });

  const events: Array<[string, unknown, number | undefined, boolean]> = [
    ["a newer attempt", progress("queued", 2), 1, true],
    ["the attempt a detail already covers", progress("queued", 1), 1, false],
    ["an older attempt", progress("queued", 0), 1, false],
    ["no detail yet", progress("queued", 0), undefined, true],
    ["no task id", { ...progress("queued"), taskId: "" }, undefined, false],
    ["no time", { ...progress("queued"), occurredAt: undefined }, undefined, false],
    ["a negative attempt", progress("queued", -1), undefined, false],
  ];
  it.each(events)("admits %s: %s", (_name, payload, known, admitted) => {
    expect(admittedProgress(payload, known) !== null).toBe(admitted);
  });

  it("counts analysed units", () => {
    expect(progressLabel({ ...progress("analyzing"), totalUnits: 12, completedUnits: 3 })).toBe("正在分析长文… 3/12");
    expect(progressLabel({ ...progress("analyzing"), totalUnits: 12 })).toBe("正在分析长文… 0/12");
    expect(progressLabel(progress("validating"))).toBe("正在校验结果…");
  });
});

function detail(id: string, updatedAt: string, marker = "", external = false): AgentTaskDetail {
  return varied(inlineRewrite(), (copy) => {
    copy.task.id = id;
    copy.task.updatedAt = updatedAt;
    copy.task.lastError = marker;
    if (external) copy.task.origin = { kind: "externalAgent", label: "Agent A" };
  });
}

describe("mergeTaskDetails", () => {
  it("keeps one entry per id, the first on a tie, newest first", () => {
    const merged = mergeTaskDetails(
      [detail("a", "2026-01-02", "new"), detail("b", "2026-01-01", "first")],
      [detail("a", "2026-01-01", "old"), detail("b", "2026-01-01", "second"), detail("c", "2026-01-03")],
    );
    expect(merged.map((item) => [item.task.id, item.task.lastError])).toEqual([
      ["c", ""],
      ["a", "new"],
      ["b", "first"],
    ]);
  });

  it("a later list wins only with a greater time", () => {
    const merged = mergeTaskDetails([detail("a", "2026-01-01", "old")], [detail("a", "2026-01-02", "new")]);
    expect(merged.map((item) => item.task.lastError)).toEqual(["new"]);
  });

  it("keeps only external-agent tasks of the old list after signing out", () => {
    const previous = [detail("local", "2026-01-01"), detail("external", "2026-01-01", "", true)];
    expect(rebuiltTaskList(previous, [], [], false).map((item) => item.task.id)).toEqual(["external"]);
    expect(
      rebuiltTaskList(previous, [], [], true)
        .map((item) => item.task.id)
        .sort(),
    ).toEqual(["external", "local"]);
  });
});

describe("model routes", () => {
  const route = (attempt: number, kind: "byok" | "platform", extra: Partial<ModelRoute> = {}): ModelRoute => ({
    attempt,
    route: kind,
    updatedAt: "2026-12-14T10:00:00Z",
    ...extra,
  });

  it("a platform route of the same attempt does not replace byok", () => {
    let list = [detail("t", "2026-01-01")];
    list = withModelRoute(list, "t", route(2, "byok"));
    list = withModelRoute(list, "t", route(2, "platform"));
    expect(list[0]!.latestModelRoute?.route).toBe("byok");
    list = withModelRoute(list, "t", route(3, "platform"));
    expect(list[0]!.latestModelRoute).toEqual(route(3, "platform"));
    list = withModelRoute(list, "t", route(2, "byok"));
    expect(list[0]!.latestModelRoute?.attempt).toBe(3);
  });

  const events: Array<[unknown, boolean]> = [
    [{ taskId: "t", modelRoute: route(1, "byok") }, true],
    [{ modelRoute: route(1, "byok") }, false],
    [{ taskId: "t", modelRoute: { attempt: 1, route: "byok" } }, false],
    [{ taskId: "t", modelRoute: route(0, "byok") }, false],
  ];
  it.each(events)("route event %j admitted: %s", (payload, admitted) => {
    expect(admittedRouteEvent(payload) !== null).toBe(admitted);
  });

  it("announces byok routes with what is known", () => {
    expect(routeAnnouncement(route(1, "byok", { endpointHost: "api.example.test", model: "m-1" }))).toBe(
      "平台赠送额度已用完，本次 Agent 已自动切换到 BYOK（api.example.test · m-1）。",
    );
    expect(routeAnnouncement(route(1, "byok"))).toBe("平台赠送额度已用完，本次 Agent 已自动切换到 BYOK。");
    expect(routeAnnouncement(route(1, "platform"))).toBeNull();
  });
});
