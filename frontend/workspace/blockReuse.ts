// Keeping the block objects the page already holds when a new answer brings
// the same blocks again. A one-block save answers the whole document; with
// its unchanged blocks replaced by the objects the editor rendered, each of
// their rows sees the very object it has and does no work, so taking the
// answer costs one pass of cheap comparisons, not a render of every row.

import type { Block, WorkspaceDocument } from "./types";

/**
 * Whether `next` carries nothing `previous` lacks: the same id, content hash,
 * version, kind, text and Markdown texts. The content hash covers the kind,
 * text, properties and body, so those are not compared; a block without a hash
 * never counts as unchanged.
 */
export function sameBlock(previous: Block, next: Block): boolean {
  return (
    previous.id === next.id &&
    previous.contentHash !== undefined &&
    previous.contentHash === next.contentHash &&
    previous.version === next.version &&
    previous.kind === next.kind &&
    previous.content === next.content &&
    previous.markdownSource === next.markdownSource &&
    previous.originalMarkdown === next.originalMarkdown
  );
}

/**
 * `next` with every block equal to the held block of the same id replaced by
 * the held object; when every block is held in the same order, the held list
 * itself. Blocks are matched by position first and by id where the lists
 * differ (an insertion or a deletion shifts the rest).
 */
export function reuseUnchangedBlocks(previous: WorkspaceDocument | undefined, next: WorkspaceDocument): WorkspaceDocument {
  if (!previous || previous.id !== next.id || previous.blocks === next.blocks) return next;
  const held = previous.blocks;
  let byId: Map<string, Block> | null = null;
  let reusedAll = held.length === next.blocks.length;
  let reusedAny = false;
  const blocks = next.blocks.map((block, index) => {
    let candidate = held[index];
    if (candidate === undefined || candidate.id !== block.id) {
      byId ??= new Map(held.map((entry) => [entry.id, entry]));
      candidate = byId.get(block.id);
      reusedAll = false;
    }
    if (candidate && sameBlock(candidate, block)) {
      reusedAny = true;
      return candidate;
    }
    reusedAll = false;
    return block;
  });
  if (reusedAll) return { ...next, blocks: held };
  return reusedAny ? { ...next, blocks } : next;
}
