// Zoom of the main window: a fixed ladder of factors, one step per key press.

export const kZoomSteps = [0.8, 0.9, 1, 1.1, 1.2, 1.3, 1.4, 1.5] as const;

export type ZoomAction = "in" | "out" | "reset";

function nearestStep(factor: number): number {
  let best = 0;
  for (let index = 1; index < kZoomSteps.length; index += 1) {
    if (Math.abs(kZoomSteps[index]! - factor) < Math.abs(kZoomSteps[best]! - factor)) best = index;
  }
  return best;
}

export function nextZoom(factor: number, action: ZoomAction): number {
  if (action === "reset") return 1;
  const index = nearestStep(factor) + (action === "in" ? 1 : -1);
  return kZoomSteps[Math.max(0, Math.min(index, kZoomSteps.length - 1))]!;
}

export interface ZoomKey {
  readonly key: string;
  /** Where the key is on the keyboard (a layout without Latin letters names K by it). */
  readonly code?: string;
  readonly ctrlKey: boolean;
  readonly metaKey: boolean;
  readonly altKey: boolean;
}

/** On Linux the command key is Control; a held Alt leaves the key alone. */
export function zoomActionOf(event: ZoomKey): ZoomAction | null {
  if (!event.ctrlKey || event.altKey) return null;
  switch (event.key) {
    case "+":
    case "=":
      return "in";
    case "-":
    case "_":
      return "out";
    case "0":
    case ")":
      return "reset";
    default:
      return null;
  }
}
