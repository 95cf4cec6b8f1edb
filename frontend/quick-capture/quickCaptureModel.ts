// The quick-capture page's behaviour, apart from its markup: the draft, its
// size limit, the capture identity kept across retries, saving and hiding.
// The page renders a QuickCaptureController's state and forwards the
// person's actions to it; the controller talks to the native side through
// the commands it is given.

import { quickCaptureShortcutLabel, shortcutLabel as shortcutLabelOf } from "../client/shortcutLabels";
import { commandErrorMessage, kQuickCaptureFallback } from "../client/commandError";

export type QuickCaptureKind = "paragraph" | "todo";

/** The draft may hold at most this many UTF-8 bytes (64 KiB). */
export const kMaxCaptureBytes = 65_536;
/** The text area accepts at most this many UTF-16 units. */
export const kMaxCaptureUnits = 65_536;
/** Linux shows the accelerator this way until the native side says otherwise. */
export const kInitialShortcutLabel = shortcutLabelOf("quickCapture");
export const kHideNotDoneMessage = "内容已保存，但窗口未能隐藏。";

export interface PendingCapture {
  readonly captureId: string;
  readonly kind: QuickCaptureKind;
  readonly content: string;
  readonly capturedAt: string;
}

export interface QuickCaptureState {
  readonly text: string;
  readonly kind: QuickCaptureKind;
  readonly saving: boolean;
  readonly error: string | null;
  readonly failed: boolean;
  readonly shortcutLabel: string;
  readonly shortcutRegistered: boolean;
  readonly captureId: string;
  readonly capturedAt: string | null;
  readonly pending: PendingCapture | null;
}

/** The commands the page sends. */
export interface QuickCaptureCommands {
  quickCaptureStatus(): Promise<unknown>;
  saveQuickCapture(captureId: string, kind: string, content: string, capturedAt: string): Promise<unknown>;
  dismissQuickCapture(preserveSession: boolean): Promise<unknown>;
  /** Hands the capture not saved to the native side as the application ends (kept should its save not land first). */
  keepUnsavedTexts(texts: { readonly captures: readonly PendingCapture[] }): Promise<unknown>;
}

const encoder = new TextEncoder();

export function utf8ByteLength(text: string): number {
  return encoder.encode(text).length;
}

export function kilobytes(bytes: number): number {
  return Math.ceil(bytes / 1024);
}

/** "<kilobytes> / 64 KB". */
export function counterText(bytes: number): string {
  return `${kilobytes(bytes)} / 64 KB`;
}

export function isOverLimit(text: string): boolean {
  return utf8ByteLength(text) > kMaxCaptureBytes;
}

export function isBlank(text: string): boolean {
  return text.trim() === "";
}

export function canSave(state: QuickCaptureState): boolean {
  return !state.saving && !isBlank(state.text) && !isOverLimit(state.text);
}

/** The visually hidden live status. */
export function liveStatus(state: QuickCaptureState): string {
  if (state.saving) return "正在保存快速记录";
  const bytes = utf8ByteLength(state.text);
  if (bytes > kMaxCaptureBytes) return `记录内容为 ${kilobytes(bytes)} KB，超过 64 KB 上限，请删减后保存。`;
  return "";
}

export function keyHint(shortcutLabel: string): string {
  return shortcutLabelOf("submitCapture", shortcutLabel.includes("⌘") ? "mac" : "other");
}

export function submitLabel(state: QuickCaptureState): string {
  if (state.saving) return "正在保存";
  if (state.failed) return "重试保存";
  return "保存";
}

export function placeholderFor(kind: QuickCaptureKind): string {
  return kind === "todo" ? "记下一件待办…" : "先记下来，稍后再整理…";
}

export interface KeyLike {
  readonly key: string;
  readonly ctrlKey?: boolean;
  readonly metaKey?: boolean;
  readonly isComposing?: boolean;
  readonly keyCode?: number;
}

/** What a key press asks for; nothing while an input method is composing. */
export function keyAction(event: KeyLike): "save" | "hide" | null {
  if (event.isComposing === true || event.keyCode === 229) return null;
  if (event.key === "Enter" && (event.ctrlKey === true || event.metaKey === true)) return "save";
  if (event.key === "Escape") return "hide";
  return null;
}

/** RFC 3339 in UTC with three fractional digits and "Z". */
export function captureTime(now: Date): string {
  return now.toISOString();
}

