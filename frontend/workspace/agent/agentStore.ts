// The main window's engine for agent work: the task list with its progress,
// the surface a task is shown on, the composer's submissions and every action
// taken on a task. It changes no document itself: a change reaches a document
// only through a proposal the person accepts.

import { commandErrorCode, hasCommandErrorCode } from "../../client/commandError";
import { kAgentModelRouteChanged, kAgentTaskProgress, kAgentTaskUpdated, kLocalAgentTaskCreated } from "../../client/events";
import { subscribeEvent } from "../../client/invoke";
import {
  beginPerformanceMeasurement,
  measurePerformanceDurationAfterPaint,
  recordPerformanceMeasurement,
} from "../../shared/performanceSampling";
import { workspaceCommandClient as client } from "../../client/workspaceCommandClient";
import type { WorkspaceDocument } from "../types";
import { VersionedStore } from "../../shared/versionedStore";
import type { WorkspaceStore } from "../workspaceStore";
import { inlineReviewModel } from "./inlineReviewModel";
import { followUpInstruction, followUpKind, recoverableHint, retryKind } from "./documentAgentRecovery";
import { blockSelectionPayload, textRangePayload, type SelectedRange, type SelectionPayload } from "./selectionPayload";
import { afterPreflight, submissionRoute, type ReadMode } from "./submissionRouting";
import { admittedRouteEvent, mergeTaskDetails, rebuiltTaskList, routeAnnouncement, withModelRoute } from "./taskList";
import { admittedProgress, mergeTaskProgress } from "./taskProgress";
import { detailAttempt, type AgentTaskDetail, type DocumentAgentPreflightReply, type TaskMessage, type TaskProgress } from "./taskTypes";
import type { WorkspaceSubmission } from "./workspaceDialogRules";
import { restartedTasks } from "./sessionHistory";
import { kPauseReasons } from "./taskDrawerRules";

/** The progress stages that end an attempt: the window shows them with the stored outcome. */
const kOutcomeStages: ReadonlySet<string> = new Set(["failed", "awaitingReview", "answerReady"]);

export type TaskSurface = "drawer" | "inline";

export interface AgentAccessNow {
  readonly available: boolean;
  /** The banner text when the agent is asked for while unavailable. */
  readonly reason: string | null;
  readonly transition: boolean;
}

export interface AgentStoreHooks {
  readonly access: () => AgentAccessNow;
  readonly intentTasks: () => boolean;
  readonly signedIn: () => boolean;
  readonly announce: (text: string) => void;
  /** The open document's list of attached sources is read again. */
  readonly reloadDocumentSources?: () => void;
  /** Puts the caret at the end of a block of the open document. */
  readonly focusBlock?: (blockId: string) => void;
}

export interface PendingCoverage {
  readonly documentId: string;
  readonly instruction: string;
  readonly sourceFileIds: readonly string[];
  readonly preflight: DocumentAgentPreflightReply;
}

export interface PendingInsertion {
  readonly taskId: string;
  readonly message: TaskMessage;
  anchorBlockId: string | null;
}

export interface ComposerSubmission {
  readonly instruction: string;
  readonly sourceFileIds: readonly string[];
  readonly readMode: ReadMode;
  /** The editor's text range in selection scope, else the selected block ids (more than one), else nothing. */
  readonly textRange?: readonly SelectedRange[];
  readonly blockIds?: readonly string[];
}

export class CodedError extends Error {
  constructor(
    readonly code: string,
    message: string,
  ) {
    super(message);
  }
}

export const kCoverageSchema = { id: "document-qa-v1", version: 1 } as const;

/** A task's source files in the order it read them. */
function taskSourceIds(detail: AgentTaskDetail): string[] {
  return [...(detail.sourceFiles ?? [])].sort((a, b) => a.ordinal - b.ordinal).map((item) => item.source.id);
}

const nextTick = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

export class AgentStore extends VersionedStore {
  tasks: AgentTaskDetail[] = [];
  readonly progress = new Map<string, TaskProgress>();
  readonly knownAttempts = new Map<string, number>();
  readonly dismissed = new Set<string>();
  activeTaskId: string | null = null;
  surface: TaskSurface | null = null;
  /** The document open when the shown task was put on its surface: opening another one closes it. */
  private surfaceDocumentId: string | null = null;
  /** Tasks paused by a restart that were already brought to the person's attention. */
  private readonly restartShown = new Set<string>();
  historyOpen = false;
  coverage: PendingCoverage | null = null;
  insertion: PendingInsertion | null = null;
  deletingSessionId: string | null = null;
  /** The last text announced through the window's polite live region (`showAnnouncement`). */
  announcement = "";
  submitting = false;
  private returnFocus: HTMLElement | null = null;
  /**
   * The edit task an approved write request created, shown on the drawer while
   * it runs: the approval answers before the rewrite exists, so its review can
   * only qualify for the inline surface later, when its detail arrives.
   */
  private inlineWhenReviewable: string | null = null;
  /** The start of the "agentFirstProgress" measurement, and once the task is known, its task and attempt. */
  private firstProgress: { start: number; key: string | null } | null = null;
  private disposed = false;
  private eventChain: Promise<void> = Promise.resolve();
  /**
   * The starts waiting for their answer: the document each began from, and the task it starts
   * once that is known (a preflight's proposed task, a retried task).
   */
  private readonly startsInFlight = new Set<{ readonly documentId: string; taskId: string | null }>();

