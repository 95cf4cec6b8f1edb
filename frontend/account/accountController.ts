// The main window's account layer: the session, the account-transition flag,
// the gateway overview with numbered requests, the own-key view of the
// signed-in user, the shared session refresh with the classification of
// remote account failures, the sign-in dialog's opening and outcome, the
// sign-out operations, and the light operations the settings offer
// (organization, keeping the sign-in, nickname).
//
// One controller per window, held by the workspace shell. Everything runs on
// the page's event loop; React reads it through `subscribe`/`getVersion`.

import type { ByokSettingsView } from "../client/byokSettings";
import { commandErrorCode, commandErrorMessage, hasCommandErrorCode, kMainWindowFallback } from "../client/commandError";
import type { GatewayOverview } from "../client/gatewayOverview";
import { decodeCommandAnswer } from "../client/invoke";
import { isPlainObject } from "../client/replyChecks";
import {
  agentAccessState,
  isSignedIn,
  kInitialSession,
  readAccountSession,
  signedInUserId,
  type AccountSession,
  type AgentAccessState,
  type OverviewModeOrUnknown,
} from "./accountSession";
import { checkNickname } from "./nickname";
import type { SignInContext } from "./signInRules";
import type { OverviewState } from "./usageCard";
import { VersionedStore } from "../shared/versionedStore";

export const kUnsavedLocalWork = "仍有未保存或正在处理的本地内容，请保存完成后再切换账户状态。";
export const kQuickCaptureDraftOpen = "快速记录中仍有未保存内容，请先保存或放弃后再切换账户状态。";
export const kQuickCaptureUnknown = "无法确认快速记录状态，请关闭快速记录后重试。";
export const kOverviewOtherUser = "Agent 权益所属账号与当前账号不一致。";
export const kOverviewOtherOrganization = "Agent 权益所属组织与当前组织不一致。";
export const kAccountChanging = "账户状态正在变化，请稍后再试。";
export const kAccountChanged = "账户状态已变化，请重新打开设置后再试。";
export const kNicknameSaved = "昵称已更新。";
export const kNicknameSaveFailed = "昵称保存失败，请检查网络后重试。";

const kAccountFailureCodes = ["ACCOUNT_LOGIN_REQUIRED", "ACCOUNT_UNAVAILABLE"] as const;

/** The account commands the layer calls (the account command client, or a scripted one in tests). */
export interface AccountClientPort {
  getSession(): Promise<unknown>;
  refreshSession(): Promise<unknown>;
  persistAccountCredentials(): Promise<unknown>;
  updateProfile(displayName: string): Promise<unknown>;
  getGatewayOverview(): Promise<GatewayOverview>;
  startLogin(allowAccountSwitch?: boolean): Promise<unknown>;
  requestLoginCode(flowId: string, phone: string): Promise<unknown>;
  verifyLoginCode(flowId: string, phone: string, code: string): Promise<unknown>;
  cancelLogin(flowId: string): Promise<void>;
  logoutCurrent(): Promise<unknown>;
  logoutAll(): Promise<unknown>;
  retryLogoutCleanup(): Promise<unknown>;
  selectOrganization(organizationId: string): Promise<unknown>;
}

/** What the window offers the account layer. */
export interface AccountEnvironment {
  readonly client: AccountClientPort;
  /** "get_byok_settings"; without it the own-key view stays unknown. */
  readonly getByokSettings?: () => Promise<ByokSettingsView>;
  /** "quick_capture_status". */
  quickCaptureStatus(): Promise<unknown>;
  /** Unsaved or in-flight local work that an account transition would drop. */
  hasLocalWork(): boolean;
  /** Lets input typed while an operation of the editor ran land and be saved first (it is the person's text). */
  settleHeldInput?(): Promise<void>;
  /** Closes the search, the workspace dialog and the source locator; resets the drag state. */
  prepareTransition(): void;
  /** The window's banner; null clears it. */
  showBanner(message: string | null): void;
  /** Reloads the window; `notice` is shown in the banner after the reload. */
  reload(notice?: string): void;
  closeWorkspaceDialog?(): void;
  /** Reloads the task lists after the session changed without a reload. */
  reloadTasks?(signedIn: boolean): void;
  /** Whether the page runs inside the shell; the session is only refreshed there. */
  insideShell?(): boolean;
}

