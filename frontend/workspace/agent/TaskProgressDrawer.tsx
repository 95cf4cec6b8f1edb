// The drawer shown while a task has progress but no detail yet.

import { useEffect, useRef, type ReactNode } from "react";
import type { AgentStore } from "./agentStore";
import { kEntryPointLabels } from "./TaskDrawer";
import { isActiveStage, progressLabel } from "./taskProgress";
import type { TaskProgress } from "./taskTypes";

export function TaskProgressDrawer(props: { readonly agent: AgentStore; readonly progress: TaskProgress }): ReactNode {
  const { progress } = props;
  const active = isActiveStage(progress.stage);
  const heading = useRef<HTMLHeadingElement>(null);
  useEffect(() => heading.current?.focus(), [progress.taskId]);
  useEffect(() => props.agent.progressShown(progress.taskId, progress.attempt), [props.agent, progress.taskId, progress.attempt]);
  return (
    <aside className="patch-drawer task-drawer task-progress-drawer" aria-labelledby="task-progress-heading">
      <header className="task-drawer-heading" data-drag-region="true">
        <p className="eyebrow">Agent · {kEntryPointLabels[progress.entryPoint] ?? progress.entryPoint}</p>
        <h2 id="task-progress-heading" ref={heading} tabIndex={-1}>
          {active ? "正在工作" : "任务状态"}
        </h2>
        <button type="button" aria-label="收起任务进度" onClick={() => props.agent.closeSurface()}>
          ×
        </button>
      </header>
      <p
        role="status"
        aria-live="polite"
        aria-atomic="true"
        className={`task-status status-${progress.stage}${active ? " is-active" : ""}`}
      >
        {progressLabel(progress)}
      </p>
      <p className="task-footnote">第 {progress.attempt} 次执行 · 关闭面板不会取消任务</p>
    </aside>
  );
}
