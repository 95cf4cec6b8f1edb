import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// The entry script runs when it is imported; each case imports a fresh copy
// against a scripted page and native side.
const page = vi.hoisted(() => ({
  insideShell: true,
  shellReady: (): Promise<unknown> => Promise.resolve(null),
  calls: [] as string[],
  started: 0,
  milestones: [] as string[],
  painted: null as (() => void) | null,
}));

vi.mock("../../client/transport", () => ({ isInsideShell: () => page.insideShell }));
vi.mock("../../client/invoke", () => {
  const call = (command: string) => {
    page.calls.push(command);
    return command === "main_startup_shell_ready" ? page.shellReady() : Promise.resolve(null);
  };
  return { invokeCommand: call, callCommand: call };
});
vi.mock("../../shared/appearanceRuntime", () => ({ initializeAppearance: () => Promise.resolve() }));
vi.mock("../../boot/rendererDiagnostics", () => ({ installRendererDiagnostics: () => undefined }));
vi.mock("../../boot/appBootstrap", () => ({
  startApplication: () => {
    page.started += 1;
  },
}));
vi.mock("../../shared/performanceSampling", () => ({
  initializePerformanceSampler: () => Promise.resolve({ enabled: true, mode: "warmStart" }),
  reportPerformanceMilestone: (milestone: string) => {
    page.milestones.push(milestone);
    return Promise.resolve();
  },
  schedulePerformanceAfterPaint: (callback: () => void) => {
    page.painted = callback;
    return () => undefined;
  },
}));

async function startWindow(search: string): Promise<typeof import("../../boot/entry")> {
  vi.stubGlobal("window", { location: { search }, setTimeout: globalThis.setTimeout });
  return import("../../boot/entry");
}

/** Lets the promise chains of the entry script (and the dynamic imports) run. */
async function settle(): Promise<void> {
  for (let i = 0; i < 20; i += 1) await vi.advanceTimersByTimeAsync(0);
}

describe("entry script", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.resetModules();
    Object.assign(page, {
      insideShell: true,
      shellReady: () => Promise.resolve(null),
      calls: [],
      started: 0,
      milestones: [],
      painted: null,
    });
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it("loads the main window's bundle only after the shown shell was painted", async () => {
    await startWindow("");
    await settle();
    expect(page.calls).toContain("main_startup_shell_ready");
    expect(page.painted).not.toBeNull();
    expect(page.started).toBe(0);

    page.painted?.();
    await settle();
    expect(page.milestones).toEqual(["startupFirstContent"]);
    expect(page.started).toBe(1);

    // The fallback that follows finds the bundle requested already.
    await vi.advanceTimersByTimeAsync(5000);
    expect(page.started).toBe(1);
  });

  it.each([
    ["a refused handshake", () => Promise.reject(new Error("MAIN_STARTUP_UNAVAILABLE")), 0],
    ["a handshake that never answers", () => new Promise<unknown>(() => undefined), 1000],
  ])("loads the main window's bundle after %s", async (_, shellReady, waitMs) => {
    page.shellReady = shellReady;
    const entry = await startWindow("");
    expect(entry.kBundleAfterShellWaitMs).toBe(1000);
    await settle();
    if (waitMs > 0) {
      expect(page.started).toBe(0);
      await vi.advanceTimersByTimeAsync(waitMs);
      await settle();
    }
    expect(page.started).toBe(1);
    expect(page.milestones).toEqual([]);
  });

  it.each([
    ["the quick-capture window", "?window=quick-capture", true],
    ["an export window", "?window=document-export&operationId=x", true],
    ["the main page outside the shell", "", false],
  ])("loads the bundle at once in %s, without a handshake", async (_, search, insideShell) => {
    page.insideShell = insideShell;
    await startWindow(search);
    await settle();
    expect(page.started).toBe(1);
    expect(page.calls).not.toContain("main_startup_shell_ready");
  });
});
