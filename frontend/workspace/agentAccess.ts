// Why the workspace agent cannot be used, as the main window tells it: the
// banner text when the agent is asked for and the tooltip of the sidebar's
// "询问工作区", from the agent access state of the account layer.

import { agentAccessState, type AccountSession, type AgentAccessState, type OverviewModeOrUnknown } from "../account/accountSession";

export interface SessionForAgent {
  readonly status: string;
  readonly logoutCleanupPending?: unknown;
  readonly [key: string]: unknown;
}

export interface AgentAccess {
  readonly available: boolean;
  /** The banner text when the agent is asked for while unavailable. */
  readonly reason: string | null;
  /** The tooltip of the sidebar's "询问工作区" while unavailable. */
  readonly tooltip: string | null;
}

/** The banner texts, one per access state; a sign-in to be confirmed has a second, for a credential store that cannot be used. */
const kReason: Readonly<Record<Exclude<AgentAccessState, "available">, string>> = {
  logout_cleanup_required: "请先完成退出清理后再使用 Agent。",
  login_required: "登录后可使用 Agent。",
  offline: "当前离线，Agent 与同步暂不可用；本地编辑不受影响。",
  reauthentication_required: "登录状态需要确认，完成短信验证后可继续使用 Agent。",
  configuration_loading: "正在确认 Agent 权益，请稍候重试。",
  organization_required: "请选择可使用 Agent 的组织。",
};
const kCredentialStoreUnavailable = "系统安全凭据存储不可用；本地文档不受影响。请解锁系统钥匙串后重试；本地试装包请改用正式签名版本。";

/** The short tooltips. */
const kUnavailable: Readonly<Record<Exclude<AgentAccessState, "available">, string>> = {
  logout_cleanup_required: "请先完成退出清理后再使用 Agent",
  login_required: "登录后可使用 Agent",
  offline: "恢复连接后可继续使用 Agent",
  reauthentication_required: "确认登录状态后可继续使用 Agent",
  configuration_loading: "正在确认 Agent 权益",
  organization_required: "登录并选择组织后可使用 Agent",
};

/** Reads a session the window holds; anything but a signed-in answer counts as a guest. */
function sessionOf(session: SessionForAgent | AccountSession | null): AccountSession {
  const pending = session?.logoutCleanupPending === true;
  if (!session || session.status === "guest") return { status: "guest", configured: false, logoutCleanupPending: pending };
  const credentialStatus = (session as { credentialStatus?: unknown }).credentialStatus;
  const credentialIssue = (session as { credentialIssue?: unknown }).credentialIssue;
  const activeOrganizationId = (session as { activeOrganizationId?: unknown }).activeOrganizationId;
  return {
    status: "authenticated",
    user: { id: "", displayName: "" },
    organizations: [],
    activeOrganizationId: typeof activeOrganizationId === "string" ? activeOrganizationId : null,
    credentialStatus: credentialStatus === "offline" || credentialStatus === "reauthenticationRequired" ? credentialStatus : "active",
    credentialIssue: typeof credentialIssue === "string" ? credentialIssue : null,
    credentialStorageMode: "",
    logoutCleanupPending: pending,
  };
}

export function agentAccess(
  session: SessionForAgent | AccountSession | null,
  overviewMode: OverviewModeOrUnknown = "unknown",
  transitionRunning = false,
): AgentAccess {
  const read = sessionOf(session);
  const state = agentAccessState(read, overviewMode);
  if (state === "available" && !transitionRunning) return { available: true, reason: null, tooltip: null };
  if (state === "available") return { available: false, reason: "账户状态正在变化，请稍后再试。", tooltip: "账户状态正在变化" };
  const credentialStore =
    state === "reauthentication_required" && read.status === "authenticated" && read.credentialIssue === "credentialStoreUnavailable";
  return { available: false, reason: credentialStore ? kCredentialStoreUnavailable : kReason[state], tooltip: kUnavailable[state] };
}
