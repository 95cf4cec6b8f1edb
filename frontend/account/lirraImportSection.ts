// The companion recorder's section of the settings dialog, without a screen:
// the link status, the phone verification, linking with its first sync,
// pause and resume, sync now and unlinking. One model per signed-in account:
// every operation remembers the account it started for and drops its result
// when the account changed meanwhile. Failures become text, never a throw.

import { commandErrorCode, commandErrorMessage } from "../client/commandError";
import {
  kLirraNotFoundGuide,
  type LirraImportStatus,
  type LirraImportStatusBase,
  type LirraLinkResult,
  type LirraPhoneChallenge,
  type LirraPhoneGrant,
  type LirraRevokeResult,
  type LirraSyncResult,
} from "../client/lirraImportReplies";
import { VersionedStore } from "../shared/versionedStore";

export const kLirraUnavailable = "Orvo·Lirra同步暂时不可用，请稍后重试。";
export const kLirraCodeExpired = "验证码已过期，请重新获取。";
export const kLirraVerificationExpired = "验证已过期，请重新获取验证码。";
export const kLirraVerificationIncomplete = "Orvo·Lirra账号验证未完成，请稍后重试。";
export const kLirraFirstSyncFailed = "已完成关联，但首次同步未完成：";
export const kLirraWaitingForRetry = "已开启，等待重试";
export const kLirraPausedNotice = "已暂停，已导入文稿仍会保留";
export const kLirraEnabledNotice = "自动同步已开启";
export const kLirraUnlinkedNotice = "关联已解除，已导入文稿仍会保留";

/** The companion commands the section and the sidebar call. */
export interface LirraImportClientPort {
  getLirraImportStatus(): Promise<LirraImportStatus>;
  requestLirraPhoneVerification(): Promise<LirraPhoneChallenge>;
  verifyLirraPhoneVerification(code: string): Promise<LirraPhoneGrant>;
  linkLirraImport(grant: string): Promise<LirraLinkResult>;
  syncLirraImport(): Promise<LirraSyncResult>;
  setLirraImportEnabled(enabled: boolean): Promise<LirraImportStatus>;
  revokeLirraImport(): Promise<LirraRevokeResult>;
}

export interface LirraImportEnvironment {
  readonly client: LirraImportClientPort;
  /** The account layer's failure classification (it may refresh the session). */
  readonly classify?: (error: unknown) => Promise<unknown>;
  /** Every new status, for the sidebar to adopt. */
  readonly onStatus?: (status: LirraImportStatus) => void;
  /** Milliseconds since the epoch. */
  readonly now?: () => number;
}

export type LirraPhase = "loading" | "requesting" | "linking" | "firstSync" | "syncing" | "preference" | "revoking" | null;
export type LirraDialogView = "overview" | "verification" | "notFound";

/** The text of a failure: its message, else a thrown text that is not blank, else the fallback. */
export function lirraErrorText(error: unknown): string {
  return commandErrorMessage(error, kLirraUnavailable, { blankTextIsMissing: true });
}

/** The row's status text. */
export function lirraStatusText(status: LirraImportStatus | null, phase: LirraPhase): string {
  if (phase === "loading") return "正在读取状态…";
  if (status === null) return "状态暂不可用";
  if (status.linked) {
    if (!status.preferenceSupported) return "已关联，可手动同步";
    return status.syncEnabled ? "自动同步已开启" : "同步已暂停";
  }
  return status.status === "revoked" ? "已解除关联" : "未连接";
}

export const kLirraPhaseText: Record<Exclude<LirraPhase, null>, string> = {
  loading: "正在读取同步状态…",
  requesting: "正在发送验证码…",
  linking: "正在验证同手机号账号…",
  firstSync: "已关联，正在首次同步…",
  syncing: "正在同步 Orvo·Lirra云端文稿…",
  preference: "正在保存同步设置…",
  revoking: "正在解除关联…",
};

