// FlowchartModel: the simple flowcharts the visual editor can change without
// touching the source by hand (nodes of four shapes, nested groups, edges of
// four connectors, labels), read from a source and written back to one.
// Anything outside this subset makes the source not visually editable.

export type FlowchartDirection = "TB" | "LR" | "BT" | "RL";
export type FlowchartShape = "rect" | "round" | "stadium" | "diamond";
export type FlowchartConnector = "-->" | "---" | "-.->" | "==>";

export interface FlowchartNode {
  readonly id: string;
  readonly label: string;
  readonly groupId: string | null;
  readonly shape: FlowchartShape;
}
export interface FlowchartGroup {
  readonly id: string;
  readonly label: string;
  readonly parentGroupId: string | null;
}
export interface FlowchartEdge {
  readonly from: string;
  readonly connector: FlowchartConnector;
  readonly label: string;
  readonly to: string;
}
export interface FlowchartModel {
  readonly keyword: "flowchart" | "graph";
  readonly direction: FlowchartDirection;
  readonly nodes: readonly FlowchartNode[];
  readonly groups: readonly FlowchartGroup[];
  readonly edges: readonly FlowchartEdge[];
}

const kId = "[A-Za-z_][A-Za-z0-9_-]*";
const kHeader = /^(flowchart|graph)\s+(TB|TD|LR|BT|RL);?$/i;
const kSubgraph = new RegExp(`^subgraph\\s+(${kId})(?:\\s*\\[(.*)\\])?$`);
const kEdge = new RegExp(`^(${kId})\\s*(-->|---|-\\.->|==>)\\s*(?:\\|([^|]*)\\|\\s*)?(${kId})$`);
const kShapes: ReadonlyArray<readonly [string, string, FlowchartShape]> = [
  ["((", "))", "stadium"],
  ["[", "]", "rect"],
  ["(", ")", "round"],
  ["{", "}", "diamond"],
];