export type AccountFailureClass = "reauthenticate" | "offline" | null;
export type SignOutKind = "current" | "all" | "retryCleanup";

export interface SignInRequest {
  readonly context: SignInContext;
  /** Distinguishes one opening of the dialog from the next. */
  readonly opening: number;
}

export interface AccountFeedback {
  readonly tone: "success" | "error";
  readonly message: string;
  /** Offer "重新确认登录" next to the message. */
  readonly offerReauthentication?: boolean;
}

/** Whether a failure is a remote account failure (the boolean form of the classification). */
export function isAccountFailure(error: unknown): boolean {
  return hasCommandErrorCode(error, ...kAccountFailureCodes);
}

export class AccountController extends VersionedStore {
  session: AccountSession = kInitialSession;
  transition = false;
  overview: OverviewState = { kind: "idle" };
  ownKey: ByokSettingsView | null = null;
  signIn: SignInRequest | null = null;
  /** Set once a reload was asked for; the transition then stays set. */
  reloading = false;

  private overviewRequest = 0;
  private ownKeyRequest = 0;
  private refreshing: Promise<AccountSession | null> | null = null;
  private signInOpenings = 0;

  constructor(private readonly env: AccountEnvironment) {
    super();
  }

  // ---- Derived state.

  get overviewMode(): OverviewModeOrUnknown {
    return this.overview.kind === "ready" ? this.overview.overview.mode : "unknown";
  }

  get accessState(): AgentAccessState {
    return agentAccessState(this.session, this.overviewMode);
  }

  /** The agent may run: access "available" and no account transition. */
  get agentAvailable(): boolean {
    return this.accessState === "available" && !this.transition;
  }

  /** The overview when it is loaded (the agent reads its mode and capabilities). */
  get gatewayOverview(): GatewayOverview | null {
    return this.overview.kind === "ready" ? this.overview.overview : null;
  }

  // ---- The session.

  /** Takes the session read at start-up and loads what depends on it. */
  start(session: AccountSession): void {
    this.adopt(session, true);
  }

  /**
   * Replaces the session; a change of user or active organization reloads the overview, and so do
   * the same user's credentials becoming active again while no overview is loaded: one that failed
   * while the sign-in needed confirming, or while offline, is read again once it can be (the entry
   * would otherwise read "正在确认 Agent 权益" until the account menu is next opened).
   */
  adopt(session: AccountSession, force = false): void {
    const previous = this.session;
    this.session = session;
    const userChanged = signedInUserId(previous) !== signedInUserId(session);
    const organizationOf = (s: AccountSession) => (isSignedIn(s) ? s.activeOrganizationId : null);
    const organizationChanged = organizationOf(previous) !== organizationOf(session);
    const credentialsOf = (s: AccountSession) => (isSignedIn(s) ? s.credentialStatus : null);
    const credentialsRestored =
      credentialsOf(session) === "active" && credentialsOf(previous) !== "active" && this.overview.kind !== "ready";
    if (force || userChanged) {
      this.ownKey = null;
      void this.loadOwnKey();
    }
    if (force || userChanged || organizationChanged || credentialsRestored) void this.loadOverview();
    this.changed();
  }

  private setTransition(running: boolean): void {
    this.transition = running;
    this.changed();
  }

  releaseTransition(): void {
    if (this.reloading) return;
    this.setTransition(false);
  }

  private reload(notice?: string): void {
    this.reloading = true;
    this.transition = true;
    this.changed();
    this.env.reload(notice);
  }

  private closeWorkspaceDialogIfUnavailable(): void {
    if (this.accessState !== "available") this.env.closeWorkspaceDialog?.();
  }

