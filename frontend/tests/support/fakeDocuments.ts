// A small document store behind the fake shell, for page tests of the editor
// as the main window wires it: the block commands change paragraphs as the
// native side does (checked hashes, a new revision, the block to focus), and
// any command can be held back and then answered or refused.

import type { Block, WorkspaceDocument } from "../../client/generated/commandContract";
import type { CommandBody } from "../../client/transport";
import type { FakeShell } from "./fakeShell";
import { fixtureBlock, fixtureDocument } from "./recordFixtures";

interface StoredBlock {
  id: string;
  kind: string;
  text: string;
  version: number;
}

interface StoredDocument {
  id: string;
  title: string;
  revision: number;
  blocks: StoredBlock[];
}

/** A command's named arguments. */
type Body = Readonly<Record<string, unknown>>;

/** A call held back until the test answers it (`true`) or refuses it (`false`). */
export interface HeldCall {
  readonly command: string;
  readonly body: Body;
  release(answer: boolean): void;
  /** Refuses it with the command error the native side sends (a full disk, a held lock, a stale hash). */
  fail(error: unknown): void;
}

/** A refusal as the native side sends it. */
const refusal = (message: string) => ({ code: "CONFLICT", message });

export class FakeDocuments {
  private readonly documents = new Map<string, StoredDocument>();
  private nextBlock = 1;
  private nextChange = 1;
  private readonly holds = new Map<string, number>();
  readonly held: HeldCall[] = [];

  constructor(
    private readonly shell: FakeShell,
    documents: readonly { id: string; title?: string; blocks: readonly [id: string, text: string, kind?: string][] }[],
  ) {
    for (const document of documents)
      this.documents.set(document.id, {
        id: document.id,
        title: document.title ?? document.id,
        revision: 1,
        blocks: document.blocks.map(([id, text, kind]) => ({ id, text, kind: kind ?? "paragraph", version: 1 })),
      });
    const read = (body: CommandBody) => this.record(String((body as Body).documentId));
    shell.answer("get_document", read).answer("open_document", read);
    const commands: Record<string, (document: StoredDocument, body: Body) => string | undefined> = {
      update_block: (document, body) => {
        const block = this.block(document, body.blockId, body.expectedHash);
        block.text = String(body.content);
        return undefined;
      },
      split_block: (document, body) => {
        const block = this.block(document, body.blockId, body.expectedHash);
        block.text = String(body.beforeContent);
        const kind = /^heading/u.test(block.kind) ? "paragraph" : block.kind;
        return this.insert(document, block.id, String(body.afterContent), kind);
      },
      merge_block_backward: (document, body) => {
        const block = this.block(document, body.blockId, body.expectedHash);
        const previous = this.block(document, body.previousBlockId, body.previousExpectedHash);
        previous.text += String(body.currentContent);
        document.blocks = document.blocks.filter((candidate) => candidate !== block);
        return previous.id;
      },
      apply_editor_command: (document, body) => {
        const [entry] = body.selection as { blockId: string; expectedHash: string; markdownSource: string }[];
        const block = this.block(document, entry!.blockId, entry!.expectedHash);
        block.kind = String((body.editorCommand as { blockKind?: string }).blockKind ?? block.kind);
        block.text = entry!.markdownSource;
        return block.id;
      },
      paste_markdown: (document, body) => {
        const block = this.block(document, body.blockId, body.expectedHash);
        const lines = String(body.markdown).split("\n");
        block.text = String(body.beforeContent) + lines[0]!;
        let last = block.id;
        for (const line of lines.slice(1)) last = this.insert(document, last, line, "paragraph");
        const lastBlock = document.blocks.find((candidate) => candidate.id === last)!;
        lastBlock.text += String(body.afterContent);
        return last;
      },
      insert_block: (document, body) => {
        // Without a block to follow, at the document's start.
        if (body.afterBlockId === null || body.afterBlockId === undefined) return this.insert(document, null, "", String(body.kind));
        this.block(document, body.afterBlockId, body.expectedAfterHash);
        return this.insert(document, String(body.afterBlockId), "", String(body.kind));
      },
      cut_blocks: (document, body) => {
        const ids = body.selectedBlockIds as string[];
        const hashes = body.selectedExpectedHashes as string[];
        const blocks = ids.map((id, index) => this.block(document, id, hashes[index]));
        const replacement = body.replacement as { kind: string; text?: string } | null;
        blocks[0]!.text =
          String(body.beforeContent) + (replacement?.kind === "inlineText" ? replacement.text! : "") + String(body.afterContent);
        document.blocks = document.blocks.filter((block) => !blocks.slice(1).includes(block));
        return replacement?.kind === "inlineText" ? undefined : blocks[0]!.id;
      },
      move_block: (document, body) => {
        const block = this.block(document, body.blockId, body.expectedHash);
        document.blocks = document.blocks.filter((candidate) => candidate !== block);
        document.blocks.splice(Number(body.targetIndex), 0, block);
        return block.id;
      },
      delete_block: (document, body) => {
        const block = this.block(document, body.blockId, body.expectedHash);
        const index = document.blocks.indexOf(block);
        document.blocks.splice(index, 1);
        return document.blocks[Math.max(0, index - 1)]?.id;
      },
    };
    for (const [command, change] of Object.entries(commands))
      shell.answer(command, (body) => this.heldOr(command, body as Body, () => this.change(body as Body, change)));
  }

