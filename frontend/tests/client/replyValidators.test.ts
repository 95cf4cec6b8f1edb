import { afterEach, describe, expect, it } from "vitest";
import { accountCommandClient, kSessionUnreadable } from "../../client/accountCommandClient";
import { kInvalidAnswerCode } from "../../client/commandShapes";
import { checkByokSettings } from "../../client/byokSettings";
import { checkGatewayOverview, kGatewayOverviewInvalidMessage } from "../../client/gatewayOverview";
import {
  checkLirraImportStatus,
  checkLirraLinkResult,
  checkLirraPhoneGrant,
  checkLirraSyncResult,
  kLirraDisclaimer,
  kLirraLegacyDisclaimer,
  kLirraNotFoundGuide,
  kLirraReplyInvalidMessage,
} from "../../client/lirraImportReplies";
import { installShellTransport } from "../../client/transport";
import { byokSettingsClient, localAgentIntegrationsClient } from "../../client/settingsClients";
import { checkLocalAgentIntegrationViews } from "../../client/localAgentReplies";
import { FakeShell } from "../support/fakeShell";
import { guestSessionFixture, personalOverviewFixture, signedInAnswerFixture } from "../support/accountFixtures";
import type { RawJson } from "../support/rawJson";

afterEach(() => installShellTransport(undefined));

function personalOverview() {
  const overview = personalOverviewFixture();
  overview.personal.entitlements.dailyRequestLimit = 50;
  overview.personal.usage.dailyRequestLimit = 50;
  return overview;
}

function organizationOverview() {
  return {
    mode: "organization",
    userId: "user-1",
    personal: null,
    organization: {
      organizationId: "org-1",
      organizationName: "研究组",
      productStatus: "active",
      accessStatus: "active",
      entitlements: { planCode: "team", model: "plen-1", monthlyTokenLimit: 1_000_000, requestsPerMinute: 20, maxOutputTokens: 8000 },
      usage: {
        organizationId: "org-1",
        usageMonth: "2026-12-01",
        requestCount: 10,
        inputTokens: 100,
        outputTokens: 50,
        estimatedCostMicros: 7,
        reservedTokens: 0,
        monthlyTokenLimit: 1_000_000,
      },
    },
  };
}

type Mutation = (overview: RawJson) => void;

