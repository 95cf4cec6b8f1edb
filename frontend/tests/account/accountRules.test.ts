// The account layer's rules without a screen: the agent access state, the
// entry's initials and status line, the menu notes and the banner, counts and
// token amounts, the usage card, the sign-in fields and the nickname rule.

import { describe, expect, it } from "vitest";
import {
  accountDisplayName,
  accountInitials,
  accountMenuNotes,
  accountStatusLine,
  agentAccessState,
  readAccountSession,
  sessionBannerView,
  type AccountSession,
  type OverviewModeOrUnknown,
} from "../../account/accountSession";
import { checkNickname, kNicknameInvalid } from "../../account/nickname";
import {
  codeSentLine,
  digitsOnly,
  guestDocumentsLine,
  isCodeComplete,
  isPhoneNumber,
  resendLabel,
  signInErrorText,
  signInTitle,
} from "../../account/signInRules";
import { groupedCount, tokenAmount, usageCardView, type OverviewState } from "../../account/usageCard";
import type { ByokSettingsView } from "../../client/byokSettings";
import {
  checkedOverviewFixture,
  guestSessionFixture,
  organizationOverviewFixture,
  personalOverviewFixture,
  signedInAnswerFixture,
  signedInSessionFixture,
} from "../support/accountFixtures";
import type { RawJson } from "../support/rawJson";

describe("agent access state", () => {
  const cases: Array<[string, AccountSession, OverviewModeOrUnknown, string]> = [
    ["clean-up pending wins over a guest", guestSessionFixture({ logoutCleanupPending: true }), "personal", "logout_cleanup_required"],
    [
      "clean-up pending wins over offline",
      signedInSessionFixture({ logoutCleanupPending: true, credentialStatus: "offline" }),
      "personal",
      "logout_cleanup_required",
    ],
    ["a guest", guestSessionFixture(), "personal", "login_required"],
    [
      "offline wins over re-authentication and an unknown overview",
      signedInSessionFixture({ credentialStatus: "offline" }),
      "unknown",
      "offline",
    ],
    [
      "re-authentication wins over an unknown overview",
      signedInSessionFixture({ credentialStatus: "reauthenticationRequired" }),
      "unknown",
      "reauthentication_required",
    ],
    ["no overview yet", signedInSessionFixture(), "unknown", "configuration_loading"],
    ["organization mode without an active organization", signedInSessionFixture(), "organization", "organization_required"],
    [
      "organization mode with an active organization",
      signedInSessionFixture({ activeOrganizationId: "org-1" }),
      "organization",
      "available",
    ],
    ["personal mode", signedInSessionFixture(), "personal", "available"],
  ];
  it.each(cases)("%s", (_name, session, mode, expected) => {
    expect(agentAccessState(session, mode)).toBe(expected);
  });
});

describe("session answers", () => {
  it("reads the native signed-in and guest forms", () => {
    const session = readAccountSession(
      signedInAnswerFixture({ credentialStorage: { mode: "memory" }, credentialIssue: "credentialStoreUnavailable" }),
    );
    expect(session).toMatchObject({
      status: "authenticated",
      user: { id: "user-1" },
      credentialStorageMode: "memory",
      credentialIssue: "credentialStoreUnavailable",
    });
    expect(readAccountSession({ status: "guest", configured: true, logoutCleanupPending: true })).toEqual(
      guestSessionFixture({ logoutCleanupPending: true }),
    );
  });

  it.each([
    ["not an object", "guest"],
    ["an unknown status", { status: "signedIn" }],
    ["a signed-in answer without user", { status: "authenticated" }],
    ["a signed-in answer with an empty user id", signedInAnswerFixture({ user: { id: "", displayName: "x" } })],
  ])("refuses %s", (_name, answer) => {
    expect(() => readAccountSession(answer)).toThrow();
  });
});