/** "新增 n 篇", then the other counts and what is left, joined with "，". */
export function lirraSyncSummary(result: LirraSyncResult): string {
  const parts = ["新增 " + result.imported + " 篇"];
  if (result.unchanged > 0) parts.push(result.unchanged + " 篇无变化");
  if (result.unavailable > 0) parts.push(result.unavailable + " 篇来源已失效");
  if (result.skipped > 0) parts.push(result.skipped + " 篇未导入");
  if (result.hasMore) parts.push("仍有内容待下次同步");
  return parts.join("，");
}

/** The link state of any reply, with the imported count it should carry. */
export function lirraStatusFrom(base: LirraImportStatusBase, importedTasks: number): LirraImportStatus {
  return {
    linked: base.linked,
    status: base.status,
    syncEnabled: base.syncEnabled,
    preferenceSupported: base.preferenceSupported,
    automaticSyncAvailable: base.automaticSyncAvailable,
    lastSyncedAt: base.lastSyncedAt,
    disclaimer: base.disclaimer,
    importedTasks,
  };
}

/** "上次成功同步：" with the time for "zh-CN", or the first-sync note. */
export function lirraLastSyncedText(lastSyncedAt: string | null): string {
  if (lastSyncedAt === null) return "尚未完成首次同步";
  const when = new Date(lastSyncedAt).toLocaleString("zh-CN", {
    month: "numeric",
    day: "numeric",
    hour: "2-digit",
    minute: "2-digit",
  });
  return "上次成功同步：" + when;
}

/** The note under a linked status. */
export function lirraLinkedNote(status: LirraImportStatus): string | null {
  if (!status.preferenceSupported) return "当前服务端暂不支持暂停开关，仍可立即同步或解除关联。";
  if (!status.syncEnabled) return "已暂停，已导入文稿仍会保留。恢复后会沿用原同步进度。";
  if (!status.automaticSyncAvailable) return "后台自动同步暂不可用，可使用“立即同步”。";
  return null;
}

function expiredVerificationError(error: unknown): boolean {
  const code = commandErrorCode(error);
  if (code === undefined) return false;
  return code.includes("EXPIRED") || code === "INVALID_PHONE_VERIFICATION_GRANT" || code === "PHONE_VERIFICATION_REQUIRED";
}

export class LirraImportSectionModel extends VersionedStore {
  status: LirraImportStatus | null = null;
  phase: LirraPhase = "loading";
  dialogOpen = false;
  dialogView: LirraDialogView = "overview";
  verification: LirraPhoneChallenge | null = null;
  code = "";
  notFoundGuide: string | null = null;
  error: string | null = null;
  notice: string | null = null;
  syncSummary: string | null = null;
  confirmingRevoke = false;
  preferenceRollback: { status: LirraImportStatus | null; notice: string | null } | null = null;

  private accountId: string | null = null;

  constructor(private readonly env: LirraImportEnvironment) {
    super();
  }

  get account(): string | null {
    return this.accountId;
  }

  /** The section is shown for `accountId`: a new account resets it and loads its status. */
  showFor(accountId: string | null): void {
    if (accountId === this.accountId) return;
    this.accountId = accountId;
    this.status = null;
    this.phase = accountId === null ? null : "loading";
    this.dialogOpen = false;
    this.clearVerification();
    this.notFoundGuide = null;
    this.notice = null;
    this.syncSummary = null;
    this.confirmingRevoke = false;
    this.preferenceRollback = null;
    this.changed();
    if (accountId !== null) void this.runLoad();
  }

  openDialog(): void {
    this.dialogOpen = true;
    this.changed();
  }

  /** Closing drops the verification, the code, the error and a pending confirmation. */
  closeDialog(): void {
    if (this.phase !== null) return;
    this.dialogOpen = false;
    this.clearVerification();
    this.confirmingRevoke = false;
    this.changed();
  }

