// The document editor's callbacks as the main window answers them: every
// change runs through the store's per-document mutation chain, with the
// freshest document supplying the revision and the current hashes. A local
// check that refuses a call shows its text in the banner and sends nothing.

import { commandErrorMessage, hasCommandErrorCode, kMainWindowFallback } from "../client/commandError";
import { workspaceCommandClient as client } from "../client/workspaceCommandClient";
import { windowClient } from "../client/windowClient";
import type { BlockEditorCallbacks, CommitAnswer, RangeReplacement, SelectionBlockInput } from "../editor/BlockEditor";
import type { Block, MutationResult, WorkspaceDocument } from "./types";
import { isWindowShortcut } from "./windowShortcuts";
import { mayBeGone, type MutationOptions, type WorkspaceStore } from "./workspaceStore";

/** Thrown inside a mutation to refuse it locally; its message goes to the banner. */
class LocalRefusal extends Error {}

/** Told when a text whose block was deleted elsewhere is kept as a block of its own. */
export const kKeptDeletedText = "目标段落已被其他操作删除，本地草稿已作为新段落放回原处";
/** Told when a text whose block was changed elsewhere is kept as a block of its own beside it. */
export const kKeptChangedText = "目标段落已被其他操作更新，已显示新内容；本地草稿已另存为其下方的新段落";

function blockOf(document: WorkspaceDocument, blockId: string): Block | undefined {
  return document.blocks.find((block) => block.id === blockId);
}

function editableSource(block: Block): string {
  return block.markdownSource ?? block.content;
}

export function isQuotePlaceholder(block: Block): boolean {
  const content = block.content.trim();
  return block.kind === "paragraph" && (content === "" || content === ">") && editableSource(block).trim() === ">";
}

