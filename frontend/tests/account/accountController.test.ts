// The account layer over a scripted command client: the shared session
// refresh and the classification of remote failures, the overview loader,
// the transition guard, the sign-in outcome, the sign-out operations and
// the light operations of the settings.

import { describe, expect, it, vi } from "vitest";
import {
  AccountController,
  kAccountChanged,
  kAccountChanging,
  kNicknameSaved,
  kNicknameSaveFailed,
  kOverviewOtherOrganization,
  kOverviewOtherUser,
  kQuickCaptureDraftOpen,
  kQuickCaptureUnknown,
  kUnsavedLocalWork,
} from "../../account/accountController";
import { accountStatusLine } from "../../account/accountSession";
import { kNicknameInvalid } from "../../account/nickname";
import { checkGatewayOverview, kGatewayOverviewInvalidMessage } from "../../client/gatewayOverview";
import {
  accountEnvironmentFixture,
  guestSessionFixture,
  organizationOverviewFixture,
  personalOverviewFixture,
  ScriptedAccountClient,
  signedInAnswerFixture,
  signedInSessionFixture,
} from "../support/accountFixtures";

const accountTick = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

function accountSetup(script: ConstructorParameters<typeof ScriptedAccountClient>[0] = {}) {
  const client = new ScriptedAccountClient({ getGatewayOverview: () => checkGatewayOverview(personalOverviewFixture()), ...script });
  const { env, record } = accountEnvironmentFixture(client);
  const controller = new AccountController(env);
  return { client, env, record, controller };
}

describe("classifyAccountFailure", () => {
  const loginRequired = { code: "ACCOUNT_LOGIN_REQUIRED", message: "登录状态需要重新确认。" };
  const unavailable = { code: "ACCOUNT_UNAVAILABLE", message: "账户服务暂不可用。" };
  const cases: Array<[string, unknown, () => unknown, string | null]> = [
    [
      "refresh answers re-authentication",
      loginRequired,
      () => signedInAnswerFixture({ credentialStatus: "reauthenticationRequired" }),
      "reauthenticate",
    ],
    ["refresh answers offline", unavailable, () => signedInAnswerFixture({ credentialStatus: "offline" }), "offline"],
    ["refresh answers active", unavailable, () => signedInAnswerFixture(), null],
    ["refresh answers signed out", loginRequired, () => ({ status: "guest", configured: true, logoutCleanupPending: false }), null],
    [
      "refresh fails",
      loginRequired,
      () => {
        throw { code: "ACCOUNT_UNAVAILABLE", message: "x" };
      },
      null,
    ],
    [
      "refresh fails while quick capture holds a draft",
      loginRequired,
      () => {
        throw { code: "QUICK_CAPTURE_DRAFT_PENDING", message: "x" };
      },
      null,
    ],
  ];
  it.each(cases)("%s", async (_name, error, refresh, expected) => {
    const { client, controller } = accountSetup({ refreshSession: refresh });
    controller.session = signedInSessionFixture();
    expect(await controller.classifyAccountFailure(error)).toBe(expected);
    expect(client.count("refreshSession")).toBe(1);
  });

  it.each([
    ["another code", { code: "DOCUMENT_NOT_FOUND", message: "x" }],
    ["a shell text", "ACCOUNT_LOGIN_REQUIRED"],
    ["an error without code", new Error("x")],
  ])("leaves %s untouched", async (_name, error) => {
    const { client, controller } = accountSetup({ refreshSession: () => signedInAnswerFixture({ credentialStatus: "offline" }) });
    expect(await controller.classifyAccountFailure(error)).toBeNull();
    expect(client.count("refreshSession")).toBe(0);
  });

  it("shares one refresh between two callers and adopts its answer", async () => {
    let answer!: (value: unknown) => void;
    const { client, controller } = accountSetup({ refreshSession: () => new Promise((resolve) => (answer = resolve)) });
    controller.session = signedInSessionFixture();
    const first = controller.classifyAccountFailure({ code: "ACCOUNT_UNAVAILABLE", message: "" });
    const second = controller.classifyAccountFailure({ code: "ACCOUNT_LOGIN_REQUIRED", message: "" });
    await accountTick();
    answer(signedInAnswerFixture({ credentialStatus: "offline" }));
    expect(await Promise.all([first, second])).toEqual(["offline", "offline"]);
    expect(client.count("refreshSession")).toBe(1);
    expect(controller.session).toMatchObject({ credentialStatus: "offline" });
    // The next failure refreshes again.
    client.script.refreshSession = () => signedInAnswerFixture();
    expect(await controller.classifyAccountFailure({ code: "ACCOUNT_UNAVAILABLE", message: "" })).toBeNull();
    expect(client.count("refreshSession")).toBe(2);
  });

  it("does not refresh during a transition or outside the shell", async () => {
    const { client, controller } = accountSetup({ refreshSession: () => signedInAnswerFixture({ credentialStatus: "offline" }) });
    controller.transition = true;
    expect(await controller.classifyAccountFailure({ code: "ACCOUNT_UNAVAILABLE", message: "" })).toBeNull();
    const outside = new AccountController(accountEnvironmentFixture(client, { insideShell: () => false }).env);
    expect(await outside.classifyAccountFailure({ code: "ACCOUNT_UNAVAILABLE", message: "" })).toBeNull();
    expect(client.count("refreshSession")).toBe(0);
  });

  it("keeps the session when the refresh fails", async () => {
    const { controller } = accountSetup({
      refreshSession: () => {
        throw { code: "ACCOUNT_PROFILE_TRANSITION_ACTIVE", message: "x" };
      },
    });
    const before = signedInSessionFixture();
    controller.session = before;
    await controller.refreshSession();
    expect(controller.session).toBe(before);
  });
});

