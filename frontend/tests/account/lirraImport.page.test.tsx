// @vitest-environment jsdom
// The companion section's screens over a scripted client: the row, the
// dialog's verification, linking and first sync, pausing and unlinking.

import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, expect, it } from "vitest";
import { LirraImportSection } from "../../account/LirraImportSection";
import { LirraImportSectionModel, type LirraImportClientPort } from "../../account/lirraImportSection";
import { kLirraDisclaimer, type LirraImportStatus } from "../../client/lirraImportReplies";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let lirraContainer: HTMLDivElement;
let lirraRoot: Root;

beforeEach(() => {
  lirraContainer = document.createElement("div");
  document.body.append(lirraContainer);
  lirraRoot = createRoot(lirraContainer);
});

afterEach(() => {
  act(() => lirraRoot.unmount());
  lirraContainer.remove();
  document.body.innerHTML = "";
});

async function settleLirra(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 6; i++) await new Promise((resolve) => setTimeout(resolve, 0));
  });
}

function lirraButton(text: string): HTMLButtonElement {
  const found = [...document.body.querySelectorAll("button")].find((button) => button.textContent === text);
  if (!found) throw new Error("no button " + text);
  return found;
}

const kBase = { preferenceSupported: true, automaticSyncAvailable: true, lastSyncedAt: null, disclaimer: kLirraDisclaimer } as const;

it("verifies, links and syncs, then pauses and unlinks", async () => {
  let status: LirraImportStatus = { ...kBase, linked: false, status: "unlinked", syncEnabled: false, importedTasks: 0 };
  const calls: string[] = [];
  const client: LirraImportClientPort = {
    getLirraImportStatus: async () => status,
    requestLirraPhoneVerification: async () => ({ phoneMasked: "138****8000", expiresAt: "2999-01-01T00:00:00Z" }),
    verifyLirraPhoneVerification: async (code) => {
      calls.push("verify " + code);
      return { grant: "g", purpose: "lirra.link", audience: "lirra-cloud", expiresAt: "x", expiresIn: 300 };
    },
    linkLirraImport: async () => {
      status = { ...status, linked: true, status: "active", syncEnabled: true };
      return { ...status, workspaceId: "ws" };
    },
    syncLirraImport: async () => {
      status = { ...status, importedTasks: 1, lastSyncedAt: "2026-12-14T01:02:03Z" };
      return { ...status, imported: 1, unchanged: 0, unavailable: 0, skipped: 0, hasMore: false };
    },
    setLirraImportEnabled: async () => {
      throw { code: "SYNC_REQUEST_REJECTED", message: "暂停失败" };
    },
    revokeLirraImport: async () => {
      status = { ...status, linked: false, status: "revoked", syncEnabled: false };
      return { ...status, revoked: true };
    },
  };
  const model = new LirraImportSectionModel({ client });
  act(() => lirraRoot.render(<LirraImportSection model={model} hostBusy={false} />));
  act(() => model.showFor("u1"));
  await settleLirra();
  expect(lirraContainer.textContent).toContain("未连接");

  act(() => lirraContainer.querySelector<HTMLButtonElement>(".lirra-row-main")?.click());
  act(() => lirraButton("已安装，验证手机号并连接").click());
  await settleLirra();
  expect(document.body.textContent).toContain("验证码已发送至 138****8000");
  const field = document.getElementById("lirra-code") as HTMLInputElement;
  expect(document.activeElement).toBe(field);
  act(() => model.setCode("12 34 5"));
  act(() => lirraButton("验证并开启同步").click());
  await settleLirra();
  expect(calls).toEqual(["verify 12345"]);
  expect(document.body.textContent).toContain("累计已导入 1 篇文稿");
  expect(document.body.textContent).toContain("新增 1 篇");

  const toggle = document.querySelector<HTMLInputElement>('input[role="switch"]');
  expect(toggle?.checked).toBe(true);
  const pausing = act(async () => {
    toggle?.click();
  });
  await pausing;
  await settleLirra();
  expect(toggle?.checked).toBe(true);
  expect(document.body.textContent).toContain("暂停失败");

  act(() => lirraButton("解除关联").click());
  act(() => lirraButton("确认解除").click());
  await settleLirra();
  expect(document.body.textContent).toContain("关联已解除，已导入文稿仍会保留");
  expect(lirraContainer.textContent).toContain("已解除关联");
});