  /** One "refresh_account_session" at a time; a second caller shares the running one. */
  refreshSession(): Promise<AccountSession | null> {
    if (this.refreshing) return this.refreshing;
    if (this.transition || !(this.env.insideShell?.() ?? true)) return Promise.resolve(null);
    const run = (async () => {
      try {
        const session = readAccountSession(await this.env.client.refreshSession());
        this.adopt(session);
        this.closeWorkspaceDialogIfUnavailable();
        return session;
      } catch {
        return null;
      } finally {
        this.refreshing = null;
      }
    })();
    this.refreshing = run;
    return run;
  }

  /** "reauthenticate", "offline" or nothing; only account failures refresh the session. */
  async classifyAccountFailure(error: unknown): Promise<AccountFailureClass> {
    if (!isAccountFailure(error)) return null;
    const session = await this.refreshSession();
    if (!isSignedIn(session)) return null;
    if (session.credentialStatus === "reauthenticationRequired") return "reauthenticate";
    if (session.credentialStatus === "offline") return "offline";
    return null;
  }

  // ---- The gateway overview and the own-key view.

  /** Loads the overview; only the latest request may post its result. */
  async loadOverview(): Promise<void> {
    const request = ++this.overviewRequest;
    const userId = signedInUserId(this.session);
    if (userId === null) {
      this.overview = { kind: "idle" };
      this.changed();
      return;
    }
    this.overview = { kind: "loading" };
    this.changed();
    try {
      const overview = await this.env.client.getGatewayOverview();
      if (request !== this.overviewRequest) return;
      const session = this.session;
      if (!isSignedIn(session) || overview.userId !== session.user.id) throw new Error(kOverviewOtherUser);
      const active = session.activeOrganizationId;
      if (overview.mode === "organization" && active !== null && overview.organization && overview.organization.organizationId !== active)
        throw new Error(kOverviewOtherOrganization);
      this.overview = { kind: "ready", overview };
      this.changed();
    } catch (error) {
      if (request !== this.overviewRequest) return;
      await this.classifyAccountFailure(error);
      if (request !== this.overviewRequest) return;
      this.overview = { kind: "error", code: commandErrorCode(error) };
      this.changed();
    }
  }

  private async loadOwnKey(): Promise<void> {
    const request = ++this.ownKeyRequest;
    if (!this.env.getByokSettings || signedInUserId(this.session) === null) return;
    try {
      const view = await this.env.getByokSettings();
      if (request === this.ownKeyRequest) this.publishOwnKey(view);
    } catch {
      // The card keeps "正在读取 BYOK 状态…".
    }
  }

  /** The own-key view of the signed-in user (also published by the settings form). */
  publishOwnKey(view: ByokSettingsView | null): void {
    this.ownKey = view;
    this.changed();
  }

  // ---- Transitions.

  /** Starts an account transition; false (with a banner) when the window is not ready for one. */
  async beginAccountTransition(): Promise<boolean> {
    if (this.transition) return false;
    await this.env.settleHeldInput?.();
    if (this.transition) return false;
    if (this.env.hasLocalWork()) {
      this.env.showBanner(kUnsavedLocalWork);
      return false;
    }
    this.setTransition(true);
    this.env.prepareTransition();
    let refusal: string | null = null;
    try {
      const status = await this.env.quickCaptureStatus();
      if (isPlainObject(status) && status.sessionActive === true) refusal = kQuickCaptureDraftOpen;
    } catch {
      refusal = kQuickCaptureUnknown;
    }
    if (refusal !== null) {
      this.releaseTransition();
      this.env.showBanner(refusal);
      return false;
    }
    return true;
  }

  /** Opens the sign-in dialog: "reauthentication" when signed in, else "login", unless given. */
  async openSignIn(context?: SignInContext): Promise<void> {
    if (this.transition || this.signIn) return;
    const chosen = context ?? (isSignedIn(this.session) ? "reauthentication" : "login");
    if (!(await this.beginAccountTransition())) return;
    this.env.showBanner(null);
    this.signIn = { context: chosen, opening: ++this.signInOpenings };
    this.changed();
  }

  /** The dialog was closed without a sign-in. */
  closeSignIn(): void {
    if (!this.signIn) return;
    this.signIn = null;
    this.releaseTransition();
  }

