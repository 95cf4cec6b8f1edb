// AppearanceController: keeps the light, dark or system appearance of a page
// in step with the other windows (local storage, a same-origin broadcast
// channel, and the native side's session snapshot ordered by revision) and
// with the native window's theme.
//
// The controller is written against an AppearanceEnvironment so that the
// rules can be exercised without a web view; browserAppearanceEnvironment()
// wires it to the real page.

/** Which native window's theme a page sets: the application's windows, or a document export's. */
export type AppearanceTarget = "application" | "document-export";
export type AppearancePreference = "light" | "dark" | "system";
export type ResolvedTheme = "light" | "dark";

export interface AppearanceState {
  readonly preference: AppearancePreference;
  readonly resolved: ResolvedTheme;
  readonly persisted: boolean;
}

export interface AppearanceSessionSnapshot {
  readonly preference: AppearancePreference;
  readonly persisted: boolean;
}

export interface AppearanceSessionUpdate extends AppearanceSessionSnapshot {
  readonly revision: number;
}

export const kAppearanceStorageKey = "orvo-plen.appearance.v1";
export const kAppearanceChannelName = "orvo-plen.appearance.v1.channel";
export const kDarkSchemeQuery = "(prefers-color-scheme: dark)";
export const kInitialAppearanceState: AppearanceState = { preference: "system", resolved: "light", persisted: true };

export function isAppearancePreference(value: unknown): value is AppearancePreference {
  return value === "light" || value === "dark" || value === "system";
}

/** Any stored value other than the three words reads as "system". */
export function storedPreference(value: string | null | undefined): AppearancePreference {
  return isAppearancePreference(value) ? value : "system";
}

export function resolveTheme(preference: AppearancePreference, systemPrefersDark: boolean): ResolvedTheme {
  if (preference === "system") return systemPrefersDark ? "dark" : "light";
  return preference;
}

export function isAppearanceSnapshot(value: unknown): value is AppearanceSessionSnapshot {
  if (value === null || typeof value !== "object") return false;
  const candidate = value as { preference?: unknown; persisted?: unknown };
  return isAppearancePreference(candidate.preference) && typeof candidate.persisted === "boolean";
}

export function isAppearanceUpdate(value: unknown): value is AppearanceSessionUpdate {
  if (!isAppearanceSnapshot(value)) return false;
  const revision = (value as { revision?: unknown }).revision;
  return typeof revision === "number" && Number.isSafeInteger(revision) && revision >= 1;
}

/** The status line of the appearance choice in the settings. */
export function appearanceStatusText(state: AppearanceState): string {
  const theme = state.resolved === "dark" ? "暗色" : "亮色";
  return state.preference === "system" ? "跟随系统 · 当前为" + theme : "当前使用" + theme + "外观";
}

/** Shown in the settings while the choice could not be stored. */
export const kAppearanceNotStoredWarning = "外观已在本次会话生效，但暂时无法保存到这台电脑。";

/** The commands the appearance sends through its environment. */
export type AppearanceCommand = "initialize_appearance_session_snapshot" | "set_appearance_session_snapshot";

