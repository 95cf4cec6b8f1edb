// The companion recorder's settings section and sidebar button over a
// scripted client: the verification and linking flow, the first sync's
// failure, stale results, the sidebar's label table and its settling, and
// the install card's QR code read back by jsQR.

import jsQR from "jsqr";
import { describe, expect, it, vi } from "vitest";
import {
  kLirraCodeExpired,
  kLirraFirstSyncFailed,
  kLirraWaitingForRetry,
  LirraImportSectionModel,
  lirraStatusText,
  lirraSyncSummary,
  type LirraImportClientPort,
} from "../../account/lirraImportSection";
import { kLirraDisclaimer, kLirraNotFoundGuide, type LirraImportStatus, type LirraSyncResult } from "../../client/lirraImportReplies";
import { kLirraInstallUrl, kLirraQrMargin, lirraQrPath } from "../../shared/lirraQr";
import { LirraSidebarSync, lirraInstallCardState, lirraSidebarButtonView, type LirraAvailability } from "../../workspace/lirraSidebarSync";

const kBase = {
  preferenceSupported: true,
  automaticSyncAvailable: false,
  lastSyncedAt: null,
  disclaimer: kLirraDisclaimer,
} as const;
const kUnlinked: LirraImportStatus = { ...kBase, linked: false, status: "unlinked", syncEnabled: false, importedTasks: 0 };
const kLinked: LirraImportStatus = { ...kBase, linked: true, status: "active", syncEnabled: true, importedTasks: 2 };
const kPaused: LirraImportStatus = { ...kLinked, syncEnabled: false };

function syncResult(imported: number, hasMore = false, extra: Partial<LirraSyncResult> = {}): LirraSyncResult {
  return {
    ...kBase,
    linked: true,
    status: "active",
    syncEnabled: true,
    imported,
    unchanged: 0,
    unavailable: 0,
    skipped: 0,
    hasMore,
    ...extra,
  };
}