  constructor(
    readonly workspace: WorkspaceStore,
    readonly hooks: AgentStoreHooks,
  ) {
    super();
  }
  /** Shows a text in the window's polite live region. */
  showAnnouncement(text: string): void {
    this.announcement = text;
    this.changed();
  }

  private focusBlock(blockId: string): void {
    if (this.hooks.focusBlock) this.hooks.focusBlock(blockId);
    else this.workspace.hooks.requestFocus?.(blockId, "end");
  }

  // ---- Derived state.

  detail(taskId: string | null): AgentTaskDetail | null {
    if (taskId === null) return null;
    return this.tasks.find((detail) => detail.task.id === taskId) ?? null;
  }

  /** The task shown now; none while an account transition runs. */
  activeTask(): AgentTaskDetail | null {
    if (this.hooks.access().transition) return null;
    return this.detail(this.activeTaskId);
  }

  /** The progress of the shown task when it has no detail yet. */
  activeProgress(): TaskProgress | null {
    if (this.activeTaskId === null || this.hooks.access().transition) return null;
    if (this.detail(this.activeTaskId)) return null;
    return this.progress.get(this.activeTaskId) ?? null;
  }

  busy(): boolean {
    return this.workspace.pendingOperations > 0 || this.submitting;
  }

  private unavailable(): boolean {
    const access = this.hooks.access();
    if (access.available && !access.transition) return false;
    if (access.reason) this.workspace.showError(access.reason);
    return true;
  }

  // ---- Loading and events.

  async loadTasks(): Promise<void> {
    await this.workspace.runWorkspaceOperation(async () => {
      const [local, external] = await Promise.all([
        this.hooks.signedIn() ? client.listTasks() : Promise.resolve([]),
        client.listExternalAgentTasks(),
      ]);
      if (this.disposed) return;
      this.tasks = rebuiltTaskList(this.tasks, local ?? [], external ?? [], this.hooks.signedIn());
      this.changed();
    });
    this.showRestartedTask();
  }

  /**
   * A task of the open document that a restart paused is shown in the drawer, once per task and
   * window, unless the person is looking at another task or the history: without it the task would
   * wait, unseen, for a resume nobody knows is needed.
   */
  showRestartedTask(): void {
    const openId = this.workspace.openId;
    if (openId === null || this.activeTaskId !== null || this.historyOpen) return;
    const paused = restartedTasks(this.tasks, openId).find(
      (detail) => !this.restartShown.has(detail.task.id) && !this.dismissed.has(detail.task.id),
    );
    if (!paused) return;
    this.restartShown.add(paused.task.id);
    this.showTaskSurface(paused.task.id, "drawer");
    const reason = paused.task.pauseReason ?? "client_restarted";
    this.hooks.announce(kPauseReasons[reason] ?? reason);
  }

  /** Installs the four listeners and the focus refresh; answers the function that removes them. */
  installListeners(): () => void {
    const chained = (work: () => Promise<void>) => {
      this.eventChain = this.eventChain.then(work, work);
    };
    const subscriptions = [
      subscribeEvent(kAgentTaskProgress, (event) => chained(async () => this.onProgress(event.payload))),
      subscribeEvent(kAgentTaskUpdated, (event) => chained(() => this.onUpdated(event.payload))),
      subscribeEvent(kAgentModelRouteChanged, (event) => chained(async () => this.onRoute(event.payload))),
      subscribeEvent(kLocalAgentTaskCreated, (event) => chained(() => this.onCreated(event.payload))),
    ];
    subscriptions[3]!.registered.then(
      () => chained(() => this.refreshExternal()),
      () => undefined,
    );
    const onFocus = () => chained(() => this.refreshExternal());
    window.addEventListener("focus", onFocus);
    return () => {
      this.disposed = true;
      for (const subscription of subscriptions) subscription.dispose();
      window.removeEventListener("focus", onFocus);
    };
  }

  async refreshExternal(): Promise<void> {
    try {
      const external = await client.listExternalAgentTasks();
      if (this.disposed) return;
      this.tasks = mergeTaskDetails(external ?? [], this.tasks);
      this.changed();
    } catch {
      // The list stays as it was; the next focus asks again.
    }
  }

