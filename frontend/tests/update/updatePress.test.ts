import { afterEach, describe, expect, it, vi } from "vitest";
import { installShellTransport } from "../../client/transport";
import { ClientUpdater, kUpdateFailed, type DownloadEvent } from "../../update/clientUpdater";
import { kUpdaterDownloadEvent, shellUpdaterEnvironment } from "../../update/shellUpdater";
import {
  kSettleLimitMs,
  kUpdateBlockedByOperation,
  kUpdateEditorSaveFailed,
  kUpdatePrepareFailedPrefix,
  kUpdateQuickCaptureDraft,
  kUpdateUnsavedWork,
  pressUpdateButton,
  type UpdatePreparation,
} from "../../update/updatePress";
import { FakeShell } from "../support/fakeShell";

afterEach(() => installShellTransport(undefined));

/** A shell whose updater offers 0.1.65 and installs it with the given events. */
function updaterShell(events: DownloadEvent[], options: { failInstall?: boolean; failCheck?: number } = {}) {
  const shell = new FakeShell();
  let failedChecks = 0;
  shell.answer("plugin:updater|check", () => {
    if (failedChecks < (options.failCheck ?? 0)) {
      failedChecks += 1;
      throw "network down";
    }
    return { version: "0.1.65", currentVersion: "0.1.64", notes: null, pubDate: null };
  });
  shell.answer("plugin:updater|download_and_install", () => {
    for (const event of events) shell.emit(kUpdaterDownloadEvent, event);
    if (options.failInstall) throw "the signature does not match";
    return null;
  });
  shell.answer("plugin:process|restart", () => null);
  return shell.install();
}

/** A preparation whose answers the test sets; time moves only by its sleeps. */
function preparation(overrides: Partial<UpdatePreparation> = {}) {
  const banner: Array<string | null> = [];
  let clock = 0;
  const prep: UpdatePreparation = {
    blockingOperation: () => false,
    saveOpenDocument: async () => true,
    settle: async () => undefined,
    busy: () => false,
    quickCaptureDraftOpen: async () => false,
    unsaved: () => false,
    showError: (message) => banner.push(message),
    now: () => clock,
    sleep: async (ms) => {
      clock += ms;
    },
    ...overrides,
  };
  return { prep, banner, elapsed: () => clock };
}

describe("the shell's updater environment", () => {
  it("checks, installs with the download's events and restarts", async () => {
    const shell = updaterShell([
      { event: "Started", data: { contentLength: 1000 } },
      { event: "Progress", data: { chunkLength: 400 } },
      { event: "Progress", data: { chunkLength: 600 } },
      { event: "Finished" },
    ]);
    const updater = new ClientUpdater(shellUpdaterEnvironment());
    await updater.checkForUpdate();
    expect(updater.getSnapshot()).toMatchObject({ status: "available", version: "0.1.65" });
    const seen: Array<number | null> = [];
    await updater.downloadAndInstall((progress) => seen.push(progress.percent));
    expect(seen).toEqual([0, 40, 100]);
    expect(updater.getSnapshot()).toMatchObject({ status: "installing", progress: { downloadedBytes: 1000, percent: 100 } });
    expect(shell.listenerCount(kUpdaterDownloadEvent)).toBe(0);
    await updater.relaunch();
    expect(shell.commands()).toEqual(["plugin:updater|check", "plugin:updater|download_and_install", "plugin:process|restart"]);
  });

  it("answers no update for null and fails on an answer it cannot read", async () => {
    const shell = new FakeShell().install();
    shell.answer("plugin:updater|check", () => null);
    expect(await shellUpdaterEnvironment().check()).toBeNull();
    shell.answer("plugin:updater|check", () => ({ version: 65 }));
    await expect(shellUpdaterEnvironment().check()).rejects.toThrow();
  });
});

