// The library's SVG made safe and restyled before it is shown: active and
// external content removed, texts decoded, nodes coloured by their rank
// along the flow, edges given a background underlay, the root sized by its
// width and height alone and labelled for assistive technology. Throws an
// Error with a fixed message on failure.

import { kDiagramPalettes, levelTone, type DiagramAppearance } from "./palette";

export const kMaxSvgCharacters = 2_000_000;
export const kMaxDiagramNodes = 250;
export const kDiagramAriaLabel = "Mermaid 流程图";

const kRemovedElements = new Set(["script", "foreignobject", "image", "iframe", "object", "embed"]);
const kShapeElements = new Set(["rect", "circle", "ellipse", "polygon"]);

export interface SanitizedSvg {
  readonly svg: string;
  readonly width: number;
  readonly height: number;
}

function pointsOutside(value: string): boolean {
  return /url\(\s*(?!['"]?#)/i.test(value);
}

function hasClass(element: Element, name: string): boolean {
  return (element.getAttribute("class") ?? "").split(/\s+/).includes(name);
}

/** "&quot;" and numeric references (valid, non-surrogate code points) decoded. */
export function decodeSvgText(text: string): string {
  return text.replace(/&quot;|&#(x[0-9a-fA-F]+|[0-9]+);/g, (match, code: string | undefined) => {
    if (code === undefined) return '"';
    const value = code.startsWith("x") ? parseInt(code.slice(1), 16) : parseInt(code, 10);
    if (!Number.isFinite(value) || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return match;
    return String.fromCodePoint(value);
  });
}

export function flowDirection(source: string): "TB" | "LR" | "BT" | "RL" {
  const header = source
    .replace(/\r\n?/g, "\n")
    .split("\n")
    .find((line) => line.trim() !== "" && !line.trim().startsWith("%%"));
  const match = /^(?:flowchart|graph)\s+(TB|TD|BT|RL|LR)\b/i.exec(header?.trim() ?? "");
  const direction = (match?.[1] ?? "TB").toUpperCase();
  return direction === "TD" ? "TB" : (direction as "TB" | "LR" | "BT" | "RL");
}

function translation(element: Element): [number, number] {
  const match = /translate\(\s*(-?[0-9.eE+-]+)[ ,]+(-?[0-9.eE+-]+)\s*\)/.exec(element.getAttribute("transform") ?? "");
  return match ? [Number(match[1]), Number(match[2])] : [0, 0];
}

function cleanTree(root: Element): void {
  for (const element of Array.from(root.querySelectorAll("*"))) {
    if (!element.isConnected && element !== root) continue;
    const name = element.localName.toLowerCase();
    if (kRemovedElements.has(name)) {
      element.remove();
      continue;
    }
    if (name === "a") {
      element.replaceWith(...Array.from(element.childNodes));
      continue;
    }
    if (name === "style") {
      const css = element.textContent ?? "";
      if (css.includes("@import") || pointsOutside(css)) element.remove();
      continue;
    }
  }
  for (const element of [root, ...Array.from(root.querySelectorAll("*"))]) {
    for (const attribute of Array.from(element.attributes)) {
      const name = attribute.name.toLowerCase();
      const value = attribute.value;
      const badLink = (name === "href" || name === "xlink:href") && !value.startsWith("#");
      if (name.startsWith("on") || badLink || pointsOutside(value)) element.removeAttribute(attribute.name);
    }
  }
  for (const text of Array.from(root.querySelectorAll("text, tspan"))) {
    for (const node of Array.from(text.childNodes)) {
      if (node.nodeType === 3 && node.nodeValue) node.nodeValue = decodeSvgText(node.nodeValue);
    }
  }
}

function restyle(root: Element, source: string, appearance: DiagramAppearance): void {
  const palette = kDiagramPalettes[appearance];
  const direction = flowDirection(source);
  const horizontal = direction === "LR" || direction === "RL";
  const descending = direction === "BT" || direction === "RL";
  const nodes = Array.from(root.querySelectorAll(".node"));
  const positionOf = (node: Element) => translation(node)[horizontal ? 0 : 1];
  const positions = [...new Set(nodes.map(positionOf))].sort((a, b) => (descending ? b - a : a - b));
  for (const node of nodes) {
    const level = positions.indexOf(positionOf(node));
    const tone = levelTone(palette, level);
    node.setAttribute("data-orvo-level", String(level));
    for (const shape of Array.from(node.querySelectorAll("rect, circle, ellipse, polygon, path"))) {
      const name = shape.localName.toLowerCase();
      if (!kShapeElements.has(name) && !(name === "path" && hasClass(shape, "label-container"))) continue;
      shape.setAttribute("fill", tone.fill);
      shape.setAttribute("stroke", tone.stroke);
      shape.setAttribute("style", `fill:${tone.fill} !important;stroke:${tone.stroke} !important`);
    }
    for (const text of Array.from(node.querySelectorAll("text, tspan"))) {
      text.setAttribute("fill", tone.text);
      text.setAttribute("style", `fill:${tone.text} !important`);
    }
  }
  const edges = Array.from(root.querySelectorAll("path")).filter(
    (path) => hasClass(path, "flowchart-link") || path.parentElement?.getAttribute("class")?.includes("edgePath"),
  );
  for (const edge of edges) {
    const underlay = edge.cloneNode(false) as Element;
    underlay.setAttribute("class", "orvo-edge-underlay");
    underlay.removeAttribute("marker-start");
    underlay.removeAttribute("marker-end");
    underlay.removeAttribute("id");
    underlay.setAttribute("aria-hidden", "true");
    underlay.setAttribute(
      "style",
      `fill:none;stroke:${palette.background};stroke-width:5px;stroke-linecap:round;stroke-linejoin:round;opacity:.96;pointer-events:none`,
    );
    edge.parentNode?.insertBefore(underlay, edge);
  }
}

function dimensions(root: Element): { width: number; height: number } {
  const viewBox = (root.getAttribute("viewBox") ?? "")
    .trim()
    .split(/[\s,]+/)
    .map(Number);
  if (viewBox.length === 4 && viewBox.every(Number.isFinite)) return { width: viewBox[2]!, height: viewBox[3]! };
  return { width: parseFloat(root.getAttribute("width") ?? ""), height: parseFloat(root.getAttribute("height") ?? "") };
}

export function sanitizeMermaidSvg(svgText: string, source: string, appearance: DiagramAppearance): SanitizedSvg {
  if (svgText.length > kMaxSvgCharacters) throw new Error("Mermaid SVG is too large");
  const document = new DOMParser().parseFromString(svgText, "image/svg+xml");
  const root = document.documentElement;
  if (!root || root.localName.toLowerCase() !== "svg" || document.getElementsByTagName("parsererror").length > 0)
    throw new Error("Mermaid SVG is invalid");
  if (root.querySelectorAll(".node").length > kMaxDiagramNodes) throw new Error("Mermaid diagram has too many nodes");
  cleanTree(root);
  restyle(root, source, appearance);
  const { width, height } = dimensions(root);
  if (!(width > 0) || !(height > 0)) throw new Error("Mermaid SVG dimensions are invalid");
  // The library caps the drawing at its own width in the root's style, which
  // outweighs every style sheet, so a diagram wider than its column ran past
  // it (off the editor's column, off an exported page). The page's style
  // sheet sizes the drawing; the width and height give its proportions.
  const style = (root.getAttribute("style") ?? "")
    .split(";")
    .map((declaration) => declaration.trim())
    .filter((declaration) => declaration !== "" && !/^max-width\s*:/i.test(declaration))
    .join("; ");
  if (style === "") root.removeAttribute("style");
  else root.setAttribute("style", style);
  root.setAttribute("role", "img");
  root.setAttribute("aria-label", kDiagramAriaLabel);
  root.setAttribute("width", String(width));
  root.setAttribute("height", String(height));
  root.setAttribute("preserveAspectRatio", "xMidYMid meet");
  root.setAttribute("shape-rendering", "geometricPrecision");
  root.setAttribute("text-rendering", "geometricPrecision");
  const svg = new XMLSerializer().serializeToString(root);
  if (svg.length > kMaxSvgCharacters) throw new Error("Sanitized Mermaid SVG is too large");
  return { svg, width, height };
}
