// The composer dock's height as the CSS variable --composer-dock-height of the
// page: a task drawer laid over the document (a narrow window) ends above the
// dock, so it never covers the composer and its send button.

import { useLayoutEffect, type RefObject } from "react";

const kVariable = "--composer-dock-height";

export function useComposerDockHeight(ref: RefObject<HTMLElement | null>): void {
  useLayoutEffect(() => {
    const dock = ref.current;
    const root = document.documentElement;
    if (!dock) return;
    const publish = () => root.style.setProperty(kVariable, `${Math.ceil(dock.getBoundingClientRect().height)}px`);
    publish();
    const observer = typeof ResizeObserver === "function" ? new ResizeObserver(publish) : null;
    observer?.observe(dock);
    return () => {
      observer?.disconnect();
      root.style.removeProperty(kVariable);
    };
  }, [ref]);
}
