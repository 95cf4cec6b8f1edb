// FlowchartEditor: changes a simple flowchart without touching its source by
// hand: the layout direction, node and group labels, adding a node (linked
// from the selected one) and removing the selected node. Every change
// writes the whole model back and hands the new source to the block editor,
// which keeps it as a draft and commits it when the change is final.

import { useMemo, useState } from "react";
import {
  addNode,
  parseFlowchart,
  relabelGroup,
  relabelNode,
  removeNode,
  writeFlowchart,
  type FlowchartDirection,
  type FlowchartModel,
} from "./flowchartModel";
import { MermaidDiagram } from "./MermaidDiagram";

export const kComplexSyntaxNotice = "当前源码包含复杂语法，请切换到源码编辑；图形编辑支持基础节点、分组与连线。";

const kDirections: ReadonlyArray<readonly [FlowchartDirection, string]> = [
  ["TB", "向下"],
  ["LR", "向右"],
  ["BT", "向上"],
  ["RL", "向左"],
];

export interface FlowchartEditorProps {
  readonly source: string;
  readonly disabled?: boolean;
  readonly onChange: (source: string, final: boolean) => void;
}

export function FlowchartEditor({ source, disabled = false, onChange }: FlowchartEditorProps) {
  const model = useMemo(() => parseFlowchart(source), [source]);
  const [selected, setSelected] = useState<string | null>(null);
  if (!model) return <p className="flowchart-editor__notice">{kComplexSyntaxNotice}</p>;

  const selectedId = model.nodes.some((node) => node.id === selected) ? selected : (model.nodes[0]?.id ?? null);
  const change = (next: FlowchartModel, final: boolean) => onChange(writeFlowchart(next), final);

  return (
    <div className="flowchart-editor">
      <div role="group" aria-label="图表布局方向" className="flowchart-editor__layout">
        <span>自动布局</span>
        {kDirections.map(([direction, label]) => (
          <button
            key={direction}
            type="button"
            disabled={disabled || model.direction === direction}
            onClick={() => change({ ...model, direction }, true)}
          >
            {label}
          </button>
        ))}
      </div>
      <MermaidDiagram source={source} />
      <div role="group" aria-label="流程图节点" className="flowchart-editor__nodes">
        <h4>节点</h4>
        <button
          type="button"
          disabled={disabled}
          title={selectedId ? "增加子节点" : "增加节点"}
          onClick={() => {
            const added = addNode(model, selectedId);
            setSelected(added.id);
            change(added.model, true);
          }}
        >
          新增
        </button>
        {model.nodes.map((node) => (
          <div
            key={node.id}
            className={node.id === selectedId ? "flowchart-editor__node is-selected" : "flowchart-editor__node"}
            onClick={() => setSelected(node.id)}
          >
            <span>{node.id}</span>
            <input
              aria-label={`${node.id} 节点文字`}
              disabled={disabled}
              value={node.label}
              onChange={(event) => change(relabelNode(model, node.id, event.target.value), false)}
              onBlur={(event) => change(relabelNode(model, node.id, event.target.value), true)}
            />
          </div>
        ))}
        {model.groups.length > 0 && <h4>分组</h4>}
        {model.groups.map((group) => (
          <input
            key={group.id}
            aria-label={`${group.id} 分组文字`}
            disabled={disabled}
            value={group.label}
            onChange={(event) => change(relabelGroup(model, group.id, event.target.value), false)}
            onBlur={(event) => change(relabelGroup(model, group.id, event.target.value), true)}
          />
        ))}
        <button
          type="button"
          disabled={disabled || model.nodes.length <= 1 || selectedId === null}
          onClick={() => {
            if (selectedId === null) return;
            const next = removeNode(model, selectedId);
            setSelected(next.nodes[0]?.id ?? null);
            change(next, true);
          }}
        >
          删除所选节点
        </button>
      </div>
    </div>
  );
}
