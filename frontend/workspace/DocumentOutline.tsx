// The open document's heading outline: docked beside the canvas when the
// stage is wide enough, else an overlay that starts collapsed.

import { useKeyChanged } from "../shared/keyChange";
import { useCallback, useEffect, useMemo, useRef, useState, type RefObject } from "react";
import { rowTop } from "../editor/lightRows";
import { outlineMode, type OutlineEntry } from "./outline";
import { jumpToRow } from "./outlineJump";

const kCollapsedKey = "orvo-plen.document-outline.collapsed";
const kActiveOffset = 96;
/**
 * An outline longer than this (a long imported document has tens of thousands of headings) shows
 * only the entries in sight of its list, each one line high: every entry an element of its own
 * would cost the page more than the document itself.
 */
const kWindowedEntries = 300;
/** The height of one entry of a windowed outline, in pixels (the stylesheet's too). */
const kEntryHeight = 22;
/** Entries made beyond each edge of a windowed outline's sight. */
const kOverscan = 20;
/** What the outline shows besides its list (the toggle, the margins), in pixels. */
const kOutlineChrome = 56;
/** Entries looked at past one whose heading has no row, before the search goes the other way. */
const kProbedEntries = 8;

function readDockedCollapsed(): boolean {
  try {
    return localStorage.getItem(kCollapsedKey) === "1";
  } catch {
    return false;
  }
}

function writeDockedCollapsed(collapsed: boolean): void {
  try {
    localStorage.setItem(kCollapsedKey, collapsed ? "1" : "0");
  } catch {
    // Ignored like every storage failure.
  }
}

function prefersReducedMotion(): boolean {
  return typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
}

