// ClientUpdater: the main window's view of the shell's self-updater. It
// checks for a newer version (at most once a minute unless forced, again on
// focus and visibility, every 15 minutes and after the machine slept),
// retries failed checks after 60, 300 and 900 seconds while the page is
// visible, downloads and installs an update with its progress, and restarts.
// One check and one installation at a time, each shared by its callers; an
// installation epoch keeps a slow check from overwriting the installation's
// state. Outside the shell, and in a build without a release endpoint,
// nothing happens.

import { hasCommandErrorCode } from "../client/commandError";

/** The shell's answer to a check in a build without a release endpoint. */
export const kUpdaterNotConfigured = "UPDATER_NOT_CONFIGURED";

export type UpdateStatus = "idle" | "checking" | "available" | "downloading" | "installing" | "error";

export interface UpdateProgress {
  readonly downloadedBytes: number;
  readonly totalBytes: number | null;
  readonly percent: number | null;
}

export interface UpdateState {
  readonly status: UpdateStatus;
  readonly version: string | null;
  readonly progress: UpdateProgress | null;
  readonly error: string | null;
}

export type DownloadEvent =
  | { readonly event: "Started"; readonly data: { readonly contentLength?: number | null } }
  | { readonly event: "Progress"; readonly data: { readonly chunkLength: number } }
  | { readonly event: "Finished" };

export interface UpdateHandle {
  readonly version: string;
  downloadAndInstall(onEvent: (event: DownloadEvent) => void): Promise<void>;
}

/** What the updater needs of the shell and the page. */
export interface UpdaterEnvironment {
  insideShell(): boolean;
  check(): Promise<UpdateHandle | null>;
  relaunch(): Promise<void>;
  isVisible(): boolean;
  now(): number;
  /** Registers focus and visibility listeners; answers their removal. */
  listen(onFocus: () => void, onVisible: () => void): () => void;
}

export const kUpdateFailed = "更新失败，当前版本未改变，请稍后重试。";
export const kNoUpdate = "暂无可安装的更新";
export const kMinCheckIntervalMs = 60_000;
export const kRetryDelaysMs = [60_000, 300_000, 900_000] as const;
export const kTickMs = 30_000;
export const kSleepGapMs = 90_000;
export const kPeriodicCheckMs = 900_000;

const kIdle: UpdateState = { status: "idle", version: null, progress: null, error: null };

export function progressOf(downloaded: number, total: number | null | undefined): UpdateProgress {
  const downloadedBytes = Math.max(0, Math.round(Number.isFinite(downloaded) ? downloaded : 0));
  const totalBytes = typeof total === "number" && Number.isFinite(total) && total > 0 ? Math.round(total) : null;
  const percent = totalBytes === null ? null : Math.min(100, Math.max(0, Math.round((downloadedBytes / totalBytes) * 100)));
  return { downloadedBytes, totalBytes, percent };
}

function sameState(a: UpdateState, b: UpdateState): boolean {
  return (
    a.status === b.status &&
    a.version === b.version &&
    a.error === b.error &&
    a.progress?.downloadedBytes === b.progress?.downloadedBytes &&
    a.progress?.totalBytes === b.progress?.totalBytes &&
    a.progress?.percent === b.progress?.percent
  );
}

export class ClientUpdater {
  private state: UpdateState = kIdle;
  private readonly listeners = new Set<() => void>();
  private pending: UpdateHandle | null = null;
  private checking: Promise<UpdateState> | null = null;
  private installing: Promise<void> | null = null;
  private lastCheckEnded: number | null = null;
  private failures = 0;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private epoch = 0;

  constructor(private readonly environment: UpdaterEnvironment) {}

  // Set once the shell said this build has no release endpoint: nothing is checked again.
  private unconfigured = false;

  isEnabled(): boolean {
    return this.environment.insideShell() && !this.unconfigured;
  }

  getSnapshot = (): UpdateState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private set(next: UpdateState): void {
    if (sameState(this.state, next)) return;
    this.state = next;
    for (const listener of [...this.listeners]) listener();
  }

  checkForUpdate(options: { readonly force?: boolean } = {}): Promise<UpdateState> {
    if (!this.isEnabled() || this.installing) return Promise.resolve(this.state);
    if (this.checking) return this.checking;
    const now = this.environment.now();
    if (!options.force && this.lastCheckEnded !== null && now - this.lastCheckEnded < kMinCheckIntervalMs)
      return Promise.resolve(this.state);
    if (this.state.status !== "available") this.set({ ...kIdle, status: "checking" });
    const epoch = this.epoch;
    const run = (async () => {
      try {
        const handle = await this.environment.check();
        if (epoch !== this.epoch) return this.state;
        this.pending = handle;
        this.failures = 0;
        this.clearRetry();
        this.set(handle ? { status: "available", version: handle.version, progress: null, error: null } : kIdle);
      } catch (failure) {
        if (epoch !== this.epoch) return this.state;
        this.pending = null;
        if (hasCommandErrorCode(failure, kUpdaterNotConfigured)) {
          // A build without a release endpoint: no control, no retries, no further checks.
          this.unconfigured = true;
          this.clearRetry();
          this.set(kIdle);
          return this.state;
        }
        this.failures += 1;
        this.set({ status: "error", version: null, progress: null, error: kUpdateFailed });
        this.scheduleRetry();
      } finally {
        this.lastCheckEnded = this.environment.now();
        this.checking = null;
      }
      return this.state;
    })();
    this.checking = run;
    return run;
  }

