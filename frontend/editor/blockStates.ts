// What the editor keeps of each block for as long as the window lives, keyed
// by block id: the draft and the hash it is based on, the block's save chain
// and its local undo steps. The editor of the open document is made again
// whenever another document opens; these are handed to each one, so a text
// that is not stored yet (its save refused, or still being typed) stays with
// its block, shows again when its document opens again, and the saves of one
// block never overlap, whichever editor started them.

import { CommitChains } from "./commitChains";
import { BlockDrafts } from "./drafts";
import type { LocalUndo } from "./localUndo";

export class BlockStates {
  readonly drafts = new BlockDrafts();
  readonly chains = new CommitChains();
  readonly undo = new Map<string, LocalUndo>();
}