export function documentEditorCallbacks(store: WorkspaceStore, documentId: string): BlockEditorCallbacks {
  const refuse = (text: string): never => {
    throw new LocalRefusal(text);
  };
  const busy = { trackBusy: true, structural: true } as const;
  const ok = (answer: unknown) => answer !== undefined;
  /** The refusals of saves not told yet, by block, until onCommitRefused has looked into them. */
  const heldRefusals = new Map<string, unknown>();
  /** Runs an insertion after a block, sent with the block's current hash and the document's revision. */
  const insertAfter = (
    afterBlockId: string,
    insert: (expectedAfterHash: string, revision: number) => Promise<MutationResult | null>,
    options: MutationOptions = busy,
  ) =>
    store.runDocumentMutation(
      documentId,
      (document) => {
        const block = blockOf(document, afterBlockId) ?? refuse("插入位置已不存在");
        return insert(block.contentHash ?? "", document.revision);
      },
      options,
    );

  const commit = async (
    blockId: string,
    content: string,
    expectedHash: string,
    beforeOperation?: boolean,
  ): Promise<CommitAnswer | null> => {
    let unchanged: Block | undefined;
    const answer = await store.runDocumentMutation(
      documentId,
      (document) => {
        const block = blockOf(document, blockId) ?? refuse("目标段落不存在");
        const placeholder = isQuotePlaceholder(block);
        if (!placeholder && editableSource(block) === content) {
          unchanged = block;
          return undefined;
        }
        if (block.contentHash !== expectedHash) refuse("目标段落已被其他操作更新，本地草稿未覆盖新内容");
        if (placeholder)
          return client.applyEditorCommand(
            documentId,
            [{ blockId, expectedHash, markdownSource: content }],
            { command: "setBlockKind", blockKind: "quote" },
            document.revision,
          );
        return client.updateBlock(documentId, blockId, content, expectedHash);
      },
      // The save before a change of the structure refuses that change with it. A refusal that may
      // mean the document went elsewhere is looked into first (onCommitRefused), and told only when
      // it did not: where the text went is told instead.
      {
        structural: beforeOperation === true,
        draft: true,
        holdRefusal: (error) => {
          if (beforeOperation === true || !mayBeGone(error)) return false;
          heldRefusals.set(blockId, error);
          return true;
        },
      },
    );
    if (unchanged) return { block: unchanged, persisted: false };
    if (!answer) return null;
    const block = blockOf(answer.document, blockId);
    if (!block) {
      store.showError("保存后的段落状态无效");
      return null;
    }
    return { block, persisted: true };
  };

  return {
    onCommit: commit,

    async onCommitRefused(blockId) {
      const refusal = heldRefusals.get(blockId);
      heldRefusals.delete(blockId);
      const tellRefusal = () => {
        if (refusal !== undefined) store.tellAboutDocument(documentId, commandErrorMessage(refusal, kMainWindowFallback));
      };
      let stored: WorkspaceDocument;
      try {
        stored = await client.getDocument(documentId);
      } catch (error) {
        // Purged elsewhere: what the document held unsaved goes to a copy of its own.
        if (hasCommandErrorCode(error, "NOT_FOUND")) void store.keepStrandedText(documentId, "purged");
        else tellRefusal();
        return undefined;
      }
      // The document as it is stored is shown: what was kept stays a draft over it.
      store.acceptDocument(stored, store.openId === documentId);
      // Archived or in the bin elsewhere: it takes no text any more, so what it held unsaved goes to a copy of its own.
      if (stored.status !== "active") void store.keepStrandedText(documentId, stored.status);
      else tellRefusal();
      return blockOf(store.cache.get(documentId) ?? stored, blockId) ?? null;
    },

    async onStoreKeptText(afterBlockId, kind, text) {
      const made = await store.runDocumentMutation(
        documentId,
        (document) => {
          // After the block it followed; that one gone too, at the document's end.
          const anchor = afterBlockId === null ? null : (blockOf(document, afterBlockId) ?? document.blocks.at(-1) ?? null);
          return client.insertBlock(documentId, anchor?.id ?? null, anchor?.contentHash ?? null, document.revision, kind);
        },
        { draft: true },
      );
      const block = made?.focusBlockId === undefined ? undefined : blockOf(made.document, made.focusBlockId);
      if (!block) return null;
      const saved = await commit(block.id, text, block.contentHash ?? "");
      return saved ? { block: saved.block, textStored: true } : { block, textStored: false };
    },

    onTextKept(reason) {
      store.tellAboutDocument(documentId, reason === "deleted" ? kKeptDeletedText : kKeptChangedText);
    },

    async onInsert(afterBlockId, kind) {
      // A document without a block to follow gets it at its start.
      if (afterBlockId === null)
        return ok(
          await store.runDocumentMutation(documentId, (document) => client.insertBlock(documentId, null, null, document.revision, kind), {
            ...busy,
            focusPosition: "start",
          }),
        );
      return ok(
        await insertAfter(afterBlockId, (hash, revision) => client.insertBlock(documentId, afterBlockId, hash, revision, kind), {
          ...busy,
          focusPosition: "start",
        }),
      );
    },

    async onInsertMermaid(afterBlockId) {
      return ok(await insertAfter(afterBlockId, (hash, revision) => client.insertMermaidBlock(documentId, afterBlockId, hash, revision)));
    },

    async onInsertImage(afterBlockId) {
      // The native side asks for the file; a cancelled dialog answers nothing and changes nothing.
      return ok(await insertAfter(afterBlockId, (hash, revision) => client.insertDocumentImage(documentId, afterBlockId, hash, revision)));
    },

    async onLoadImage(attachmentId) {
      if (store.openId === null) throw new Error("文档未打开");
      return client.readDocumentImage(documentId, attachmentId);
    },

    async onDelete(blockId) {
      return ok(
        await store.runDocumentMutation(
          documentId,
          (document) => {
            // The last block stays; the editor offers no deletion of it, so there is nothing to explain.
            if (document.blocks.length <= 1) return undefined;
            const block = blockOf(document, blockId) ?? refuse("目标段落已不存在");
            return client.deleteBlock(documentId, blockId, block.contentHash ?? "", document.revision);
          },
          { ...busy, focusPosition: "end" },
        ),
      );
    },

    async onSplit(blockId, before, after, expectedHash) {
      return ok(
        await store.runDocumentMutation(
          documentId,
          (document) => {
            const block = blockOf(document, blockId) ?? refuse("目标段落已不存在");
            if (block.contentHash !== expectedHash) refuse("目标段落已变化，无法安全拆分");
            return client.splitBlock(documentId, blockId, before, after, expectedHash, document.revision);
          },
          { ...busy, focusPosition: "start" },
        ),
      );
    },

    async onMergeBackward(blockId, previousBlockId, currentContent, expectedHash, previousExpectedHash) {
      return ok(
        await store.runDocumentMutation(
          documentId,
          (document) => {
            const block = blockOf(document, blockId);
            const previous = blockOf(document, previousBlockId);
            if (!block || !previous) refuse("待合并的段落已变化");
            if (block!.contentHash !== expectedHash || previous!.contentHash !== previousExpectedHash)
              refuse("待合并的段落已变化，未覆盖当前内容");
            return client.mergeBlockBackward(
              documentId,
              blockId,
              previousBlockId,
              currentContent,
              expectedHash,
              previousExpectedHash,
              document.revision,
            );
          },
          { ...busy, focusPosition: "end" },
        ),
      );
    },

    async onMove(blockId, targetIndex) {
      return ok(
        await store.runDocumentMutation(
          documentId,
          (document) => {
            const block = blockOf(document, blockId) ?? refuse("目标段落已不存在");
            return client.moveBlock(documentId, blockId, block.contentHash ?? "", targetIndex, document.revision);
          },
          { ...busy, focusPosition: "end" },
        ),
      );
    },

    async onChangeKind(blockId, kind, source, expectedHash) {
      return ok(
        await store.runDocumentMutation(
          documentId,
          (document) => {
            const block = blockOf(document, blockId) ?? refuse("目标段落已不存在");
            if (block.contentHash !== expectedHash) refuse("目标段落已变化，无法安全切换样式");
            return client.applyEditorCommand(
              documentId,
              [{ blockId, expectedHash, markdownSource: source }],
              { command: "setBlockKind", blockKind: kind },
              document.revision,
            );
          },
          { ...busy, focusPosition: source === "" ? "start" : "end" },
        ),
      );
    },

    async onApplyEditorCommand(selection: readonly SelectionBlockInput[], command, revision) {
      if (selection.length === 0) return false;
      return ok(
        await store.runDocumentMutation(
          documentId,
          (document) => {
            if (document.revision !== revision) refuse("文档已变化，请重新选择后再修改格式");
            const first = document.blocks.findIndex((block) => block.id === selection[0]!.blockId);
            const contiguous =
              first >= 0 &&
              selection.every((entry, index) => {
                const block = document.blocks[first + index];
                return block?.id === entry.blockId && block.contentHash === entry.expectedHash;
              });
            if (!contiguous) refuse("所选段落已变化，无法安全修改格式");
            return client.applyEditorCommand(documentId, selection, command, document.revision);
          },
          busy,
        ),
      );
    },

    async onSetTodoChecked(blockId, content, checked, expectedHash) {
      return ok(
        await store.runDocumentMutation(
          documentId,
          (document) => {
            const block = blockOf(document, blockId);
            if (!block || block.kind !== "todo") refuse("目标待办已不存在");
            if (block!.contentHash !== expectedHash) refuse("目标待办已变化，未覆盖当前内容");
            return client.setTodoChecked(documentId, blockId, content, checked, expectedHash, document.revision);
          },
          busy,
        ),
      );
    },

    async onCutBlocks(blockIds, expectedHashes, before, after, replacement: RangeReplacement | null) {
      const inline = replacement?.kind === "inlineText";
      const answer = await store.runDocumentMutation(
        documentId,
        (document) => client.cutBlocks(documentId, blockIds, expectedHashes, before, after, replacement, document.revision),
        inline ? { structural: true } : { ...busy, focusPosition: replacement?.kind === "paragraphBreak" ? "start" : "end" },
      );
      if (!answer) return null;
      return { retainedBlock: blockOf(answer.document, blockIds[0] ?? "") };
    },

    async onPasteMarkdown(blockId, before, markdown, after, expectedHash) {
      return ok(
        await store.runDocumentMutation(
          documentId,
          (document) => client.pasteMarkdown(documentId, blockId, before, markdown, after, expectedHash, document.revision),
          { ...busy, focusPosition: "end" },
        ),
      );
    },

    onDirtyChange(blockIds) {
      store.setDirtyBlocks(documentId, blockIds);
    },

    onHeldInputChange(held) {
      store.setHeldInput(documentId, held);
    },

    onHeldInputLost() {
      store.showError("目标段落已不存在");
    },

    passesToWindow: isWindowShortcut,

    openContextMenu: (keys, closeAfter) => windowClient.popupContextMenu(keys, closeAfter),

    giveContextMenuKeys: (keys) => void windowClient.giveContextMenuKeys(keys).catch(() => undefined),
  };
}
