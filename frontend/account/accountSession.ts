// The account session as the main window holds it, the agent access state
// derived from it, and the texts of the account entry, the account menu and
// the session banner. Pure functions: the screens and the tests share them.

import { kSessionUnreadable } from "../client/accountCommandClient";
import { isPlainObject } from "../client/replyChecks";

export interface AccountUser {
  readonly id: string;
  readonly displayName: string;
}

export interface AccountOrganization {
  readonly id: string;
  readonly name: string;
  readonly role: string;
}

export type CredentialStatus = "active" | "offline" | "reauthenticationRequired";

export interface GuestSession {
  readonly status: "guest";
  /** An account service is configured in this build. */
  readonly configured: boolean;
  readonly logoutCleanupPending: boolean;
}

export interface SignedInSession {
  readonly status: "authenticated";
  readonly user: AccountUser;
  readonly organizations: readonly AccountOrganization[];
  readonly activeOrganizationId: string | null;
  readonly credentialStatus: CredentialStatus;
  /** "credentialStoreUnavailable" when the system keychain cannot be used. */
  readonly credentialIssue: string | null;
  /** "memory" for a sign-in held only in memory. */
  readonly credentialStorageMode: string;
  readonly logoutCleanupPending: boolean;
}

export type AccountSession = GuestSession | SignedInSession;

export const kInitialSession: GuestSession = { status: "guest", configured: false, logoutCleanupPending: false };

export { kSessionUnreadable };

function textOf(value: unknown): string | null {
  return typeof value === "string" ? value : null;
}

/**
 * Reads an answer of the session commands. A guest answer without a known
 * shape, or a signed-in answer without a user id, is refused: nothing on the
 * screen may rest on a guessed session.
 */
export function readAccountSession(answer: unknown): AccountSession {
  if (!isPlainObject(answer)) throw new Error(kSessionUnreadable);
  const pending = answer.logoutCleanupPending === true;
  if (answer.status === "guest") return { status: "guest", configured: answer.configured === true, logoutCleanupPending: pending };
  if (answer.status !== "authenticated") throw new Error(kSessionUnreadable);
  const user = answer.user;
  if (!isPlainObject(user) || typeof user.id !== "string" || user.id === "") throw new Error(kSessionUnreadable);
  const organizations: AccountOrganization[] = [];
  if (Array.isArray(answer.organizations)) {
    for (const entry of answer.organizations) {
      if (!isPlainObject(entry) || typeof entry.id !== "string") continue;
      organizations.push({ id: entry.id, name: textOf(entry.name) ?? "", role: textOf(entry.role) ?? "" });
    }
  }
  const status = answer.credentialStatus;
  const storage = answer.credentialStorage;
  return {
    status: "authenticated",
    user: { id: user.id, displayName: textOf(user.displayName) ?? "" },
    organizations,
    activeOrganizationId: textOf(answer.activeOrganizationId),
    credentialStatus: status === "offline" || status === "reauthenticationRequired" ? status : "active",
    credentialIssue: textOf(answer.credentialIssue),
    credentialStorageMode: isPlainObject(storage) ? (textOf(storage.mode) ?? "") : "",
    logoutCleanupPending: pending,
  };
}

export function isSignedIn(session: AccountSession | null | undefined): session is SignedInSession {
  return session?.status === "authenticated";
}

export function signedInUserId(session: AccountSession | null | undefined): string | null {
  return isSignedIn(session) ? session.user.id : null;
}

function credentialStoreUnavailable(session: SignedInSession): boolean {
  return session.credentialIssue === "credentialStoreUnavailable";
}

/** The mode of the gateway overview, "unknown" until one is loaded. */
export type OverviewModeOrUnknown = "personal" | "organization" | "unknown";

export type AgentAccessState =
  | "logout_cleanup_required"
  | "login_required"
  | "offline"
  | "reauthentication_required"
  | "configuration_loading"
  | "organization_required"
  | "available";

/** Why the agent can or cannot be used; the first condition that holds wins. */
export function agentAccessState(session: AccountSession, overviewMode: OverviewModeOrUnknown): AgentAccessState {
  if (session.logoutCleanupPending) return "logout_cleanup_required";
  if (!isSignedIn(session)) return "login_required";
  if (session.credentialStatus === "offline") return "offline";
  if (session.credentialStatus === "reauthenticationRequired") return "reauthentication_required";
  if (overviewMode === "unknown") return "configuration_loading";
  if (overviewMode === "organization" && session.activeOrganizationId === null) return "organization_required";
  return "available";
}

/** The entry's initials: "访" for a guest, else the first two characters of the name without whitespace. */
export function accountInitials(session: AccountSession): string {
  if (!isSignedIn(session)) return "访";
  const compact = session.user.displayName.trim().replace(/\s+/gu, "");
  if (compact === "") return "OP";
  return [...compact].slice(0, 2).join("").toUpperCase();
}

export function accountDisplayName(session: AccountSession): string {
  if (!isSignedIn(session)) return "本地匿名使用";
  return session.user.displayName !== "" ? session.user.displayName : "Orvo 用户";
}

/** The entry's status line. */
export function accountStatusLine(session: AccountSession, overviewMode: OverviewModeOrUnknown): string {
  if (session.logoutCleanupPending) return "正在完成退出清理";
  if (!isSignedIn(session)) return "登录后可使用 Agent";
  if (session.credentialStatus === "reauthenticationRequired")
    return credentialStoreUnavailable(session) ? "安全凭据不可用" : "登录状态需要确认";
  if (session.credentialStorageMode === "memory") return "临时登录 · 退出后需重新验证";
  if (session.credentialStatus === "offline") return "离线 · 本地文档可用";
  if (overviewMode === "unknown") return "正在确认 Agent 权益";
  if (overviewMode === "organization") {
    const active = session.organizations.find((organization) => organization.id === session.activeOrganizationId);
    return active && active.name !== "" ? active.name : "请选择组织";
  }
  return "Agent 已开通";
}

/** The notes under the name in the account menu of a signed-in account. */
export function accountMenuNotes(session: SignedInSession): string[] {
  const notes: string[] = [];
  if (session.credentialStatus === "reauthenticationRequired") {
    notes.push(
      credentialStoreUnavailable(session)
        ? "系统安全凭据存储不可用，请解锁系统钥匙串后重试；本地试装包请改用正式签名版本"
        : "登录状态需要确认",
    );
  }
  if (session.credentialStatus === "offline") notes.push("离线模式");
  if (session.credentialStorageMode === "memory") notes.push("临时登录");
  return notes;
}

export interface SessionBannerView {
  readonly title: string;
  readonly text: string;
  readonly action: "refresh" | "reauthenticate";
  readonly actionLabel: string;
}

/** The banner above the document while a signed-in account's credentials are not active. */
export function sessionBannerView(session: AccountSession): SessionBannerView | null {
  if (!isSignedIn(session) || session.credentialStatus === "active") return null;
  if (session.credentialStatus === "offline")
    return {
      title: "当前处于离线状态",
      text: "本地文档与编辑保持可用；恢复网络后可手动重试。",
      action: "refresh",
      actionLabel: "立即重试",
    };
  if (credentialStoreUnavailable(session))
    return {
      title: "安全凭据存储不可用",
      text: "本地工作区保持可用。请解锁系统钥匙串后重试；如果使用本地试装包，请改用正式签名版本。",
      action: "reauthenticate",
      actionLabel: "确认登录状态",
    };
  return {
    title: "登录状态需要确认",
    text: "本地工作区保持可用；Account、Agent 与同步暂已暂停。",
    action: "reauthenticate",
    actionLabel: "确认登录状态",
  };
}