describe("gateway overview loader", () => {
  it("is idle without a signed-in user and ready for the signed-in one", async () => {
    const { client, controller } = accountSetup();
    controller.start(guestSessionFixture());
    await accountTick();
    expect(controller.overview.kind).toBe("idle");
    expect(client.count("getGatewayOverview")).toBe(0);
    controller.adopt(signedInSessionFixture());
    expect(controller.overview.kind).toBe("loading");
    await accountTick();
    expect(controller.overview.kind).toBe("ready");
    expect(controller.accessState).toBe("available");
  });

  it("lets only the latest request post its result", async () => {
    const answers: Array<(value: unknown) => void> = [];
    const { controller } = accountSetup({ getGatewayOverview: () => new Promise((resolve) => answers.push(resolve)) });
    controller.session = signedInSessionFixture();
    const first = controller.loadOverview();
    const second = controller.loadOverview();
    const organization = checkGatewayOverview(organizationOverviewFixture());
    answers[1]!(organization);
    await second;
    answers[0]!(checkGatewayOverview(personalOverviewFixture()));
    await first;
    expect(controller.overview).toEqual({ kind: "ready", overview: organization });
  });

  it("reloads when the user or the active organization changes, not otherwise", async () => {
    const { client, controller } = accountSetup();
    controller.start(signedInSessionFixture());
    await accountTick();
    controller.adopt(signedInSessionFixture({ credentialStatus: "offline" }));
    expect(client.count("getGatewayOverview")).toBe(1);
    controller.adopt(signedInSessionFixture({ activeOrganizationId: "org-1" }));
    controller.adopt(signedInSessionFixture({ activeOrganizationId: "org-1", user: { id: "user-2", displayName: "b" } }));
    expect(client.count("getGatewayOverview")).toBe(3);
    await accountTick();
  });

  // An overview that failed while the sign-in needed confirming, or while offline, is read again
  // once the same user's credentials are active: the entry does not wait for the menu to open.
  it.each([
    ["a confirmed sign-in", "reauthenticationRequired", "signIn"],
    ["a refresh back online", "offline", "refresh"],
  ] as const)("reads the overview again after %s", async (_name, credentialStatus, how) => {
    let overview: () => unknown = () => {
      throw { code: "ACCOUNT_LOGIN_REQUIRED", message: "x" };
    };
    const { client, controller } = accountSetup({
      getGatewayOverview: () => overview(),
      refreshSession: () => signedInAnswerFixture({ credentialStatus }),
    });
    controller.start(signedInSessionFixture({ credentialStatus }));
    await vi.waitFor(() => expect(controller.overview.kind).toBe("error"));
    expect(accountStatusLine(controller.session, controller.overviewMode)).not.toBe("Agent 已开通");
    overview = () => checkGatewayOverview(personalOverviewFixture());
    const asked = client.count("getGatewayOverview");
    if (how === "signIn") {
      await controller.openSignIn();
      controller.completeSignIn(signedInAnswerFixture());
    } else {
      client.script.refreshSession = () => signedInAnswerFixture();
      await controller.refreshSession();
    }
    await vi.waitFor(() => expect(controller.overview.kind).toBe("ready"));
    expect(client.count("getGatewayOverview")).toBe(asked + 1);
    expect(accountStatusLine(controller.session, controller.overviewMode)).toBe("Agent 已开通");
    // A loaded overview is not read again when the credentials come back.
    controller.adopt(signedInSessionFixture({ credentialStatus: "offline" }));
    controller.adopt(signedInSessionFixture());
    expect(client.count("getGatewayOverview")).toBe(asked + 1);
  });

  const failures: Array<[string, () => unknown, string | undefined, number]> = [
    ["an overview of another user", () => checkGatewayOverview({ ...personalOverviewFixture(), userId: "user-2" }), undefined, 0],
    [
      "an overview of another organization",
      () => {
        const raw = organizationOverviewFixture();
        raw.organization.organizationId = "org-2";
        raw.organization.usage.organizationId = "org-2";
        return checkGatewayOverview(raw);
      },
      undefined,
      0,
    ],
    ["a reply failing the checks", () => checkGatewayOverview({ mode: "personal" }), undefined, 0],
    [
      "access denied",
      () => {
        throw { code: "AGENT_ACCESS_DENIED", message: "x" };
      },
      "AGENT_ACCESS_DENIED",
      0,
    ],
    [
      "an account failure",
      () => {
        throw { code: "ACCOUNT_LOGIN_REQUIRED", message: "x" };
      },
      "ACCOUNT_LOGIN_REQUIRED",
      1,
    ],
  ];
  it.each(failures)("shows %s as an error with its code", async (_name, overview, code, refreshes) => {
    const { client, controller } = accountSetup({
      getGatewayOverview: overview,
      refreshSession: () => signedInAnswerFixture({ activeOrganizationId: "org-1" }),
    });
    controller.session = signedInSessionFixture({ activeOrganizationId: "org-1" });
    await controller.loadOverview();
    expect(controller.overview).toEqual({ kind: "error", code });
    expect(client.count("refreshSession")).toBe(refreshes);
    expect(controller.accessState).toBe("configuration_loading");
  });

  it("names the mismatch in the error it records", async () => {
    // The texts are what a diagnostic would show; the card shows "暂时无法读取".
    expect([kOverviewOtherUser, kOverviewOtherOrganization, kGatewayOverviewInvalidMessage]).toEqual([
      "Agent 权益所属账号与当前账号不一致。",
      "Agent 权益所属组织与当前组织不一致。",
      "Agent 权益服务返回了无法识别的数据，请稍后重试。",
    ]);
  });
});

