// A menu laid out by its own style sheet (under the button that opens it, or
// over it) stays inside the window: when it would reach past the window's
// bottom (or top) edge it gets the height left there and scrolls. The window
// is measured again whenever it changes size.

import { useLayoutEffect, type RefObject } from "react";

/** Space kept between a menu and the window's edge. */
export const kWindowMargin = 8;

/**
 * The tallest the box `rect` may be, border included, so that it ends
 * `kWindowMargin` inside a window `windowHeight` tall: its top stays where it
 * is when it grows down, its bottom when it grows up. Null when it fits.
 */
export function keptHeight(
  rect: { readonly top: number; readonly bottom: number },
  windowHeight: number,
  grows: "down" | "up",
): number | null {
  if (grows === "down") return rect.bottom > windowHeight - kWindowMargin ? Math.max(0, windowHeight - kWindowMargin - rect.top) : null;
  return rect.top < kWindowMargin ? Math.max(0, rect.bottom - kWindowMargin) : null;
}

/** Gives `element` the height that keeps it inside the window (see `keptHeight`), or its own. */
function fit(element: HTMLElement, grows: "down" | "up"): void {
  element.style.maxHeight = "";
  const rect = element.getBoundingClientRect();
  const height = keptHeight(rect, window.innerHeight, grows);
  if (height === null) return;
  // The style's height is the content's when padding and border come on top of it.
  const content = parseFloat(getComputedStyle(element).height);
  const frame = Number.isFinite(content) ? rect.height - content : 0;
  element.style.maxHeight = `${Math.max(0, height - frame)}px`;
}

/**
 * Keeps the menu `ref` names inside the window (see `keptHeight`) after every
 * render, when the window changes size and when the menu's own content does;
 * its style sheet lets it scroll.
 */
export function useKeptInWindow(ref: RefObject<HTMLElement | null>, grows: "down" | "up"): void {
  useLayoutEffect(() => {
    const element = ref.current;
    if (!element) return;
    const refit = () => fit(element, grows);
    refit();
    window.addEventListener("resize", refit);
    const observer = typeof ResizeObserver === "function" ? new ResizeObserver(refit) : null;
    observer?.observe(element);
    return () => {
      window.removeEventListener("resize", refit);
      observer?.disconnect();
    };
  });
}