  /**
   * A progress event. The end of an attempt (failed, awaiting review, answer ready) is shown with its
   * outcome, never as the stage alone: the native side stores the outcome before it says so, so the
   * task is read first and shown as stored (a failure with its reason and diagnostic number, a
   * proposal or an answer that can be seen). A task read that does not hold the outcome yet leaves
   * the window as it was; the update that follows brings it. Only when the task cannot be read is the
   * stage shown alone.
   */
  async onProgress(payload: unknown): Promise<void> {
    const taskId = (payload as { taskId?: unknown } | null)?.taskId;
    const event = admittedProgress(payload, typeof taskId === "string" ? this.knownAttempts.get(taskId) : undefined);
    if (!event) return;
    let outcome: AgentTaskDetail | null = null;
    if (kOutcomeStages.has(event.stage)) {
      try {
        outcome = await client.getTask(event.taskId);
      } catch {
        outcome = null;
      }
      if (this.disposed) return;
      if (outcome && (outcome.task.status === "queued" || outcome.task.status === "running")) return;
    }
    if (!outcome) this.progress.set(event.taskId, mergeTaskProgress(this.progress.get(event.taskId), event));
    const shownElsewhere = this.activeTaskId !== null && !(this.activeTaskId === event.taskId && this.surface === "drawer");
    const show = !this.dismissed.has(event.taskId) && !this.historyOpen && !shownElsewhere;
    if (outcome) {
      const documentId = outcome.task.primaryDocumentId;
      this.acceptTaskDetail(outcome, show && (documentId === undefined || documentId === this.workspace.openId), "drawer");
    } else if (show && this.ofOpenDocument(event.taskId)) this.showTaskSurface(event.taskId, "drawer");
    else this.changed();
  }

  /**
   * Whether a task may be shown over the open document, as far as the window knows the task's
   * document: a task of another document never is (its answer would read as this document's, and
   * be inserted here). A task without a detail yet belongs to the start that named it, or else to
   * one of the starts still waiting for their answer.
   */
  private ofOpenDocument(taskId: string): boolean {
    const openId = this.workspace.openId;
    const detail = this.detail(taskId);
    if (detail) return detail.task.primaryDocumentId === undefined || detail.task.primaryDocumentId === openId;
    const starts = [...this.startsInFlight];
    const named = starts.find((start) => start.taskId === taskId);
    if (named) return named.documentId === openId;
    const unnamed = starts.filter((start) => start.taskId === null);
    return unnamed.length === 0 || unnamed.some((start) => start.documentId === openId);
  }

  async onUpdated(payload: unknown): Promise<void> {
    const taskId = (payload as { taskId?: unknown } | null)?.taskId;
    if (typeof taskId !== "string") return;
    try {
      const detail = await client.getTask(taskId);
      if (!this.disposed) this.acceptTaskDetail(detail, false);
    } catch {
      // The list keeps the detail it had.
    }
  }

  async onCreated(payload: unknown): Promise<void> {
    const taskId = (payload as { taskId?: unknown } | null)?.taskId;
    if (typeof taskId !== "string") return;
    await this.workspace.runWorkspaceOperation(async () => {
      const detail = await client.getExternalAgentTask(taskId);
      if (!this.disposed) this.acceptTaskDetail(detail, true, "drawer");
    });
  }

  onRoute(payload: unknown): void {
    const event = admittedRouteEvent(payload);
    if (!event) return;
    this.tasks = withModelRoute(this.tasks, event.taskId, event.modelRoute);
    const announcement = routeAnnouncement(event.modelRoute);
    if (announcement) this.hooks.announce(announcement);
    this.changed();
  }

  // ---- Receiving details and surfaces.

  acceptTaskDetail(detail: AgentTaskDetail, open = true, surface: TaskSurface = "drawer"): void {
    const id = detail.task.id;
    this.knownAttempts.set(id, detail.task.attempt);
    this.tasks = mergeTaskDetails([detail], this.tasks);
    if (detail.task.primaryDocumentId !== undefined) this.hooks.reloadDocumentSources?.();
    this.progress.delete(id);
    if (this.movesInline(detail)) {
      open = true;
      surface = "inline";
    }
    if (open && !this.dismissed.has(id)) this.showTaskSurface(id, surface);
    else this.changed();
  }

  /** Whether an approved rewrite shown on the drawer is now reviewable inline; forgets it once it has settled. */
  private movesInline(detail: AgentTaskDetail): boolean {
    if (this.inlineWhenReviewable !== detail.task.id) return false;
    const review = inlineReviewModel(detail);
    if (review || (detail.task.status !== "queued" && detail.task.status !== "running")) this.inlineWhenReviewable = null;
    return (
      review !== null && review.documentId === this.workspace.openId && this.activeTaskId === detail.task.id && this.surface === "drawer"
    );
  }

  showTaskSurface(taskId: string | null, surface: TaskSurface = "drawer"): void {
    if (taskId === null) {
      this.closeSurface();
      return;
    }
    if (this.activeTaskId === null && typeof document !== "undefined") {
      const focused = document.activeElement;
      this.returnFocus = focused instanceof HTMLElement ? focused : null;
    }
    this.dismissed.delete(taskId);
    this.historyOpen = false;
    this.activeTaskId = taskId;
    this.surface = surface;
    this.surfaceDocumentId = this.workspace.openId;
    this.changed();
  }

