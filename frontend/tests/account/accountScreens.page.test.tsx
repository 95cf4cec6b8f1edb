// @vitest-environment jsdom
// The account zone, its menu and usage card, the session banner and the
// settings dialog over a scripted account client.

import { act, useState } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { AccountController } from "../../account/accountController";
import { AccountSessionBanner, AccountZone } from "../../account/AccountZone";
import { SettingsDialog } from "../../account/SettingsDialog";
import type { AccountSession } from "../../account/accountSession";
import { checkGatewayOverview } from "../../client/gatewayOverview";
import {
  accountEnvironmentFixture,
  guestSessionFixture,
  personalOverviewFixture,
  ScriptedAccountClient,
  signedInAnswerFixture,
  signedInSessionFixture,
} from "../support/accountFixtures";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let screenContainer: HTMLDivElement;
let screenRoot: Root;

beforeEach(() => {
  screenContainer = document.createElement("div");
  document.body.append(screenContainer);
  screenRoot = createRoot(screenContainer);
});

afterEach(() => {
  act(() => screenRoot.unmount());
  screenContainer.remove();
  document.body.innerHTML = "";
});

async function settleScreens(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 6; i++) await new Promise((resolve) => setTimeout(resolve, 0));
  });
}

function screenButton(text: string): HTMLButtonElement | undefined {
  return [...document.body.querySelectorAll("button")].find((button) => button.textContent === text);
}

/** `settingsOpen` shows the settings at once, on `section` when it is given. */
function Screens(props: { readonly controller: AccountController; readonly settingsOpen?: { readonly section?: "account" } }) {
  const [open, setOpen] = useState(false);
  const [settings, setSettings] = useState(props.settingsOpen !== undefined);
  return (
    <>
      <AccountSessionBanner controller={props.controller} />
      <AccountZone controller={props.controller} open={open} onOpenChange={setOpen} onOpenSettings={() => setSettings(true)} />
      {settings ? (
        <SettingsDialog
          controller={props.controller}
          ownKeyClient={{
            getSettings: async () => ({ status: "notConfigured" }),
            validateAndSave: async () => ({ status: "notConfigured" }),
            deleteSettings: async () => undefined,
          }}
          debugClient={{
            getSettings: async () => ({ enabled: true, logPath: "/home/u/.local/state/orvo/model.log" }),
            setEnabled: async (enabled) => ({ enabled, logPath: "/x" }),
          }}
          appearance={<p>外观选项</p>}
          initialSection={props.settingsOpen?.section}
          onClose={() => setSettings(false)}
        />
      ) : null}
    </>
  );
}

async function renderScreens(
  session: AccountSession,
  client = new ScriptedAccountClient(),
  settingsOpen?: { readonly section?: "account" },
) {
  client.script.getGatewayOverview ??= () => checkGatewayOverview(personalOverviewFixture());
  const { env, record } = accountEnvironmentFixture(client, { getByokSettings: async () => ({ status: "notConfigured" }) });
  const controller = new AccountController(env);
  controller.start(session);
  act(() => screenRoot.render(<Screens controller={controller} settingsOpen={settingsOpen} />));
  await settleScreens();
  return { controller, client, record };
}