describe("account entry and menu", () => {
  const cases: Array<[string, AccountSession, OverviewModeOrUnknown, string, string, string]> = [
    ["a guest", guestSessionFixture(), "unknown", "访", "本地匿名使用", "登录后可使用 Agent"],
    [
      "a guest with clean-up pending",
      guestSessionFixture({ logoutCleanupPending: true }),
      "unknown",
      "访",
      "本地匿名使用",
      "正在完成退出清理",
    ],
    ["whitespace removed, two characters", signedInSessionFixture(), "personal", "林小", "林 小 雨", "Agent 已开通"],
    [
      "latin initials upper-cased",
      signedInSessionFixture({ user: { id: "u", displayName: " ada lovelace" } }),
      "personal",
      "AD",
      " ada lovelace",
      "Agent 已开通",
    ],
    [
      "an astral character counts once",
      signedInSessionFixture({ user: { id: "u", displayName: "𠀀b c" } }),
      "personal",
      "𠀀B",
      "𠀀b c",
      "Agent 已开通",
    ],
    ["an empty name", signedInSessionFixture({ user: { id: "u", displayName: "" } }), "personal", "OP", "Orvo 用户", "Agent 已开通"],
    ["a blank name", signedInSessionFixture({ user: { id: "u", displayName: "   " } }), "personal", "OP", "   ", "Agent 已开通"],
    [
      "clean-up pending while signed in",
      signedInSessionFixture({ logoutCleanupPending: true, credentialStatus: "offline" }),
      "personal",
      "林小",
      "林 小 雨",
      "正在完成退出清理",
    ],
    [
      "re-authentication with the keychain unavailable",
      signedInSessionFixture({ credentialStatus: "reauthenticationRequired", credentialIssue: "credentialStoreUnavailable" }),
      "personal",
      "林小",
      "林 小 雨",
      "安全凭据不可用",
    ],
    [
      "re-authentication",
      signedInSessionFixture({ credentialStatus: "reauthenticationRequired", credentialStorageMode: "memory" }),
      "personal",
      "林小",
      "林 小 雨",
      "登录状态需要确认",
    ],
    [
      "held in memory",
      signedInSessionFixture({ credentialStorageMode: "memory", credentialStatus: "offline" }),
      "personal",
      "林小",
      "林 小 雨",
      "临时登录 · 退出后需重新验证",
    ],
    ["offline", signedInSessionFixture({ credentialStatus: "offline" }), "unknown", "林小", "林 小 雨", "离线 · 本地文档可用"],
    ["overview unknown", signedInSessionFixture(), "unknown", "林小", "林 小 雨", "正在确认 Agent 权益"],
    [
      "organization mode, active organization",
      signedInSessionFixture({ activeOrganizationId: "org-1" }),
      "organization",
      "林小",
      "林 小 雨",
      "研究组",
    ],
    ["organization mode, none active", signedInSessionFixture(), "organization", "林小", "林 小 雨", "请选择组织"],
  ];
  it.each(cases)("%s", (_name, session, mode, initials, name, status) => {
    expect(accountInitials(session)).toBe(initials);
    expect(accountDisplayName(session)).toBe(name);
    expect(accountStatusLine(session, mode)).toBe(status);
  });

  it("lists the menu notes of a signed-in account", () => {
    expect(accountMenuNotes(signedInSessionFixture())).toEqual([]);
    expect(
      accountMenuNotes(
        signedInSessionFixture({ credentialStatus: "reauthenticationRequired", credentialIssue: "credentialStoreUnavailable" }),
      ),
    ).toEqual(["系统安全凭据存储不可用，请解锁系统钥匙串后重试；本地试装包请改用正式签名版本"]);
    expect(accountMenuNotes(signedInSessionFixture({ credentialStatus: "offline", credentialStorageMode: "memory" }))).toEqual([
      "离线模式",
      "临时登录",
    ]);
  });

  it.each([
    ["a guest", guestSessionFixture(), null],
    ["active credentials", signedInSessionFixture(), null],
    [
      "offline",
      signedInSessionFixture({ credentialStatus: "offline" }),
      ["当前处于离线状态", "本地文档与编辑保持可用；恢复网络后可手动重试。", "立即重试"],
    ],
    [
      "keychain unavailable",
      signedInSessionFixture({ credentialStatus: "reauthenticationRequired", credentialIssue: "credentialStoreUnavailable" }),
      ["安全凭据存储不可用", "本地工作区保持可用。请解锁系统钥匙串后重试；如果使用本地试装包，请改用正式签名版本。", "确认登录状态"],
    ],
    [
      "re-authentication",
      signedInSessionFixture({ credentialStatus: "reauthenticationRequired" }),
      ["登录状态需要确认", "本地工作区保持可用；Account、Agent 与同步暂已暂停。", "确认登录状态"],
    ],
  ] as const)("banner for %s", (_name, session, expected) => {
    const view = sessionBannerView(session);
    expect(view === null ? null : [view.title, view.text, view.actionLabel]).toEqual(expected);
  });
});