  /** Back to the overview without a challenge, a typed code or an error. */
  private clearVerification(): void {
    this.dialogView = "overview";
    this.verification = null;
    this.code = "";
    this.error = null;
  }

  setCode(text: string): void {
    this.code = text.replace(/\D/g, "").slice(0, 8);
    this.changed();
  }

  setConfirmingRevoke(confirming: boolean): void {
    this.confirmingRevoke = confirming && this.status?.linked === true;
    this.changed();
  }

  /**
   * A status the sidebar's button read for `accountId` (after its own sync,
   * say): it replaces the shown one unless the section runs an operation of
   * its own, whose result follows. Not passed back to the sidebar.
   */
  adoptStatus(status: LirraImportStatus, accountId: string): void {
    if (accountId !== this.accountId || this.phase !== null) return;
    this.status = status;
    this.changed();
  }

  /** Re-reads the status ("重试读取状态"). */
  load(): Promise<void> {
    if (this.phase !== null || this.accountId === null) return Promise.resolve();
    return this.runLoad();
  }

  private async runLoad(): Promise<void> {
    const account = this.accountId;
    this.phase = "loading";
    this.changed();
    try {
      const status = await this.env.client.getLirraImportStatus();
      if (account !== this.accountId) return;
      this.phase = null;
      this.error = null;
      this.preferenceRollback = null;
      this.setStatus(status);
    } catch (error) {
      await this.failed(account, error);
    }
  }

  /** "已安装，验证手机号并连接", "我已登录，重新验证", "重新发送验证码". */
  async requestCode(): Promise<void> {
    if (this.phase !== null || this.accountId === null) return;
    const account = this.accountId;
    this.dialogOpen = true;
    this.clearVerification();
    this.notFoundGuide = null;
    this.notice = null;
    this.phase = "requesting";
    this.changed();
    try {
      const challenge = await this.env.client.requestLirraPhoneVerification();
      if (account !== this.accountId) return;
      this.phase = null;
      this.dialogView = "verification";
      this.verification = challenge;
      this.code = "";
      this.changed();
    } catch (error) {
      await this.failed(account, error);
    }
  }

  get canVerify(): boolean {
    return this.verification !== null && this.code.trim().length >= 4 && this.phase === null;
  }

  /** "验证并开启同步": verify, link, then the first sync. */
  async verifyAndLink(): Promise<void> {
    const challenge = this.verification;
    const code = this.code.trim();
    if (this.phase !== null || this.accountId === null || challenge === null || code.length < 4) return;
    const account = this.accountId;
    const now = this.env.now?.() ?? Date.now();
    if (Date.parse(challenge.expiresAt) <= now) {
      this.error = kLirraCodeExpired;
      this.verification = null;
      this.code = "";
      this.changed();
      return;
    }
    const previousCount = this.status?.importedTasks ?? 0;
    this.phase = "linking";
    this.error = null;
    this.changed();
    let linked = false;
    try {
      const grant = await this.env.client.verifyLirraPhoneVerification(code);
      if (account !== this.accountId) return;
      const link = await this.env.client.linkLirraImport(grant.grant);
      if (account !== this.accountId) return;
      if (!link.linked) {
        if (link.status !== "lirra_account_not_found") throw new Error(kLirraVerificationIncomplete);
        this.phase = null;
        this.dialogView = "notFound";
        this.notFoundGuide = link.guide ?? kLirraNotFoundGuide;
        this.verification = null;
        this.code = "";
        this.changed();
        return;
      }
      linked = true;
      this.dialogView = "overview";
      this.verification = null;
      this.code = "";
      this.phase = "firstSync";
      this.setStatus(lirraStatusFrom(link, previousCount));
      const result = await this.env.client.syncLirraImport();
      if (account !== this.accountId) return;
      await this.syncResult(account, result);
    } catch (error) {
      if (account !== this.accountId) return;
      await this.env.classify?.(error);
      if (account !== this.accountId) return;
      this.phase = null;
      if (linked) {
        this.error = kLirraFirstSyncFailed + lirraErrorText(error);
        this.notice = kLirraWaitingForRetry;
      } else if (expiredVerificationError(error)) {
        this.error = kLirraVerificationExpired;
        this.verification = null;
        this.code = "";
      } else {
        this.error = lirraErrorText(error);
      }
      this.changed();
    }
  }

