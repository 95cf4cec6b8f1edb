// The toolbar over a selection across blocks: the count of selected blocks,
// the kind trigger and its menu, inline formats and the link, the list
// levels and deletion. It only shows the state it is given and reports the
// person's choice; the editor runs the commands. Each button carries the name
// of its tool, by which a press kept while the toolbar is away runs it later.

import { type ReactNode, type RefObject, useRef, useState } from "react";
import { kBlockKindCatalogue } from "./blockKinds";
import type { FormatKind } from "./markdown";
import type { ToolbarPlacement, ToolbarState } from "./selectionToolbar";
import { useKindMenuKeys, usePlacedPopover } from "./usePopover";

const kInlineTools: readonly (readonly [FormatKind, string, string])[] = [
  ["strong", "B", "粗体"],
  ["emphasis", "I", "斜体"],
  ["strikethrough", "S", "删除线"],
  ["inlineCode", "`", "行内代码"],
  ["link", "↗", "链接"],
];

export function SelectionToolbar(props: {
  readonly state: ToolbarState;
  readonly placement: ToolbarPlacement | null;
  readonly menuOpen: boolean;
  readonly onToggleMenu: () => void;
  readonly onKind: (kind: string) => void;
  readonly onFormat: (kind: FormatKind) => void;
  readonly onIndent: (delta: -1 | 1) => void;
  readonly onDelete: () => void;
}): ReactNode {
  const { state, placement } = props;
  const keep = (event: React.MouseEvent) => event.preventDefault();
  const trigger = useRef<HTMLButtonElement | null>(null);
  return (
    <div
      className="selection-toolbar"
      role="toolbar"
      aria-label="所选内容格式"
      data-placement={placement?.mode}
      style={placement ? { left: placement.left, top: placement.top, width: placement.width } : undefined}
    >
      <span className="selection-count">{state.countText}</span>
      <span className="selection-kind">
        <button
          ref={trigger}
          type="button"
          className="selection-kind-trigger"
          data-tool="kind"
          title={state.kindTitle}
          aria-haspopup="menu"
          aria-expanded={props.menuOpen}
          disabled={state.kindDisabled}
          onMouseDown={keep}
          onClick={props.onToggleMenu}
        >
          {state.kindText}
        </button>
        {props.menuOpen && !state.kindDisabled ? (
          <SelectionKindMenu
            trigger={trigger}
            commonKind={state.commonKind}
            onKind={props.onKind}
            onEscape={() => {
              trigger.current?.focus();
              props.onToggleMenu();
            }}
          />
        ) : null}
      </span>
      {kInlineTools.map(([kind, text, label]) => (
        <button
          key={kind}
          type="button"
          data-tool={kind}
          aria-label={label}
          title={label}
          disabled={state.inlineDisabled}
          onMouseDown={keep}
          onClick={() => props.onFormat(kind)}
        >
          {text}
        </button>
      ))}
      {([-1, 1] as const).map((delta) => {
        const label = delta < 0 ? "减少列表层级" : "增加列表层级";
        return (
          <button
            key={delta}
            type="button"
            data-tool={delta < 0 ? "outdent" : "indent"}
            aria-label={label}
            title={label}
            disabled={state.listDisabled}
            onMouseDown={keep}
            onClick={() => props.onIndent(delta)}
          >
            {delta < 0 ? "⇤" : "⇥"}
          </button>
        );
      })}
      <button
        type="button"
        data-tool="delete"
        aria-label="删除所选内容"
        title="删除所选内容"
        disabled={state.deleteDisabled}
        onMouseDown={keep}
        onClick={props.onDelete}
      >
        删除
      </button>
    </div>
  );
}

/** The toolbar's kind menu: it opens where all of it can be seen and takes the keyboard. */
function SelectionKindMenu(props: {
  readonly trigger: RefObject<HTMLElement | null>;
  readonly commonKind: string | null;
  readonly onKind: (kind: string) => void;
  readonly onEscape: () => void;
}): ReactNode {
  const menu = useRef<HTMLDivElement | null>(null);
  // Where the keyboard was when the menu opened (the selection's block): a choice gives it back there.
  const [before] = useState(() => document.activeElement);
  usePlacedPopover(menu, () => props.trigger.current);
  const onMenuKey = useKindMenuKeys(menu, props.onEscape);
  return (
    <div ref={menu} className="kind-menu selection-kind-menu" role="menu" aria-label="将所选段落转换为" onKeyDown={onMenuKey}>
      <p className="kind-menu-group">转换为</p>
      {kBlockKindCatalogue
        .filter((entry) => entry.convertible)
        .map((entry) => (
          <button
            key={entry.kind}
            type="button"
            role="menuitemradio"
            tabIndex={-1}
            aria-checked={entry.kind === props.commonKind}
            onMouseDown={(event) => event.preventDefault()}
            onClick={() => {
              if (before instanceof HTMLElement && before.isConnected && before !== document.body) before.focus({ preventScroll: true });
              props.onKind(entry.kind);
            }}
          >
            <span className="kind-glyph">{entry.glyph}</span> {entry.label}
          </button>
        ))}
    </div>
  );
}