  private clearRetry(): void {
    if (this.retryTimer !== null) clearTimeout(this.retryTimer);
    this.retryTimer = null;
  }

  private scheduleRetry(): void {
    this.clearRetry();
    const delay = kRetryDelaysMs[Math.min(this.failures, kRetryDelaysMs.length) - 1]!;
    this.retryTimer = setTimeout(() => {
      this.retryTimer = null;
      if (this.environment.isVisible()) void this.checkForUpdate({ force: true });
    }, delay);
  }

  startAutomaticChecks(): () => void {
    let lastTick = this.environment.now();
    let lastAutomatic = lastTick;
    const automatic = () => {
      if (!this.environment.isVisible()) return;
      lastAutomatic = this.environment.now();
      void this.checkForUpdate();
    };
    automatic();
    const removeListeners = this.environment.listen(automatic, automatic);
    const tick = setInterval(() => {
      const now = this.environment.now();
      const slept = now - lastTick >= kSleepGapMs;
      lastTick = now;
      if (!this.environment.isVisible()) return;
      if (slept || now - lastAutomatic >= kPeriodicCheckMs) automatic();
    }, kTickMs);
    return () => {
      removeListeners();
      clearInterval(tick);
      this.clearRetry();
    };
  }

  downloadAndInstall(onProgress?: (progress: UpdateProgress) => void): Promise<void> {
    if (this.installing) return this.installing;
    const handle = this.pending;
    if (!handle) return Promise.reject(new Error(kNoUpdate));
    this.epoch += 1;
    let downloaded = 0;
    let total: number | null = null;
    let progress = progressOf(0, null);
    this.set({ status: "downloading", version: handle.version, progress, error: null });
    const run = (async () => {
      try {
        await handle.downloadAndInstall((event) => {
          if (event.event === "Started") total = event.data.contentLength ?? null;
          else if (event.event === "Progress") downloaded += event.data.chunkLength;
          if (event.event === "Finished") return;
          progress = progressOf(downloaded, total);
          onProgress?.(progress);
          this.set({ status: "downloading", version: handle.version, progress, error: null });
        });
        this.set({ status: "installing", version: handle.version, progress, error: null });
      } catch (error) {
        this.set({ status: "error", version: handle.version, progress: null, error: kUpdateFailed });
        throw error;
      } finally {
        this.installing = null;
      }
    })();
    this.installing = run;
    return run;
  }

  async relaunch(): Promise<void> {
    try {
      await this.environment.relaunch();
    } catch (error) {
      this.set({ status: "error", version: this.pending?.version ?? this.state.version, progress: null, error: kUpdateFailed });
      throw error;
    }
  }

  announcement(): string {
    return updateAnnouncement(this.state);
  }
}

/** The polite live region's text for a state. */
export function updateAnnouncement(state: UpdateState): string {
  switch (state.status) {
    case "checking":
      return "正在检查更新";
    case "available":
      return state.version ? `发现新版本 ${state.version}` : "发现新版本";
    case "downloading":
      return state.progress?.percent != null ? `正在下载更新 ${state.progress.percent}%` : "正在下载更新";
    case "installing":
      return "更新已下载，正在准备重启";
    case "error":
      return state.error ?? "更新失败，可重试";
    default:
      return "";
  }
}

export interface UpdateButtonView {
  readonly visible: boolean;
  readonly label: string;
  readonly accessibleName: string;
  readonly tooltip: string;
  readonly busy: boolean;
  readonly disabled: boolean;
  readonly icon: "spinner" | "error" | "download";
}

/** The account zone's update button for a state. */
export function updateButtonView(state: UpdateState, accountChanging: boolean): UpdateButtonView {
  const busy = state.status === "downloading" || state.status === "installing";
  const label =
    state.status === "error"
      ? "重试"
      : state.status === "installing"
        ? "重启中"
        : state.status === "downloading"
          ? state.progress?.percent != null
            ? `${state.progress.percent}%`
            : "更新中"
          : "更新";
  const accessibleName = state.status === "error" ? "重试更新" : state.version ? `更新到 ${state.version}` : "更新客户端";
  const tooltip = state.status === "available" ? "更新" : updateAnnouncement(state) || "更新";
  return {
    visible: state.status === "available" || busy || state.status === "error",
    label,
    accessibleName,
    tooltip,
    busy,
    disabled: accountChanging || busy,
    icon: busy ? "spinner" : state.status === "error" ? "error" : "download",
  };
}
