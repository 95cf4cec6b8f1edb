import { describe, expect, it } from "vitest";
import {
  appearanceStatusText,
  createAppearanceController,
  isAppearanceSnapshot,
  isAppearanceUpdate,
  kAppearanceStorageKey,
  resolveTheme,
  storedPreference,
  type AppearanceEnvironment,
  type AppearanceState,
  type ResolvedTheme,
} from "../../shared/appearance";

/** A scripted page and native side for one controller. */
class FakePage {
  storage = new Map<string, string>();
  readFails = false;
  writeFails = false;
  systemDark = false;
  insideShell = true;
  rootTheme: ResolvedTheme | null = null;
  calls: Array<{ command: string; argument: Record<string, unknown> }> = [];
  nativeThemes: Array<ResolvedTheme | null> = [];
  posted: unknown[] = [];
  initializeAnswer: () => Promise<unknown> = () => Promise.resolve(null);
  onSetSnapshot: (snapshot: { preference: string; persisted: boolean }) => void = () => undefined;
  private sessionHandler: ((payload: unknown) => void) | null = null;
  private schemeCallbacks: Array<() => void> = [];
  private storageCallbacks: Array<(key: string | null) => void> = [];
  private focusCallbacks: Array<() => void> = [];
  private channelHandler: ((data: unknown) => void) | null = null;

  env(): AppearanceEnvironment {
    return {
      insideShell: this.insideShell,
      readStorage: (key) => {
        if (this.readFails) throw new Error("storage unavailable");
        return this.storage.get(key) ?? null;
      },
      writeStorage: (key, value) => {
        if (this.writeFails) throw new Error("quota");
        this.storage.set(key, value);
      },
      systemPrefersDark: () => this.systemDark,
      applyRootTheme: (theme) => {
        this.rootTheme = theme;
      },
      onSystemSchemeChange: (callback) => this.schemeCallbacks.push(callback),
      onStorage: (callback) => this.storageCallbacks.push(callback),
      onFocusOrPageShow: (callback) => this.focusCallbacks.push(callback),
      openChannel: (onMessage) => {
        this.channelHandler = onMessage;
        return { post: (data) => this.posted.push(data) };
      },
      invoke: (command, argument) => {
        this.calls.push({ command, argument });
        if (command === "initialize_appearance_session_snapshot") return this.initializeAnswer();
        if (command === "set_appearance_session_snapshot") {
          this.onSetSnapshot(argument.snapshot as { preference: string; persisted: boolean });
        }
        return Promise.resolve(null);
      },
      listen: (_event, handler) => {
        this.sessionHandler = handler;
        return Promise.resolve(() => undefined);
      },
      setNativeTheme: (theme) => {
        this.nativeThemes.push(theme);
        return Promise.resolve(null);
      },
    };
  }

