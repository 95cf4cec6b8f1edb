import { describe, expect, it } from "vitest";
import { addNode, parseFlowchart, removeNode, writeFlowchart } from "../../../editor/mermaid";

describe("FlowchartModel parsing", () => {
  it("reads nodes, groups and edges", () => {
    const model = parseFlowchart(
      'flowchart td;\nsubgraph G1["阶段 #quot;一#quot;"]\n  A(("开始"))\n  subgraph G2\n    B{“判断”}\n  end\nend\nA -->|是| B;\nB -.-> C\nC[#35;1 item]',
    );
    expect(model).toEqual({
      keyword: "flowchart",
      direction: "TB",
      groups: [
        { id: "G1", label: '阶段 "一"', parentGroupId: null },
        { id: "G2", label: "G2", parentGroupId: "G1" },
      ],
      nodes: [
        { id: "A", label: "开始", groupId: "G1", shape: "stadium" },
        { id: "B", label: "判断", groupId: "G2", shape: "diamond" },
        { id: "C", label: "#1 item", groupId: null, shape: "rect" },
      ],
      edges: [
        { from: "A", connector: "-->", label: "是", to: "B" },
        { from: "B", connector: "-.->", label: "", to: "C" },
      ],
    });
  });

  it.each([
    { name: "a comment", source: "flowchart TD\n%% note\nA-->B" },
    { name: "an unclosed group", source: "flowchart TD\nsubgraph G\nA" },
    { name: "an end without group", source: "flowchart TD\nA\nend" },
    { name: "a repeated group", source: "flowchart TD\nsubgraph G\nend\nsubgraph G\nend\nA[x]" },
    { name: "a backslash", source: "flowchart TD\nA[a\\b]" },
    { name: "a named entity", source: "flowchart TD\nA[#amp;]" },
    { name: "a surrogate code", source: "flowchart TD\nA[#55296;]" },
    { name: "a relabelled node", source: "flowchart TD\nA[x]\nA[y]" },
    { name: "a style line", source: "flowchart TD\nA[x]\nstyle A fill:#fff" },
    { name: "no node", source: "flowchart TD\n" },
    { name: "another diagram", source: "sequenceDiagram\nA->>B: x" },
  ])("refuses $name", ({ source }) => {
    expect(parseFlowchart(source)).toBeNull();
  });
});

describe("FlowchartModel writing", () => {
  it("writes groups, nodes and edges, escaping labels and the pipe", () => {
    const model = parseFlowchart('graph LR\nsubgraph G["组"]\nA("a#35;b")\nend\nA ==>|x#quot;| B\nB --- C')!;
    const edited = { ...model, edges: [...model.edges, { from: "C", connector: "-->" as const, label: "是|否", to: "A" }] };
    expect(writeFlowchart(edited)).toBe(
      [
        "graph LR",
        '    subgraph G["组"]',
        '        A("a#35;b")',
        "    end",
        '    B["B"]',
        '    C["C"]',
        "",
        "    A ==>|x#quot;| B",
        "    B --- C",
        "    C -->|是／否| A",
        "",
      ].join("\n"),
    );
    expect(parseFlowchart(writeFlowchart(edited))!.edges[2]!.label).toBe("是／否");
  });

  it("adds N3 under the selected N2 with an edge from it, and removes a node with its edges", () => {
    const model = parseFlowchart("flowchart TD\nN1[一]\nN2[二]\nN1 --> N2")!;
    const added = addNode(model, "N2");
    expect(added.id).toBe("N3");
    expect(added.model.nodes.at(-1)).toEqual({ id: "N3", label: "新节点", groupId: null, shape: "rect" });
    expect(added.model.edges.at(-1)).toEqual({ from: "N2", connector: "-->", label: "", to: "N3" });
    expect(addNode({ ...model, nodes: [...model.nodes, { id: "N3", label: "x", groupId: null, shape: "rect" }] }, null).id).toBe("N4");
    const removed = removeNode(added.model, "N2");
    expect(removed.nodes.map((node) => node.id)).toEqual(["N1", "N3"]);
    expect(removed.edges).toEqual([]);
  });
});
