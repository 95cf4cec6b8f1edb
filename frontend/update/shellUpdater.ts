// The shell's side of ClientUpdater: the self-updater's check, its
// download-and-install with the download's events (sent to this window as
// "updater-download-event" while the call runs), the process restart, and the
// page's focus and visibility.

import { callCheckedCommand, callCommand, subscribeEvent } from "../client/invoke";
import { isInsideShell } from "../client/transport";
import type { DownloadEvent, UpdateHandle, UpdaterEnvironment } from "./clientUpdater";

export const kUpdaterDownloadEvent = "updater-download-event";

interface UpdateOffer {
  readonly version: string;
}

function isOffer(value: unknown): value is UpdateOffer {
  return typeof value === "object" && value !== null && typeof (value as { version?: unknown }).version === "string";
}

function isDownloadEvent(value: unknown): value is DownloadEvent {
  if (typeof value !== "object" || value === null) return false;
  const event = (value as { event?: unknown }).event;
  const data = (value as { data?: unknown }).data as { chunkLength?: unknown } | undefined;
  if (event === "Finished") return true;
  if (event === "Started") return typeof data === "object" && data !== null;
  return event === "Progress" && typeof data?.chunkLength === "number";
}

function handleOf(offer: UpdateOffer): UpdateHandle {
  return {
    version: offer.version,
    async downloadAndInstall(onEvent) {
      const subscription = subscribeEvent(kUpdaterDownloadEvent, (delivery) => {
        if (isDownloadEvent(delivery.payload)) onEvent(delivery.payload);
      });
      try {
        await subscription.registered;
        await callCommand("plugin:updater|download_and_install", {});
      } finally {
        subscription.dispose();
      }
    },
  };
}

/** The environment of the main window's ClientUpdater inside the shell. */
export function shellUpdaterEnvironment(): UpdaterEnvironment {
  return {
    insideShell: isInsideShell,
    check: () =>
      callCheckedCommand("plugin:updater|check", {}, (answer) => {
        if (answer === null) return null;
        if (!isOffer(answer)) throw new Error("更新信息无法识别");
        return handleOf(answer);
      }),
    relaunch: async () => {
      await callCommand("plugin:process|restart", {});
    },
    isVisible: () => typeof document === "undefined" || document.visibilityState === "visible",
    now: () => Date.now(),
    listen: (onFocus, onVisible) => {
      const visibility = () => {
        if (document.visibilityState === "visible") onVisible();
      };
      window.addEventListener("focus", onFocus);
      document.addEventListener("visibilitychange", visibility);
      return () => {
        window.removeEventListener("focus", onFocus);
        document.removeEventListener("visibilitychange", visibility);
      };
    },
  };
}
