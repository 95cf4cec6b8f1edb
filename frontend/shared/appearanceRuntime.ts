// The page's one AppearanceController, wired to the web view and the shell.

import { callCommand, decodeCommandAnswer, invokeCommand, listenEvent } from "../client/invoke";
import { currentWindowLabel, isInsideShell } from "../client/transport";
import {
  createAppearanceController,
  kAppearanceChannelName,
  kDarkSchemeQuery,
  type AppearanceController,
  type AppearanceEnvironment,
} from "./appearance";

export function browserAppearanceEnvironment(): AppearanceEnvironment {
  const media = typeof window.matchMedia === "function" ? window.matchMedia(kDarkSchemeQuery) : null;
  return {
    insideShell: isInsideShell(),
    readStorage: (key) => window.localStorage.getItem(key),
    writeStorage: (key, value) => window.localStorage.setItem(key, value),
    systemPrefersDark: () => media?.matches ?? false,
    applyRootTheme: (theme) => {
      const root = document.documentElement;
      root.dataset.theme = theme;
      root.style.colorScheme = theme;
    },
    onSystemSchemeChange: (callback) => media?.addEventListener("change", callback),
    onStorage: (callback) => window.addEventListener("storage", (event) => callback(event.key)),
    onFocusOrPageShow: (callback) => {
      window.addEventListener("focus", callback);
      window.addEventListener("pageshow", callback);
    },
    openChannel: (onMessage) => {
      if (typeof BroadcastChannel !== "function") return null;
      const channel = new BroadcastChannel(kAppearanceChannelName);
      channel.addEventListener("message", (event) => onMessage(event.data));
      return { post: (data) => channel.postMessage(data) };
    },
    invoke: (command, argument) => invokeCommand(command, argument).then((answer) => decodeCommandAnswer(command, answer)),
    listen: (event, handler) => listenEvent(event, (delivery) => handler(delivery.payload)),
    setNativeTheme: (theme) => callCommand("plugin:window|set_theme", { label: currentWindowLabel(), value: theme }),
  };
}

let controller: AppearanceController | null = null;

function appearanceController(): AppearanceController {
  controller ??= createAppearanceController(browserAppearanceEnvironment());
  return controller;
}

export const initializeAppearance: AppearanceController["initializeAppearance"] = (target) =>
  appearanceController().initializeAppearance(target);
export const getAppearanceState: AppearanceController["getAppearanceState"] = () => appearanceController().getAppearanceState();
export const subscribeAppearance: AppearanceController["subscribeAppearance"] = (listener) =>
  appearanceController().subscribeAppearance(listener);
export const setAppearancePreference: AppearanceController["setAppearancePreference"] = (preference) =>
  appearanceController().setAppearancePreference(preference);