  emitSession(payload: unknown) {
    this.sessionHandler?.(payload);
  }
  changeSystemScheme(dark: boolean) {
    this.systemDark = dark;
    for (const callback of this.schemeCallbacks) callback();
  }
  storageEvent(key: string | null) {
    for (const callback of this.storageCallbacks) callback(key);
  }
  broadcast(data: unknown) {
    this.channelHandler?.(data);
  }
  commands() {
    return this.calls.map((call) => call.command);
  }
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("appearance resolution", () => {
  it.each([
    ["light", false, "light"],
    ["dark", false, "dark"],
    ["system", false, "light"],
    ["system", true, "dark"],
    ["light", true, "light"],
  ] as const)("%s with system dark %s resolves %s", (preference, dark, expected) => {
    expect(resolveTheme(preference, dark)).toBe(expected);
  });

  it.each([
    ["dark", "dark"],
    ["light", "light"],
    ["system", "system"],
    ["Dark", "system"],
    ["", "system"],
    [null, "system"],
  ] as const)("stored %j reads as %s", (stored, expected) => {
    expect(storedPreference(stored)).toBe(expected);
  });

  it.each([
    [{ preference: "dark", persisted: true }, true, false],
    [{ preference: "dark", persisted: true, revision: 1 }, true, true],
    [{ preference: "dark", persisted: true, revision: 2 ** 53 - 1 }, true, true],
    [{ preference: "dark", persisted: true, revision: 2 ** 53 }, true, false],
    [{ preference: "dark", persisted: true, revision: 0 }, true, false],
    [{ preference: "dark", persisted: true, revision: 1.5 }, true, false],
    [{ preference: "dark", persisted: true, revision: "3" }, true, false],
    [{ preference: "auto", persisted: true, revision: 1 }, false, false],
    [{ preference: "dark", persisted: "yes", revision: 1 }, false, false],
    [null, false, false],
  ])("validates %j", (value, snapshot, update) => {
    expect(isAppearanceSnapshot(value)).toBe(snapshot);
    expect(isAppearanceUpdate(value)).toBe(update);
  });

  it.each([
    [{ preference: "system", resolved: "dark", persisted: true }, "跟随系统 · 当前为暗色"],
    [{ preference: "system", resolved: "light", persisted: true }, "跟随系统 · 当前为亮色"],
    [{ preference: "dark", resolved: "dark", persisted: false }, "当前使用暗色外观"],
    [{ preference: "light", resolved: "light", persisted: true }, "当前使用亮色外观"],
  ] as const)("status line of %j", (state, text) => {
    expect(appearanceStatusText(state as AppearanceState)).toBe(text);
  });
});

describe("AppearanceController", () => {
  it("starts from the stored preference and reports it to the native side", async () => {
    const page = new FakePage();
    page.storage.set(kAppearanceStorageKey, "dark");
    const controller = createAppearanceController(page.env());
    await controller.initializeAppearance("application");
    expect(controller.getAppearanceState()).toEqual({ preference: "dark", resolved: "dark", persisted: true });
    expect(page.rootTheme).toBe("dark");
    expect(page.calls[0]).toEqual({
      command: "initialize_appearance_session_snapshot",
      argument: { snapshot: { preference: "dark", persisted: true } },
    });
    expect(page.nativeThemes.at(-1)).toBe("dark");
  });

  it("keeps an export window light and silent", async () => {
    const page = new FakePage();
    page.storage.set(kAppearanceStorageKey, "dark");
    page.systemDark = true;
    const controller = createAppearanceController(page.env());
    await controller.initializeAppearance("document-export");
    expect(controller.getAppearanceState()).toEqual({ preference: "light", resolved: "light", persisted: true });
    expect(page.rootTheme).toBe("light");
    expect(page.calls).toEqual([]);
    expect(page.nativeThemes).toEqual([]);
    expect(controller.setAppearancePreference("dark")).toBe(true);
    expect(page.calls).toEqual([]);
  });

  it("adopts the native side's stored update at start-up", async () => {
    const page = new FakePage();
    page.storage.set(kAppearanceStorageKey, "light");
    page.initializeAnswer = () => Promise.resolve({ preference: "dark", persisted: false, revision: 3 });
    const controller = createAppearanceController(page.env());
    await controller.initializeAppearance("application");
    expect(controller.getAppearanceState()).toEqual({ preference: "dark", resolved: "dark", persisted: false });
    // A session-only choice wins over local storage on re-evaluation.
    page.changeSystemScheme(false);
    expect(controller.getAppearanceState().preference).toBe("dark");
  });

  it("does not let a late start-up answer undo a newer event", async () => {
    const page = new FakePage();
    let answer!: (value: unknown) => void;
    page.initializeAnswer = () => new Promise((resolve) => (answer = resolve));
    const controller = createAppearanceController(page.env());
    const started = controller.initializeAppearance("application");
    await settle();
    page.emitSession({ preference: "dark", persisted: true, revision: 5 });
    answer({ preference: "light", persisted: true, revision: 4 });
    await started;
    expect(controller.getAppearanceState().preference).toBe("dark");
  });

  it("applies only updates whose revision is not below the last applied one", async () => {
    const page = new FakePage();
    const controller = createAppearanceController(page.env());
    await controller.initializeAppearance("application");
    page.emitSession({ preference: "dark", persisted: true, revision: 2 });
    page.emitSession({ preference: "light", persisted: true, revision: 1 });
    expect(controller.getAppearanceState().preference).toBe("dark");
    page.emitSession({ preference: "light", persisted: true, revision: 2 });
    expect(controller.getAppearanceState().preference).toBe("light");
    page.emitSession({ preference: "bogus", persisted: true, revision: 9 });
    page.emitSession({ preference: "dark", persisted: true });
    expect(controller.getAppearanceState().preference).toBe("light");
  });

  it("converges two windows on the choice with the higher revision", async () => {
    // The native side: a revision counter that emits every changed snapshot to all windows.
    const pages = [new FakePage(), new FakePage()];
    let revision = 0;
    let stored: { preference: string; persisted: boolean } | null = null;
    const report = (snapshot: { preference: string; persisted: boolean }) => {
      if (stored && stored.preference === snapshot.preference && stored.persisted === snapshot.persisted) return;
      stored = snapshot;
      revision += 1;
      for (const page of pages) page.emitSession({ ...snapshot, revision });
    };
    for (const page of pages) page.onSetSnapshot = report;
    const controllers = pages.map((page) => createAppearanceController(page.env()));
    await Promise.all(controllers.map((controller) => controller.initializeAppearance("application")));
    controllers[0]!.setAppearancePreference("dark");
    controllers[1]!.setAppearancePreference("light");
    await settle();
    expect(revision).toBe(2);
    for (const controller of controllers) expect(controller.getAppearanceState().preference).toBe("light");
  });

  it("keeps an unstorable choice for the session and says so", async () => {
    const page = new FakePage();
    const controller = createAppearanceController(page.env());
    await controller.initializeAppearance("application");
    page.writeFails = true;
    const seen: AppearanceState[] = [];
    controller.subscribeAppearance((state) => seen.push(state));
    expect(controller.setAppearancePreference("dark")).toBe(false);
    expect(controller.getAppearanceState()).toEqual({ preference: "dark", resolved: "dark", persisted: false });
    expect(seen).toHaveLength(1);
    expect(page.posted).toEqual([{ preference: "dark", persisted: false }]);
    await settle();
    expect(page.commands()).toContain("set_appearance_session_snapshot");
    expect(page.calls.at(-1)!.argument).toEqual({ snapshot: { preference: "dark", persisted: false } });
    // Focus re-evaluation keeps the session-only choice; clearing storage drops it.
    page.changeSystemScheme(false);
    expect(controller.getAppearanceState().preference).toBe("dark");
    page.storageEvent(null);
    expect(controller.getAppearanceState()).toEqual({ preference: "system", resolved: "light", persisted: true });
  });

  it("follows the system scheme while the preference is system", async () => {
    const page = new FakePage();
    const controller = createAppearanceController(page.env());
    await controller.initializeAppearance("application");
    expect(page.rootTheme).toBe("light");
    page.changeSystemScheme(true);
    expect(controller.getAppearanceState().resolved).toBe("dark");
    expect(page.rootTheme).toBe("dark");
    expect(page.nativeThemes.at(-1)).toBeNull();
  });

  it("applies valid broadcasts and ignores malformed ones", async () => {
    const page = new FakePage();
    const controller = createAppearanceController(page.env());
    await controller.initializeAppearance("application");
    page.broadcast({ preference: "dark", persisted: true });
    expect(controller.getAppearanceState().preference).toBe("dark");
    page.broadcast({ preference: "purple", persisted: true });
    page.broadcast("dark");
    expect(controller.getAppearanceState().preference).toBe("dark");
  });

  it("falls back to system, not persisted, when storage cannot be read", async () => {
    const page = new FakePage();
    page.readFails = true;
    page.insideShell = false;
    const controller = createAppearanceController(page.env());
    await controller.initializeAppearance("application");
    expect(controller.getAppearanceState()).toEqual({ preference: "system", resolved: "light", persisted: false });
    expect(page.calls).toEqual([]);
  });

  it("still starts when the start-up call fails", async () => {
    const page = new FakePage();
    page.storage.set(kAppearanceStorageKey, "dark");
    page.initializeAnswer = () => Promise.reject("appearance_session_unavailable");
    const controller = createAppearanceController(page.env());
    await controller.initializeAppearance("application");
    expect(controller.getAppearanceState().preference).toBe("dark");
  });
});
