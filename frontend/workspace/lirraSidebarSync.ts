// The sync button in the heading of the sidebar's companion section, without
// a screen: its status, phase and message, the label table, and the
// availability tracker whose generation changes with every change of
// account, remote availability or account blocking. An operation holds a
// token {account, generation} taken while the account was available; its
// result is applied only while that token is still the current one.

import type { LirraImportStatus, LirraSyncResult } from "../client/lirraImportReplies";
import { commandErrorMessage } from "../client/commandError";
import { lirraStatusFrom, type LirraImportClientPort } from "../account/lirraImportSection";
import { VersionedStore } from "../shared/versionedStore";

export const kLirraSidebarFailed = "Lirra同步失败，请稍后重试";
export const kLirraSuccessMillis = 3000;
export const kLirraErrorMillis = 5000;

export type LirraSidebarPhase = "idle" | "loading" | "syncing" | "success" | "error";

export interface LirraAvailability {
  readonly accountId: string | null;
  /** Signed in, credential status "active" and no logout clean-up pending. */
  readonly remoteAvailable: boolean;
  /** An account transition runs. */
  readonly accountBlocked: boolean;
}

export type LirraSidebarAction = "none" | "sync" | "openSettings" | "readThenSync";

export interface LirraSidebarButtonView {
  readonly label: string;
  readonly action: LirraSidebarAction;
  readonly disabled: boolean;
  readonly busy: boolean;
  readonly icon: "check" | "error" | "refresh";
}

interface ButtonState {
  readonly availability: LirraAvailability;
  readonly status: LirraImportStatus | null;
  readonly phase: LirraSidebarPhase;
  readonly message: string | null;
}

function withMessage(label: string, message: string | null): string {
  return message ? label + "；" + message : label;
}

/** The label table: the first row that applies gives the label and the action. */
export function lirraSidebarButtonView(state: ButtonState): LirraSidebarButtonView {
  const { availability, status, phase, message } = state;
  const busy = phase === "loading" || phase === "syncing";
  const icon = phase === "success" ? "check" : phase === "error" ? "error" : "refresh";
  const view = (label: string, action: LirraSidebarAction): LirraSidebarButtonView => ({
    label,
    action,
    disabled: action === "none",
    busy,
    icon,
  });
  if (!availability.remoteAvailable || availability.accountId === null) return view("账号当前不可用，暂时无法同步Lirra", "none");
  if (availability.accountBlocked) return view("账号操作进行中，暂时无法同步Lirra", "none");
  if (phase === "loading") return view("正在读取Lirra同步状态", "none");
  if (phase === "syncing") return view("正在同步 Orvo·Lirra", "none");
  if (status?.linked) {
    if (status.preferenceSupported && !status.syncEnabled) return view("Lirra同步已暂停，打开同步设置", "openSettings");
    if (phase === "success") return view(withMessage("再次同步 Orvo·Lirra", message), "sync");
    if (phase === "error") return view(withMessage("重试同步 Orvo·Lirra", message), "sync");
    return view("立即同步 Orvo·Lirra", "sync");
  }
  if (status !== null) return view("连接 Orvo·Lirra后同步", "openSettings");
  if (phase === "error") return view(withMessage("重试同步 Orvo·Lirra", message), "readThenSync");
  return view("立即同步 Orvo·Lirra", "readThenSync");
}

/** What the sidebar says after a sync. */
export function lirraSidebarSummary(result: LirraSyncResult): string {
  if (result.imported > 0 && result.hasMore) return "已同步 " + result.imported + " 篇，仍有内容待同步";
  if (result.imported > 0) return "已同步 " + result.imported + " 篇Lirra";
  if (result.unavailable > 0) return result.unavailable + " 篇Lirra来源已失效";
  if (result.skipped > 0) return result.skipped + " 篇Lirra暂未导入";
  if (result.hasMore) return "仍有内容待同步";
  return "Lirra已是最新";
}

export interface LirraSidebarEnvironment {
  readonly client: LirraImportClientPort;
  /** The account layer's failure classification. */
  readonly classify?: (error: unknown) => Promise<unknown>;
  /** Opens the settings dialog, focus returning to the button when it closes. */
  readonly openSettings: () => void;
  /** Every status the button read for `accountId`, for the settings section to adopt. */
  readonly onStatus?: (status: LirraImportStatus, accountId: string) => void;
  readonly setTimer?: (run: () => void, millis: number) => unknown;
  readonly clearTimer?: (timer: unknown) => void;
}

interface Token {
  readonly accountId: string;
  readonly generation: number;
}

export class LirraSidebarSync extends VersionedStore {
  status: LirraImportStatus | null = null;
  phase: LirraSidebarPhase = "idle";
  message: string | null = null;
  generation = 0;

  private availability: LirraAvailability = { accountId: null, remoteAvailable: false, accountBlocked: false };
  private timer: unknown = null;

  constructor(private readonly env: LirraSidebarEnvironment) {
    super();
  }

  get view(): LirraSidebarButtonView {
    return lirraSidebarButtonView({ availability: this.availability, status: this.status, phase: this.phase, message: this.message });
  }

