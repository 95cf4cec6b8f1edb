// The menu of a block's style trigger: the kinds it converts to, what can be
// inserted after it (a table, a divider, a picture, a diagram), and for list
// items their level.

import { type RefObject, useRef, useState } from "react";
import { kBlockKindCatalogue } from "./blockKinds";
import { elementSelection } from "./domText";
import type { EditorCore } from "./editorCore";
import type { EditorBlock } from "./editorTypes";
import { kTableTemplate } from "./markdown";
import { useKindMenuKeys, usePlacedPopover } from "./usePopover";

const kIndentable = new Set(["unorderedListItem", "orderedListItem", "todo"]);

export function KindMenu(props: {
  readonly core: EditorCore;
  readonly block: EditorBlock;
  /** The style trigger the menu opens from. */
  readonly trigger: RefObject<HTMLElement | null>;
  readonly close: () => void;
  /** Escape: the menu closes and the keyboard goes back to the row. */
  readonly onEscape: () => void;
}) {
  const { core, block, close } = props;
  const menu = useRef<HTMLDivElement | null>(null);
  usePlacedPopover(menu, () => props.trigger.current);
  const fixed = block.kind === "table" || block.kind === "image";
  const indent = Number((block.properties as { indent?: number } | undefined)?.indent ?? 0);
  const hash = () => core.drafts.expectedHash(block.id) ?? "";
  const run = (action: () => Promise<boolean>, optimistic?: string) => {
    close();
    void core.structural([block.id], optimistic === undefined ? new Map() : new Map([[block.id, optimistic]]), action);
  };
  // An insert keeps the block's text: it is saved before the new block goes after it.
  const insert = (action: () => Promise<boolean>) => {
    close();
    void core.insertAfter(block.id, action);
  };
  const text = () => core.shown(block.id);
  // The caret as it was when the menu opened: the menu takes the focus from the text.
  const [opened] = useState(() => {
    const element = core.elements.get(block.id);
    return element ? elementSelection(element) : null;
  });
  const caret = () => opened ?? { start: text().length, end: text().length };
  const onMenuKey = useKindMenuKeys(menu, props.onEscape);
  return (
    <div ref={menu} className="kind-menu" role="menu" aria-label="段落样式" onKeyDown={onMenuKey}>
      <p className="kind-menu-group">转换为</p>
      {kBlockKindCatalogue
        .filter((entry) => entry.convertible)
        .map((entry) => (
          <button
            key={entry.kind}
            type="button"
            role="menuitemradio"
            tabIndex={-1}
            aria-checked={entry.kind === block.kind}
            disabled={fixed}
            onMouseDown={(event) => event.preventDefault()}
            onClick={() => {
              const source = text();
              run(() => core.callbacks.onChangeKind(block.id, entry.kind, source, hash()), source);
            }}
          >
            <span className="kind-glyph">{entry.glyph}</span> {entry.label}
          </button>
        ))}
      <p className="kind-menu-group">插入</p>
      <button
        type="button"
        role="menuitem"
        tabIndex={-1}
        disabled={block.kind === "table"}
        onMouseDown={(event) => event.preventDefault()}
        onClick={() => {
          const source = text();
          const at = caret();
          run(() => core.callbacks.onPasteMarkdown(block.id, source.slice(0, at.start), kTableTemplate, source.slice(at.end), hash()));
        }}
      >
        表格
      </button>
      <button
        type="button"
        role="menuitem"
        tabIndex={-1}
        disabled={block.kind === "table"}
        onMouseDown={(event) => event.preventDefault()}
        onClick={() => insert(() => core.callbacks.onInsert(block.id, "thematicBreak"))}
      >
        分隔线
      </button>
      <button
        type="button"
        role="menuitem"
        tabIndex={-1}
        disabled={block.kind === "codeBlock" || block.kind === "table" || !core.callbacks.onInsertImage}
        onMouseDown={(event) => event.preventDefault()}
        onClick={() => insert(() => core.callbacks.onInsertImage!(block.id))}
      >
        图片
      </button>
      <button
        type="button"
        role="menuitem"
        tabIndex={-1}
        onMouseDown={(event) => event.preventDefault()}
        onClick={() => {
          close();
          void core.insertMermaid(block.id);
        }}
      >
        流程图
      </button>
      {kIndentable.has(block.kind) ? (
        <>
          <p className="kind-menu-group">列表</p>
          {([-1, 1] as const).map((delta) => (
            <button
              key={delta}
              type="button"
              role="menuitem"
              tabIndex={-1}
              disabled={delta < 0 ? indent <= 0 : indent >= 6}
              onMouseDown={(event) => event.preventDefault()}
              onClick={() => {
                const source = text();
                run(
                  () =>
                    core.callbacks.onApplyEditorCommand(
                      [{ blockId: block.id, expectedHash: hash(), markdownSource: source }],
                      { command: "indentList", delta },
                      core.revision,
                    ),
                  source,
                );
              }}
            >
              {delta < 0 ? "减少层级" : "增加层级"}
            </button>
          ))}
        </>
      ) : null}
    </div>
  );
}