/** A client whose every call is answered by the test; the calls are recorded by name. */
function scriptedClient() {
  const calls: string[] = [];
  const answers = new Map<string, Array<() => Promise<unknown>>>();
  const answer = <T>(name: string): Promise<T> => {
    calls.push(name);
    const queue = answers.get(name) ?? [];
    const next = queue.shift();
    if (!next) return Promise.reject(new Error("unscripted " + name));
    return next() as Promise<T>;
  };
  const client: LirraImportClientPort = {
    getLirraImportStatus: () => answer("status"),
    requestLirraPhoneVerification: () => answer("request"),
    verifyLirraPhoneVerification: (code) => {
      calls.push("code:" + code);
      return answer("verify");
    },
    linkLirraImport: (grant) => {
      calls.push("grant:" + grant);
      return answer("link");
    },
    syncLirraImport: () => answer("sync"),
    setLirraImportEnabled: (enabled) => {
      calls.push("enabled:" + enabled);
      return answer("preference");
    },
    revokeLirraImport: () => answer("revoke"),
  };
  const script = (name: string, ...replies: Array<unknown>) => {
    const queue = answers.get(name) ?? [];
    for (const reply of replies)
      queue.push(() =>
        reply instanceof Error || (typeof reply === "object" && reply !== null && "code" in reply)
          ? Promise.reject(reply)
          : Promise.resolve(reply),
      );
    answers.set(name, queue);
  };
  return { client, calls, script };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

async function sectionWithChallenge(expiresAt: string, now = Date.parse("2026-12-14T01:00:00Z")) {
  const scripted = scriptedClient();
  const section = new LirraImportSectionModel({ client: scripted.client, now: () => now });
  scripted.script("status", kUnlinked);
  section.showFor("u1");
  await flush();
  scripted.script("request", { phoneMasked: "138****8000", expiresAt });
  await section.requestCode();
  section.setCode("12345");
  return { section, ...scripted };
}

describe("the settings section", () => {
  it("an expired challenge asks for a new code without a call", async () => {
    const { section, calls } = await sectionWithChallenge("2026-12-14T00:59:59Z");
    expect(section.dialogView).toBe("verification");
    await section.verifyAndLink();
    expect(section.error).toBe(kLirraCodeExpired);
    expect(section.verification).toBeNull();
    expect(section.code).toBe("");
    expect(calls).toEqual(["status", "request"]);
  });

  it("links, then a failed first sync keeps the link and waits for a retry", async () => {
    const { section, calls, script } = await sectionWithChallenge("2026-12-14T01:05:00Z");
    script("verify", { grant: "g-1", purpose: "lirra.link", audience: "lirra-cloud", expiresAt: "x", expiresIn: 300 });
    script("link", { ...kLinked, workspaceId: "ws" });
    script("sync", { code: "SYNC_REQUEST_REJECTED", message: "云端同步请求被拒绝" });
    await section.verifyAndLink();
    expect(calls).toEqual(["status", "request", "code:12345", "verify", "grant:g-1", "link", "sync"]);
    expect(section.error).toBe(kLirraFirstSyncFailed + "云端同步请求被拒绝");
    expect(section.notice).toBe(kLirraWaitingForRetry);
    expect(section.status?.linked).toBe(true);
    expect(section.status?.importedTasks).toBe(0);
    expect(section.dialogView).toBe("overview");
    expect(section.phase).toBeNull();
  });

  it("a not-found account opens the guide, an expired grant drops the code", async () => {
    const first = await sectionWithChallenge("2026-12-14T01:05:00Z");
    first.script("verify", { grant: "g", purpose: "lirra.link", audience: "lirra-cloud", expiresAt: "x", expiresIn: 300 });
    first.script("link", { ...kUnlinked, status: "lirra_account_not_found", guide: kLirraNotFoundGuide });
    await first.section.verifyAndLink();
    expect(first.section.dialogView).toBe("notFound");
    expect(first.section.notFoundGuide).toBe(kLirraNotFoundGuide);

    const second = await sectionWithChallenge("2026-12-14T01:05:00Z");
    second.script("verify", { code: "PHONE_VERIFICATION_EXPIRED", message: "过期" });
    await second.section.verifyAndLink();
    expect(second.section.error).toBe("验证已过期，请重新获取验证码。");
    expect(second.section.verification).toBeNull();
  });

  it("a result for another account is dropped", async () => {
    const scripted = scriptedClient();
    const section = new LirraImportSectionModel({ client: scripted.client });
    let answerFirst: (status: LirraImportStatus) => void = () => undefined;
    scripted.script("status");
    scripted.client.getLirraImportStatus = () => new Promise((resolve) => (answerFirst = resolve));
    section.showFor("u1");
    scripted.client.getLirraImportStatus = () => Promise.resolve(kUnlinked);
    section.showFor("u2");
    await flush();
    answerFirst(kLinked);
    await flush();
    expect(section.account).toBe("u2");
    expect(section.status).toEqual(kUnlinked);
  });

  it("pausing shows at once and a failed call restores the switch", async () => {
    const scripted = scriptedClient();
    const section = new LirraImportSectionModel({ client: scripted.client });
    scripted.script("status", kLinked);
    section.showFor("u1");
    await flush();
    scripted.script("preference", { code: "SYNC_REQUEST_REJECTED", message: "拒绝" });
    const pausing = section.setEnabled(false);
    expect(lirraStatusText(section.status, null)).toBe("同步已暂停");
    await pausing;
    expect(section.status).toEqual(kLinked);
    expect(lirraStatusText(section.status, section.phase)).toBe("自动同步已开启");
    expect(section.error).toBe("拒绝");
  });

  it("the summary lists the counts that are not zero", () => {
    expect(lirraSyncSummary(syncResult(3, true, { unchanged: 1, unavailable: 2, skipped: 4 }))).toBe(
      "新增 3 篇，1 篇无变化，2 篇来源已失效，4 篇未导入，仍有内容待下次同步",
    );
    expect(lirraSyncSummary(syncResult(0))).toBe("新增 0 篇");
  });
});

const kAvailable: LirraAvailability = { accountId: "u1", remoteAvailable: true, accountBlocked: false };

describe("the sidebar's sync button", () => {
  it.each([
    ["offline", { ...kAvailable, remoteAvailable: false }, kLinked, "idle", null, "账号当前不可用，暂时无法同步Lirra", "none"],
    ["blocked", { ...kAvailable, accountBlocked: true }, kLinked, "idle", null, "账号操作进行中，暂时无法同步Lirra", "none"],
    ["reading", kAvailable, null, "loading", null, "正在读取Lirra同步状态", "none"],
    ["syncing", kAvailable, kLinked, "syncing", null, "正在同步 Orvo·Lirra", "none"],
    ["paused", kAvailable, kPaused, "idle", null, "Lirra同步已暂停，打开同步设置", "openSettings"],
    ["after a success", kAvailable, kLinked, "success", "已同步 3 篇Lirra", "再次同步 Orvo·Lirra；已同步 3 篇Lirra", "sync"],
    ["after an error", kAvailable, kLinked, "error", "失败", "重试同步 Orvo·Lirra；失败", "sync"],
    ["linked", kAvailable, kLinked, "idle", null, "立即同步 Orvo·Lirra", "sync"],
    ["not linked", kAvailable, kUnlinked, "idle", null, "连接 Orvo·Lirra后同步", "openSettings"],
    ["no status after an error", kAvailable, null, "error", "读不到", "重试同步 Orvo·Lirra；读不到", "readThenSync"],
    ["no status", kAvailable, null, "idle", null, "立即同步 Orvo·Lirra", "readThenSync"],
  ] as const)("%s", (_name, availability, status, phase, message, label, action) => {
    const view = lirraSidebarButtonView({ availability, status, phase, message });
    expect(view.label).toBe(label);
    expect(view.action).toBe(action);
    expect(view.disabled).toBe(action === "none");
  });

  it("a sync of 3 with more pending says so for 3 seconds, then offers a new sync", async () => {
    vi.useFakeTimers();
    try {
      const scripted = scriptedClient();
      const sidebar = new LirraSidebarSync({
        client: scripted.client,
        openSettings: () => undefined,
        setTimer: (run, millis) => setTimeout(run, millis),
        clearTimer: (timer) => clearTimeout(timer as ReturnType<typeof setTimeout>),
      });
      sidebar.updateAvailability(kAvailable);
      sidebar.adoptStatus(kLinked);
      scripted.script("sync", syncResult(3, true));
      scripted.script("status", { ...kLinked, importedTasks: 5 });
      await sidebar.sync();
      expect(sidebar.view.label).toBe("再次同步 Orvo·Lirra；已同步 3 篇，仍有内容待同步");
      vi.advanceTimersByTime(2999);
      expect(sidebar.phase).toBe("success");
      vi.advanceTimersByTime(1);
      expect(sidebar.view.label).toBe("立即同步 Orvo·Lirra");
      expect(sidebar.status?.importedTasks).toBe(5);
    } finally {
      vi.useRealTimers();
    }
  });

  it("the statuses it reads reach the settings section of the same account while that is idle", async () => {
    const scripted = scriptedClient();
    const section = new LirraImportSectionModel({ client: scripted.client });
    scripted.script("status", kLinked);
    section.showFor("u1");
    await flush();
    const sidebar = new LirraSidebarSync({
      client: scripted.client,
      openSettings: () => undefined,
      onStatus: (status, accountId) => section.adoptStatus(status, accountId),
    });
    sidebar.updateAvailability(kAvailable);
    sidebar.adoptStatus(kLinked);
    scripted.script("sync", syncResult(3, true));
    scripted.script("status", { ...kLinked, importedTasks: 5 });
    await sidebar.sync();
    expect(section.status?.importedTasks).toBe(5);

    section.adoptStatus({ ...kLinked, importedTasks: 9 }, "u2");
    scripted.script("preference", { ...kLinked, importedTasks: 5 });
    const pausing = section.setEnabled(false);
    section.adoptStatus({ ...kLinked, importedTasks: 9 }, "u1");
    await pausing;
    expect(section.status?.importedTasks).toBe(5);
  });

  it("a result of an old generation is dropped", async () => {
    const scripted = scriptedClient();
    const sidebar = new LirraSidebarSync({ client: scripted.client, openSettings: () => undefined });
    sidebar.updateAvailability(kAvailable);
    sidebar.adoptStatus(kLinked);
    let answer: (result: LirraSyncResult) => void = () => undefined;
    scripted.client.syncLirraImport = () => new Promise((resolve) => (answer = resolve));
    const syncing = sidebar.sync();
    expect(sidebar.phase).toBe("syncing");
    sidebar.updateAvailability({ ...kAvailable, accountBlocked: true });
    answer(syncResult(1));
    await syncing;
    expect(sidebar.phase).toBe("idle");
    expect(sidebar.status).toBeNull();
  });

  it("without a status it reads first, then syncs a linked account", async () => {
    const scripted = scriptedClient();
    const sidebar = new LirraSidebarSync({ client: scripted.client, openSettings: () => scripted.calls.push("settings") });
    sidebar.updateAvailability(kAvailable);
    scripted.script("status", kLinked, kLinked);
    scripted.script("sync", syncResult(0));
    sidebar.press();
    await flush();
    await flush();
    expect(scripted.calls).toEqual(["status", "sync", "status"]);
    expect(sidebar.message).toBe("Lirra已是最新");
    scripted.script("status", kUnlinked);
    sidebar.adoptStatus(kUnlinked);
    sidebar.press();
    expect(scripted.calls.at(-1)).toBe("settings");
  });

  it("the install card's state text, first that applies", () => {
    const none = { transition: false, cleanupPending: false, guest: false, offline: false, reauthenticationRequired: false };
    expect(lirraInstallCardState({ ...none, transition: true, guest: true })).toBe("当前操作进行中，完成后可连接同步。");
    expect(lirraInstallCardState({ ...none, guest: true })).toBe("登录 Orvo Plen 后，可连接同手机号的Lirra账号。");
    expect(lirraInstallCardState({ ...none, offline: true })).toBe("当前离线，联网后可连接同步。");
    expect(lirraInstallCardState(none)).toBeNull();
  });
});

describe("the install QR code", () => {
  it("decodes to the configured address", () => {
    const qr = lirraQrPath(kLirraInstallUrl);
    // Level M, margin 2: the symbol of a 31-byte URL is version 3, 29 modules.
    expect(qr.extent).toBe(29 + 2 * kLirraQrMargin);
    const scale = 4;
    const side = qr.extent * scale;
    const pixels = new Uint8ClampedArray(side * side * 4).fill(255);
    for (const match of qr.path.matchAll(/M(\d+) (\d+)h1v1h-1z/g)) {
      const x = Number(match[1]);
      const y = Number(match[2]);
      for (let dy = 0; dy < scale; dy += 1)
        for (let dx = 0; dx < scale; dx += 1) {
          const at = ((y * scale + dy) * side + x * scale + dx) * 4;
          pixels[at] = pixels[at + 1] = pixels[at + 2] = 0;
        }
    }
    expect(jsQR(pixels, side, side)?.data).toBe(kLirraInstallUrl);
  });
});
