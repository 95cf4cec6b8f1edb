// The sidebar's layout: its width (dragged or stepped with the keys on its resize handle, folded
// when dragged narrow enough) and whether it is folded, both kept across starts; in the compact
// layout, whether its overlay is open.

import { useEffect, useRef, useState, type PointerEvent, type ReactNode } from "react";
import { clamp, kMaxSidebarWidth, kMinSidebarWidth, kSidebarKeyStep, sidebarDragStep, storedSidebarWidth } from "../layout";

const kWidthKey = "orvo-plen.sidebar-width";
const kCollapsedKey = "orvo-plen.sidebar-collapsed";

function readStored(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function writeStored(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    // Storage failures are ignored everywhere.
  }
}

export interface SidebarLayout {
  readonly width: number;
  readonly collapsed: boolean;
  readonly setCollapsed: (collapsed: boolean) => void;
  /** In the compact layout: whether the sidebar's overlay is open. */
  readonly compactOpen: boolean;
  readonly setCompactOpen: (open: boolean) => void;
  /** The resize handle beside the sidebar; none in the compact layout. */
  readonly resizeHandle: ReactNode;
}

export function useSidebarLayout(compact: boolean): SidebarLayout {
  const [width, setWidth] = useState(() => storedSidebarWidth(readStored(kWidthKey)));
  const [collapsed, setCollapsed] = useState(() => readStored(kCollapsedKey) === "true");
  const [compactOpen, setCompactOpen] = useState(false);
  const [dragging, setDragging] = useState(false);

  // The width is stored once a drag ends.
  useEffect(() => {
    if (!dragging) writeStored(kWidthKey, String(width));
  }, [width, dragging]);
  useEffect(() => writeStored(kCollapsedKey, collapsed ? "true" : "false"), [collapsed]);
  // Leaving the compact layout closes its overlay sidebar.
  if (!compact && compactOpen) setCompactOpen(false);

  const resize = useRef<{ startX: number; startWidth: number; pointer: number } | null>(null);
  const onHandlePointerDown = (event: PointerEvent<HTMLDivElement>) => {
    if (event.button !== 0) return;
    event.preventDefault();
    resize.current = { startX: event.clientX, startWidth: width, pointer: event.pointerId };
    event.currentTarget.setPointerCapture?.(event.pointerId);
    setDragging(true);
  };
  const onHandlePointerMove = (event: PointerEvent<HTMLDivElement>) => {
    const drag = resize.current;
    if (!drag) return;
    const step = sidebarDragStep(drag.startWidth, drag.startX, event.clientX);
    setWidth(step.width);
    if (step.kind === "collapse") {
      resize.current = null;
      setCollapsed(true);
      setDragging(false);
    }
  };
  const onHandlePointerUp = () => {
    if (!resize.current) return;
    resize.current = null;
    setWidth((value) => clamp(value, kMinSidebarWidth, kMaxSidebarWidth));
    setDragging(false);
  };
  const resizeHandle = compact ? null : (
    <div
      className="sidebar-resize"
      role="separator"
      aria-orientation="vertical"
      aria-label="调整侧边栏宽度"
      aria-valuemin={kMinSidebarWidth}
      aria-valuemax={kMaxSidebarWidth}
      aria-valuenow={Math.round(width)}
      tabIndex={0}
      onPointerDown={onHandlePointerDown}
      onPointerMove={onHandlePointerMove}
      onPointerUp={onHandlePointerUp}
      onPointerCancel={onHandlePointerUp}
      onKeyDown={(event) => {
        const keys: Record<string, number> = {
          ArrowLeft: width - kSidebarKeyStep,
          ArrowRight: width + kSidebarKeyStep,
          Home: kMinSidebarWidth,
          End: kMaxSidebarWidth,
        };
        const next = keys[event.key];
        if (next === undefined) return;
        event.preventDefault();
        setWidth(clamp(next, kMinSidebarWidth, kMaxSidebarWidth));
      }}
    />
  );

  return { width, collapsed, setCollapsed, compactOpen, setCompactOpen, resizeHandle };
}
