// Why the workspace agent cannot be used yet, as far as the main window can
// tell from the account session. The full access state (offline, credential
// store, entitlements, organizations) comes with the account screens; until
// then a guest session is the only one the application answers.

export interface SessionForAgent {
  readonly status: string;
  readonly logoutCleanupPending?: unknown;
}

export interface AgentAccess {
  readonly available: boolean;
  /** The banner text when the agent is asked for while unavailable. */
  readonly reason: string | null;
  /** The tooltip of the sidebar's "询问工作区" while unavailable. */
  readonly tooltip: string | null;
}

export function agentAccess(session: SessionForAgent | null): AgentAccess {
  if (session && session.logoutCleanupPending === true)
    return { available: false, reason: "请先完成退出清理后再使用 Agent。", tooltip: "请先完成退出清理后再使用 Agent" };
  if (!session || session.status !== "signedIn")
    return { available: false, reason: "登录后可使用 Agent。", tooltip: "登录后可使用 Agent" };
  // A signed-in session: the entitlement check comes with the account screens.
  return { available: false, reason: "正在确认 Agent 权益，请稍候重试。", tooltip: "正在确认 Agent 权益" };
}