describe("account screens", () => {
  it("show a guest the local space and open the sign-in dialog from the menu", async () => {
    const { controller } = await renderScreens(guestSessionFixture({ configured: false }));
    const entry = document.querySelector<HTMLButtonElement>(".account-entry")!;
    expect(entry.textContent).toBe("访本地匿名使用登录后可使用 Agent");
    act(() => entry.click());
    expect(document.querySelector("[role=dialog][aria-label='账户与设置']")).not.toBeNull();
    expect(document.body.textContent).toContain("当前构建尚未配置账户服务地址。");
    expect(screenButton("创建账号")).toBeDefined();
    act(() => screenButton("登录已有账号")!.click());
    await settleScreens();
    expect(controller.signIn?.context).toBe("login");
    expect(document.querySelector(".account-menu")).toBeNull();
    expect(entry.disabled).toBe(true);
  });

  it("reload the overview when the menu opens and show the usage card", async () => {
    const { client } = await renderScreens(signedInSessionFixture());
    expect(document.querySelector(".account-entry")!.textContent).toBe("林小林 小 雨Agent 已开通");
    act(() => document.querySelector<HTMLButtonElement>(".account-entry")!.click());
    await settleScreens();
    expect(client.count("getGatewayOverview")).toBe(2);
    const card = document.querySelector("[role=region][aria-label='Agent 用量']")!;
    expect(card.textContent).toContain("可用");
    expect(card.textContent).toContain("3 / 20 次");
    expect(card.textContent).toContain("剩余 17 次");
    expect(card.textContent).toContain("BYOK 未配置；免费额度用完后任务会安全停止");
    act(() => document.querySelector<HTMLButtonElement>(".gateway-usage-refresh")!.click());
    await settleScreens();
    expect(client.count("getGatewayOverview")).toBe(3);
    act(() => document.querySelector(".account-menu")!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    expect(document.querySelector(".account-menu")).toBeNull();
  });

  it("retry an offline session from the banner", async () => {
    const client = new ScriptedAccountClient({ refreshSession: () => signedInAnswerFixture() });
    await renderScreens(signedInSessionFixture({ credentialStatus: "offline" }), client);
    expect(document.querySelector(".account-session-banner")!.textContent).toContain("当前处于离线状态");
    expect(document.querySelector(".account-entry")!.textContent).toContain("离线 · 本地文档可用");
    act(() => screenButton("立即重试")!.click());
    await settleScreens();
    expect(client.count("refreshSession")).toBe(1);
    expect(document.querySelector(".account-session-banner")).toBeNull();
  });

  it("show a guest only the appearance in the settings", async () => {
    await renderScreens(guestSessionFixture());
    act(() => document.querySelector<HTMLButtonElement>(".account-entry")!.click());
    act(() => screenButton("设置")!.click());
    await settleScreens();
    const dialog = document.querySelector(".settings-dialog")!;
    expect([...dialog.querySelectorAll("h3")].map((heading) => heading.textContent)).toEqual(["外观"]);
    expect(dialog.textContent).toContain("本机偏好");
  });

  it("show a signed-in account its sections, keeping the sign-in and the debug log path", async () => {
    const client = new ScriptedAccountClient({ persistAccountCredentials: () => signedInAnswerFixture() });
    const { controller } = await renderScreens(signedInSessionFixture({ credentialStorageMode: "memory" }), client);
    act(() => document.querySelector<HTMLButtonElement>(".account-entry")!.click());
    await settleScreens();
    act(() => screenButton("设置")!.click());
    await settleScreens();
    const dialog = document.querySelector(".settings-dialog")!;
    expect([...dialog.querySelectorAll("h3")].map((heading) => heading.textContent)).toEqual([
      "外观",
      "账户",
      "模型与 Agent",
      "调试",
      "退出",
    ]);
    expect(dialog.textContent).toContain("仅保存在本机：/home/u/.local/state/orvo/model.log");
    expect(dialog.textContent).toContain("API Key 只存系统钥匙串");
    expect(dialog.querySelector<HTMLInputElement>("#settings-nickname")!.value).toBe("林 小 雨");
    act(() => screenButton("保持登录")!.click());
    await settleScreens();
    expect(client.count("persistAccountCredentials")).toBe(1);
    expect(controller.session).toMatchObject({ credentialStorageMode: "keychain" });
    expect(screenButton("保持登录")).toBeUndefined();
    act(() => screenButton("保存")!.click());
    await settleScreens();
    expect(client.count("updateProfile")).toBe(0);
  });

  // Opened for an own-key error of a task, the settings show the account section and hold the focus
  // on it; opened otherwise, or for a guest (who has no such section), they open at the top.
  it.each([
    ["on the account section", signedInSessionFixture(), "account", true],
    ["at the top", signedInSessionFixture(), undefined, false],
    ["at the top for a guest", guestSessionFixture(), "account", false],
  ] as const)("open %s when asked", async (_name, session, section, onSection) => {
    const scrolled: Array<[Element, unknown]> = [];
    HTMLElement.prototype.scrollIntoView = function (this: HTMLElement, options?: boolean | ScrollIntoViewOptions) {
      scrolled.push([this, options]);
    };
    try {
      await renderScreens(session, new ScriptedAccountClient(), { section });
      const active = document.activeElement as HTMLElement;
      const accountSection = document.querySelector('.settings-dialog section[aria-labelledby="settings-account"]');
      expect(active === accountSection).toBe(onSection);
      expect(scrolled).toStrictEqual(onSection ? [[accountSection, { block: "start" }]] : []);
      act(() => document.querySelector(".settings-dialog")!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
      expect(document.querySelector(".settings-dialog")).toBeNull();
    } finally {
      delete (HTMLElement.prototype as Partial<HTMLElement>).scrollIntoView;
    }
  });
});
