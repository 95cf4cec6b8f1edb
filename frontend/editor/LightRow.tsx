// A row of a long document away from the viewport: the block's text in the
// boxes of a whole row (so the document has its height and every row its
// place), nothing editable and no listeners. It becomes the whole row once it
// comes near the viewport or is asked for (`LightRows.realize`).

import { type CSSProperties, memo, type ReactNode, useCallback, useRef, useSyncExternalStore } from "react";
import { BlockRow, type BlockRowProps, sameRow } from "./BlockRow";
import type { EditorCore } from "./editorCore";
import type { EditorBlock } from "./editorTypes";
import { blockPrefix } from "./markdown";

function LightRow(props: { readonly core: EditorCore; readonly block: EditorBlock; readonly listNumber?: number }): ReactNode {
  const { core, block, listNumber } = props;
  const previous = useRef<Element | null>(null);
  const attach = useCallback(
    (node: HTMLDivElement | null) => {
      core.rows.attach(block.id, node, previous.current);
      previous.current = node;
    },
    [core, block.id],
  );
  const properties = (block.properties ?? {}) as { indent?: number; ordinal?: number };
  const heading = /^heading([1-6])$/u.exec(block.kind);
  const ordinal = listNumber ?? properties.ordinal ?? 1;
  const prefix = blockPrefix(block.kind, { ...(block.properties ?? {}), ordinal }).trimEnd();
  const indent = block.kind.endsWith("ListItem") ? (properties.indent ?? 0) * 20 : 0;
  return (
    <div
      ref={attach}
      className={`block-row block-${block.kind} is-light`}
      data-block-id={block.id}
      data-kind={block.kind}
      style={indent ? ({ "--block-indent": `${indent}px` } as CSSProperties) : undefined}
    >
      {prefix !== "" ? (
        <span className="block-prefix">
          {block.kind === "unorderedListItem" ? <span className="list-marker">•</span> : null}
          {block.kind === "orderedListItem" ? <span className="list-marker">{`${ordinal}.`}</span> : null}
          <span className="markdown-block-prefix" aria-hidden="true">
            {prefix}
          </span>
        </span>
      ) : null}
      <div className={`block-content${heading ? ` block-h${heading[1]}` : ""}`}>{core.shown(block.id)}</div>
    </div>
  );
}

/** A row of the editor: light while it may be, else the whole row. */
export const EditorRow = memo(function EditorRow(props: BlockRowProps): ReactNode {
  const { core, block } = props;
  useSyncExternalStore(
    useCallback((listener: () => void) => core.subscribeRow(block.id, listener), [core, block.id]),
    () => core.rowVersion(block.id),
  );
  return core.rows.isLight(block) ? <LightRow core={core} block={block} listNumber={props.listNumber} /> : <BlockRow {...props} />;
}, sameRow);