  /** Closing by the person: the task is not reopened automatically. */
  closeSurface(dismiss = true): void {
    if (this.activeTaskId !== null && dismiss) this.dismissed.add(this.activeTaskId);
    this.activeTaskId = null;
    this.surface = null;
    const target = this.returnFocus;
    this.returnFocus = null;
    if (target?.isConnected) target.focus();
    this.changed();
  }

  openHistory(): void {
    if (this.activeTaskId !== null) this.dismissed.add(this.activeTaskId);
    this.activeTaskId = null;
    this.surface = null;
    this.historyOpen = true;
    this.changed();
  }

  closeHistory(): void {
    this.historyOpen = false;
    this.changed();
  }

  /**
   * The open document changed: a surface shown over another document closes. One shown together
   * with the document it opened (a workspace draft's task) stays.
   */
  documentChanged(): void {
    if (this.activeTaskId !== null && this.workspace.openId !== this.surfaceDocumentId) {
      this.activeTaskId = null;
      this.surface = null;
      this.changed();
    }
    this.showRestartedTask();
  }

  /** The inline surface closes itself when its task no longer qualifies for the open document. */
  settleInlineSurface(): void {
    if (this.surface !== "inline") return;
    const detail = this.detail(this.activeTaskId);
    const review = detail ? inlineReviewModel(detail) : null;
    if (!review || review.documentId !== this.workspace.openId) this.closeSurface(false);
  }

  // ---- Starting from the open document.

  async prepareDocumentForAgent(documentId: string): Promise<WorkspaceDocument> {
    const workspace = this.workspace;
    const wasOpen = workspace.openId === documentId;
    await workspace.leaveEditor(documentId);
    await workspace.waitForChain(documentId);
    await (workspace.hooks.nextFrame ?? nextTick)();
    if (wasOpen && workspace.openId !== documentId) {
      throw new CodedError("DOCUMENT_NAVIGATED", "当前文档已经切换，本次 Agent 任务未启动。");
    }
    if (workspace.holdsUnsavedText(documentId)) {
      throw new CodedError("UNSAVED_DOCUMENT", "文档仍有未保存内容，请保存完成后再启动 Agent。");
    }
    const document = workspace.cache.get(documentId) ?? (await client.getDocument(documentId));
    if (document.status !== "active") throw new CodedError("INACTIVE_DOCUMENT", "归档或废纸篓中的文档不能启动 Agent 任务。");
    return document;
  }

  /** Handles the recoverable document-agent failures; answers whether it did. */
  private async recoverDocumentAgentError(error: unknown, taskId: string, documentId: string | undefined): Promise<boolean> {
    const hint = recoverableHint(commandErrorCode(error));
    if (hint === null) return false;
    this.hooks.announce(hint);
    const detail = await client.getTask(taskId);
    const open = documentId === undefined ? detail.task.primaryDocumentId === this.workspace.openId : documentId === this.workspace.openId;
    this.acceptTaskDetail(detail, open, "drawer");
    return true;
  }

  /**
   * Runs a start. A recoverable document-agent failure is answered from the task; any other failure
   * reaches the banner, and a task it names is read again so that the drawer follows its status
   * instead of the progress of the run that failed. `taskMade`: a task exists for the start, even
   * when it did not answer with one.
   */
  private async runStart(
    start: (remember: (proposedTaskId: string) => void) => Promise<AgentTaskDetail | null>,
    documentId: string | undefined,
    fallbackTaskId: string | null,
  ): Promise<{ readonly detail: AgentTaskDetail | null; readonly taskMade: boolean }> {
    let proposed: string | null = null;
    let recovery: Promise<boolean> | null = null;
    let failedTaskId: string | null = null;
    const inFlight = documentId === undefined ? null : { documentId, taskId: fallbackTaskId };
    if (inFlight) this.startsInFlight.add(inFlight);
    const result = await this.workspace.runWorkspaceOperation(
      () =>
        start((id) => {
          proposed = id;
          if (inFlight) inFlight.taskId = id;
        }),
      (error) => {
        const taskId = proposed ?? fallbackTaskId;
        if (taskId === null) return false;
        if (recoverableHint(commandErrorCode(error)) === null) {
          failedTaskId = taskId;
          return false;
        }
        recovery = this.recoverDocumentAgentError(error, taskId, documentId);
        return true;
      },
    );
    if (inFlight) this.startsInFlight.delete(inFlight);
    if (recovery !== null) {
      const recovered = await this.workspace.runWorkspaceOperation(() => recovery!);
      return { detail: null, taskMade: recovered === true };
    }
    if (failedTaskId !== null) return { detail: null, taskMade: await this.followFailedTask(failedTaskId, documentId) };
    return { detail: result ?? null, taskMade: result !== undefined && result !== null };
  }

