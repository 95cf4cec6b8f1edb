// A task message rendered from its Markdown: blocks from the message reader,
// inline text from the editor's parser. Links open outside the app only for
// web and mail addresses; anything else stays plain reference text.

import { useMemo, type ReactNode } from "react";
import { nodeText, parseInline, type InlineNode } from "../../editor/markdown";
import { MermaidDiagram } from "../../editor/mermaid";
import { isMermaidLanguage, isOpenableLink, messageBlocks, type MessageBlock } from "./taskMarkdown";

function inlineText(source: string, node: InlineNode): string {
  return source.slice(node.contentStart, node.contentEnd);
}

function renderNodes(source: string, nodes: readonly InlineNode[], key: string): ReactNode[] {
  return nodes.map((node, index) => {
    const id = `${key}.${index}`;
    const children = () => renderNodes(source, node.children, id);
    switch (node.kind) {
      case "text":
        return nodeText(source, node);
      case "softBreak":
        return "\n";
      case "strong":
        return <strong key={id}>{children()}</strong>;
      case "emphasis":
        return <em key={id}>{children()}</em>;
      case "strikethrough":
        return <del key={id}>{children()}</del>;
      case "inlineCode":
        return <code key={id}>{inlineText(source, node)}</code>;
      case "image":
        return <span key={id}>图片：{inlineText(source, node)}</span>;
      case "link":
        return isOpenableLink(node.destination) ? (
          <a key={id} href={node.destination!.trim()} target="_blank" rel="noreferrer noopener">
            {children()}
          </a>
        ) : (
          <span key={id} className="task-markdown-reference">
            {children()}
          </span>
        );
    }
  });
}

function Inline(props: { readonly text: string }): ReactNode {
  return <>{renderNodes(props.text, parseInline(props.text), "i")}</>;
}

function Block(props: { readonly block: MessageBlock }): ReactNode {
  const { block } = props;
  switch (block.kind) {
    case "paragraph":
      return (
        <p>
          <Inline text={block.text} />
        </p>
      );
    case "heading": {
      const Tag = `h${Math.min(6, block.level + 2)}` as "h3";
      return (
        <Tag data-level={block.level}>
          <Inline text={block.text} />
        </Tag>
      );
    }
    case "thematicBreak":
      return <hr />;
    case "code":
      // A diagram wider than the message scrolls sideways; the focusable frame lets keys scroll it too.
      return isMermaidLanguage(block.language) ? (
        <div className="task-diagram" tabIndex={0}>
          <MermaidDiagram source={block.text} />
        </div>
      ) : (
        <pre data-language={block.language || undefined}>
          <code>{block.text}</code>
        </pre>
      );
    case "quote":
      return (
        <blockquote>
          {block.children.map((child, index) => (
            <Block key={index} block={child} />
          ))}
        </blockquote>
      );
    case "list": {
      const items = block.items.map((item, index) =>
        item.checked === undefined ? (
          <li key={index}>
            <Inline text={item.text} />
          </li>
        ) : (
          <li key={index} className={`task-item${item.checked ? " is-checked" : ""}`}>
            <span aria-hidden="true">{item.checked ? "☒" : "☐"}</span>
            <span className="visually-hidden">{item.checked ? "已完成：" : "未完成："}</span>
            <Inline text={item.text} />
          </li>
        ),
      );
      return block.ordered ? <ol start={block.start}>{items}</ol> : <ul>{items}</ul>;
    }
    case "table": {
      const align = (column: number) => {
        const value = block.alignments[column];
        return value === "none" || value === undefined ? undefined : value;
      };
      const [header, ...rows] = block.rows;
      return (
        <table>
          <thead>
            <tr>
              {(header ?? []).map((cell, column) => (
                <th key={column} style={{ textAlign: align(column) }}>
                  <Inline text={cell} />
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {rows.map((row, rowIndex) => (
              <tr key={rowIndex}>
                {row.map((cell, column) => (
                  <td key={column} style={{ textAlign: align(column) }}>
                    <Inline text={cell} />
                  </td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
      );
    }
  }
}

export function TaskMarkdown(props: { readonly content: string }): ReactNode {
  const blocks = useMemo(() => messageBlocks(props.content), [props.content]);
  return (
    <div className="task-markdown">
      {blocks.map((block, index) => (
        <Block key={index} block={block} />
      ))}
    </div>
  );
}