/** What the controller needs of the page and of the native side. */
export interface AppearanceEnvironment {
  readonly insideShell: boolean;
  /** Throws when local storage cannot be read. */
  readStorage(key: string): string | null;
  /** Throws when local storage cannot be written. */
  writeStorage(key: string, value: string): void;
  systemPrefersDark(): boolean;
  /** Sets the root element's `data-theme` and `color-scheme`. */
  applyRootTheme(theme: ResolvedTheme): void;
  onSystemSchemeChange(callback: () => void): void;
  /** Storage events; `key` null when local storage was cleared. */
  onStorage(callback: (key: string | null) => void): void;
  /** Window "focus" and "pageshow". */
  onFocusOrPageShow(callback: () => void): void;
  /** Opens the broadcast channel; null where there is none. May throw. */
  openChannel(onMessage: (data: unknown) => void): { post(data: unknown): void } | null;
  /** Sends one of the appearance's commands; answers its answer, decoded. */
  invoke(command: AppearanceCommand, argument: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
  /** The native window's theme; null follows the system. */
  setNativeTheme(theme: ResolvedTheme | null): Promise<unknown>;
}

export interface AppearanceController {
  initializeAppearance(target: AppearanceTarget): Promise<void>;
  getAppearanceState(): AppearanceState;
  subscribeAppearance(listener: (state: AppearanceState) => void): () => void;
  setAppearancePreference(preference: AppearancePreference): boolean;
}

export function createAppearanceController(env: AppearanceEnvironment): AppearanceController {
  let state: AppearanceState = kInitialAppearanceState;
  let target: AppearanceTarget = "application";
  // A preference that could not be stored; it wins over local storage while set.
  let unsavedOverride: AppearancePreference | null = null;
  let lastRevision = 0;
  let wired = false;
  let registration: Promise<boolean> | null = null;
  let channel: { post(data: unknown): void } | null = null;
  let reportChain: Promise<unknown> = Promise.resolve();
  let nativeThemeChain: Promise<unknown> = Promise.resolve();
  const listeners = new Set<(state: AppearanceState) => void>();

  const isExport = () => target === "document-export";

  function applyState(next: AppearanceState): void {
    env.applyRootTheme(next.resolved);
    const changed = next.preference !== state.preference || next.resolved !== state.resolved || next.persisted !== state.persisted;
    state = next;
    if (!changed) return;
    for (const listener of [...listeners]) {
      try {
        listener(state);
      } catch {
        // A failing listener must not keep the others from hearing the change.
      }
    }
  }

  function setNativeTheme(): void {
    if (!env.insideShell || isExport()) return;
    const theme = state.preference === "system" ? null : state.preference;
    nativeThemeChain = nativeThemeChain.then(
      () => env.setNativeTheme(theme),
      () => env.setNativeTheme(theme),
    );
    nativeThemeChain.catch(() => undefined);
  }

  function readSnapshot(): AppearanceSessionSnapshot {
    if (unsavedOverride !== null) return { preference: unsavedOverride, persisted: false };
    try {
      return { preference: storedPreference(env.readStorage(kAppearanceStorageKey)), persisted: true };
    } catch {
      return { preference: "system", persisted: false };
    }
  }

  function applyReadSnapshot(snapshot: AppearanceSessionSnapshot): void {
    applyState({
      preference: snapshot.preference,
      resolved: resolveTheme(snapshot.preference, env.systemPrefersDark()),
      persisted: snapshot.persisted,
    });
  }

  function applySnapshot(snapshot: AppearanceSessionSnapshot): void {
    unsavedOverride = snapshot.persisted ? null : snapshot.preference;
    applyReadSnapshot(snapshot);
    setNativeTheme();
  }

  function reevaluate(): void {
    if (isExport()) return;
    applyReadSnapshot(readSnapshot());
    setNativeTheme();
  }

  function wireOnce(): void {
    if (wired) return;
    wired = true;
    env.onSystemSchemeChange(reevaluate);
    env.onStorage((key) => {
      if (key !== null && key !== kAppearanceStorageKey) return;
      unsavedOverride = null;
      reevaluate();
    });
    env.onFocusOrPageShow(reevaluate);
    try {
      channel = env.openChannel((data) => {
        if (isAppearanceSnapshot(data)) applySnapshot({ preference: data.preference, persisted: data.persisted });
      });
    } catch {
      channel = null;
    }
  }

  function onSessionChanged(payload: unknown): void {
    if (!isAppearanceUpdate(payload) || payload.revision < lastRevision) return;
    lastRevision = payload.revision;
    applySnapshot({ preference: payload.preference, persisted: payload.persisted });
  }

  function registerSessionListener(): Promise<boolean> {
    if (!registration) {
      registration = Promise.resolve()
        .then(() => env.listen("appearance-session-changed", onSessionChanged))
        .then(
          () => true,
          () => {
            // Forgotten, so that a later start-up tries again.
            registration = null;
            return false;
          },
        );
    }
    return registration;
  }

  return {
    async initializeAppearance(requested) {
      target = requested;
      if (isExport()) {
        applyState({ preference: "light", resolved: "light", persisted: true });
        return;
      }
      wireOnce();
      const local = readSnapshot();
      applyReadSnapshot(local);
      if (!env.insideShell) {
        setNativeTheme();
        return;
      }
      await registerSessionListener();
      let answer: unknown;
      try {
        answer = await env.invoke("initialize_appearance_session_snapshot", {
          snapshot: { preference: local.preference, persisted: local.persisted },
        });
      } catch {
        answer = null;
      }
      let chosen: AppearanceSessionSnapshot = local;
      if (isAppearanceUpdate(answer) && answer.revision >= lastRevision) {
        lastRevision = answer.revision;
        chosen = { preference: answer.preference, persisted: answer.persisted };
      } else if (lastRevision > 0) {
        // An event arrived first and is newer than anything this page knows.
        return;
      }
      applySnapshot(chosen);
    },

    getAppearanceState: () => state,

    subscribeAppearance(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },

    setAppearancePreference(preference) {
      if (isExport()) return state.persisted;
      let persisted: boolean;
      try {
        env.writeStorage(kAppearanceStorageKey, preference);
        unsavedOverride = null;
        persisted = true;
      } catch {
        unsavedOverride = preference;
        persisted = false;
      }
      applyState({ preference, resolved: resolveTheme(preference, env.systemPrefersDark()), persisted });
      try {
        channel?.post({ preference, persisted });
      } catch {
        // Other windows still follow through the native side's event.
      }
      if (env.insideShell) {
        const snapshot = { preference, persisted };
        reportChain = reportChain.then(() => env.invoke("set_appearance_session_snapshot", { snapshot })).catch(() => undefined);
      }
      setNativeTheme();
      return persisted;
    },
  };
}