  /** Reads a task after its start failed, leaving the banner's error standing; answers whether the task exists. */
  private async followFailedTask(taskId: string, documentId: string | undefined): Promise<boolean> {
    let detail: AgentTaskDetail;
    try {
      detail = await client.getTask(taskId);
    } catch {
      return false;
    }
    if (this.disposed) return true;
    const open = (documentId ?? detail.task.primaryDocumentId) === this.workspace.openId;
    this.acceptTaskDetail(detail, open, "drawer");
    return true;
  }

  async submitComposer(submission: ComposerSubmission): Promise<boolean> {
    if (this.unavailable()) return false;
    const workspace = this.workspace;
    const documentId = workspace.openId;
    const instruction = submission.instruction.trim();
    if (documentId === null || workspace.openDocument?.status !== "active" || instruction === "" || this.submitting) return false;
    this.submitting = true;
    this.beginFirstProgress();
    this.changed();
    try {
      const { detail, taskMade } = await this.runStart(
        async (remember) => {
          const document = await this.prepareDocumentForAgent(documentId);
          let selection: SelectionPayload | null = null;
          if (submission.textRange && submission.textRange.length > 0) {
            selection = textRangePayload(document.revision, document.blocks, submission.textRange);
          } else if (submission.blockIds && submission.blockIds.length > 1) {
            selection = blockSelectionPayload(document.revision, document.blocks, submission.blockIds);
          }
          return await this.startFromDocument(documentId, selection, instruction, submission.sourceFileIds, submission.readMode, remember);
        },
        documentId,
        null,
      );
      if (detail) {
        this.keyFirstProgress(detail);
        this.acceptTaskDetail(detail, workspace.openId === documentId, "drawer");
      }
      if (taskMade) this.resetComposer();
      return taskMade || (this.coverage !== null && this.coverage.documentId === documentId);
    } finally {
      this.submitting = false;
      this.changed();
    }
  }

  /**
   * Starts a task from a prepared document as the composer does: a document-agent run after its
   * preflight (kept for confirmation when it is a full-coverage one, answering null), or an intent
   * or conversation task at once.
   */
  private async startFromDocument(
    documentId: string,
    selection: SelectionPayload | null,
    instruction: string,
    sourceFileIds: readonly string[],
    readMode: ReadMode,
    remember: (proposedTaskId: string) => void,
  ): Promise<AgentTaskDetail | null> {
    const route = submissionRoute({ hasSelection: selection !== null, readMode, instruction, intentTasks: this.hooks.intentTasks() });
    if (route.kind === "preflight") {
      const preflight = await client.preflightDocumentAgentTask(
        documentId,
        instruction,
        null,
        sourceFileIds,
        route.retrievalPolicy,
        route.coverageSchema,
        "answer",
      );
      const next = afterPreflight(preflight.strategy);
      if (next === "confirm") {
        this.coverage = { documentId, instruction, sourceFileIds: [...sourceFileIds], preflight };
        this.changed();
        return null;
      }
      if (next === "resource") {
        remember(preflight.proposedTaskId);
        return this.startResourceTask(documentId, instruction, sourceFileIds, preflight);
      }
    }
    const start = this.hooks.intentTasks() ? client.startIntentTask : client.startConversationTask;
    return await start(documentId, selection, instruction, sourceFileIds, readMode);
  }

  private async startResourceTask(
    documentId: string,
    instruction: string,
    sourceFileIds: readonly string[],
    preflight: DocumentAgentPreflightReply,
  ): Promise<AgentTaskDetail> {
    const reply = await client.startDocumentAgentResourceTask(documentId, instruction, sourceFileIds, preflight);
    return reply.task;
  }

  cancelCoverage(): void {
    this.coverage = null;
    this.changed();
  }

  async confirmCoverage(): Promise<boolean> {
    const pending = this.coverage;
    if (!pending || this.submitting) return false;
    if (this.unavailable()) return false;
    this.coverage = null;
    this.submitting = true;
    this.beginFirstProgress();
    this.changed();
    try {
      const { detail, taskMade } = await this.runStart(
        () => this.startResourceTask(pending.documentId, pending.instruction, pending.sourceFileIds, pending.preflight),
        pending.documentId,
        pending.preflight.proposedTaskId,
      );
      if (detail) {
        this.keyFirstProgress(detail);
        this.acceptTaskDetail(detail, this.workspace.openId === pending.documentId, "drawer");
      }
      // The confirmed run holds the instruction, its sources and its read mode now: the composer
      // starts afresh, as after any other start, even when the run paused or failed on its way.
      if (taskMade) this.resetComposer();
      return taskMade;
    } finally {
      this.submitting = false;
      this.changed();
    }
  }

  // ---- The workspace draft.