describe("gateway overview checks", () => {
  it("accepts a personal and an organization overview", () => {
    expect(checkGatewayOverview(personalOverview()).personal?.usage.requestCount).toBe(3);
    expect(checkGatewayOverview(organizationOverview()).organization?.organizationName).toBe("研究组");
    const noOrganization = { ...organizationOverview(), organization: null };
    expect(checkGatewayOverview(noOrganization).organization).toBeNull();
  });

  const personalRejections: Array<[string, Mutation]> = [
    ["an unknown key", (o) => (o.extra = 1)],
    ["a missing key", (o) => delete o.organization],
    ["an organization in personal mode", (o) => (o.organization = organizationOverview().organization)],
    ["an unknown mode", (o) => (o.mode = "team")],
    ["a blank user id", (o) => (o.userId = "  ")],
    ["a text over 256 characters", (o) => (o.userId = "字".repeat(257))],
    ["a control character in a text", (o) => (o.personal.entitlements.model = "plen\u0007")],
    [
      "a zero daily limit",
      (o) => {
        o.personal.entitlements.dailyRequestLimit = 0;
        o.personal.usage.dailyRequestLimit = 0;
      },
    ],
    ["a negative count", (o) => (o.personal.usage.requestCount = -1)],
    ["a fractional count", (o) => (o.personal.usage.requestCount = 1.5)],
    ["a count beyond safe integers", (o) => (o.personal.usage.requestCount = 2 ** 53)],
    ["month 13 in the usage date", (o) => (o.personal.usage.usageDate = "2026-13-01")],
    ["an unparseable reset time", (o) => (o.personal.usage.resetAt = "tomorrow")],
    ["different daily limits", (o) => (o.personal.usage.dailyRequestLimit = 49)],
    ["an extra key inside entitlements", (o) => (o.personal.entitlements.bonus = 1)],
    ["a duplicate version", (o) => (o.agentCapabilities.clientToolLoopVersions = ["document-loop-v1.1", "document-loop-v1.1"])],
    ["more than 16 versions", (o) => (o.agentCapabilities.coverageExecutionVersions = Array.from({ length: 17 }, (_, i) => "v" + i))],
    ["a non-ASCII version", (o) => (o.agentCapabilities.clientToolLoopVersions = ["document-loop-v1.1", "版本"])],
    ["resource workspace without the document loop", (o) => (o.agentCapabilities.clientToolLoopVersions = ["document-loop-v1"])],
    ["coverage without resource workspace", (o) => (o.agentCapabilities.resourceWorkspaceVersions = [])],
    ["coverage without limits", (o) => delete o.agentCapabilities.coverageLimits],
    ["limits without a coverage version", (o) => (o.agentCapabilities.coverageExecutionVersions = [])],
    ["output beyond the plan's limit", (o) => (o.agentCapabilities.maxOutputTokens = 8001)],
    ["streaming flag that is not boolean", (o) => (o.agentCapabilities.supportsToolCallStreaming = "yes")],
  ];
  it.each(personalRejections)("refuses %s", (_name, mutate) => {
    const overview = personalOverview();
    mutate(overview);
    expect(() => checkGatewayOverview(overview)).toThrow(kGatewayOverviewInvalidMessage);
  });

  const organizationRejections: Array<[string, Mutation]> = [
    ["a personal part in organization mode", (o) => (o.personal = personalOverview().personal)],
    ["an unknown product status", (o) => (o.organization.productStatus = "paused")],
    [
      "entitlements while not provisioned",
      (o) => {
        o.organization.productStatus = "not_provisioned";
        o.organization.usage = null;
      },
    ],
    [
      "no entitlements while provisioned",
      (o) => {
        o.organization.entitlements = null;
        o.organization.usage = null;
      },
    ],
    ["usage while access is suspended", (o) => (o.organization.accessStatus = "suspended")],
    ["no usage while everything is active", (o) => (o.organization.usage = null)],
    ["a usage month not on the first", (o) => (o.organization.usage.usageMonth = "2026-12-02")],
    ["usage of another organization", (o) => (o.organization.usage.organizationId = "org-2")],
    ["different monthly limits", (o) => (o.organization.usage.monthlyTokenLimit = 5)],
    [
      "capabilities without an active plan",
      (o) => {
        o.organization.accessStatus = "revoked";
        o.organization.usage = null;
        o.agentCapabilities = personalOverview().agentCapabilities;
      },
    ],
  ];
  it.each(organizationRejections)("refuses %s", (_name, mutate) => {
    const overview = organizationOverview();
    mutate(overview);
    expect(() => checkGatewayOverview(overview)).toThrow(kGatewayOverviewInvalidMessage);
  });

  it("rejects through the client as an error without a code", async () => {
    new FakeShell().answer("get_gateway_overview", () => ({ mode: "personal" })).install();
    const failure = await accountCommandClient.getGatewayOverview().catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(Error);
    expect((failure as Error).message).toBe(kGatewayOverviewInvalidMessage);
    expect((failure as { code?: unknown }).code).toBeUndefined();
  });
});

describe("companion import reply checks", () => {
  const base = {
    linked: true,
    status: "linked",
    preferenceSupported: true,
    syncEnabled: true,
    lastSyncedAt: "2026-12-13T09:30:00.5+08:00",
  };

  it("reads snake_case keys and fills defaults", () => {
    const status = checkLirraImportStatus({
      linked: true,
      status: "linked",
      preference_supported: true,
      sync_enabled: false,
      imported_tasks: 4,
    });
    expect(status).toEqual({
      linked: true,
      status: "linked",
      syncEnabled: false,
      preferenceSupported: true,
      automaticSyncAvailable: false,
      lastSyncedAt: null,
      disclaimer: kLirraDisclaimer,
      importedTasks: 4,
    });
  });

  it("takes sync from linked when the preference is unknown, and uses the fixed disclaimer", () => {
    const status = checkLirraImportStatus({ linked: true, status: "linked", disclaimer: kLirraLegacyDisclaimer });
    expect(status.syncEnabled).toBe(true);
    expect(status.preferenceSupported).toBe(false);
    expect(status.disclaimer).toBe(kLirraDisclaimer);
  });

  it("replaces a guide with the fixed text and treats an empty workspace id as absent", () => {
    const result = checkLirraLinkResult({ linked: false, status: "lirra_account_not_found", guide: "请安装", workspace_id: "" });
    expect(result.guide).toBe(kLirraNotFoundGuide);
    expect(result.workspaceId).toBeUndefined();
  });

  it("counts a sync reply without hasMore as nothing pending", () => {
    const result = checkLirraSyncResult({ ...base, imported: 3 });
    expect(result).toMatchObject({ imported: 3, unchanged: 0, unavailable: 0, skipped: 0, hasMore: false });
  });

  const rejections: Array<[string, unknown, (reply: unknown) => unknown]> = [
    ["a reply that is not an object", [base], checkLirraImportStatus],
    ["preferenceSupported false", { ...base, preferenceSupported: false }, checkLirraImportStatus],
    ["syncEnabled without preference support", { linked: true, status: "linked", syncEnabled: true }, checkLirraImportStatus],
    [
      "lastSyncedAt without preference support",
      { linked: true, status: "linked", lastSyncedAt: "2026-12-13T09:30:00Z" },
      checkLirraImportStatus,
    ],
    ["sync enabled while not linked", { ...base, linked: false }, checkLirraImportStatus],
    ["a blank status", { ...base, status: " " }, checkLirraImportStatus],
    ["linked that is not boolean", { ...base, linked: "true" }, checkLirraImportStatus],
    ["an unknown disclaimer", { ...base, disclaimer: "其他" }, checkLirraImportStatus],
    ["a date without seconds", { ...base, lastSyncedAt: "2026-12-13T09:30Z" }, checkLirraImportStatus],
    ["an impossible date", { ...base, lastSyncedAt: "2026-13-45T09:30:00Z" }, checkLirraImportStatus],
    ["a negative count", { ...base, imported: -1 }, checkLirraSyncResult],
    ["hasMore that is not boolean", { ...base, hasMore: "no" }, checkLirraSyncResult],
    ["a grant without audience", { grant: "g", purpose: "p", expiresAt: "2026-12-13T09:30:00Z", expiresIn: 60 }, checkLirraPhoneGrant],
  ];
  it.each(rejections)("refuses %s", (_name, reply, check) => {
    expect(() => check(reply)).toThrow(kLirraReplyInvalidMessage);
  });
});