describe("pressing the update button", () => {
  it("installs and restarts when nothing is pending, clearing the banner", async () => {
    const shell = updaterShell([{ event: "Finished" }]);
    const updater = new ClientUpdater(shellUpdaterEnvironment());
    await updater.checkForUpdate();
    const { prep, banner } = preparation();
    await pressUpdateButton(updater, prep);
    expect(banner).toEqual([null]);
    expect(shell.commands()).toContain("plugin:process|restart");
  });

  it("refuses each kind of pending work with its text and installs nothing", async () => {
    const cases: Array<[string, Partial<UpdatePreparation>, string]> = [
      ["account or export", { blockingOperation: () => true }, kUpdateBlockedByOperation],
      ["editor flush", { saveOpenDocument: async () => false }, kUpdateEditorSaveFailed],
      ["quick-capture draft", { quickCaptureDraftOpen: async () => true }, kUpdateQuickCaptureDraft],
      ["unsaved work", { unsaved: () => true }, kUpdateUnsavedWork],
      [
        "an exception",
        {
          settle: async () => {
            throw new Error("disk full");
          },
        },
        kUpdatePrepareFailedPrefix + "disk full",
      ],
    ];
    for (const [name, overrides, text] of cases) {
      const shell = updaterShell([{ event: "Finished" }]);
      const updater = new ClientUpdater(shellUpdaterEnvironment());
      await updater.checkForUpdate();
      const { prep, banner } = preparation(overrides);
      await pressUpdateButton(updater, prep);
      expect(banner, name).toEqual([text]);
      expect(shell.commands(), name).not.toContain("plugin:updater|download_and_install");
      expect(updater.getSnapshot().status, name).toBe("available");
    }
  });

  it("waits up to 30 s for a rename still being saved, then refuses", async () => {
    updaterShell([{ event: "Finished" }]);
    const updater = new ClientUpdater(shellUpdaterEnvironment());
    await updater.checkForUpdate();
    let settles = 0;
    const { prep, banner, elapsed } = preparation({
      settle: async () => {
        settles += 1;
      },
      busy: () => true,
      unsaved: () => true,
    });
    await pressUpdateButton(updater, prep);
    expect(elapsed()).toBe(kSettleLimitMs);
    expect(settles).toBe(kSettleLimitMs / 25 + 1);
    expect(banner).toEqual([kUpdateUnsavedWork]);
  });

  it("stops waiting once the work has settled", async () => {
    updaterShell([{ event: "Finished" }]);
    const updater = new ClientUpdater(shellUpdaterEnvironment());
    await updater.checkForUpdate();
    let pending = 3;
    const { prep, banner, elapsed } = preparation({
      settle: async () => {
        pending = Math.max(0, pending - 1);
      },
      busy: () => pending > 0,
    });
    await pressUpdateButton(updater, prep);
    expect(elapsed()).toBe(50);
    expect(banner).toEqual([null]);
  });

  it("shows the fixed text when the installation fails and keeps the version for a retry", async () => {
    updaterShell([{ event: "Started", data: { contentLength: null } }], { failInstall: true });
    const updater = new ClientUpdater(shellUpdaterEnvironment());
    await updater.checkForUpdate();
    const { prep, banner } = preparation();
    await pressUpdateButton(updater, prep);
    expect(banner).toEqual([null, kUpdateFailed]);
    expect(updater.getSnapshot()).toMatchObject({ status: "error", version: "0.1.65", error: kUpdateFailed });
  });

  it("after a failed check, forces a check first and goes on only when an update is available", async () => {
    const shell = updaterShell([{ event: "Finished" }], { failCheck: 1 });
    vi.useFakeTimers();
    try {
      const updater = new ClientUpdater(shellUpdaterEnvironment());
      await updater.checkForUpdate();
      expect(updater.getSnapshot()).toMatchObject({ status: "error", version: null });
      const { prep } = preparation();
      await pressUpdateButton(updater, prep);
      expect(shell.commands().filter((name) => name === "plugin:updater|check")).toHaveLength(2);
      expect(shell.commands()).toContain("plugin:process|restart");
    } finally {
      vi.useRealTimers();
    }
  });

  it("does nothing outside the shell", async () => {
    installShellTransport(null);
    const updater = new ClientUpdater(shellUpdaterEnvironment());
    const { prep, banner } = preparation();
    await pressUpdateButton(updater, prep);
    expect(banner).toEqual([]);
  });
});