describe("counts and token amounts", () => {
  it.each([
    [123_456_789, "1.2 亿"],
    [12_345, "1.2 万"],
    [1_234_567, "123 万"],
    [100_000_000, "1 亿"],
    [9_999, "9,999"],
    [10_000, "1 万"],
    [0, "0"],
    [15_000_000_000, "150 亿"],
    [1_000_000_000_000, "10,000 亿"],
  ])("%d tokens read %s", (value, expected) => {
    expect(tokenAmount(value)).toBe(expected);
  });

  // The page's grouping must read as Node's full ICU does for "zh-CN".
  it.each([0, 7, 999, 1_000, 12_345, 999_999, 1_000_000, 123_456_789, 2 ** 31, Number.MAX_SAFE_INTEGER])(
    "groups %d as full ICU does",
    (value) => {
      expect(groupedCount(value)).toBe(new Intl.NumberFormat("zh-CN").format(value));
    },
  );

  it("has full ICU data for zh-CN in this Node", () => {
    expect(Intl.NumberFormat.supportedLocalesOf(["zh-CN"])).toEqual(["zh-CN"]);
    expect(groupedCount(1_234_567)).toBe("1,234,567");
  });
});

describe("usage card", () => {
  const ready = (raw: RawJson): OverviewState => ({ kind: "ready", overview: checkedOverviewFixture(raw) });
  const withOrganization = (change: (organization: RawJson) => void) => {
    const raw = organizationOverviewFixture();
    change(raw.organization);
    return ready(raw);
  };
  const inactive = (product: string, access: string) =>
    withOrganization((o) => {
      o.productStatus = product;
      o.accessStatus = access;
      o.usage = null;
      if (product === "not_provisioned") o.entitlements = null;
    });
  const personalWith = (used: number) => {
    const raw = personalOverviewFixture();
    raw.personal.usage.requestCount = used;
    return ready(raw);
  };
  const noOrganization = (() => {
    const raw = organizationOverviewFixture();
    raw.organization = null;
    return ready(raw);
  })();

  const cases: Array<[string, OverviewState, string, string, string, boolean]> = [
    ["idle", { kind: "idle" }, "正在读取", "正在确认当前账号的 Agent 权益。", "muted", false],
    ["loading", { kind: "loading" }, "正在读取", "正在确认当前账号的 Agent 权益。", "muted", false],
    [
      "login required",
      { kind: "error", code: "ACCOUNT_LOGIN_REQUIRED" },
      "需重新登录",
      "登录状态已失效；本地编辑不受影响。",
      "warning",
      false,
    ],
    ["access denied", { kind: "error", code: "AGENT_ACCESS_DENIED" }, "无使用权限", "当前账号暂不能使用 Agent。", "warning", false],
    ["an error without code", { kind: "error", code: undefined }, "暂时无法读取", "额度服务暂时不可用；本地编辑不受影响。", "muted", false],
    [
      "another error",
      { kind: "error", code: "ACCOUNT_UNAVAILABLE" },
      "暂时无法读取",
      "额度服务暂时不可用；本地编辑不受影响。",
      "muted",
      false,
    ],
    ["personal, all used", personalWith(20), "今日额度已用完", "今日免费调用次数已用完，北京时间次日恢复。", "warning", true],
    ["personal, over the limit", personalWith(25), "今日额度已用完", "今日免费调用次数已用完，北京时间次日恢复。", "warning", true],
    ["personal, some left", personalWith(3), "可用", "登录账号可直接使用 Agent。", "ready", true],
    ["organization mode without organization", noOrganization, "请选择组织", "请选择可使用 Agent 的组织。", "muted", false],
    ["not provisioned", inactive("not_provisioned", "active"), "未开通", "当前组织尚未开通 Orvo Plen Agent。", "muted", false],
    ["product suspended", inactive("suspended", "active"), "产品已暂停", "当前组织的 Orvo Plen Agent 已暂停。", "warning", false],
    ["product closed", inactive("closed", "suspended"), "产品已暂停", "当前组织的 Orvo Plen Agent 已暂停。", "warning", false],
    ["access active", ready(organizationOverviewFixture()), "可用", "权益与用量由当前组织独立管理。", "ready", true],
    ["access suspended", inactive("active", "suspended"), "权限已暂停", "当前账户不能使用此组织的 Agent。", "warning", false],
    ["access revoked", inactive("active", "revoked"), "无使用权限", "当前账户不能使用此组织的 Agent。", "warning", false],
    ["access inactive", inactive("active", "inactive"), "无使用权限", "当前账户不能使用此组织的 Agent。", "warning", false],
  ];
  it.each(cases)("%s", (_name, state, label, detail, tone, usageShown) => {
    const view = usageCardView(state, null);
    expect([view.label, view.detail, view.tone, view.usage !== null]).toEqual([label, detail, tone, usageShown]);
  });

  it("shows the personal figures", () => {
    const full = usageCardView(personalWith(20), null).usage;
    expect(full).toMatchObject({
      kind: "personal",
      plan: "免费版",
      model: "plen-1",
      usedLine: "20 / 20 次",
      progress: { label: "今日 Agent 调用次数", max: 20, value: 20, widthPercent: 100 },
      remaining: "剩余 0 次",
      ownKey: "正在读取 BYOK 状态…",
    });
    const over = usageCardView(personalWith(25), null).usage;
    expect(over).toMatchObject({ progress: { value: 20, widthPercent: 100 }, remaining: "剩余 0 次" });
    const raw = personalOverviewFixture();
    raw.personal.entitlements.planCode = "pro";
    raw.personal.entitlements.dailyRequestLimit = 2000;
    raw.personal.usage.dailyRequestLimit = 2000;
    raw.personal.usage.requestCount = 1500;
    expect(usageCardView(ready(raw), null).usage).toMatchObject({
      plan: "pro",
      usedLine: "1,500 / 2,000 次",
      progress: { widthPercent: 75 },
      remaining: "剩余 500 次",
    });
  });

  const ownKeyViews: Array<[string, ByokSettingsView | null, string, string]> = [
    ["unknown", null, "正在读取 BYOK 状态…", "组织模式不会使用个人 BYOK"],
    [
      "ready",
      {
        status: "ready",
        baseUrl: "https://api.example.com/v1/",
        endpointHost: "api.example.com",
        model: "m-1",
        validatedAt: "2026-12-01T00:00:00Z",
      },
      "BYOK 已就绪 · api.example.com · m-1",
      "个人 BYOK 已就绪，但组织模式不会使用",
    ],
    [
      "credential unavailable",
      {
        status: "credentialUnavailable",
        baseUrl: "https://api.example.com/v1/",
        endpointHost: "api.example.com",
        model: "m-1",
        validatedAt: "2026-12-01T00:00:00Z",
      },
      "BYOK 凭据不可用，请在设置中重新保存",
      "组织模式不会使用个人 BYOK",
    ],
    ["not configured", { status: "notConfigured" }, "BYOK 未配置；免费额度用完后任务会安全停止", "组织模式不会使用个人 BYOK"],
  ];
  it.each(ownKeyViews)("own-key line when %s", (_name, ownKey, personalLine, organizationLine) => {
    expect(usageCardView(personalWith(3), ownKey).usage?.ownKey).toBe(personalLine);
    expect(usageCardView(ready(organizationOverviewFixture()), ownKey).usage?.ownKey).toBe(organizationLine);
  });

  it("shows the organization figures in token units", () => {
    expect(usageCardView(ready(organizationOverviewFixture()), null).usage).toMatchObject({
      kind: "organization",
      plan: "team",
      model: "plen-1",
      usedLine: "1,235 万 / 1 亿 tokens",
      progress: { label: "本月 Agent token 用量", max: 100_000_000, value: 12_345_678 },
      requests: "1,234 次请求",
      rate: "20 次/分钟",
    });
  });
});

