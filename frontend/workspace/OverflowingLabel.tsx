// A label that shows a title too wide for its row: the full text as tooltip,
// and while the enclosing button is hovered or focused the text scrolls to
// its end at 34 px/s, rests, scrolls back, rests, and repeats.

import { useEffect, useLayoutEffect, useRef, useState } from "react";

const kSpeed = 34; // pixels per second
const kRestMs = 700;
const kDelayMs = 450;

function prefersReducedMotion(): boolean {
  return typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
}

export function OverflowingLabel(props: { readonly text: string; readonly disabled?: boolean }) {
  const outer = useRef<HTMLSpanElement>(null);
  const inner = useRef<HTMLSpanElement>(null);
  const [overflow, setOverflow] = useState(0);

  useLayoutEffect(() => {
    const measure = () => {
      if (!outer.current || !inner.current) return;
      const d = Math.ceil(inner.current.scrollWidth - outer.current.clientWidth);
      setOverflow(d > 0 ? d : 0);
    };
    measure();
    if (typeof ResizeObserver !== "function") return;
    const observer = new ResizeObserver(measure);
    if (outer.current) observer.observe(outer.current);
    if (inner.current) observer.observe(inner.current);
    return () => observer.disconnect();
  }, [props.text]);

  useEffect(() => {
    const text = inner.current;
    const host = outer.current?.closest("button") ?? outer.current;
    if (!text || !host || overflow <= 0 || props.disabled || prefersReducedMotion() || typeof text.animate !== "function") return;
    let animation: Animation | null = null;
    const start = () => {
      if (animation) return;
      const travel = (overflow / kSpeed) * 1000;
      const cycle = 2 * travel + 2 * kRestMs;
      animation = text.animate(
        [
          { transform: "translateX(0)", offset: 0 },
          { transform: `translateX(-${overflow}px)`, offset: travel / cycle },
          { transform: `translateX(-${overflow}px)`, offset: (travel + kRestMs) / cycle },
          { transform: "translateX(0)", offset: (2 * travel + kRestMs) / cycle },
          { transform: "translateX(0)", offset: 1 },
        ],
        { duration: cycle, delay: kDelayMs, iterations: Infinity },
      );
    };
    const stop = () => {
      if (host.matches(":hover") || host.contains(document.activeElement)) return;
      animation?.cancel();
      animation = null;
    };
    host.addEventListener("pointerenter", start);
    host.addEventListener("focusin", start);
    host.addEventListener("pointerleave", stop);
    host.addEventListener("focusout", stop);
    return () => {
      host.removeEventListener("pointerenter", start);
      host.removeEventListener("focusin", start);
      host.removeEventListener("pointerleave", stop);
      host.removeEventListener("focusout", stop);
      animation?.cancel();
    };
  }, [overflow, props.disabled]);

  return (
    <span ref={outer} className="overflowing-label" title={overflow > 0 ? props.text : undefined}>
      <span ref={inner} className="overflowing-label-text">
        {props.text}
      </span>
    </span>
  );
}
