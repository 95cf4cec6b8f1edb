// Renderer diagnostics: uncaught faults of the page are reported to the native
// side as a code and a SHA-256 fingerprint of the fault text; the text itself
// never leaves the page. The same fault is reported at most once a minute.

import { callCommand } from "../client/invoke";
import { isInsideShell } from "../client/transport";

export type RendererEventCode = "window_error" | "unhandled_rejection" | "react_render_error";

export const kReportWindowMs = 60_000;
export const kNoticeLifetimeMs = 15_000;

/** The text a fault is fingerprinted by. */
export function faultText(fault: unknown): string {
  if (fault instanceof Error) return fault.name + "\n" + fault.message + "\n" + (fault.stack ?? "");
  if (typeof fault === "string") return fault;
  try {
    const json = JSON.stringify(fault);
    if (typeof json === "string") return json;
  } catch {
    // Falls through to the generic description.
  }
  return Object.prototype.toString.call(fault);
}

export async function faultFingerprint(text: string): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
  let hex = "";
  for (const byte of new Uint8Array(digest)) hex += byte.toString(16).padStart(2, "0");
  return "sha256:" + hex;
}

export interface RendererFaultReporterOptions {
  readonly insideShell: () => boolean;
  readonly send: (eventCode: RendererEventCode, faultFingerprint: string) => Promise<unknown>;
  readonly now: () => number;
}

/** Builds a reporter with its own de-duplication memory. */
export function createRendererFaultReporter(options: RendererFaultReporterOptions) {
  const recent = new Map<string, number>();
  return async function reportRendererFault(eventCode: RendererEventCode, fault: unknown): Promise<string | null> {
    if (!options.insideShell()) return null;
    try {
      const fingerprint = await faultFingerprint(faultText(fault));
      const key = eventCode + ":" + fingerprint;
      const now = options.now();
      for (const [seenKey, seenAt] of recent) {
        if (now - seenAt >= kReportWindowMs) recent.delete(seenKey);
      }
      if (recent.has(key)) return null;
      recent.set(key, now);
      const answer = await options.send(eventCode, fingerprint);
      return typeof answer === "string" && answer !== "" ? answer : null;
    } catch {
      return null;
    }
  };
}

export const reportRendererFault = createRendererFaultReporter({
  insideShell: isInsideShell,
  send: (eventCode, faultFingerprint) => callCommand("record_renderer_diagnostic", { eventCode, faultFingerprint }),
  now: () => performance.now(),
});

/** A transient notice in the corner of the window; failures to show it are ignored. */
export function showDiagnosticNotice(text: string): void {
  try {
    const notice = document.createElement("div");
    notice.setAttribute("role", "status");
    notice.setAttribute("aria-live", "polite");
    notice.className = "renderer-diagnostic-notice";
    Object.assign(notice.style, {
      position: "fixed",
      right: "20px",
      bottom: "20px",
      maxWidth: "440px",
      padding: "12px 16px",
      borderRadius: "10px",
      color: "#ffffff",
      fontFamily:
        '-apple-system, BlinkMacSystemFont, "SF Pro Text", "PingFang SC", "Microsoft YaHei", "Noto Sans CJK SC", system-ui, sans-serif',
      fontSize: "13px",
      lineHeight: "1.5",
      background: "rgba(30, 34, 43, 0.94)",
      boxShadow: "0 8px 30px rgba(0, 0, 0, 0.24)",
      zIndex: "2147483647",
    } satisfies Partial<CSSStyleDeclaration>);
    notice.textContent = text;
    document.body.appendChild(notice);
    window.setTimeout(() => notice.remove(), kNoticeLifetimeMs);
  } catch {
    // The notice is a courtesy; the report itself is already recorded.
  }
}

export function faultNoticeText(diagnosticId: string): string {
  return "Orvo Plen 遇到客户端错误（诊断编号：" + diagnosticId + "）";
}

export function crashNoticeText(diagnosticId: string): string {
  return "Orvo Plen 上次异常退出（诊断编号：" + diagnosticId + "）";
}

/** Asks once for the report of an earlier abnormal exit and acknowledges it after showing it. */
export async function showLastCrashNotice(): Promise<void> {
  try {
    const id = await callCommand("take_last_crash_diagnostic", {});
    if (typeof id !== "string" || id === "") return;
    showDiagnosticNotice(crashNoticeText(id));
    await callCommand("acknowledge_last_crash_diagnostic", { diagnosticId: id });
  } catch {
    // Nothing is shown for a failed question.
  }
}

let installed = false;

// Notices the web engine raises through the "error" event although nothing failed: a
// ResizeObserver whose callbacks changed sizes again within one frame (the window was
// resized while a layout settled) has the rest delivered in the next frame. They carry
// no error object; reporting them would show a fault notice and record an error for a
// resize.
const kBenignNotices = [
  /^(Uncaught )?ResizeObserver loop limit exceeded/,
  /^(Uncaught )?ResizeObserver loop completed with undelivered notifications/,
];

/** Whether a window "error" event is one of the engine's benign notices, not a fault. */
export function isBenignBrowserNotice(message: unknown, error: unknown): boolean {
  if (error !== null && error !== undefined) return false;
  return typeof message === "string" && kBenignNotices.some((pattern) => pattern.test(message));
}

/** Installs the page's fault hooks (inside the shell only). */
export function installRendererDiagnostics(options: { readonly crashNotice: boolean }): void {
  if (installed || !isInsideShell()) return;
  installed = true;
  const reportAndNotify = (eventCode: RendererEventCode, fault: unknown) => {
    void reportRendererFault(eventCode, fault).then((id) => {
      if (id) showDiagnosticNotice(faultNoticeText(id));
    });
  };
  window.addEventListener("error", (event) => {
    if (isBenignBrowserNotice(event.message, event.error)) return;
    reportAndNotify("window_error", event.error ?? event.message);
  });
  window.addEventListener("unhandledrejection", (event) => reportAndNotify("unhandled_rejection", event.reason));
  window.addEventListener("online", () => {
    callCommand("notify_diagnostics_network_available", {}).catch(() => undefined);
  });
  if (options.crashNotice) void showLastCrashNotice();
}