/** A label's text, or null when it uses syntax the editor does not keep. */
export function decodeLabel(raw: string): string | null {
  let text = raw.trim();
  if (text.length >= 2 && ((text.startsWith("\u201c") && text.endsWith("\u201d")) || (text.startsWith('"') && text.endsWith('"'))))
    text = text.slice(1, -1);
  if (text.includes("\\")) return null;
  let out = "";
  for (let i = 0; i < text.length; i += 1) {
    if (text[i] !== "#") {
      out += text[i];
      continue;
    }
    const end = text.indexOf(";", i + 1);
    if (end < 0) {
      out += "#";
      continue;
    }
    const name = text.slice(i + 1, end);
    if (name === "quot") {
      out += '"';
    } else if (/^[0-9]+$/.test(name)) {
      const code = Number(name);
      if (code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return null;
      out += String.fromCodePoint(code);
    } else if (/^[A-Za-z0-9]+$/.test(name)) {
      return null;
    } else {
      out += "#";
      continue;
    }
    i = end;
  }
  return out;
}

export function parseFlowchart(source: string): FlowchartModel | null {
  const lines = source.replace(/\r\n?/g, "\n").split("\n");
  if (lines.some((line) => line.trimStart().startsWith("%%"))) return null;
  const first = lines.findIndex((line) => line.trim() !== "");
  if (first < 0) return null;
  const header = kHeader.exec(lines[first]!.trim());
  if (!header) return null;
  const keyword = header[1]!.toLowerCase() as "flowchart" | "graph";
  const upper = header[2]!.toUpperCase();
  const direction = (upper === "TD" ? "TB" : upper) as FlowchartDirection;

  const nodes: FlowchartNode[] = [];
  const groups: FlowchartGroup[] = [];
  const edges: FlowchartEdge[] = [];
  const open: string[] = [];
  const nodeIndex = new Map<string, number>();
  const current = () => open.at(-1) ?? null;
  const ensureNode = (id: string) => {
    if (!nodeIndex.has(id)) {
      nodeIndex.set(id, nodes.length);
      nodes.push({ id, label: id, groupId: current(), shape: "rect" });
    }
  };

  for (const raw of lines.slice(first + 1)) {
    let line = raw.trim();
    if (line.endsWith(";")) line = line.slice(0, -1).trimEnd();
    if (line === "") continue;
    if (line === "end") {
      if (open.length === 0) return null;
      open.pop();
      continue;
    }
    const subgraph = kSubgraph.exec(line);
    if (subgraph) {
      const id = subgraph[1]!;
      if (groups.some((group) => group.id === id)) return null;
      const label = subgraph[2] === undefined ? id : decodeLabel(subgraph[2]);
      if (label === null) return null;
      groups.push({ id, label, parentGroupId: current() });
      open.push(id);
      continue;
    }
    const edge = kEdge.exec(line);
    if (edge) {
      const label = edge[3] === undefined ? "" : decodeLabel(edge[3]);
      if (label === null) return null;
      ensureNode(edge[1]!);
      ensureNode(edge[4]!);
      edges.push({ from: edge[1]!, connector: edge[2] as FlowchartConnector, label, to: edge[4]! });
      continue;
    }
    const node = parseNodeDefinition(line);
    if (!node) return null;
    const index = nodeIndex.get(node.id);
    if (index !== undefined) {
      const existing = nodes[index]!;
      if (existing.label !== existing.id) return null;
      nodes[index] = { ...existing, label: node.label, shape: node.shape, groupId: current() };
    } else {
      nodeIndex.set(node.id, nodes.length);
      nodes.push({ id: node.id, label: node.label, groupId: current(), shape: node.shape });
    }
  }
  if (open.length > 0 || nodes.length === 0) return null;
  return { keyword, direction, nodes, groups, edges };
}

function parseNodeDefinition(line: string): { id: string; label: string; shape: FlowchartShape } | null {
  const id = new RegExp(`^${kId}`).exec(line)?.[0];
  if (!id) return null;
  const rest = line.slice(id.length);
  for (const [open, close, shape] of kShapes) {
    if (!rest.startsWith(open) || !rest.endsWith(close) || rest.length < open.length + close.length) continue;
    const raw = rest.slice(open.length, rest.length - close.length);
    // An unquoted label holding brackets is other syntax (an edge with
    // inline node definitions, a nested shape): not this editor's.
    if (!isQuoted(raw.trim()) && /[[\]{}()]/.test(raw)) return null;
    const label = decodeLabel(raw);
    if (label === null) return null;
    return { id, label, shape };
  }
  return null;
}

function isQuoted(text: string): boolean {
  return text.length >= 2 && ((text.startsWith("\u201c") && text.endsWith("\u201d")) || (text.startsWith('"') && text.endsWith('"')));
}

function encodeLabel(label: string): string {
  return label.replace(/#/g, "#35;").replace(/\\/g, "#92;").replace(/"/g, "#quot;");
}

function writeNode(node: FlowchartNode): string {
  const label = `"${encodeLabel(node.label)}"`;
  switch (node.shape) {
    case "rect":
      return `${node.id}[${label}]`;
    case "round":
      return `${node.id}(${label})`;
    case "stadium":
      return `${node.id}((${label}))`;
    case "diamond":
      return `${node.id}{${label}}`;
  }
}

export function writeFlowchart(model: FlowchartModel): string {
  const lines = [`${model.keyword} ${model.direction}`];
  const writeGroup = (group: FlowchartGroup, depth: number) => {
    const indent = "    ".repeat(depth);
    lines.push(`${indent}subgraph ${group.id}["${encodeLabel(group.label)}"]`);
    for (const child of model.groups.filter((candidate) => candidate.parentGroupId === group.id)) writeGroup(child, depth + 1);
    for (const node of model.nodes.filter((candidate) => candidate.groupId === group.id))
      lines.push(`${"    ".repeat(depth + 1)}${writeNode(node)}`);
    lines.push(`${indent}end`);
  };
  for (const group of model.groups.filter((candidate) => candidate.parentGroupId === null)) writeGroup(group, 1);
  for (const node of model.nodes.filter((candidate) => candidate.groupId === null)) lines.push(`    ${writeNode(node)}`);
  if (model.edges.length > 0) lines.push("");
  for (const edge of model.edges) {
    const label = edge.label === "" ? "" : `|${encodeLabel(edge.label).replace(/\|/g, "／")}|`;
    lines.push(`    ${edge.from} ${edge.connector}${label} ${edge.to}`);
  }
  return lines.join("\n") + "\n";
}

/** "N<k>", k from the node count + 1 up until no node or group uses it. */
export function nextNodeId(model: FlowchartModel): string {
  const used = new Set([...model.nodes.map((node) => node.id), ...model.groups.map((group) => group.id)]);
  let k = model.nodes.length + 1;
  while (used.has(`N${k}`)) k += 1;
  return `N${k}`;
}

/** A new "新节点" in the selected node's group, linked from it when there is one. */
export function addNode(model: FlowchartModel, selectedId: string | null): { model: FlowchartModel; id: string } {
  const id = nextNodeId(model);
  const selected = model.nodes.find((node) => node.id === selectedId) ?? null;
  const node: FlowchartNode = { id, label: "新节点", groupId: selected?.groupId ?? null, shape: "rect" };
  const edges = selected ? [...model.edges, { from: selected.id, connector: "-->" as const, label: "", to: id }] : model.edges;
  return { model: { ...model, nodes: [...model.nodes, node], edges }, id };
}

/** The model without the node and every edge touching it. */
export function removeNode(model: FlowchartModel, id: string): FlowchartModel {
  return {
    ...model,
    nodes: model.nodes.filter((node) => node.id !== id),
    edges: model.edges.filter((edge) => edge.from !== id && edge.to !== id),
  };
}

export function relabelNode(model: FlowchartModel, id: string, label: string): FlowchartModel {
  return { ...model, nodes: model.nodes.map((node) => (node.id === id ? { ...node, label } : node)) };
}

export function relabelGroup(model: FlowchartModel, id: string, label: string): FlowchartModel {
  return { ...model, groups: model.groups.map((group) => (group.id === id ? { ...group, label } : group)) };
}
