// Heights of pinned parts of the window around the agent layer, published as
// CSS variables of the page. The composer dock's (--composer-dock-height) and
// the workspace toolbar's (--workspace-toolbar-height): a task drawer laid
// over the document (a narrow window) lies between them, so it never covers
// the composer and its send button, nor the document's toolbar ("撤销", the
// history). The task drawer's sticky footer's (--task-footer-height): the
// drawer keeps that much scroll padding, so that a control brought into view
// (by Tab or by a script) lands above the footer, not under it.

import { useLayoutEffect, type RefObject } from "react";

function usePublishedHeight(ref: RefObject<HTMLElement | null>, variable: string): void {
  useLayoutEffect(() => {
    const element = ref.current;
    const root = document.documentElement;
    if (!element) return;
    const publish = () => root.style.setProperty(variable, `${Math.ceil(element.getBoundingClientRect().height)}px`);
    publish();
    const observer = typeof ResizeObserver === "function" ? new ResizeObserver(publish) : null;
    observer?.observe(element);
    return () => {
      observer?.disconnect();
      root.style.removeProperty(variable);
    };
  }, [ref, variable]);
}

export function useComposerDockHeight(ref: RefObject<HTMLElement | null>): void {
  usePublishedHeight(ref, "--composer-dock-height");
}

export function useTaskFooterHeight(ref: RefObject<HTMLElement | null>): void {
  usePublishedHeight(ref, "--task-footer-height");
}

export function useWorkspaceToolbarHeight(ref: RefObject<HTMLElement | null>): void {
  usePublishedHeight(ref, "--workspace-toolbar-height");
}