  /** "立即同步": only when linked and enabled. */
  async syncNow(): Promise<void> {
    const status = this.status;
    if (this.phase !== null || this.accountId === null || !status?.linked || !status.syncEnabled) return;
    const account = this.accountId;
    this.phase = "syncing";
    this.error = null;
    this.changed();
    try {
      const result = await this.env.client.syncLirraImport();
      if (account !== this.accountId) return;
      await this.syncResult(account, result);
    } catch (error) {
      await this.failed(account, error);
    }
  }

  /** Re-reads the status after a sync; without it, the sync reply's fields with the count moved on. */
  private async syncResult(account: string | null, result: LirraSyncResult): Promise<void> {
    const previousCount = this.status?.importedTasks ?? 0;
    let status: LirraImportStatus;
    try {
      status = await this.env.client.getLirraImportStatus();
    } catch {
      status = lirraStatusFrom(result, previousCount + result.imported);
    }
    if (account !== this.accountId) return;
    this.phase = null;
    this.error = null;
    this.notice = null;
    this.syncSummary = lirraSyncSummary(result);
    this.setStatus(status);
  }

  /** The switch: changes the preference when linked and supported, else opens the dialog. */
  async setEnabled(enabled: boolean): Promise<void> {
    const status = this.status;
    if (this.phase !== null || this.accountId === null) return;
    if (!status?.linked || !status.preferenceSupported) {
      this.openDialog();
      return;
    }
    const account = this.accountId;
    this.preferenceRollback = { status, notice: this.notice };
    this.status = { ...status, syncEnabled: enabled };
    this.notice = enabled ? null : kLirraPausedNotice;
    this.error = null;
    this.phase = "preference";
    this.changed();
    try {
      const answered = await this.env.client.setLirraImportEnabled(enabled);
      if (account !== this.accountId) return;
      this.phase = null;
      this.preferenceRollback = null;
      this.notice = answered.syncEnabled ? kLirraEnabledNotice : kLirraPausedNotice;
      this.setStatus(answered);
    } catch (error) {
      if (account !== this.accountId) return;
      await this.env.classify?.(error);
      if (account !== this.accountId) return;
      const rollback = this.preferenceRollback;
      this.preferenceRollback = null;
      if (rollback) {
        this.status = rollback.status;
        this.notice = rollback.notice;
      }
      this.phase = null;
      this.error = lirraErrorText(error);
      this.changed();
    }
  }

  /** "确认解除": only while confirming and linked. */
  async unlink(): Promise<void> {
    const status = this.status;
    if (this.phase !== null || this.accountId === null || !this.confirmingRevoke || !status?.linked) return;
    const account = this.accountId;
    this.phase = "revoking";
    this.error = null;
    this.changed();
    try {
      const revoked = await this.env.client.revokeLirraImport();
      if (account !== this.accountId) return;
      this.phase = null;
      this.dialogView = "overview";
      this.notice = kLirraUnlinkedNotice;
      this.syncSummary = null;
      this.confirmingRevoke = false;
      this.setStatus(lirraStatusFrom(revoked, status.importedTasks));
    } catch (error) {
      await this.failed(account, error);
    }
  }

  private setStatus(status: LirraImportStatus): void {
    this.status = status;
    this.changed();
    this.env.onStatus?.(status);
  }

  private async failed(account: string | null, error: unknown): Promise<void> {
    if (account !== this.accountId) return;
    await this.env.classify?.(error);
    if (account !== this.accountId) return;
    this.phase = null;
    this.error = lirraErrorText(error);
    this.changed();
  }
}
