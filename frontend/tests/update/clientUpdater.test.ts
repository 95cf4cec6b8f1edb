import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  ClientUpdater,
  kUpdateFailed,
  kUpdaterNotConfigured,
  progressOf,
  updateAnnouncement,
  updateButtonView,
  type DownloadEvent,
  type UpdateHandle,
  type UpdaterEnvironment,
  type UpdateState,
} from "../../update/clientUpdater";

/** A fake shell and page: checks answer from a script, time is the fake clock. */
function environment(answers: Array<UpdateHandle | null | Error>) {
  let visible = true;
  let focus: (() => void) | null = null;
  let shown: (() => void) | null = null;
  const checks: number[] = [];
  const env: UpdaterEnvironment = {
    insideShell: () => true,
    check: async () => {
      checks.push(Date.now());
      const answer = answers.length > 1 ? answers.shift()! : answers[0]!;
      if (answer instanceof Error) throw answer;
      return answer;
    },
    relaunch: async () => undefined,
    isVisible: () => visible,
    now: () => Date.now(),
    listen: (onFocus, onVisible) => {
      focus = onFocus;
      shown = onVisible;
      return () => {
        focus = null;
        shown = null;
      };
    },
  };
  return {
    env,
    checks,
    focus: () => focus?.(),
    show: () => {
      visible = true;
      shown?.();
    },
    hide: () => {
      visible = false;
    },
  };
}

const handle = (version: string, events: DownloadEvent[] = [], fail = false): UpdateHandle => ({
  version,
  downloadAndInstall: async (onEvent) => {
    for (const event of events) onEvent(event);
    if (fail) throw new Error("signature mismatch");
  },
});

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date("2026-12-13T00:00:00Z"));
});
afterEach(() => vi.useRealTimers());

describe("ClientUpdater checks", () => {
  it("two focus events within 60 s make one check; a forced one always asks", async () => {
    const fake = environment([handle("0.1.65")]);
    const updater = new ClientUpdater(fake.env);
    const stop = updater.startAutomaticChecks();
    await vi.advanceTimersByTimeAsync(0);
    expect(fake.checks).toHaveLength(1);
    expect(updater.getSnapshot()).toMatchObject({ status: "available", version: "0.1.65" });
    await vi.advanceTimersByTimeAsync(20_000);
    fake.focus();
    await vi.advanceTimersByTimeAsync(20_000);
    fake.focus();
    await vi.advanceTimersByTimeAsync(0);
    expect(fake.checks).toHaveLength(1);
    await updater.checkForUpdate({ force: true });
    expect(fake.checks).toHaveLength(2);
    stop();
  });

  it("a build without a release endpoint shows nothing and never asks again", async () => {
    const fake = environment([Object.assign(new Error("当前构建未配置更新地址"), { code: kUpdaterNotConfigured })]);
    const updater = new ClientUpdater(fake.env);
    const seen: UpdateState[] = [];
    updater.subscribe(() => seen.push(updater.getSnapshot()));
    const stop = updater.startAutomaticChecks();
    await vi.advanceTimersByTimeAsync(0);
    expect(fake.checks).toHaveLength(1);
    expect(updater.isEnabled()).toBe(false);
    expect(updater.getSnapshot()).toStrictEqual({ status: "idle", version: null, progress: null, error: null });
    expect(updateButtonView(updater.getSnapshot(), false).visible).toBe(false);
    expect(seen.some((state) => state.status === "error")).toBe(false);
    fake.focus();
    fake.show();
    await vi.advanceTimersByTimeAsync(2 * 3_600_000);
    await updater.checkForUpdate({ force: true });
    expect(fake.checks).toHaveLength(1);
    stop();
  });

  it("retries failed checks after 60, 300, 900 and again 900 seconds", async () => {
    const fake = environment([new Error("offline")]);
    const updater = new ClientUpdater(fake.env);
    await updater.checkForUpdate();
    expect(updater.getSnapshot()).toStrictEqual({ status: "error", version: null, progress: null, error: kUpdateFailed });
    const gaps: number[] = [];
    for (const seconds of [60, 300, 900, 900]) {
      const before = fake.checks.length;
      await vi.advanceTimersByTimeAsync(seconds * 1000 - 1);
      expect(fake.checks).toHaveLength(before);
      await vi.advanceTimersByTimeAsync(1);
      expect(fake.checks).toHaveLength(before + 1);
      gaps.push(seconds);
    }
    expect(gaps).toStrictEqual([60, 300, 900, 900]);
  });

  it("a hidden page makes no automatic or retry checks", async () => {
    const fake = environment([new Error("offline")]);
    const updater = new ClientUpdater(fake.env);
    await updater.checkForUpdate();
    fake.hide();
    const stop = updater.startAutomaticChecks();
    await vi.advanceTimersByTimeAsync(2 * 3_600_000);
    expect(fake.checks).toHaveLength(1);
    fake.show();
    await vi.advanceTimersByTimeAsync(0);
    expect(fake.checks).toHaveLength(2);
    stop();
  });

  it("checks every 15 minutes and after the machine slept", async () => {
    const fake = environment([null]);
    const updater = new ClientUpdater(fake.env);
    const stop = updater.startAutomaticChecks();
    await vi.advanceTimersByTimeAsync(0);
    expect(fake.checks).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(900_000);
    expect(fake.checks).toHaveLength(2);
    // The clock jumps two minutes between ticks: the machine slept.
    vi.setSystemTime(Date.now() + 120_000);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(fake.checks).toHaveLength(3);
    expect(updater.getSnapshot().status).toBe("idle");
    stop();
  });
});

