// The diagram palette per appearance and the library configuration built
// from it: strict security, no HTML labels, the flowchart layout settings and
// a style sheet with rounded, shadowed nodes.

export type DiagramAppearance = "light" | "dark";

export interface ToneColors {
  readonly fill: string;
  readonly stroke: string;
  readonly text: string;
}

export interface DiagramPalette {
  readonly background: string;
  readonly primary: ToneColors;
  readonly secondary: ToneColors;
  readonly tertiary: ToneColors;
  readonly line: string;
  readonly cluster: string;
  readonly clusterBorder: string;
  readonly clusterText: string;
  readonly shadow: string;
}

export const kDiagramPalettes: Readonly<Record<DiagramAppearance, DiagramPalette>> = {
  light: {
    background: "#fbfaf6",
    primary: { fill: "#e7f2ef", stroke: "#72a99b", text: "#20312d" },
    secondary: { fill: "#eef0fa", stroke: "#8e9ac8", text: "#2f3858" },
    tertiary: { fill: "#f3edf7", stroke: "#ad94bd", text: "#493958" },
    line: "#7d918b",
    cluster: "#f7f4ec",
    clusterBorder: "#c7c9bd",
    clusterText: "#40534e",
    shadow: "rgba(45, 66, 61, 0.10)",
  },
  dark: {
    background: "#1f231f",
    primary: { fill: "#29413a", stroke: "#75a89a", text: "#e8f2ee" },
    secondary: { fill: "#30364b", stroke: "#8796c3", text: "#edf0ff" },
    tertiary: { fill: "#3b3043", stroke: "#a88dba", text: "#f5ebfa" },
    line: "#9aaca6",
    cluster: "#252922",
    clusterBorder: "#5e675e",
    clusterText: "#e6ebe6",
    shadow: "rgba(0, 0, 0, 0.28)",
  },
};

/** The tone of level n: primary, secondary, tertiary in turn. */
export function levelTone(palette: DiagramPalette, level: number): ToneColors {
  return [palette.primary, palette.secondary, palette.tertiary][level % 3]!;
}

/** The typeface of the diagrams in the windows; the export page names its own (see the export page). */
export const kDiagramFontFamily = '-apple-system, BlinkMacSystemFont, "PingFang SC", "Noto Sans CJK SC", sans-serif';

/** The library's configuration: the palette of `appearance` and labels set (and measured) in `fontFamily`. */
export function mermaidConfiguration(appearance: DiagramAppearance, fontFamily: string = kDiagramFontFamily): Record<string, unknown> {
  const palette = kDiagramPalettes[appearance];
  return {
    startOnLoad: false,
    securityLevel: "strict",
    htmlLabels: false,
    suppressErrorRendering: true,
    maxTextSize: 50_000,
    maxEdges: 500,
    theme: "base",
    fontFamily,
    themeVariables: {
      background: palette.background,
      primaryColor: palette.primary.fill,
      primaryTextColor: palette.primary.text,
      primaryBorderColor: palette.primary.stroke,
      secondaryColor: palette.secondary.fill,
      secondaryTextColor: palette.secondary.text,
      secondaryBorderColor: palette.secondary.stroke,
      tertiaryColor: palette.tertiary.fill,
      tertiaryTextColor: palette.tertiary.text,
      tertiaryBorderColor: palette.tertiary.stroke,
      lineColor: palette.line,
      clusterBkg: palette.cluster,
      clusterBorder: palette.clusterBorder,
      edgeLabelBackground: palette.background,
      fontSize: "16px",
    },
    flowchart: {
      curve: "stepBefore",
      defaultRenderer: "dagre-wrapper",
      htmlLabels: false,
      useMaxWidth: true,
      nodeSpacing: 44,
      rankSpacing: 64,
      diagramPadding: 18,
      padding: 16,
      wrappingWidth: 240,
    },
    themeCSS: [
      `.node rect, .node circle, .node ellipse, .node polygon, .node path { rx: 13px; ry: 13px; filter: drop-shadow(0 5px 10px ${palette.shadow}); }`,
      `.cluster rect { rx: 18px; ry: 18px; stroke-width: 1.2px; }`,
      `.cluster-label, .cluster-label text { font-weight: 600; fill: ${palette.clusterText}; color: ${palette.clusterText}; }`,
      `.flowchart-link, .edgePath path { stroke-width: 1.6px; stroke-linecap: round; stroke-linejoin: round; }`,
      `.label, .nodeLabel, .edgeLabel { font-weight: 500; letter-spacing: 0.01em; }`,
    ].join("\n"),
  };
}