  /** Holds the next call of `command` (or the next `count`) until the test answers it. */
  hold(command: string, count = 1): void {
    this.holds.set(command, (this.holds.get(command) ?? 0) + count);
  }

  /** The texts of a document's blocks as the store holds them. */
  texts(documentId: string): string[] {
    return this.documents.get(documentId)!.blocks.map((block) => block.text);
  }

  kinds(documentId: string): string[] {
    return this.documents.get(documentId)!.blocks.map((block) => block.kind);
  }

  /** Adds a document, as an import or a creation on the native side does; answers it. */
  add(id: string, title: string, blocks: readonly [id: string, text: string][]): WorkspaceDocument {
    this.documents.set(id, {
      id,
      title,
      revision: 1,
      blocks: blocks.map(([blockId, text]) => ({ id: blockId, text, kind: "paragraph", version: 1 })),
    });
    return this.record(id);
  }

  /** Removes a block, as a change on another device does; answers the document as it is then. */
  removeBlock(documentId: string, blockId: string): WorkspaceDocument {
    const document = this.documents.get(documentId)!;
    document.blocks = document.blocks.filter((block) => block.id !== blockId);
    document.revision += 1;
    return this.record(documentId);
  }

  /** Removes a document, as a purge on another device does: what is sent for it from now on is refused. */
  remove(id: string): void {
    this.documents.delete(id);
  }

  /** The document as the native side answers it. */
  record(documentId: string): WorkspaceDocument {
    const document = this.documents.get(documentId)!;
    return fixtureDocument({
      id: document.id,
      title: document.title,
      revision: document.revision,
      blocks: document.blocks.map((block): Block =>
        fixtureBlock({
          id: block.id,
          kind: block.kind as Block["kind"],
          content: block.text,
          markdownSource: block.text,
          contentHash: this.hash(block),
          version: block.version,
        }),
      ),
    });
  }

  private hash(block: StoredBlock): string {
    return `${block.id}@${block.version}`;
  }

  private heldOr(command: string, body: Body, answer: () => unknown): unknown {
    const count = this.holds.get(command) ?? 0;
    if (count === 0) return answer();
    this.holds.set(command, count - 1);
    return new Promise((resolve, reject) =>
      this.held.push({
        command,
        body,
        release: (ok) => {
          if (!ok) {
            reject(refusal("目标段落已变化"));
            return;
          }
          try {
            resolve(answer());
          } catch (failure) {
            reject(failure);
          }
        },
        fail: reject,
      }),
    );
  }

  private change(body: Body, change: (document: StoredDocument, body: Body) => string | undefined) {
    const document = this.documents.get(String(body.documentId));
    if (!document) throw { code: "NOT_FOUND", message: "找不到目标文档或内容，请刷新后重试。" };
    const before = JSON.stringify(document.blocks);
    const focus = change(document, body);
    // Every block the change touched gets a new version, so a hash taken before it no longer matches.
    const previous = new Map((JSON.parse(before) as StoredBlock[]).map((block) => [block.id, block]));
    for (const block of document.blocks) {
      const old = previous.get(block.id);
      if (old && (old.text !== block.text || old.kind !== block.kind)) block.version += 1;
    }
    document.revision += 1;
    const answer = { document: this.record(document.id), changeId: `change-${this.nextChange++}` };
    return focus === undefined ? answer : { ...answer, focusBlockId: focus };
  }

  private block(document: StoredDocument, id: unknown, expectedHash: unknown): StoredBlock {
    const block = document.blocks.find((candidate) => candidate.id === id);
    if (!block || (expectedHash !== undefined && this.hash(block) !== expectedHash)) throw refusal("目标段落已变化");
    return block;
  }

  private insert(document: StoredDocument, afterId: string | null, text: string, kind: string): string {
    const id = `n${this.nextBlock++}`;
    const index = afterId === null ? -1 : document.blocks.findIndex((block) => block.id === afterId);
    document.blocks.splice(index + 1, 0, { id, kind, text, version: 1 });
    return id;
  }
}
