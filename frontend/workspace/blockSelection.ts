// The block selection the window holds for the editor: the handle's click
// selects one block and makes it the anchor; a click with Shift, Command or
// Control selects every block from the anchor to the clicked one.

export interface BlockSelection {
  readonly anchorId: string;
  /** In document order. */
  readonly ids: readonly string[];
}

/** The selection after a handle click on `blockId`, over the document's block order. */
export function selectBlock(
  current: BlockSelection | null,
  order: readonly { readonly id: string }[],
  blockId: string,
  extend: boolean,
): BlockSelection | null {
  const target = order.findIndex((block) => block.id === blockId);
  if (target < 0) return current;
  const anchor = extend && current ? order.findIndex((block) => block.id === current.anchorId) : -1;
  if (anchor < 0) return { anchorId: blockId, ids: [blockId] };
  const [from, to] = anchor <= target ? [anchor, target] : [target, anchor];
  return { anchorId: current!.anchorId, ids: order.slice(from, to + 1).map((block) => block.id) };
}

/** The selection kept for the document's current blocks: gone once any of its blocks is. */
export function keptBlockSelection(current: BlockSelection | null, order: readonly { readonly id: string }[]): BlockSelection | null {
  if (!current) return null;
  const present = new Set(order.map((block) => block.id));
  return current.ids.every((id) => present.has(id)) ? current : null;
}
