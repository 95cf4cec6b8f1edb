// MermaidDiagram: a diagram drawn from its source, re-rendered whenever the
// source or the appearance changes (a result of an earlier render is
// ignored). While it draws the first time it says so; while it draws again it
// keeps showing the drawing before, so that what stands below it keeps its
// place as a label is typed. When it cannot draw, it shows the source instead.
// It reports when it has settled, for the export window, which also names the
// typeface of its labels.

import { useEffect, useEffectEvent, useState, useSyncExternalStore } from "react";
import { getAppearanceState, subscribeAppearance } from "../../shared/appearanceRuntime";
import type { DiagramAppearance } from "./palette";
import { mermaidRenderer } from "./render";

type DiagramState = { readonly phase: "loading" } | { readonly phase: "ready"; readonly svg: string } | { readonly phase: "failed" };

export interface MermaidDiagramProps {
  readonly source: string;
  readonly appearance?: DiagramAppearance;
  /** The labels' font stack; the windows' diagram typeface when absent. */
  readonly fontFamily?: string;
  readonly onSettled?: (outcome: "ready" | "failed") => void;
}

function useResolvedAppearance(): DiagramAppearance {
  return useSyncExternalStore(subscribeAppearance, () => getAppearanceState().resolved);
}

export function MermaidDiagram({ source, appearance, fontFamily, onSettled }: MermaidDiagramProps) {
  const resolved = useResolvedAppearance();
  const effective = appearance ?? resolved;
  // The last drawing that settled: of one source in one appearance and typeface.
  const [drawn, setDrawn] = useState<{
    readonly source: string;
    readonly appearance: DiagramAppearance;
    readonly fontFamily: string | undefined;
    readonly state: DiagramState;
  } | null>(null);
  // Another source (a label being typed) or appearance draws while the drawing before stays: a
  // placeholder in its place would move everything below it up and back at each keystroke.
  const upToDate = drawn?.source === source && drawn.appearance === effective && drawn.fontFamily === fontFamily;
  const state: DiagramState = drawn?.state ?? { phase: "loading" };
  // The report is no input of the drawing: the latest one is told.
  const settled = useEffectEvent((outcome: "ready" | "failed") => onSettled?.(outcome));

  useEffect(() => {
    let current = true;
    mermaidRenderer()
      .render(source, effective, fontFamily)
      .then(
        (rendered) => {
          if (!current) return;
          setDrawn({ source, appearance: effective, fontFamily, state: { phase: "ready", svg: rendered.svg } });
          settled("ready");
        },
        () => {
          if (!current) return;
          setDrawn({ source, appearance: effective, fontFamily, state: { phase: "failed" } });
          settled("failed");
        },
      );
    return () => {
      current = false;
    };
  }, [source, effective, fontFamily]);

  if (state.phase === "loading")
    return (
      <div className="mermaid-diagram mermaid-diagram--loading" role="status">
        正在绘制图表…
      </div>
    );
  if (state.phase === "failed")
    return (
      <div className="mermaid-diagram mermaid-diagram--failed" aria-busy={!upToDate || undefined}>
        <p>图表无法渲染，已显示源码。</p>
        <pre>
          <code>{source}</code>
        </pre>
      </div>
    );
  // The SVG was sanitised (scripts, foreign content, external links and
  // event attributes removed) before it reaches the page.
  return <div className="mermaid-diagram" aria-busy={!upToDate || undefined} dangerouslySetInnerHTML={{ __html: state.svg }} />;
}
