// What the editor keeps of each block for as long as the window lives, keyed
// by block id: the draft and the hash it is based on, the block's save chain
// and its local undo steps. The editor of the open document is made again
// whenever another document opens; these are handed to each one, so a text
// that is not stored yet (its save refused, or still being typed) stays with
// its block, shows again when its document opens again, and the saves of one
// block never overlap, whichever editor started them.
//
// A text whose block is no longer there to take it (deleted elsewhere, or
// changed elsewhere so that storing it would overwrite the other text) is kept
// as a block of its own: a kept text, shown where the block stood (or beside
// it) until it is stored as a new block of its document.

import { CommitChains } from "./commitChains";
import { BlockDrafts } from "./drafts";
import type { EditorBlock } from "./editorTypes";
import type { LocalUndo } from "./localUndo";

/** Where a block holding a draft stands in its document: the block before it (null: it is the first) and its kind. */
export interface DraftPlace {
  readonly documentId: string;
  readonly afterId: string | null;
  readonly kind: string;
}

/** Why a text is kept as a block of its own. */
export type KeptReason = "deleted" | "changed";

/**
 * A text kept as a block of its own, not stored yet: its draft is held under `block.id` (an id of
 * this window's, never sent), and it shows after the block `afterId` of its document.
 */
export interface KeptText {
  readonly documentId: string;
  readonly afterId: string | null;
  readonly reason: KeptReason;
  /** The row it shows as (one object for its life, so its row is not made again). */
  readonly block: EditorBlock;
}

/**
 * A block's text not stored, as the window hands it to the native side when the application ends
 * (kept there, and stored at the next start should the store not take it first): the block it is
 * the text of (none for a kept text), the block before it, its kind, the stored text's hash it was
 * typed over.
 */
export interface UnsavedBlockText {
  readonly documentId: string;
  readonly blockId?: string;
  readonly afterBlockId?: string;
  readonly kind: string;
  readonly baseHash?: string;
  readonly text: string;
}

export class BlockStates {
  readonly drafts = new BlockDrafts();
  readonly chains = new CommitChains();
  readonly undo = new Map<string, LocalUndo>();
  /** Where each block holding a draft was last seen, so that a text whose block goes is kept there. */
  readonly places = new Map<string, DraftPlace>();
  /** The kept texts by their ids, in the order they were kept. */
  readonly kept = new Map<string, KeptText>();
  private keptCount = 0;

  /** Every draft of the window (kept texts included), whatever document it is in, in the order its block was first seen. */
  unsavedTexts(): UnsavedBlockText[] {
    const texts: UnsavedBlockText[] = [];
    for (const id of this.drafts.draftedBlockIds()) {
      const draft = this.drafts.draft(id);
      if (!draft) continue;
      const kept = this.kept.get(id);
      if (kept) {
        if (draft.content.trim() === "") continue;
        texts.push({
          documentId: kept.documentId,
          ...(kept.afterId === null ? {} : { afterBlockId: kept.afterId }),
          kind: kept.block.kind,
          text: draft.content,
        });
        continue;
      }
      const place = this.places.get(id);
      if (!place) continue;
      texts.push({
        documentId: place.documentId,
        blockId: id,
        ...(place.afterId === null ? {} : { afterBlockId: place.afterId }),
        kind: place.kind,
        ...(draft.baseContentHash === "" ? {} : { baseHash: draft.baseContentHash }),
        text: draft.content,
      });
    }
    return texts;
  }

  /** An id of this window's for a kept text: no block of any document has it. */
  keptId(): string {
    this.keptCount += 1;
    return `kept-text:${this.keptCount}`;
  }
}