/** The platform's random UUID, or a version-4 UUID made from 16 random bytes. */
export function newCaptureId(): string {
  const cryptoObject = globalThis.crypto;
  if (cryptoObject && typeof cryptoObject.randomUUID === "function") return cryptoObject.randomUUID();
  const bytes = new Uint8Array(16);
  cryptoObject.getRandomValues(bytes);
  bytes[6] = (bytes[6]! & 0x0f) | 0x40;
  bytes[8] = (bytes[8]! & 0x3f) | 0x80;
  const hex = [...bytes].map((byte) => byte.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

export function initialQuickCaptureState(captureId: string = newCaptureId()): QuickCaptureState {
  return {
    text: "",
    kind: "paragraph",
    saving: false,
    error: null,
    failed: false,
    shortcutLabel: kInitialShortcutLabel,
    shortcutRegistered: true,
    captureId,
    capturedAt: null,
    pending: null,
  };
}

export interface ControllerOptions {
  readonly now?: () => Date;
  readonly newId?: () => string;
  /** Focuses the text area (after a failed save, a new capture). */
  readonly focusDraft?: () => void;
}

export class QuickCaptureController {
  private current: QuickCaptureState;
  /** The last save started. */
  private running: Promise<void> = Promise.resolve();
  private readonly listeners = new Set<() => void>();
  private readonly now: () => Date;
  private readonly newId: () => string;
  private readonly focusDraft: () => void;

  constructor(
    private readonly commands: QuickCaptureCommands,
    options: ControllerOptions = {},
  ) {
    this.now = options.now ?? (() => new Date());
    this.newId = options.newId ?? newCaptureId;
    this.focusDraft = options.focusDraft ?? (() => undefined);
    this.current = initialQuickCaptureState(this.newId());
  }

  get state(): QuickCaptureState {
    return this.current;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private update(change: Partial<QuickCaptureState>): void {
    this.current = { ...this.current, ...change };
    for (const listener of [...this.listeners]) listener();
  }

  /** Asks the native side for the shortcut's label and whether it is registered. */
  async loadStatus(): Promise<void> {
    try {
      const status = (await this.commands.quickCaptureStatus()) as {
        shortcutLabel?: unknown;
        shortcutRegistered?: unknown;
      } | null;
      const label =
        typeof status?.shortcutLabel === "string" ? quickCaptureShortcutLabel(status.shortcutLabel) : this.current.shortcutLabel;
      this.update({ shortcutLabel: label, shortcutRegistered: status?.shortcutRegistered === true });
    } catch {
      this.update({ shortcutRegistered: false });
    }
  }

  /** The text area changed; frozen while saving or failed. */
  type(text: string): void {
    if (this.current.saving || this.current.failed) return;
    const capturedAt =
      this.current.capturedAt === null && this.current.text === "" && text !== "" ? captureTime(this.now()) : this.current.capturedAt;
    this.update({ text, capturedAt, error: null });
  }

  setKind(kind: QuickCaptureKind): void {
    if (this.current.saving || this.current.failed) return;
    this.update({ kind });
  }

  /** Saves the draft (the button, Ctrl+Return); refused at once while a save runs, which `saveBeforeExit` waits for. */
  save(): Promise<void> {
    if (this.current.saving) return Promise.resolve();
    const run = this.saveNow();
    this.running = run;
    return run;
  }

  /**
   * The application ends (a log-out, a shut-down) and nobody is left to ask: a draft not saved is
   * saved as a capture, a failed one under the identity it failed with, once a save under way has
   * ended. It is handed to the native side first, which keeps it for the next start should the save
   * not land before the end (another process holding the store's write lock).
   */
  async saveBeforeExit(): Promise<void> {
    await this.running.catch(() => undefined);
    const state = this.current;
    if (isBlank(state.text) || isOverLimit(state.text)) return;
    const capture: PendingCapture = state.pending ?? {
      captureId: state.captureId,
      kind: state.kind,
      content: state.text,
      capturedAt: state.capturedAt ?? captureTime(this.now()),
    };
    this.update({ pending: capture, capturedAt: capture.capturedAt });
    await this.commands.keepUnsavedTexts({ captures: [capture] }).catch(() => undefined);
    await this.save();
  }

  private async saveNow(): Promise<void> {
    const state = this.current;
    if (!canSave(state)) return;
    const pending: PendingCapture = state.pending ?? {
      captureId: state.captureId,
      kind: state.kind,
      content: state.text,
      capturedAt: state.capturedAt ?? captureTime(this.now()),
    };
    this.update({ saving: true, error: null, pending, capturedAt: pending.capturedAt });
    try {
      await this.commands.saveQuickCapture(pending.captureId, pending.kind, pending.content, pending.capturedAt);
    } catch (failure) {
      this.update({ saving: false, failed: true, error: commandErrorMessage(failure, kQuickCaptureFallback) });
      this.focusDraft();
      return;
    }
    this.update({
      text: "",
      kind: "paragraph",
      failed: false,
      pending: null,
      captureId: this.newId(),
      capturedAt: null,
    });
    try {
      await this.commands.dismissQuickCapture(false);
      this.update({ saving: false });
    } catch {
      this.update({ saving: false, error: kHideNotDoneMessage });
      this.focusDraft();
    }
  }

  /** Hides the panel; the draft stays in the page. Ignored while saving. */
  async hide(): Promise<void> {
    if (this.current.saving) return;
    this.update({ error: null });
    try {
      await this.commands.dismissQuickCapture(!isBlank(this.current.text));
    } catch (failure) {
      this.update({ error: commandErrorMessage(failure, kQuickCaptureFallback) });
    }
  }

  /** "作为新记录编辑": the failed capture becomes a new one. */
  editAsNew(): void {
    this.update({
      pending: null,
      captureId: this.newId(),
      capturedAt: isBlank(this.current.text) ? null : captureTime(this.now()),
      failed: false,
      error: null,
    });
    this.focusDraft();
  }
}