describe("account transitions", () => {
  const refusals: Array<[string, () => boolean, () => Promise<unknown>, string]> = [
    ["local work", () => true, async () => ({ sessionActive: false }), kUnsavedLocalWork],
    ["a quick-capture draft", () => false, async () => ({ sessionActive: true }), kQuickCaptureDraftOpen],
    [
      "an unknown quick-capture state",
      () => false,
      async () => {
        throw new Error("x");
      },
      kQuickCaptureUnknown,
    ],
  ];
  it.each(refusals)("refuses with %s and releases the flag", async (_name, hasLocalWork, quickCaptureStatus, banner) => {
    const client = new ScriptedAccountClient();
    const { env, record } = accountEnvironmentFixture(client, { hasLocalWork, quickCaptureStatus });
    const controller = new AccountController(env);
    await controller.openSignIn();
    expect(controller.signIn).toBeNull();
    expect(controller.transition).toBe(false);
    expect(record.banners).toEqual([banner]);
  });

  it("opens the sign-in dialog once, in the context the session implies", async () => {
    const { controller, record } = accountSetup();
    controller.session = guestSessionFixture();
    await controller.openSignIn();
    expect(controller.signIn?.context).toBe("login");
    expect(controller.transition).toBe(true);
    expect(record.prepared).toBe(1);
    await controller.openSignIn("signup");
    expect(controller.signIn?.context).toBe("login");
    controller.closeSignIn();
    expect(controller.transition).toBe(false);
    controller.session = signedInSessionFixture();
    await controller.openSignIn();
    expect(controller.signIn?.context).toBe("reauthentication");
  });

  it("keeps the window for the same user and reloads for another", async () => {
    const { controller, record } = accountSetup();
    controller.session = signedInSessionFixture({ credentialStatus: "reauthenticationRequired" });
    await controller.openSignIn();
    controller.completeSignIn(signedInAnswerFixture());
    expect(record.reloads).toEqual([]);
    expect(controller.signIn).toBeNull();
    expect(controller.transition).toBe(false);
    expect(controller.session).toMatchObject({ credentialStatus: "active" });

    await controller.openSignIn("switch");
    controller.completeSignIn(signedInAnswerFixture({ user: { id: "user-2", displayName: "b", avatarUrl: "" } }));
    expect(record.reloads).toEqual([undefined]);
    expect(controller.transition).toBe(true);
  });

  it("reloads when the verified answer has not the session's shape", async () => {
    const { controller, record } = accountSetup();
    controller.session = signedInSessionFixture();
    await controller.openSignIn();
    // The same user, but the answer lacks a member the native side always writes.
    controller.completeSignIn(signedInAnswerFixture({ user: { id: "user-1", displayName: "林 小 雨" } }));
    expect(record.reloads).toHaveLength(1);
  });

  it("reloads when a guest signs in", async () => {
    const { controller, record } = accountSetup();
    controller.session = guestSessionFixture();
    await controller.openSignIn();
    controller.completeSignIn(signedInAnswerFixture());
    expect(record.reloads).toHaveLength(1);
  });
});

