// Sessions, gateway overviews and a scripted account command client for the
// account layer's tests.

import type { AccountClientPort, AccountEnvironment } from "../../account/accountController";
import type { GuestSession, SignedInSession } from "../../account/accountSession";
import { checkGatewayOverview, type GatewayOverview } from "../../client/gatewayOverview";
import type { RawJson } from "./rawJson";

export function guestSessionFixture(extra: Partial<GuestSession> = {}): GuestSession {
  return { status: "guest", configured: true, logoutCleanupPending: false, ...extra };
}

export function signedInSessionFixture(extra: Partial<SignedInSession> = {}): SignedInSession {
  return {
    status: "authenticated",
    user: { id: "user-1", displayName: "林 小 雨" },
    organizations: [{ id: "org-1", name: "研究组", role: "member" }],
    activeOrganizationId: null,
    credentialStatus: "active",
    credentialIssue: null,
    credentialStorageMode: "keychain",
    logoutCleanupPending: false,
    ...extra,
  };
}

/** The wire form of a signed-in session, as the native side answers it. */
export function signedInAnswerFixture(extra: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    status: "authenticated",
    user: { id: "user-1", displayName: "林 小 雨", avatarUrl: "" },
    organizations: [{ id: "org-1", name: "研究组", status: "active", role: "member", memberStatus: "active" }],
    activeOrganizationId: null,
    credentialStatus: "active",
    credentialIssue: null,
    credentialStorage: { mode: "keychain" },
    accessExpiresAt: null,
    refreshExpiresAt: null,
    logoutCleanupPending: false,
    ...extra,
  };
}

export function personalOverviewFixture(): RawJson {
  return {
    mode: "personal",
    userId: "user-1",
    personal: {
      entitlements: { planCode: "free", model: "plen-1", dailyRequestLimit: 20, requestsPerMinute: 5, maxOutputTokens: 8000 },
      usage: { usageDate: "2026-12-13", requestCount: 3, dailyRequestLimit: 20, resetAt: "2026-12-13T16:00:00Z" },
    },
    organization: null,
    agentCapabilities: {
      clientToolLoopVersions: ["document-loop-v1.1"],
      resourceWorkspaceVersions: ["resource-workspace-v1"],
      coverageExecutionVersions: ["coverage-first-v1"],
      maxTools: 12,
      maxToolCallsPerTurn: 4,
      maxRequestBytes: 1_000_000,
      maxMessages: 64,
      maxInputTokens: 100_000,
      maxOutputTokens: 8000,
      supportsToolCallStreaming: true,
      inputTokenEstimation: "utf8-bytes",
      coverageLimits: {
        maxResources: 8,
        maxUnits: 100,
        maxFragments: 400,
        maxTextUtf8Bytes: 1_000_000,
        maxModelCalls: 30,
        maxActiveMs: 600_000,
      },
    },
  };
}

export function organizationOverviewFixture(): RawJson {
  return {
    mode: "organization",
    userId: "user-1",
    personal: null,
    organization: {
      organizationId: "org-1",
      organizationName: "研究组",
      productStatus: "active",
      accessStatus: "active",
      entitlements: { planCode: "team", model: "plen-1", monthlyTokenLimit: 100_000_000, requestsPerMinute: 20, maxOutputTokens: 8000 },
      usage: {
        organizationId: "org-1",
        usageMonth: "2026-12-01",
        requestCount: 1234,
        inputTokens: 10_000_000,
        outputTokens: 2_000_000,
        estimatedCostMicros: 7,
        reservedTokens: 345_678,
        monthlyTokenLimit: 100_000_000,
      },
    },
  };
}

export function checkedOverviewFixture(raw: unknown): GatewayOverview {
  return checkGatewayOverview(raw);
}

type Script = { [K in keyof AccountClientPort]?: (...args: RawJson[]) => unknown };

/**
 * A scripted account client: each method answers from its script entry
 * (a thrown value rejects); calls are recorded by method name.
 */
export class ScriptedAccountClient implements AccountClientPort {
  readonly calls: Array<{ method: string; args: unknown[] }> = [];
  constructor(public script: Script = {}) {}

  private run(method: keyof AccountClientPort, args: unknown[]): Promise<RawJson> {
    this.calls.push({ method, args });
    const entry = this.script[method];
    if (!entry) return Promise.reject({ code: "NOT_SCRIPTED", message: method + " 未设定" });
    try {
      return Promise.resolve(entry(...args));
    } catch (failure) {
      return Promise.reject(failure);
    }
  }

  count(method: keyof AccountClientPort): number {
    return this.calls.filter((call) => call.method === method).length;
  }

  getSession = () => this.run("getSession", []);
  refreshSession = () => this.run("refreshSession", []);
  persistAccountCredentials = () => this.run("persistAccountCredentials", []);
  updateProfile = (displayName: string) => this.run("updateProfile", [displayName]);
  getGatewayOverview = () => this.run("getGatewayOverview", []);
  startLogin = (allowAccountSwitch = false) => this.run("startLogin", [allowAccountSwitch]);
  requestLoginCode = (flowId: string, phone: string) => this.run("requestLoginCode", [flowId, phone]);
  verifyLoginCode = (flowId: string, phone: string, code: string) => this.run("verifyLoginCode", [flowId, phone, code]);
  cancelLogin = (flowId: string) => this.run("cancelLogin", [flowId]);
  logoutCurrent = () => this.run("logoutCurrent", []);
  logoutAll = () => this.run("logoutAll", []);
  retryLogoutCleanup = () => this.run("retryLogoutCleanup", []);
  selectOrganization = (organizationId: string) => this.run("selectOrganization", [organizationId]);
}

/** An environment recording banners, reloads and workspace-dialog closings. */
export function accountEnvironmentFixture(client: AccountClientPort, extra: Partial<AccountEnvironment> = {}) {
  const record = { banners: [] as Array<string | null>, reloads: [] as Array<string | undefined>, prepared: 0, dialogClosed: 0 };
  const env: AccountEnvironment = {
    client,
    quickCaptureStatus: async () => ({ sessionActive: false }),
    hasLocalWork: () => false,
    prepareTransition: () => {
      record.prepared += 1;
    },
    showBanner: (message) => record.banners.push(message),
    reload: (notice) => record.reloads.push(notice),
    closeWorkspaceDialog: () => {
      record.dialogClosed += 1;
    },
    ...extra,
  };
  return { env, record };
}