describe("own-key settings checks", () => {
  const ready = {
    status: "ready",
    baseUrl: "https://llm.example.test/v1",
    endpointHost: "llm.example.test",
    model: "m",
    validatedAt: "2026-12-13T09:30:00Z",
  };

  it("accepts ready settings and keeps only the status when not configured", () => {
    expect(checkByokSettings(ready)).toEqual(ready);
    expect(checkByokSettings({ status: "notConfigured", model: "" })).toEqual({ status: "notConfigured" });
  });

  const rejections: Array<[string, unknown, string]> = [
    ["a list", [], "BYOK 设置响应无效"],
    ["null", null, "BYOK 设置响应无效"],
    ["an extra key", { ...ready, apiKey: "secret" }, "BYOK 设置响应包含未授权字段"],
    ["an unknown status", { ...ready, status: "ok" }, "BYOK 设置状态无效"],
    ["an empty model", { ...ready, model: "" }, "BYOK 设置字段 model 无效"],
    ["a host that is not text", { ...ready, endpointHost: 1 }, "BYOK 设置字段 endpointHost 无效"],
    [
      "a missing validation time",
      { status: "credentialUnavailable", baseUrl: "u", endpointHost: "h", model: "m" },
      "BYOK 设置响应缺少必要字段",
    ],
  ];
  it.each(rejections)("refuses %s", (_name, reply, message) => {
    expect(() => checkByokSettings(reply)).toThrow(message);
  });

  it("checks every reply of the client and sends the input under `input`", async () => {
    const shell = new FakeShell()
      .answer("validate_and_save_byok_settings", () => ready)
      .answer("get_byok_settings", () => ({ status: "ready" }))
      .install();
    const input = { baseUrl: "https://llm.example.test/v1", model: "m", apiKey: "k", acknowledgeAutomaticFallback: true };
    await expect(byokSettingsClient.validateAndSave(input)).resolves.toEqual(ready);
    expect(shell.lastBody("validate_and_save_byok_settings")).toEqual({ input });
    await expect(byokSettingsClient.getSettings()).rejects.toThrow("BYOK 设置响应缺少必要字段");
  });
});