describe("sign-out", () => {
  it("reloads as a guest after the command", async () => {
    const { client, controller, record } = accountSetup({
      logoutAll: () => ({ status: "guest", configured: true, logoutCleanupPending: false }),
    });
    controller.session = signedInSessionFixture();
    await controller.signOut("all");
    expect(client.count("logoutAll")).toBe(1);
    expect(record.reloads).toEqual([undefined]);
    expect(record.dialogClosed).toBe(1);
    expect(controller.session).toEqual(guestSessionFixture());
  });

  it("adopts the re-read session when the command fails", async () => {
    const { controller, record } = accountSetup({
      logoutCurrent: () => {
        throw { code: "ACCOUNT_UNAVAILABLE", message: "账户服务暂不可用。" };
      },
      getSession: () => signedInAnswerFixture({ logoutCleanupPending: true }),
    });
    controller.session = signedInSessionFixture();
    await controller.signOut("current");
    expect(record.banners).toEqual([null, "账户服务暂不可用。"]);
    expect(record.reloads).toEqual([]);
    expect(controller.transition).toBe(false);
    expect(controller.session).toMatchObject({ status: "authenticated", logoutCleanupPending: true });
  });

  it("assumes a configured guest with clean-up pending when the re-read fails too, and reloads", async () => {
    let markedBeforeCommand = false;
    const { client, controller, record } = accountSetup({
      logoutAll: () => {
        markedBeforeCommand = controller.session.logoutCleanupPending;
        throw { code: "ACCOUNT_UNAVAILABLE", message: "账户服务暂不可用。" };
      },
      getSession: () => {
        throw { code: "INTERNAL", message: "读取失败" };
      },
    });
    controller.session = signedInSessionFixture();
    await controller.signOut("all");
    expect(markedBeforeCommand).toBe(true);
    expect(client.count("getSession")).toBe(1);
    expect(controller.session).toEqual({ status: "guest", configured: true, logoutCleanupPending: true });
    expect(record.reloads).toEqual(["账户服务暂不可用。"]);
    expect(controller.transition).toBe(true);
  });

  it("retries the clean-up and stops when the guard refuses", async () => {
    const { client, controller } = accountSetup({
      retryLogoutCleanup: () => ({ status: "guest", configured: true, logoutCleanupPending: false }),
    });
    controller.session = guestSessionFixture({ logoutCleanupPending: true });
    controller.transition = true;
    await controller.signOut("retryCleanup");
    expect(client.count("retryLogoutCleanup")).toBe(0);
    controller.transition = false;
    await controller.signOut("retryCleanup");
    expect(client.count("retryLogoutCleanup")).toBe(1);
  });
});