  async startWorkspaceTask(submission: WorkspaceSubmission, closeDialog: () => void): Promise<void> {
    if (this.unavailable()) {
      closeDialog();
      return;
    }
    const openId = this.workspace.openId;
    this.beginFirstProgress();
    const reply = await this.workspace.runWorkspaceOperation(async () => {
      if (openId !== null && submission.sourceDocumentIds.includes(openId)) await this.prepareDocumentForAgent(openId);
      return await client.startWorkspaceTask(
        submission.instruction,
        submission.sourceDocumentIds,
        submission.outputTitle,
        submission.discovery,
      );
    });
    if (!reply) return;
    closeDialog();
    this.keyFirstProgress(reply.task);
    this.workspace.acceptDocument(reply.document, true);
    this.acceptTaskDetail(reply.task, true, "drawer");
  }

  // ---- The "agentFirstProgress" measurement: from a start to the first painted progress of its task.

  private beginFirstProgress(): void {
    const start = beginPerformanceMeasurement("agentFirstProgress");
    this.firstProgress = start === undefined ? null : { start, key: null };
  }

  /** Keys the measurement by the task and the attempt that will run (one more while it is queued). */
  private keyFirstProgress(detail: AgentTaskDetail): void {
    if (!this.firstProgress) return;
    this.firstProgress.key = `${detail.task.id}:${detailAttempt(detail.task)}`;
  }

  /** The drawer painted progress of a task; ends the measurement when it is the one started. */
  progressShown(taskId: string, attempt: number): void {
    const pending = this.firstProgress;
    if (!pending || pending.key !== `${taskId}:${attempt}`) return;
    this.firstProgress = null;
    void measurePerformanceDurationAfterPaint(pending.start).then((duration) => {
      if (duration !== undefined) void recordPerformanceMeasurement("agentFirstProgress", duration).catch(() => undefined);
    });
  }

  // ---- Task actions.

  /** Continue, retry, cancel and the scope request need the agent and a shown local task. */
  private gatewayActionAllowed(detail: AgentTaskDetail | null): detail is AgentTaskDetail {
    if (!detail || detail.task.origin.kind === "externalAgent") return false;
    const access = this.hooks.access();
    return access.available && !access.transition;
  }

  async continueTask(text: string): Promise<void> {
    const detail = this.activeTask();
    const instruction = text.trim();
    if (!this.gatewayActionAllowed(detail) || instruction === "") return;
    const kind = followUpKind(detail.task);
    if (kind === null) return;
    if (kind === "document") {
      await this.followUpDocumentAgentTask(detail, instruction);
      return;
    }
    const reply = await this.workspace.runWorkspaceOperation(() => client.continueTask(detail.task.id, instruction));
    if (reply) this.acceptTaskDetail(reply, this.activeTaskId === detail.task.id);
  }

  /**
   * A follow-up in a document-agent conversation. Such a run takes no further turn of its own, so
   * the question becomes a new document-agent task on the same document with the same files, read
   * the same way (a full-coverage answer asks for full coverage again), prepared and started as
   * the composer starts one; the drawer then shows it.
   */
  private async followUpDocumentAgentTask(detail: AgentTaskDetail, instruction: string): Promise<void> {
    const documentId = detail.task.primaryDocumentId;
    if (this.submitting) return;
    this.submitting = true;
    this.beginFirstProgress();
    this.changed();
    try {
      const { detail: started } = await this.runStart(
        async (remember) => {
          if (documentId === undefined) throw new CodedError("DOCUMENT_MISSING", "文档任务缺少当前文档");
          await this.prepareDocumentForAgent(documentId);
          const readMode: ReadMode = detail.documentAnswer?.coverage ? "full-coverage" : "relevant";
          const asked = followUpInstruction(detail.task.scope.instruction, instruction);
          return await this.startFromDocument(documentId, null, asked, taskSourceIds(detail), readMode, remember);
        },
        documentId,
        null,
      );
      if (started) {
        this.keyFirstProgress(started);
        this.acceptTaskDetail(started, started.task.primaryDocumentId === this.workspace.openId, "drawer");
      }
    } finally {
      this.submitting = false;
      this.changed();
    }
  }

  async retryTask(): Promise<void> {
    const detail = this.activeTask();
    if (!this.gatewayActionAllowed(detail)) return;
    const task = detail.task;
    const kind = retryKind(task);
    if (kind === null) return;
    const documentId = task.primaryDocumentId;
    const { detail: reply } = await this.runStart(
      async (remember) => {
        if (kind === "resume") return (await client.resumeDocumentAgentTask(task.id)).task;
        if (kind === "retry") return await client.retryTask(task.id);
        if (documentId === undefined) throw new CodedError("DOCUMENT_MISSING", "文档任务缺少当前文档");
        await this.prepareDocumentForAgent(documentId);
        const sourceFileIds = taskSourceIds(detail);
        const preflight = await client.preflightFailedDocumentAgentTask(task.id);
        remember(preflight.proposedTaskId);
        const instruction = task.scope.instruction ?? "";
        if (preflight.strategy === "coverage_first") {
          this.coverage = { documentId, instruction, sourceFileIds, preflight };
          this.hooks.announce("已按最新内容重新预检，请确认全文检查范围与预算。");
          this.changed();
          return null;
        }
        if (preflight.strategy === "direct") {
          if (preflight.deliveryMode === "proposal") {
            return await client.startDocumentTask(
              documentId,
              instruction,
              preflight.expectedRevision,
              preflight.anchor.blockId,
              preflight.anchor.hash,
              sourceFileIds,
              "relevant",
            );
          }
          return await client.startConversationTask(documentId, null, instruction, sourceFileIds, "relevant");
        }
        return this.startResourceTask(documentId, instruction, sourceFileIds, preflight);
      },
      documentId,
      task.id,
    );
    if (reply) this.acceptTaskDetail(reply, reply.task.primaryDocumentId === this.workspace.openId);
  }

