// Every window loads the same page; its address says which window it is.

import type { AppearanceTarget } from "../shared/appearance";

export interface WindowAddress {
  /** The "window" query parameter; null when absent (the main window). */
  readonly window: string | null;
  readonly operationId: string | null;
}

export type PageToMount =
  { readonly page: "workspace" } | { readonly page: "quick-capture" } | { readonly page: "document-export"; readonly operationId: string };

export function readWindowAddress(search: string): WindowAddress {
  const params = new URLSearchParams(search);
  return { window: params.get("window"), operationId: params.get("operationId") };
}

/** The main window's address has no "window" parameter at all. */
export function isMainWindow(address: WindowAddress): boolean {
  return address.window === null;
}

export function isExportWindow(address: WindowAddress): boolean {
  return address.window === "document-export";
}

export function appearanceTargetFor(address: WindowAddress): AppearanceTarget {
  return isExportWindow(address) ? "document-export" : "application";
}

/** The class the application bundle puts on the root element, if any. */
export function rootClassFor(address: WindowAddress): string | null {
  if (address.window === "quick-capture") return "quick-capture-window";
  if (address.window === "document-export") return "document-export-window";
  return null;
}

/** Every window but an export window samples performance. */
export function samplesPerformance(address: WindowAddress): boolean {
  return !isExportWindow(address);
}

export function pageFor(address: WindowAddress): PageToMount {
  if (address.window === "quick-capture") return { page: "quick-capture" };
  if (address.window === "document-export" && address.operationId !== null) {
    return { page: "document-export", operationId: address.operationId };
  }
  return { page: "workspace" };
}
