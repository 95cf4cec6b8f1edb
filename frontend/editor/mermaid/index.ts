// Mermaid diagrams for the block editor, the task views and the export
// window: validation, rendering through one queue, sanitising, the visual
// flowchart editor and the PNG assets of a DOCX export.

export { mermaidSourceOf, normalizeMermaidSource, validateMermaidSource } from "./validation";
export type { DiagramBlockInput, MermaidRejection, MermaidValidation } from "./validation";
export { kDiagramPalettes, mermaidConfiguration } from "./palette";
export type { DiagramAppearance, DiagramPalette } from "./palette";
export { sanitizeMermaidSvg, kDiagramAriaLabel } from "./sanitize";
export type { SanitizedSvg } from "./sanitize";
export { MermaidRenderer, mermaidRenderer, kRenderTimedOut } from "./render";
export { addNode, nextNodeId, parseFlowchart, relabelGroup, relabelNode, removeNode, writeFlowchart } from "./flowchartModel";
export type { FlowchartModel, FlowchartNode, FlowchartGroup, FlowchartEdge } from "./flowchartModel";
export { buildDiagramAssets, browserDiagramAssetEnvironment, rasterSize } from "./diagramAssets";
export type { DiagramAssetInput, DiagramAssetEnvironment } from "./diagramAssets";
export { MermaidDiagram } from "./MermaidDiagram";
export { FlowchartEditor, kComplexSyntaxNotice } from "./FlowchartEditor";
