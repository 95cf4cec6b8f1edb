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

type Status = "active" | "archived" | "deleted";

interface StoredDocument {
  id: string;
  title: string;
  revision: number;
  status: Status;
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
/** The native side's refusal of a change it cannot make: a document no longer active, a title changed meanwhile. */
const invalidChange = { code: "INVALID_CHANGE", message: "文档内容已发生变化或数据无效，请刷新后重试。" };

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
        status: "active",
        blocks: document.blocks.map(([id, text, kind]) => ({ id, text, kind: kind ?? "paragraph", version: 1 })),
      });
    const read = (body: CommandBody) => {
      const id = String((body as Body).documentId);
      if (!this.documents.has(id)) throw { code: "NOT_FOUND", message: "找不到目标文档或内容，请刷新后重试。" };
      return this.record(id);
    };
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
      rename_document: (document, body) => {
        // A title typed from another than the one stored now is refused, not written over it.
        if (typeof body.expectedTitle === "string" && body.expectedTitle !== document.title) throw invalidChange;
        document.title = String(body.title).trim();
        return undefined;
      },
    };
    shell.answer("import_markdown", (body) =>
      this.heldOr("import_markdown", body as Body, () =>
        this.importMarkdown(String((body as Body).title), String((body as Body).markdown)),
      ),
    );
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

  /** The ids of the documents the store holds, in the order they were made. */
  ids(): string[] {
    return [...this.documents.keys()];
  }

  /** The id of the document titled `title`, if the store holds one. */
  titled(title: string): string | undefined {
    return [...this.documents.values()].find((document) => document.title === title)?.id;
  }

  /** Archives a document or moves it to the bin (or back), as another device does. */
  setStatus(id: string, status: Status): void {
    const document = this.documents.get(id)!;
    document.status = status;
    document.revision += 1;
  }

  /** Renames a document, as another device does. */
  rename(id: string, title: string): void {
    const document = this.documents.get(id)!;
    document.title = title;
    document.revision += 1;
  }

  /**
   * A Markdown import, read as far as these tests write it: blocks apart by blank lines, each a
   * fenced code block, a heading, a list item or a paragraph.
   */
  importMarkdown(title: string, markdown: string): WorkspaceDocument {
    const blocks: [string, string, string][] = [];
    const lines = markdown.split("\n");
    for (let at = 0; at < lines.length;) {
      const line = lines[at]!;
      const fence = /^(`{3,})/u.exec(line)?.[1];
      if (fence !== undefined) {
        const close = lines.findIndex((candidate, index) => index > at && candidate === fence);
        const end = close < 0 ? lines.length : close;
        blocks.push([`i${this.nextBlock++}`, lines.slice(at + 1, end).join("\n"), "codeBlock"]);
        at = end + 1;
        continue;
      }
      if (line === "") {
        at += 1;
        continue;
      }
      let end = at;
      while (end < lines.length && lines[end] !== "") end += 1;
      const chunk = lines.slice(at, end).join("\n");
      const heading = /^(#{1,6}) (.*)$/su.exec(chunk);
      if (heading) blocks.push([`i${this.nextBlock++}`, heading[2]!, `heading${heading[1]!.length}`]);
      else if (chunk.startsWith("- ")) blocks.push([`i${this.nextBlock++}`, chunk.slice(2), "unorderedListItem"]);
      else blocks.push([`i${this.nextBlock++}`, chunk, "paragraph"]);
      at = end;
    }
    if (blocks.length === 0) blocks.push([`i${this.nextBlock++}`, "", "paragraph"]);
    const id = `doc-import-${this.documents.size + 1}`;
    this.documents.set(id, {
      id,
      title: title.trim(),
      revision: 1,
      status: "active",
      blocks: blocks.map(([blockId, text, kind]) => ({ id: blockId, text, kind, version: 1 })),
    });
    return this.record(id);
  }

  /** Adds a document, as an import or a creation on the native side does; answers it. */
  add(id: string, title: string, blocks: readonly [id: string, text: string][]): WorkspaceDocument {
    this.documents.set(id, {
      id,
      title,
      revision: 1,
      status: "active",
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
      status: document.status,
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
    // An archived document or one in the bin changes only its place in the workspace.
    if (document.status !== "active") throw invalidChange;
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
