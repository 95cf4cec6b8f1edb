// The quick-capture panel's page: a draft, its kind, its size against the
// 64 KB limit and the save. The panel is shown and hidden by the native side
// and never reloaded, so the draft outlives every hide. Behaviour lives in
// QuickCaptureController (quickCaptureModel.ts); this file is its markup and
// the window's events.

import { useEffect, useState, useSyncExternalStore } from "react";

import { kQuickCaptureCloseRequested } from "../client/events";
import { subscribeEvent } from "../client/invoke";
import { kWindowExitRequested, windowClient } from "../client/windowClient";
import { workspaceCommandClient } from "../client/workspaceCommandClient";
import { reportPerformanceMilestone, schedulePerformanceAfterPaint } from "../shared/performanceSampling";
import {
  canSave,
  counterText,
  isOverLimit,
  keyAction,
  keyHint,
  kMaxCaptureUnits,
  liveStatus,
  placeholderFor,
  QuickCaptureController,
  submitLabel,
  utf8ByteLength,
} from "./quickCaptureModel";

/** The draft's field, focused on request; the panel counts as ready once it keeps the focus past two paints. */
class DraftFocus {
  private element: HTMLTextAreaElement | null = null;
  private cancelReadiness: () => void = () => undefined;

  readonly attach = (element: HTMLTextAreaElement | null): void => {
    this.element = element;
  };

  readonly focus = (): void => {
    this.cancelReadiness();
    this.element?.focus();
    this.cancelReadiness = schedulePerformanceAfterPaint(() => {
      if (this.element !== null && document.activeElement === this.element) void reportPerformanceMilestone("quickCaptureReady");
    }, 2);
  };

  dispose(): void {
    this.cancelReadiness();
  }
}

export function QuickCapturePage() {
  const [draft] = useState(() => new DraftFocus());
  const { attach: attachDraft, focus: focusDraft } = draft;
  const [controller] = useState(() => new QuickCaptureController(workspaceCommandClient, { focusDraft: draft.focus }));
  const state = useSyncExternalStore(
    (listener) => controller.subscribe(listener),
    () => controller.state,
  );

  useEffect(() => {
    const cancelReady = schedulePerformanceAfterPaint(() => {
      workspaceCommandClient.quickCaptureRendererReady().catch(() => undefined);
    }, 2);
    void controller.loadStatus();
    focusDraft();
    const onKey = (event: KeyboardEvent) => {
      const action = keyAction(event);
      if (action === null) return;
      event.preventDefault();
      if (action === "save") void controller.save();
      else void controller.hide();
    };
    const onVisible = () => {
      if (!document.hidden) focusDraft();
    };
    window.addEventListener("keydown", onKey);
    window.addEventListener("focus", focusDraft);
    document.addEventListener("visibilitychange", onVisible);
    const closeRequests = subscribeEvent(kQuickCaptureCloseRequested, () => void controller.hide());
    closeRequests.registered.catch(() => undefined);
    // The application's end: the draft is saved as a capture, then the panel closes. The guard
    // makes the shell ask the page (and wait for it) when the application ends; the panel's own
    // close stays a hide.
    const ending = subscribeEvent(kWindowExitRequested, () => {
      void controller
        .saveBeforeExit()
        .catch(() => undefined)
        .then(() => windowClient.destroy());
    });
    ending.registered.then(() => windowClient.guardClose()).catch(() => undefined);
    return () => {
      cancelReady();
      draft.dispose();
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("focus", focusDraft);
      document.removeEventListener("visibilitychange", onVisible);
      closeRequests.dispose();
      ending.dispose();
    };
  }, [controller, draft, focusDraft]);

  const bytes = utf8ByteLength(state.text);
  const over = isOverLimit(state.text);
  const frozen = state.saving || state.failed;
  return (
    <div className="quick-capture-window">
      <header className="quick-capture-header" data-drag-region="">
        <span className="quick-capture-mark" aria-hidden="true">
          O
        </span>
        <div className="quick-capture-titles">
          <h1 className="quick-capture-title">快速记录</h1>
          <p className="quick-capture-subtitle">保存到“快速记录”文档</p>
        </div>
        <button
          type="button"
          className="quick-capture-close"
          aria-label="隐藏快速记录"
          title="隐藏快速记录（Esc）"
          disabled={state.saving}
          onClick={() => void controller.hide()}
        >
          ×
        </button>
      </header>
      <textarea
        ref={attachDraft}
        className="quick-capture-draft"
        aria-label="记录内容"
        aria-describedby="quick-capture-count"
        aria-invalid={over}
        placeholder={placeholderFor(state.kind)}
        maxLength={kMaxCaptureUnits}
        readOnly={frozen}
        value={state.text}
        onChange={(event) => controller.type(event.target.value)}
      />
      {state.error !== null ? (
        <div className="quick-capture-error" role="alert">
          <span>{state.error}</span>
          {state.failed ? (
            <button type="button" onClick={() => controller.editAsNew()}>
              作为新记录编辑
            </button>
          ) : null}
        </div>
      ) : (
        <div className="quick-capture-error-slot" />
      )}
      <footer className="quick-capture-footer">
        <div role="group" aria-label="记录类型" className="quick-capture-kinds">
          <button type="button" aria-pressed={state.kind === "paragraph"} disabled={frozen} onClick={() => controller.setKind("paragraph")}>
            文本
          </button>
          <button type="button" aria-pressed={state.kind === "todo"} disabled={frozen} onClick={() => controller.setKind("todo")}>
            待办
          </button>
        </div>
        <span id="quick-capture-count" className={over ? "quick-capture-count over" : "quick-capture-count"}>
          {counterText(bytes)}
        </span>
        <span className="quick-capture-shortcut">{state.shortcutRegistered ? state.shortcutLabel : "全局快捷键被占用"}</span>
        <button type="button" className="quick-capture-submit" disabled={!canSave(state)} onClick={() => void controller.save()}>
          {submitLabel(state)} <kbd>{keyHint(state.shortcutLabel)}</kbd>
        </button>
      </footer>
      <div className="visually-hidden" aria-live="polite">
        {liveStatus(state)}
      </div>
    </div>
  );
}