describe("sign-in fields", () => {
  it.each([
    ["13800000000", true],
    ["1380000000", false],
    ["23800000000", false],
    ["138000000001", false],
    ["", false],
  ])("phone %s valid: %s", (phone, valid) => {
    expect(isPhoneNumber(phone)).toBe(valid);
  });

  it("keeps only digits up to the limit", () => {
    expect(digitsOnly("13a8-0000 0000x99", 11)).toBe("13800000000");
    expect(digitsOnly("abc", 11)).toBe("");
    expect(digitsOnly("123456789", 8)).toBe("12345678");
  });

  it.each([
    ["123", false],
    ["1234", true],
    ["12345678", true],
    ["123456789", false],
    ["12a4", false],
  ])("code %s complete: %s", (code, complete) => {
    expect(isCodeComplete(code)).toBe(complete);
  });

  it("masks the number and counts down", () => {
    expect(codeSentLine("13800000000")).toBe("验证码已发送至 138****0000");
    expect(resendLabel(60_000, 0)).toBe("60 秒后重发");
    expect(resendLabel(60_000, 1)).toBe("60 秒后重发");
    expect(resendLabel(60_000, 59_000)).toBe("1 秒后重发");
    expect(resendLabel(60_000, 59_999)).toBe("1 秒后重发");
    expect(resendLabel(60_000, 60_000)).toBe("重新发送");
  });

  it("titles each context", () => {
    expect(["reauthentication", "switch", "signup", "login"].map((context) => signInTitle(context as never))).toEqual([
      "确认登录状态",
      "切换 Orvo 账号",
      "创建 Orvo 账号",
      "登录 Orvo Plen",
    ]);
  });

  it.each([
    [{ code: "ACCOUNT_UNAVAILABLE", message: "x" }, "账户服务暂不可用，本地文档仍可正常使用。"],
    [{ code: "ACCOUNT_CODE_INVALID", message: "x" }, "验证码不正确或已失效，请重新输入。"],
    [{ code: "ACCOUNT_RATE_LIMITED", message: "x" }, "操作过于频繁，请稍后再试。"],
    [{ code: "ACCOUNT_SIGNUP_NOT_ALLOWED", message: "x" }, "当前暂未开放注册，请使用已有账号或联系管理员。"],
    [{ code: "ACCOUNT_MISMATCH", message: "x" }, "该手机号属于其他账号，请从账户菜单执行切换账号。"],
    [{ code: "ACCOUNT_LOGIN_FLOW_EXPIRED", message: "x" }, "登录流程已过期，请重新开始。"],
    [{ code: "ACCOUNT_LOGIN_REQUIRED", message: "x" }, "登录状态需要重新确认。"],
    [{ code: "OTHER", message: "服务端说明" }, "服务端说明"],
    [{ code: "OTHER", message: "" }, "登录未完成，请重试。"],
    ["窗口不能调用此命令", "窗口不能调用此命令"],
    [null, "登录未完成，请重试。"],
  ])("error text of %j", (error, text) => {
    expect(signInErrorText(error)).toBe(text);
  });

  it("counts the guest's documents only when the count is a count", () => {
    expect(guestDocumentsLine(3)).toBe(
      "当前匿名工作区有 3 个本地文档条目（包含快速记录、归档和废纸篓）。验证后，当前匿名工作区内容将归属这个账号，并由客户端加密上传到个人同步服务。",
    );
    expect(guestDocumentsLine(0)).toContain("有 0 个");
    for (const bad of [-1, 1.5, Number.NaN, "3", null]) expect(guestDocumentsLine(bad)).toBeNull();
  });
});

describe("nickname rule", () => {
  it.each([
    ["empty", "", "invalid"],
    ["blank", "   ", "invalid"],
    ["41 characters", "名".repeat(41), "invalid"],
    ["40 characters", "名".repeat(40), "save"],
    ["40 astral characters", "𠀀".repeat(40), "save"],
    ["a control character", "小\u0007雨", "invalid"],
    ["a C1 control character", "小\u0085雨", "invalid"],
    ["a line feed inside", "小\n雨", "invalid"],
    ["equal to the current name", "林 小 雨", "unchanged"],
    ["equal after trimming", "  林 小 雨  ", "unchanged"],
    ["a new name", "小雨", "save"],
  ])("%s", (_name, input, kind) => {
    const check = checkNickname(input, "林 小 雨");
    expect(check.kind).toBe(kind);
    if (check.kind === "invalid") expect(check.message).toBe(kNicknameInvalid);
  });

  it("sends the trimmed text", () => {
    expect(checkNickname("  小雨 ", "林")).toEqual({ kind: "save", displayName: "小雨" });
  });
});