describe("ClientUpdater installation", () => {
  it("reports progress with a size, then installs", async () => {
    const fake = environment([
      handle("0.1.65", [
        { event: "Started", data: { contentLength: 1000 } },
        { event: "Progress", data: { chunkLength: 250 } },
        { event: "Progress", data: { chunkLength: 750 } },
        { event: "Finished" },
      ]),
    ]);
    const updater = new ClientUpdater(fake.env);
    await updater.checkForUpdate();
    const texts: string[] = [];
    updater.subscribe(() => texts.push(updater.announcement()));
    const seen: (number | null)[] = [];
    await updater.downloadAndInstall((progress) => seen.push(progress.percent));
    expect(seen).toStrictEqual([0, 25, 100]);
    expect(texts).toStrictEqual(["正在下载更新", "正在下载更新 0%", "正在下载更新 25%", "正在下载更新 100%", "更新已下载，正在准备重启"]);
    expect(updater.getSnapshot().status).toBe("installing");
  });

  it("without a size the button reads 更新中 and the status has no percent", async () => {
    let release!: () => void;
    const slow: UpdateHandle = {
      version: "0.1.65",
      downloadAndInstall: async (onEvent) => {
        onEvent({ event: "Started", data: { contentLength: null } });
        onEvent({ event: "Progress", data: { chunkLength: 10 } });
        await new Promise<void>((resolve) => (release = resolve));
      },
    };
    const updater = new ClientUpdater(environment([slow]).env);
    await updater.checkForUpdate();
    const running = updater.downloadAndInstall();
    expect(updater.downloadAndInstall()).toBe(running);
    const state = updater.getSnapshot();
    expect(updater.announcement()).toBe("正在下载更新");
    expect(updateButtonView(state, false)).toMatchObject({ label: "更新中", busy: true, disabled: true, accessibleName: "更新到 0.1.65" });
    release();
    await running;
  });

  it("a failed installation keeps the version for a retry", async () => {
    const updater = new ClientUpdater(environment([handle("0.1.65", [], true)]).env);
    await updater.checkForUpdate();
    await expect(updater.downloadAndInstall()).rejects.toThrow("signature mismatch");
    expect(updater.getSnapshot()).toStrictEqual({ status: "error", version: "0.1.65", progress: null, error: kUpdateFailed });
    expect(updateButtonView(updater.getSnapshot(), false)).toMatchObject({
      visible: true,
      label: "重试",
      accessibleName: "重试更新",
      icon: "error",
    });
  });

  it("without an update there is nothing to install", async () => {
    const updater = new ClientUpdater(environment([null]).env);
    await updater.checkForUpdate();
    await expect(updater.downloadAndInstall()).rejects.toThrow("暂无可安装的更新");
  });

  it("a check answered after an installation began is ignored", async () => {
    let answer!: (value: UpdateHandle | null) => void;
    const fake = environment([handle("0.1.65")]);
    const updater = new ClientUpdater(fake.env);
    await updater.checkForUpdate();
    fake.env.check = () => new Promise((resolve) => (answer = resolve));
    const check = updater.checkForUpdate({ force: true });
    let release!: () => void;
    // The pending handle installs slowly while the check is out.
    (updater as unknown as { pending: UpdateHandle }).pending = {
      version: "0.1.65",
      downloadAndInstall: () => new Promise<void>((resolve) => (release = resolve)),
    };
    const install = updater.downloadAndInstall();
    answer(null);
    await check;
    expect(updater.getSnapshot().status).toBe("downloading");
    release();
    await install;
  });
});

describe("texts", () => {
  const states: [string, UpdateState, string][] = [
    ["checking", { status: "checking", version: null, progress: null, error: null }, "正在检查更新"],
    ["available", { status: "available", version: "0.1.65", progress: null, error: null }, "发现新版本 0.1.65"],
    ["error without text", { status: "error", version: null, progress: null, error: null }, "更新失败，可重试"],
    ["idle", { status: "idle", version: null, progress: null, error: null }, ""],
  ];
  it.each(states)("%s", (_name, state, text) => expect(updateAnnouncement(state)).toBe(text));
  it("rounds and clamps progress", () => {
    expect(progressOf(10.6, 0)).toStrictEqual({ downloadedBytes: 11, totalBytes: null, percent: null });
    expect(progressOf(-3, 100)).toStrictEqual({ downloadedBytes: 0, totalBytes: 100, percent: 0 });
    expect(progressOf(150, 100)).toStrictEqual({ downloadedBytes: 150, totalBytes: 100, percent: 100 });
  });
  it("the available button is named after the version", () => {
    const view = updateButtonView({ status: "available", version: "0.1.65", progress: null, error: null }, true);
    expect(view).toMatchObject({
      visible: true,
      label: "更新",
      accessibleName: "更新到 0.1.65",
      tooltip: "更新",
      disabled: true,
      icon: "download",
    });
  });
});