  async cancelTask(): Promise<void> {
    const detail = this.activeTask();
    if (!this.gatewayActionAllowed(detail)) return;
    const reply = await this.workspace.runWorkspaceOperation(() => client.cancelTask(detail.task.id));
    if (reply) this.acceptTaskDetail(reply, this.activeTaskId === detail.task.id);
  }

  async approveScopeRequest(anchorBlockId: string | null): Promise<void> {
    const detail = this.activeTask();
    if (!this.gatewayActionAllowed(detail) || detail.scopeRequest?.status !== "pending") return;
    const request = detail.scopeRequest;
    const anchor = request.kind === "insertAfterAnchor" ? anchorBlockId : null;
    await this.workspace.runWorkspaceOperation(async () => {
      const created = await client.approveAgentScopeRequest(detail.task.id, anchor);
      const open = created.task.primaryDocumentId === this.workspace.openId;
      const inline = inlineReviewModel(created) !== null;
      this.inlineWhenReviewable = open && !inline ? created.task.id : null;
      this.acceptTaskDetail(created, open, inline ? "inline" : "drawer");
      const requesting = await client.getTask(detail.task.id);
      this.acceptTaskDetail(requesting, false);
    });
  }

  async answerScopeRequest(): Promise<void> {
    const detail = this.activeTask();
    if (!this.gatewayActionAllowed(detail)) return;
    const reply = await this.workspace.runWorkspaceOperation(() => client.answerAgentScopeRequest(detail.task.id));
    if (reply) this.acceptTaskDetail(reply, true, "drawer");
  }

  async cancelScopeRequest(): Promise<void> {
    const detail = this.activeTask();
    if (!detail || detail.scopeRequest?.status !== "pending") return;
    const reply = await this.workspace.runWorkspaceOperation(() => client.cancelAgentScopeRequest(detail.task.id));
    if (reply) this.acceptTaskDetail(reply, true, "drawer");
  }

  /** Accepting and rejecting: external-agent proposals are decided even while the agent is unavailable. */
  private decisionAllowed(detail: AgentTaskDetail | null): detail is AgentTaskDetail {
    if (!detail) return false;
    if (detail.task.origin.kind === "externalAgent") return true;
    const access = this.hooks.access();
    return access.available && !access.transition;
  }

  async acceptProposal(taskId: string, proposalId: string): Promise<void> {
    const detail = this.detail(taskId);
    if (!this.decisionAllowed(detail)) return;
    const external = detail.task.origin.kind === "externalAgent";
    const entry = detail.proposals.find((item) => item.proposal.id === proposalId);
    const first = entry?.proposal.operations[0];
    const focusBlockId = first?.operation === "insert_block" ? first.block.id : first && "block_id" in first ? first.block_id : null;
    const shownInline = this.activeTaskId === taskId && this.surface === "inline";
    if (shownInline) this.hooks.announce("");
    const documentId = detail.task.primaryDocumentId ?? entry?.proposal.documentId;
    const reply = await this.workspace.runWorkspaceOperation(async () => {
      if (documentId !== undefined) await this.workspace.waitForChain(documentId);
      return external ? client.acceptExternalAgentProposal(taskId, proposalId) : client.acceptTaskProposal(taskId, proposalId);
    });
    if (!reply) return;
    const workspace = this.workspace;
    const isOpen = workspace.openId === reply.document.id;
    const taken = workspace.acceptDocument(reply.document, isOpen);
    this.acceptTaskDetail(reply.task, false);
    const announceFocus = () => {
      if (focusBlockId === null) return;
      this.hooks.announce("Agent 修改已接受，修改后的段落已聚焦。");
      this.focusBlock(focusBlockId);
    };
    if (shownInline && this.activeTaskId === taskId) {
      this.closeSurface(false);
      announceFocus();
    }
    if (taken) {
      workspace.undoIds.set(reply.document.id, reply.changeId);
      if (isOpen) {
        this.composerCleared += 1;
        if (!shownInline) announceFocus();
      }
    }
    this.changed();
    workspace.editing.changed();
  }