  /** A change of account, remote availability or blocking starts a new generation and resets the state. */
  updateAvailability(next: LirraAvailability): void {
    const current = this.availability;
    if (
      current.accountId === next.accountId &&
      current.remoteAvailable === next.remoteAvailable &&
      current.accountBlocked === next.accountBlocked
    )
      return;
    this.availability = next;
    this.reset(null);
  }

  /** A status the settings section read: running operations are dropped. */
  adoptStatus(status: LirraImportStatus): void {
    this.reset(status);
  }

  /** The button's action. */
  press(): void {
    const view = this.view;
    if (view.action === "openSettings") this.env.openSettings();
    else if (view.action === "sync") void this.sync();
    else if (view.action === "readThenSync") void this.readThenSync();
  }

  private reset(status: LirraImportStatus | null): void {
    this.generation += 1;
    this.cancelTimer();
    this.status = status;
    this.phase = "idle";
    this.message = null;
    this.changed();
  }

  private token(): Token | null {
    const { accountId, remoteAvailable, accountBlocked } = this.availability;
    if (accountId === null || !remoteAvailable || accountBlocked) return null;
    return { accountId, generation: this.generation };
  }

  private current(token: Token): boolean {
    return token.accountId === this.availability.accountId && token.generation === this.generation;
  }

  /** The next operation of the same account after this one: a new generation. */
  private handOn(token: Token): Token | null {
    if (!this.current(token)) return null;
    this.generation += 1;
    return { accountId: token.accountId, generation: this.generation };
  }

  private cancelTimer(): void {
    if (this.timer !== null) this.env.clearTimer?.(this.timer);
    this.timer = null;
  }

  private settleLater(token: Token, millis: number): void {
    this.cancelTimer();
    if (!this.env.setTimer) return;
    this.timer = this.env.setTimer(() => {
      this.timer = null;
      if (!this.current(token)) return;
      this.phase = "idle";
      this.message = null;
      this.changed();
    }, millis);
  }

  private async fail(token: Token, error: unknown, dropStatus: boolean): Promise<void> {
    await this.env.classify?.(error);
    if (!this.current(token)) return;
    if (dropStatus) this.status = null;
    this.phase = "error";
    this.message = commandErrorMessage(error, kLirraSidebarFailed, { blankTextIsMissing: true });
    this.changed();
    this.settleLater(token, kLirraErrorMillis);
  }

  /** Reads the status, then syncs when linked and not paused, else opens the settings. */
  async readThenSync(): Promise<void> {
    const token = this.token();
    if (token === null || this.phase === "loading" || this.phase === "syncing") return;
    this.cancelTimer();
    this.phase = "loading";
    this.changed();
    let status: LirraImportStatus;
    try {
      status = await this.env.client.getLirraImportStatus();
    } catch (error) {
      await this.fail(token, error, false);
      return;
    }
    if (!this.current(token)) return;
    this.status = status;
    this.phase = "idle";
    this.changed();
    this.env.onStatus?.(status, token.accountId);
    if (status.linked && (!status.preferenceSupported || status.syncEnabled)) {
      const next = this.handOn(token);
      if (next !== null) await this.syncWith(next);
    } else {
      this.env.openSettings();
    }
  }

  /** Syncs a status that is linked and not paused. */
  async sync(): Promise<void> {
    const token = this.token();
    if (token === null) return;
    await this.syncWith(token);
  }

  private async syncWith(token: Token): Promise<void> {
    const status = this.status;
    if (!status?.linked || (status.preferenceSupported && !status.syncEnabled)) return;
    this.cancelTimer();
    this.phase = "syncing";
    this.changed();
    let result: LirraSyncResult;
    try {
      result = await this.env.client.syncLirraImport();
    } catch (error) {
      await this.fail(token, error, true);
      return;
    }
    if (!this.current(token)) return;
    let next: LirraImportStatus;
    try {
      next = await this.env.client.getLirraImportStatus();
    } catch (error) {
      await this.env.classify?.(error);
      next = lirraStatusFrom(result, status.importedTasks + result.imported);
    }
    if (!this.current(token)) return;
    this.status = next;
    this.phase = "success";
    this.message = lirraSidebarSummary(result);
    this.changed();
    this.env.onStatus?.(next, token.accountId);
    this.settleLater(token, kLirraSuccessMillis);
  }
}

/** The install card's state text, first that applies; null offers "已安装，连接同步". */
export function lirraInstallCardState(state: {
  readonly transition: boolean;
  readonly cleanupPending: boolean;
  readonly guest: boolean;
  readonly offline: boolean;
  readonly reauthenticationRequired: boolean;
}): string | null {
  if (state.transition) return "当前操作进行中，完成后可连接同步。";
  if (state.cleanupPending) return "登录凭据清理中，完成后可连接同步。";
  if (state.guest) return "登录 Orvo Plen 后，可连接同手机号的Lirra账号。";
  if (state.offline) return "当前离线，联网后可连接同步。";
  if (state.reauthenticationRequired) return "账号需要重新验证，完成后可连接同步。";
  return null;
}