export function DocumentOutline(props: {
  readonly documentId: string;
  readonly entries: readonly OutlineEntry[];
  readonly stage: RefObject<HTMLElement | null>;
  readonly stageWidth: number;
  /** The row of a block the editor has not made yet, made at once. */
  readonly reveal?: (blockId: string) => HTMLElement | null;
}) {
  const { entries } = props;
  const mode = outlineMode(props.stageWidth, entries.length);
  const [dockedCollapsed, setDockedCollapsed] = useState(readDockedCollapsed);
  const [overlayCollapsed, setOverlayCollapsed] = useState(true);
  const [active, setActive] = useState<string | null>(null);
  const [stageHeight, setStageHeight] = useState(0);
  const [listTop, setListTop] = useState(0);
  const element = useRef<HTMLElement>(null);
  const toggle = useRef<HTMLButtonElement>(null);
  const collapsed = mode === "docked" ? dockedCollapsed : overlayCollapsed;

  // Another document starts with the overlay outline closed.
  if (useKeyChanged(props.documentId)) setOverlayCollapsed(true);

  // The active entry: the last heading whose row top is at most 96 px below the stage's top (where
  // a row not made yet would stand, for a heading of a long document far from what was seen).
  useEffect(() => {
    const stage = props.stage.current;
    if (!stage) return;
    let frame = 0;
    const compute = () => {
      frame = 0;
      const top = stage.getBoundingClientRect().top;
      let current: string | null = entries[0]?.blockId ?? null;
      // Rows stand in document order, so their tops grow with the entries: the active one is
      // found by halving, a few rows looked up where a long outline has tens of thousands. A
      // heading without a row (hidden for a moment) is passed over for the next one.
      let low = 0;
      let high = entries.length - 1;
      while (low <= high) {
        const middle = (low + high) >> 1;
        let probe = middle;
        let at: number | null = null;
        for (; probe <= Math.min(high, middle + kProbedEntries); probe++) {
          at = rowTop(stage, entries[probe]!.blockId, entries[probe]!.index);
          if (at !== null) break;
        }
        if (at !== null && at - top <= kActiveOffset) {
          current = entries[probe]!.blockId;
          low = probe + 1;
        } else {
          high = middle - 1;
        }
      }
      setActive(current);
    };
    const schedule = () => {
      if (frame === 0) frame = requestAnimationFrame(compute);
    };
    compute();
    stage.addEventListener("scroll", schedule, { passive: true });
    window.addEventListener("resize", schedule);
    // Rows measured anew (the window narrowed, a picture came in) move the headings without a scroll.
    const content = typeof ResizeObserver === "function" ? new ResizeObserver(schedule) : null;
    for (const child of stage.children) content?.observe(child);
    return () => {
      stage.removeEventListener("scroll", schedule);
      window.removeEventListener("resize", schedule);
      content?.disconnect();
      if (frame !== 0) cancelAnimationFrame(frame);
    };
  }, [entries, props.stage]);

  // The list scrolls within the stage's height, so that every entry can be reached.
  useEffect(() => {
    const stage = props.stage.current;
    if (!stage) return;
    const measure = () => setStageHeight(stage.clientHeight);
    measure();
    if (typeof ResizeObserver !== "function") {
      window.addEventListener("resize", measure);
      return () => window.removeEventListener("resize", measure);
    }
    const observer = new ResizeObserver(measure);
    observer.observe(stage);
    return () => observer.disconnect();
  }, [props.stage]);

  // The overlay collapses on a press outside it or on Escape.
  useEffect(() => {
    if (mode !== "overlay" || overlayCollapsed) return;
    const onPointerDown = (event: PointerEvent) => {
      if (element.current?.contains(event.target as Node)) return;
      setOverlayCollapsed(true);
    };
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      setOverlayCollapsed(true);
      // From inside the outline the focus goes back to its toggle, where it stands now: the stage
      // is not scrolled to it. Elsewhere (a block the person types in) the key goes on to do its own.
      if (!element.current?.contains(document.activeElement)) return;
      event.preventDefault();
      toggle.current?.focus({ preventScroll: true });
    };
    document.addEventListener("pointerdown", onPointerDown, true);
    document.addEventListener("keydown", onKeyDown, true);
    return () => {
      document.removeEventListener("pointerdown", onPointerDown, true);
      document.removeEventListener("keydown", onKeyDown, true);
    };
  }, [mode, overlayCollapsed]);

  const setCollapsed = (value: boolean) => {
    if (mode === "docked") {
      setDockedCollapsed(value);
      writeDockedCollapsed(value);
    } else {
      setOverlayCollapsed(value);
    }
  };

  // The jump under way, corrected until its heading stands where it should; a new jump ends it.
  const jump = useRef<(() => void) | null>(null);
  useEffect(() => () => jump.current?.(), []);
  const goTo = (blockId: string) => {
    jump.current?.();
    jump.current = null;
    const stage = props.stage.current;
    const { reveal } = props;
    const row = () => stage?.querySelector<HTMLElement>(`[data-block-id="${CSS.escape(blockId)}"]`) ?? reveal?.(blockId) ?? null;
    if (stage) jump.current = jumpToRow(stage, row, !prefersReducedMotion());
    setActive(blockId);
  };

  const count = entries.length;
  const listHeight = stageHeight > 0 ? Math.max(4 * kEntryHeight, stageHeight - kOutlineChrome) : undefined;
  const windowed = count > kWindowedEntries;
  const first = windowed ? Math.max(0, Math.floor(listTop / kEntryHeight) - kOverscan) : 0;
  const last = windowed ? Math.min(count, Math.ceil((listTop + (listHeight ?? 0)) / kEntryHeight) + kOverscan) : count;
  // A list made anew (the outline expanded again, another document) starts where it stands.
  const listElement = useRef<HTMLOListElement | null>(null);
  const list = useCallback((made: HTMLOListElement | null) => {
    listElement.current = made;
    if (made) setListTop(made.scrollTop);
  }, []);

  // The active entry stays in the list's sight: a list opened far down a long document shows where
  // the stage stands, and follows it as the stage scrolls. Scrolling the list itself moves nothing.
  const activeIndex = useMemo(() => (active === null ? -1 : entries.findIndex((entry) => entry.blockId === active)), [entries, active]);
  useEffect(() => {
    const element = listElement.current;
    if (!element || activeIndex < 0 || element.clientHeight <= 0) return;
    let top = activeIndex * kEntryHeight;
    let height = kEntryHeight;
    if (!windowed) {
      const entry = element.querySelector('[aria-current="location"]');
      if (!entry) return;
      const box = entry.getBoundingClientRect();
      top = box.top - element.getBoundingClientRect().top + element.scrollTop;
      height = box.height;
    }
    const sight = element.clientHeight;
    if (top >= element.scrollTop && top + height <= element.scrollTop + sight) return;
    element.scrollTop = Math.max(0, top - (sight - height) / 2);
    setListTop(element.scrollTop);
  }, [activeIndex, collapsed, windowed, listHeight]);
  const spacer = (hidden: number) => (hidden > 0 ? <li aria-hidden="true" style={{ height: hidden * kEntryHeight }} /> : null);

  const outline = (
    <nav
      ref={element}
      className={`document-outline outline-${mode}${collapsed ? " is-collapsed" : ""}`}
      aria-label="章节目录"
      data-outline-mode={mode}
    >
      <button
        ref={toggle}
        type="button"
        className="outline-toggle"
        aria-expanded={!collapsed}
        title={collapsed ? "章节目录" : undefined}
        onClick={() => setCollapsed(!collapsed)}
      >
        {collapsed ? "展开章节目录" : "收起章节目录"}
      </button>
      {!collapsed ? (
        entries.length === 0 ? (
          <p className="outline-empty">将段落设为标题后，会在这里生成章节目录。</p>
        ) : (
          <ol
            ref={list}
            className={`outline-entries${windowed ? " is-windowed" : ""}`}
            style={listHeight === undefined ? undefined : { maxHeight: listHeight }}
            onScroll={windowed ? (event) => setListTop(event.currentTarget.scrollTop) : undefined}
          >
            {spacer(first)}
            {entries.slice(first, last).map((entry) => (
              <li key={entry.blockId} className={`outline-level-${entry.level}`}>
                <button
                  type="button"
                  className="outline-entry"
                  aria-current={active === entry.blockId ? "location" : undefined}
                  onClick={() => goTo(entry.blockId)}
                >
                  {entry.text}
                </button>
              </li>
            ))}
            {spacer(count - last)}
          </ol>
        )
      ) : null}
    </nav>
  );
  // The overlay hangs from an anchor that keeps to the stage's top as it scrolls (see the stylesheet).
  return mode === "overlay" ? <div className="outline-overlay-anchor">{outline}</div> : outline;
}