describe("settings operations", () => {
  it("sends nothing for the current name and refuses 41 characters", async () => {
    const { client, controller } = accountSetup({ updateProfile: () => signedInAnswerFixture() });
    controller.session = signedInSessionFixture();
    expect(await controller.saveNickname(" 林 小 雨 ")).toBeNull();
    expect(await controller.saveNickname("名".repeat(41))).toEqual({ tone: "error", message: kNicknameInvalid });
    expect(client.count("updateProfile")).toBe(0);
  });

  it("saves a new name and adopts the answer", async () => {
    const { client, controller } = accountSetup({
      updateProfile: (name) => signedInAnswerFixture({ user: { id: "user-1", displayName: name } }),
    });
    controller.session = signedInSessionFixture();
    expect(await controller.saveNickname("  小雨 ")).toEqual({ tone: "success", message: kNicknameSaved });
    expect(client.calls.find((call) => call.method === "updateProfile")?.args).toEqual(["小雨"]);
    expect(controller.session).toMatchObject({ user: { displayName: "小雨" } });
    expect(controller.transition).toBe(false);
  });

  it.each([
    [
      "another user",
      () => signedInAnswerFixture({ user: { id: "user-2", displayName: "x" } }),
      { tone: "error", message: kAccountChanged },
    ],
    [
      "a guest answer",
      () => ({ status: "guest", configured: true, logoutCleanupPending: false }),
      { tone: "error", message: kAccountChanged },
    ],
    [
      "a failure without message",
      () => {
        throw { code: "NETWORK", message: "" };
      },
      { tone: "error", message: kNicknameSaveFailed },
    ],
    [
      "a write needing re-authentication",
      () => {
        throw { code: "ACCOUNT_PROFILE_WRITE_REQUIRED", message: "需要重新确认登录后再修改。" };
      },
      { tone: "error", message: "需要重新确认登录后再修改。", offerReauthentication: true },
    ],
  ])("answers %s", async (_name, update, feedback) => {
    const { controller } = accountSetup({ updateProfile: update });
    controller.session = signedInSessionFixture();
    expect(await controller.saveNickname("小雨")).toEqual(feedback);
    expect(controller.session).toMatchObject({ user: { id: "user-1", displayName: "林 小 雨" } });
    expect(controller.transition).toBe(false);
  });

  it("refuses a save during a transition or as a guest", async () => {
    const { client, controller } = accountSetup();
    controller.session = guestSessionFixture();
    expect(await controller.saveNickname("小雨")).toEqual({ tone: "error", message: kAccountChanging });
    controller.session = signedInSessionFixture();
    controller.transition = true;
    expect(await controller.saveNickname("小雨")).toEqual({ tone: "error", message: kAccountChanging });
    expect(client.count("updateProfile")).toBe(0);
  });

  it("chooses an organization without the guard's checks and reloads the tasks", async () => {
    const tasks: boolean[] = [];
    const client = new ScriptedAccountClient({
      selectOrganization: (id) => signedInAnswerFixture({ activeOrganizationId: id }),
      getGatewayOverview: () => checkGatewayOverview(organizationOverviewFixture()),
    });
    const { env, record } = accountEnvironmentFixture(client, {
      hasLocalWork: () => true,
      reloadTasks: (signedIn) => tasks.push(signedIn),
    });
    const controller = new AccountController(env);
    controller.session = signedInSessionFixture();
    expect(await controller.selectOrganization("org-1")).toBe(true);
    expect(controller.session).toMatchObject({ activeOrganizationId: "org-1" });
    expect(tasks).toEqual([true]);
    expect(controller.transition).toBe(false);
    expect(record.reloads).toEqual([]);
    await accountTick();
    expect(controller.accessState).toBe("available");
  });

  it("shows a failure of keeping the sign-in in the banner", async () => {
    const { controller, record } = accountSetup({
      persistAccountCredentials: () => {
        throw { code: "CREDENTIAL_STORE_UNAVAILABLE", message: "钥匙串不可用。" };
      },
    });
    controller.session = signedInSessionFixture({ credentialStorageMode: "memory" });
    expect(await controller.persistCredentials()).toBe(false);
    expect(record.banners).toEqual(["钥匙串不可用。"]);
    expect(controller.transition).toBe(false);
  });
});