  /** Counts the accepted changes that cleared the composer's instruction. */
  composerCleared = 0;
  /** Counts the starts that cleared the composer: its instruction, its attachments and its read mode. */
  composerReset = 0;

  private resetComposer(): void {
    this.composerReset += 1;
    this.changed();
  }

  async rejectProposal(taskId: string, proposalId: string): Promise<void> {
    const detail = this.detail(taskId);
    if (!this.decisionAllowed(detail)) return;
    const external = detail.task.origin.kind === "externalAgent";
    const review = inlineReviewModel(detail);
    const reply = await this.workspace.runWorkspaceOperation(() =>
      external ? client.rejectExternalAgentProposal(taskId, proposalId) : client.rejectTaskProposal(taskId, proposalId),
    );
    if (!reply) return;
    this.acceptTaskDetail(reply, false);
    if (this.activeTaskId === taskId && this.surface === "inline") {
      this.closeSurface(false);
      if (review) {
        this.hooks.announce("Agent 修改已拒绝，原段落已聚焦。");
        this.focusBlock(review.blockId);
      }
    }
  }

  async saveResultDocument(
    taskId: string,
    result: { kind: "answer"; messageId: string } | { kind: "proposal"; proposalId: string },
  ): Promise<void> {
    const detail = this.detail(taskId);
    const access = this.hooks.access();
    if (!detail || !access.available || access.transition) return;
    const documentId = detail.task.primaryDocumentId;
    const created = await this.workspace.runWorkspaceOperation(async () => {
      if (documentId !== undefined) await this.workspace.waitForChain(documentId);
      return client.createTaskResultDocument(taskId, result);
    });
    if (!created) return;
    this.workspace.acceptDocument(created, true);
    this.hooks.announce("Agent 结果已保存为新文档并打开。");
  }

  beginInsertion(taskId: string, message: TaskMessage, lastSelectedBlockId: string | null): void {
    const blocks = this.workspace.openDocument?.blocks ?? [];
    const anchor = lastSelectedBlockId ?? blocks[blocks.length - 1]?.id ?? null;
    this.insertion = { taskId, message, anchorBlockId: anchor };
    this.closeSurface(true);
  }

  chooseInsertionAnchor(blockId: string): void {
    if (!this.insertion) return;
    this.insertion.anchorBlockId = blockId;
    this.changed();
  }

  cancelInsertion(): void {
    this.insertion = null;
    this.changed();
  }

  async confirmInsertion(): Promise<void> {
    const pending = this.insertion;
    const document = this.workspace.openDocument;
    if (!pending || !document || pending.anchorBlockId === null) return;
    const anchor = document.blocks.find((block) => block.id === pending.anchorBlockId);
    if (!anchor) return;
    const reply = await this.workspace.runWorkspaceOperation(
      () =>
        client.createAnswerInsertTask(
          pending.taskId,
          pending.message.id,
          document.id,
          document.revision,
          anchor.id,
          anchor.contentHash ?? "",
        ),
      (error) => {
        // An answer too long to insert, or one that cannot be inserted at all, fails after any
        // anchor: the place is no longer asked for. The banner still says why.
        if (hasCommandErrorCode(error, "ANSWER_INSERT_TOO_LARGE", "INVALID_CONVERSATION_SEED") && this.insertion === pending) {
          this.insertion = null;
          this.changed();
        }
        return false;
      },
    );
    if (!reply) return;
    this.insertion = null;
    this.acceptTaskDetail(reply, true, "inline");
  }

  async deleteSession(taskId: string): Promise<void> {
    if (this.deletingSessionId !== null) return;
    this.deletingSessionId = taskId;
    this.changed();
    try {
      const reply = await this.workspace.runWorkspaceOperation(() => client.deleteAgentSession(taskId));
      if (!reply) return;
      const removed = new Set(reply.taskIds);
      this.tasks = this.tasks.filter((detail) => !removed.has(detail.task.id));
      for (const id of removed) {
        this.progress.delete(id);
        this.knownAttempts.delete(id);
        this.dismissed.delete(id);
      }
      if (this.activeTaskId !== null && removed.has(this.activeTaskId)) {
        this.activeTaskId = null;
        this.surface = null;
      }
      this.hooks.reloadDocumentSources?.();
      this.hooks.announce("对话记录已从本机删除。");
    } finally {
      this.deletingSessionId = null;
      this.changed();
    }
  }

  /** Whether a failure carries one of the recoverable document-agent codes. */
  static isRecoverable(error: unknown): boolean {
    return hasCommandErrorCode(
      error,
      "DOCUMENT_AGENT_QUOTA_INSUFFICIENT",
      "DOCUMENT_AGENT_NETWORK_UNCERTAIN",
      "DOCUMENT_AGENT_COVERAGE_INCOMPLETE",
      "DOCUMENT_AGENT_RESOURCE_STALE",
      "DOCUMENT_AGENT_WORK_BUDGET_EXHAUSTED",
    );
  }
}
