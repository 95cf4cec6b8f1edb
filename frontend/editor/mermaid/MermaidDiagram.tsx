// MermaidDiagram: a diagram drawn from its source, re-rendered whenever the
// source or the appearance changes (a result of an earlier render is
// ignored). While it draws it says so; when it cannot draw, it shows the
// source instead. It reports when it has settled, for the export window.

import { useEffect, useState, useSyncExternalStore } from "react";
import { getAppearanceState, subscribeAppearance } from "../../shared/appearanceRuntime";
import type { DiagramAppearance } from "./palette";
import { mermaidRenderer } from "./render";

type DiagramState = { readonly phase: "loading" } | { readonly phase: "ready"; readonly svg: string } | { readonly phase: "failed" };

export interface MermaidDiagramProps {
  readonly source: string;
  readonly appearance?: DiagramAppearance;
  readonly onSettled?: (outcome: "ready" | "failed") => void;
}

function useResolvedAppearance(): DiagramAppearance {
  return useSyncExternalStore(subscribeAppearance, () => getAppearanceState().resolved);
}

export function MermaidDiagram({ source, appearance, onSettled }: MermaidDiagramProps) {
  const resolved = useResolvedAppearance();
  const effective = appearance ?? resolved;
  const [state, setState] = useState<DiagramState>({ phase: "loading" });

  useEffect(() => {
    let current = true;
    setState({ phase: "loading" });
    mermaidRenderer()
      .render(source, effective)
      .then(
        (rendered) => {
          if (!current) return;
          setState({ phase: "ready", svg: rendered.svg });
          onSettled?.("ready");
        },
        () => {
          if (!current) return;
          setState({ phase: "failed" });
          onSettled?.("failed");
        },
      );
    return () => {
      current = false;
    };
    // onSettled is a report, not an input of the drawing.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [source, effective]);

  if (state.phase === "loading")
    return (
      <div className="mermaid-diagram mermaid-diagram--loading" role="status">
        正在绘制图表…
      </div>
    );
  if (state.phase === "failed")
    return (
      <div className="mermaid-diagram mermaid-diagram--failed">
        <p>图表无法渲染，已显示源码。</p>
        <pre>
          <code>{source}</code>
        </pre>
      </div>
    );
  // The SVG was sanitised (scripts, foreign content, external links and
  // event attributes removed) before it reaches the page.
  return <div className="mermaid-diagram" dangerouslySetInnerHTML={{ __html: state.svg }} />;
}