describe("account session answers", () => {
  it("hands on a session of its shape and refuses another with the session reader's text", async () => {
    const signedIn = signedInAnswerFixture();
    const shell = new FakeShell()
      .answer("get_account_session", () => guestSessionFixture())
      .answer("select_account_organization", () => signedIn)
      .install();
    await expect(accountCommandClient.getSession()).resolves.toEqual(guestSessionFixture());
    await expect(accountCommandClient.selectOrganization("org-1")).resolves.toBe(signedIn);
    expect(shell.lastBody("select_account_organization")).toEqual({ organizationId: "org-1" });

    const malformed: Array<[string, unknown]> = [
      ["a guest without its flags", { status: "guest" }],
      ["an unknown status", { ...signedIn, status: "pending" }],
      ["an organization without its role", { ...signedIn, organizations: [{ id: "org-1", name: "研究组" }] }],
      ["an expiry as text", { ...signedIn, accessExpiresAt: "soon" }],
    ];
    for (const [name, answer] of malformed) {
      shell.answer("get_account_session", () => answer);
      const failure = await accountCommandClient.getSession().catch((error: unknown) => error);
      expect(failure, name).toBeInstanceOf(Error);
      expect((failure as Error).message, name).toBe(kSessionUnreadable);
    }
    // The native side's own failures pass as they came.
    shell.answer("get_account_session", () => {
      throw { code: "ACCOUNT_UNAVAILABLE", message: "不可用" };
    });
    await expect(accountCommandClient.getSession()).rejects.toEqual({ code: "ACCOUNT_UNAVAILABLE", message: "不可用" });
  });

  it("decodes the sign-in flow's answers", async () => {
    const shell = new FakeShell()
      .answer("start_account_login", () => ({ flowId: "flow-1", expiresAt: 1_800_000_000 }))
      .answer("request_account_login_code", () => ({ expiresAt: "2026-12-15T09:00:00Z" }))
      .answer("cancel_account_login", () => null)
      .install();
    await expect(accountCommandClient.startLogin()).resolves.toEqual({ flowId: "flow-1", expiresAt: 1_800_000_000 });
    expect(shell.lastBody("start_account_login")).toEqual({ allowAccountSwitch: false });
    await expect(accountCommandClient.requestLoginCode("flow-1", "13800000000")).resolves.toEqual({ expiresAt: "2026-12-15T09:00:00Z" });
    await expect(accountCommandClient.cancelLogin("flow-1")).resolves.toBeUndefined();
    shell.answer("start_account_login", () => ({ flowId: "flow-1" }));
    await expect(accountCommandClient.startLogin()).rejects.toMatchObject({ code: kInvalidAnswerCode });
  });
});

describe("checked commands through their clients", () => {
  // The answer is decoded against its declared shape first; one without it
  // still meets its checker, so the page shows the checker's own text, and an
  // answer the checker accepts always has the declared shape.
  const lirra = { linked: true, status: "linked", preferenceSupported: true, syncEnabled: true };
  const integration = {
    id: "i1",
    profileId: "p1",
    label: "Agent",
    permission: "read_only",
    createdAt: "2026-12-14T08:00:00Z",
    updatedAt: "2026-12-14T08:00:00Z",
    command: "orvo-plen mcp",
    codexCommand: "codex mcp add",
  };
  const cases: Array<[string, string, () => Promise<unknown>, (reply: unknown) => unknown, unknown[]]> = [
    [
      "the gateway overview",
      "get_gateway_overview",
      () => accountCommandClient.getGatewayOverview(),
      checkGatewayOverview,
      [personalOverview(), null, { ...personalOverview(), personal: "free" }, { ...personalOverview(), mode: "team" }],
    ],
    [
      "the own key",
      "get_byok_settings",
      () => byokSettingsClient.getSettings(),
      checkByokSettings,
      [
        { status: "notConfigured", model: 3 },
        { status: "ready" },
        { status: "ready", baseUrl: 1, endpointHost: "h", model: "m", validatedAt: "t" },
        { status: "ok" },
        [],
      ],
    ],
    [
      "the companion import's status",
      "get_lirra_import_status",
      () => accountCommandClient.getLirraImportStatus(),
      checkLirraImportStatus,
      [
        { ...lirra, importedTasks: 2 },
        { linked: true, status: "linked", preference_supported: true, sync_enabled: false, imported_tasks: 4 },
        { ...lirra, lastSyncedAt: null },
        { ...lirra, importedTasks: "2" },
        { ...lirra, linked: "yes" },
        "linked",
      ],
    ],
    [
      "a companion phone grant",
      "verify_lirra_phone_verification",
      () => accountCommandClient.verifyLirraPhoneVerification("123456"),
      checkLirraPhoneGrant,
      [
        { grant: "g", purpose: "p", audience: "a", expires_at: "2026-12-13T09:30:00Z", expires_in: 60 },
        { grant: "g", purpose: "p", audience: 7 },
        { grant: "g", purpose: "p", audience: "a", expiresIn: 1.5 },
      ],
    ],
    [
      "the local agents",
      "list_local_agent_integrations",
      () => localAgentIntegrationsClient.list(),
      checkLocalAgentIntegrationViews,
      [[integration], [{ ...integration, permission: "write" }], [{ ...integration, lastUsedAt: null }], {}],
    ],
  ];
  it.each(cases)("%s", async (_name, command, run, check, answers) => {
    for (const answer of answers) {
      new FakeShell().answer(command, () => answer).install();
      let expected: unknown;
      let refusal: string | null = null;
      try {
        expected = check(answer);
      } catch (error) {
        refusal = (error as Error).message;
      }
      const outcome = await run().then(
        (value) => ({ value }),
        (error: unknown) => ({ error }),
      );
      if (refusal === null) expect(outcome, JSON.stringify(answer)).toEqual({ value: expected });
      else expect((outcome as { error: Error }).error.message, JSON.stringify(answer)).toBe(refusal);
    }
  });
});
