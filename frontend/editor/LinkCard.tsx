// The card of a link clicked in a block: its visible text and its address,
// or for a reference its status and "打开"; its edits are local edits of the
// block's text.

import { useState } from "react";
import { isEditable } from "./caret";
import type { EditorCore, LinkCardState } from "./editorCore";
import { applyLocal } from "./localEdits";
import { flattenNodes, parseInline, parseReferenceDestination, removeLink, renderInline, visibleText, writeLink } from "./markdown";

/** The link card's place: 8 pixels under the link, kept inside the viewport. */
export function linkCardPlacement(
  link: { left: number; bottom: number },
  viewport: { width: number; height: number },
): { top: number; left: number } {
  return {
    top: Math.min(link.bottom + 8, viewport.height - 220),
    left: Math.max(12, Math.min(link.left, viewport.width - 332)),
  };
}

/** Opens the card for a link element of a block, under it; the link's source range comes from its `data-markdown-range`. */
export function openLinkCard(core: EditorCore, blockId: string, link: HTMLElement): void {
  const [start, end] = (link.dataset.markdownRange ?? "").split(":").map(Number);
  if (start === undefined || end === undefined || !Number.isFinite(start) || !Number.isFinite(end)) return;
  const box = link.getBoundingClientRect();
  const place = linkCardPlacement(box, { width: window.innerWidth, height: window.innerHeight });
  core.setLinkCard({ blockId, start, end, ...place });
}

/**
 * Editing a link clicked in a block: its visible text, and its address or, for
 * a reference, its status and "打开". Saving, removing and cancelling are
 * local edits of the block's text.
 */
export function LinkCard(props: { readonly core: EditorCore; readonly card: LinkCardState; readonly disabled: boolean }) {
  const { core, card } = props;
  const block = core.block(card.blockId);
  const source = block ? core.shown(block.id) : "";
  const node = block
    ? flattenNodes(parseInline(source)).find(
        (candidate) => candidate.kind === "link" && candidate.start === card.start && candidate.end === card.end,
      )
    : undefined;
  const found = node !== undefined;
  const labelSource = found ? source.slice(node.contentStart, node.contentEnd) : "";
  const initialLabel = found ? visibleText(renderInline(labelSource)) : "";
  const destination = found ? (node.destination ?? "") : "";
  const reference = parseReferenceDestination(destination);
  const [label, setLabel] = useState(initialLabel);
  const [address, setAddress] = useState(destination);
  if (!block || !found) return null;
  const element = core.elements.get(block.id);
  const disabled = props.disabled || core.pending.has(block.id) || !element || !isEditable(element);
  const close = (focusText: boolean) => {
    core.setLinkCard(null);
    if (focusText && element && isEditable(element)) element.focus();
  };
  const edit = (result: { source: string; selection: { start: number; end: number } }) => {
    close(true);
    if (element) applyLocal(core, block, element, result.source, result.selection.start, result.selection.end);
  };
  const open = () => {
    if (!reference) return;
    close(false);
    if (props.disabled) {
      core.callbacks.onOpenReference?.(reference);
      return;
    }
    // The block's unsaved text is saved first; a refused save keeps the person here with it.
    void (async () => {
      if (core.drafts.draft(block.id) && !core.pending.has(block.id) && !(await core.commit(block.id))) return;
      core.callbacks.onOpenReference?.(reference);
    })();
  };
  const status = reference
    ? core.references === null
      ? "内部引用"
      : (core.renderOptions.describeReference?.(reference.kind, reference.id)?.statusText ?? "内部引用")
    : null;
  return (
    <div
      className="link-card"
      role="dialog"
      aria-label={reference ? "编辑内部引用" : "编辑链接"}
      style={{ top: card.top, left: card.left }}
      onKeyDown={(event) => {
        if (event.key === "Escape") {
          event.preventDefault();
          event.stopPropagation();
          close(true);
        }
      }}
    >
      <label className="link-card-field">
        <span>显示文字</span>
        <input type="text" value={label} disabled={disabled} onChange={(event) => setLabel(event.currentTarget.value)} />
      </label>
      {reference ? (
        <p className="link-card-reference">
          <span className="link-card-status">{status}</span>
          <button type="button" onClick={open}>
            打开
          </button>
        </p>
      ) : (
        <label className="link-card-field">
          <span>地址</span>
          <input type="text" value={address} disabled={disabled} onChange={(event) => setAddress(event.currentTarget.value)} />
        </label>
      )}
      <div className="link-card-actions">
        <button type="button" disabled={disabled} onClick={() => edit(removeLink(source, node))}>
          {reference ? "取消引用" : "移除链接"}
        </button>
        <button type="button" onClick={() => close(true)}>
          取消
        </button>
        <button
          type="button"
          disabled={disabled || label.trim() === "" || (!reference && address.trim() === "")}
          onClick={() =>
            edit(
              writeLink(
                source,
                { start: node.start, end: node.end },
                label === initialLabel ? labelSource : label,
                reference ? destination : address,
                labelSource,
              ),
            )
          }
        >
          保存
        </button>
      </div>
    </div>
  );
}