  /** The dialog verified a code: the same user stays in this window, anything else reloads it. */
  completeSignIn(answer: unknown): void {
    let session: AccountSession | null;
    try {
      session = readAccountSession(decodeCommandAnswer("verify_account_login_code", answer));
    } catch {
      session = null;
    }
    const previous = this.session;
    if (session && isSignedIn(previous) && isSignedIn(session) && previous.user.id === session.user.id) {
      this.signIn = null;
      this.adopt(session);
      this.closeWorkspaceDialogIfUnavailable();
      this.releaseTransition();
      return;
    }
    this.reload();
  }

  // ---- Sign-out.

  async signOut(kind: SignOutKind): Promise<void> {
    if (!(await this.beginAccountTransition())) return;
    this.env.showBanner(null);
    this.session = { ...this.session, logoutCleanupPending: true };
    this.changed();
    const client = this.env.client;
    let reload: boolean;
    let notice: string | undefined;
    try {
      const answer = await (kind === "current"
        ? client.logoutCurrent()
        : kind === "all"
          ? client.logoutAll()
          : client.retryLogoutCleanup());
      const session = readAccountSession(answer);
      this.adopt(session);
      reload = !isSignedIn(session);
    } catch (error) {
      notice = commandErrorMessage(error, kMainWindowFallback);
      this.env.showBanner(notice);
      try {
        const session = readAccountSession(await client.getSession());
        this.adopt(session);
        reload = !isSignedIn(session);
      } catch {
        // Never signed in locally without a session: assume a guest whose clean-up is still due.
        this.adopt({ status: "guest", configured: true, logoutCleanupPending: true });
        reload = true;
      }
    }
    this.env.closeWorkspaceDialog?.();
    if (reload) this.reload(notice);
    else this.releaseTransition();
  }

  // ---- The light operations of the settings.

  private async lightOperation(run: () => Promise<unknown>): Promise<boolean> {
    if (this.transition) return false;
    this.setTransition(true);
    try {
      const session = readAccountSession(await run());
      this.adopt(session);
      this.closeWorkspaceDialogIfUnavailable();
      this.env.reloadTasks?.(isSignedIn(session));
      return true;
    } catch (error) {
      this.env.showBanner(commandErrorMessage(error, kMainWindowFallback));
      return false;
    } finally {
      this.releaseTransition();
    }
  }

  /** "保持登录": keeps a sign-in held only in memory. */
  persistCredentials(): Promise<boolean> {
    return this.lightOperation(() => this.env.client.persistAccountCredentials());
  }

  selectOrganization(organizationId: string): Promise<boolean> {
    return this.lightOperation(() => this.env.client.selectOrganization(organizationId));
  }

  /** Saves the nickname; null clears the feedback (nothing to save). */
  async saveNickname(input: string): Promise<AccountFeedback | null> {
    const session = this.session;
    const check = checkNickname(input, isSignedIn(session) ? session.user.displayName : "");
    if (check.kind === "invalid") return { tone: "error", message: check.message };
    if (check.kind === "unchanged") return null;
    if (this.transition || !isSignedIn(session)) return { tone: "error", message: kAccountChanging };
    const userId = session.user.id;
    this.setTransition(true);
    let failure: unknown;
    try {
      const answer = readAccountSession(await this.env.client.updateProfile(check.displayName));
      if (!isSignedIn(answer) || answer.user.id !== userId) {
        this.releaseTransition();
        return { tone: "error", message: kAccountChanged };
      }
      this.adopt(answer);
      this.releaseTransition();
      return { tone: "success", message: kNicknameSaved };
    } catch (error) {
      failure = error;
    }
    this.releaseTransition();
    await this.classifyAccountFailure(failure);
    const feedback: AccountFeedback = { tone: "error", message: commandErrorMessage(failure, kNicknameSaveFailed) };
    return hasCommandErrorCode(failure, "ACCOUNT_PROFILE_WRITE_REQUIRED") ? { ...feedback, offerReauthentication: true } : feedback;
  }
}
