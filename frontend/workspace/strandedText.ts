// Text the person wrote that its document can no longer take: the document was
// moved to the bin, archived or purged elsewhere (another device, an agent)
// while the window held it unsaved. Nothing of it is dropped: it is stored in
// a document of its own, a draft copy, which the window opens in its place and
// names; the rest of the document stays where it went (the bin, the archive).
// The person may be typing as it happens: what they typed meanwhile goes with
// its text into the copy, and the caret goes on where it was, in the copy.
// What the store had stored but not synced, a pull keeps in a copy of its own
// (a purge, or a change it had to give way to, made elsewhere): the window
// tells of those copies too, once, even after a restart.

import type { BlockStates } from "../editor/BlockEditor";
import { editableSource, snapshotOf } from "../editor/blockSource";
import { isEditable } from "../editor/caret";
import { elementSelection } from "../editor/domText";
import { keptKind } from "../editor/editorCore";
import { blockMarkdown } from "../editor/markdown/blocks";
import { commandErrorMessage, kMainWindowFallback } from "../client/commandError";
import { workspaceCommandClient as client } from "../client/workspaceCommandClient";
import type { Block, BootstrapData, DocumentSummary, WorkspaceDocument } from "./types";
import type { WorkspaceStore } from "./workspaceStore";

/** How a document went; "changed": it stays, changed elsewhere over what was stored here. */
export type GoneAs = "archived" | "deleted" | "purged" | "changed";

/** The title suffix of a document holding the texts a gone document could not take. */
export const kDraftCopySuffix = "（草稿副本）";
/** The title suffix of the copies the store makes (a purge keeps the work it had not synced in one). */
export const kSyncCopySuffix = "（同步冲突副本）";
/** Told when a title typed here meets a title given elsewhere meanwhile. */
export const kKeptTitleText = "文档标题已被其他操作更新，已显示新标题；本地输入的标题已另存为正文开头的新段落";

/** The name of a document without a title. */
const kUntitled = "未命名文档";
/** The most characters a title may hold once trimmed. */
const kTitleLimit = 1000;

/** One text of a document not stored, with its block's kind and properties. */
export interface StrandedPart {
  readonly kind: string;
  readonly text: string;
  readonly properties?: Readonly<Record<string, unknown>>;
}

/** A text not stored with the block (or kept text) that holds it. */
export interface UnsavedText extends StrandedPart {
  readonly blockId: string;
}

/**
 * The texts of document `documentId` not stored, in the document's order: its blocks' drafts and
 * the texts kept as blocks of their own (each after the block it follows), each with its block's
 * kind (a quote placeholder's is a quote); then drafted blocks the document no longer shows.
 */
export function unsavedTextsOf(
  documentId: string,
  blocks: readonly Block[],
  states: BlockStates,
  dirty: ReadonlySet<string> | undefined,
): UnsavedText[] {
  const order: { blockId: string; kind: string; properties?: Readonly<Record<string, unknown>> }[] = [];
  const listed = new Set<string>();
  const add = (entry: (typeof order)[number]) => {
    if (listed.has(entry.blockId)) return;
    listed.add(entry.blockId);
    order.push(entry);
  };
  const keptAfter = (afterId: string | null) => {
    for (const [keptId, kept] of states.kept)
      if (kept.documentId === documentId && kept.afterId === afterId) add({ blockId: keptId, kind: kept.block.kind });
  };
  keptAfter(null);
  for (const block of blocks) {
    const source = block.markdownSource ?? block.content;
    const placeholder = block.kind === "paragraph" && [">", ""].includes(block.content.trim()) && source.trim() === ">";
    add({ blockId: block.id, kind: placeholder ? "quote" : block.kind, properties: block.properties });
    keptAfter(block.id);
  }
  for (const blockId of dirty ?? []) add({ blockId, kind: states.places.get(blockId)?.kind ?? "paragraph" });
  for (const [blockId, place] of states.places) if (place.documentId === documentId) add({ blockId, kind: place.kind });
  for (const [keptId, kept] of states.kept) if (kept.documentId === documentId) add({ blockId: keptId, kind: kept.block.kind });
  const texts: UnsavedText[] = [];
  for (const entry of order) {
    const text = states.drafts.draft(entry.blockId)?.content;
    if (text !== undefined && text.trim() !== "") texts.push({ ...entry, text });
  }
  return texts;
}

/** The title without the copy suffixes it ends with: a copy of a copy is named as the first copy. */
function withoutCopySuffix(title: string): string {
  let base = title.trim();
  for (let found = true; found;) {
    found = false;
    for (const suffix of [kDraftCopySuffix, kSyncCopySuffix])
      if (base.endsWith(suffix)) {
        base = base.slice(0, -suffix.length).trim();
        found = true;
      }
  }
  return base;
}

/** `title` with `suffix` once, the title cut (by characters) so that both fit a title's bound. */
export function titleWithSuffix(title: string, suffix: string, fallback: string): string {
  const trimmed = withoutCopySuffix(title);
  const base = trimmed === "" ? fallback : trimmed;
  const room = kTitleLimit - [...suffix].length;
  const characters = [...base];
  return (characters.length > room ? characters.slice(0, room).join("").trimEnd() : base) + suffix;
}

const numberOr = (value: unknown): number | null => (typeof value === "number" && Number.isFinite(value) ? value : null);

/**
 * The Markdown of one text as a block of its kind: a code block's text stays code (a fence longer
 * than any run of backticks in it), a table's text is its Markdown, every other kind takes its line
 * prefix.
 */
export function partMarkdown(part: StrandedPart): string {
  const properties = part.properties ?? {};
  if (part.kind === "codeBlock") {
    const longest = Math.max(0, ...[...part.text.matchAll(/`+/gu)].map((run) => run[0].length));
    const fence = "`".repeat(Math.max(3, longest + 1));
    const language = typeof properties.language === "string" ? properties.language.trim() : "";
    return `${fence}${language}\n${part.text}\n${fence}`;
  }
  if (part.kind === "table") return part.text;
  return blockMarkdown({
    kind: part.kind,
    source: part.text,
    properties: {
      indent: numberOr(properties.indent),
      ordinal: numberOr(properties.ordinal),
      checked: properties.checked === true,
    },
  });
}

/** The Markdown of a draft copy's body: each text a block of its own, in order. */
export function strandedMarkdown(parts: readonly StrandedPart[]): string {
  return parts.map(partMarkdown).join("\n\n");
}

const kGoneWords: Readonly<Record<GoneAs, string>> = {
  archived: "归档",
  deleted: "移到废纸篓",
  purged: "永久删除",
  changed: "其他设备更改",
};

/**
 * What the window says of a document that went: where the texts it held unsaved went (the draft
 * copy), and where the store kept what it had not synced (a purge's copy), whichever was made.
 */
export function goneMessage(title: string, gone: GoneAs, draftCopy: string | null, syncCopy: string | null): string {
  const said = [`“${title.trim() === "" ? kUntitled : title.trim()}”已被${kGoneWords[gone]}`];
  if (syncCopy !== null) said.push(`本机已保存的内容已另存为“${syncCopy}”`);
  if (draftCopy !== null) said.push(`本地草稿已另存为新文档“${draftCopy}”`);
  return said.join("，");
}

/** What the window says when the texts of a gone document could not be stored yet (tried again later). */
export function goneRefusalMessage(title: string, gone: GoneAs, reason: string): string {
  return `“${title.trim() === "" ? kUntitled : title.trim()}”已被${kGoneWords[gone]}，本地草稿暂未另存：${reason}`;
}

/** Where the caret stands in a block's text of the editor, if it stands in one. */
function caretInBlock(): { blockId: string; offset: number } | null {
  const active = typeof document === "undefined" ? null : document.activeElement;
  if (!(active instanceof HTMLElement) || !isEditable(active)) return null;
  const blockId = active.closest<HTMLElement>("[data-block-id]")?.dataset.blockId;
  const selection = elementSelection(active);
  return blockId === undefined || selection === null ? null : { blockId, offset: selection.focus };
}

/** What only the window's store may do for the keeping of a gone document's texts. */
export interface StrandedTextWindow {
  /** Shows document `id` in the editor, the caret at `caret` in it when given. */
  show(id: string, caret: { blockId: string; position: number } | null): void;
  /** Drops what the window keeps of a purged document. */
  forget(id: string): void;
  /** Tells `message` once document `id` shows. */
  holdMessage(id: string, message: string): void;
}

/**
 * The keeping of the texts of documents gone elsewhere, for one window: each gone document's texts
 * go to one draft copy, and the store's copies of what it had stored and not synced are told of
 * once each.
 */
export class StrandedTexts {
  /** The keeping of a gone document's unsaved texts in a copy of their own, while it runs, by document. */
  private readonly keeping = new Map<string, Promise<void>>();
  /** The store's copies told of in this window's life (their acknowledgement may be on its way). */
  private readonly told = new Set<string>();

  constructor(
    private readonly store: WorkspaceStore,
    private readonly window: StrandedTextWindow,
  ) {}

  /** The documents holding text the person wrote that is not stored: a title, a block's draft, a kept text, held input. */
  holdingText(): Set<string> {
    const editing = this.store.editing;
    const ids = new Set<string>(editing.titleDrafts.keys());
    for (const [id, blocks] of editing.dirtyBlocks) if (blocks.size > 0) ids.add(id);
    for (const id of editing.heldInput) ids.add(id);
    for (const kept of this.store.blockStates.kept.values()) ids.add(kept.documentId);
    return ids;
  }

  /**
   * Document `id` went elsewhere (archived, moved to the bin, purged) while the window held text the
   * person wrote in it: that text is stored in a document of its own, a draft copy (its title typed
   * here, or the document's as it now is, with "（草稿副本）"; in the document's notebook), which takes
   * the document's place when it was shown, with the caret where the person was typing; the window
   * says where it went (and where the store kept what it had not synced, `syncCopy`). Refused, the
   * text stays where it was, counted as unsaved, and is tried again by the next refresh, leave or
   * close. One keeping per document at a time.
   */
  keep(id: string, gone: GoneAs, syncCopy: DocumentSummary | null = null): Promise<void> {
    const running = this.keeping.get(id);
    if (running) return running;
    const run = this.keepOne(id, gone, syncCopy).finally(() => {
      if (this.keeping.get(id) === run) this.keeping.delete(id);
    });
    this.keeping.set(id, run);
    return run;
  }

  /**
   * Keeps the unsaved texts of every document the list shows gone (not listed any more, archived or in
   * the bin): before the window closes or the application ends, nothing the person cannot see is left
   * to a question. Resolves once every keeping on its way has ended.
   */
  async keepAll(): Promise<void> {
    for (const id of this.holdingText()) {
      const status = this.store.summary(id)?.status;
      if (status !== "active") await this.keep(id, status ?? "purged");
    }
    await Promise.all([...this.keeping.values()]);
  }

  /**
   * The workspace as a start-up or a refresh read it: each document gone elsewhere that holds text
   * the person wrote has it kept; each copy the store made of what it had stored and not synced (a
   * pull's, even one before a restart) is told of once, naming the document. Answers those copies
   * by the document that went, for the one shown to give its place to.
   */
  async follow(data: Pick<BootstrapData, "documents" | "keptCopies">): Promise<Map<string, string>> {
    const listed = new Map(data.documents.map((summary) => [summary.id, summary] as const));
    const copies = new Map<string, { copy: DocumentSummary; gone: GoneAs; title: string; copyId: string }>();
    for (const kept of data.keptCopies) {
      const copy = listed.get(kept.copyId);
      if (!copy || this.told.has(kept.copyId)) continue;
      copies.set(kept.documentId, {
        copy,
        gone: kept.status === "active" ? "changed" : kept.status,
        title: kept.title,
        copyId: kept.copyId,
      });
    }
    const kept = new Set<string>();
    for (const id of this.holdingText()) {
      const status = listed.get(id)?.status ?? "purged";
      if (status === "active") continue;
      await this.keep(id, status, copies.get(id)?.copy ?? null);
      kept.add(id);
    }
    const inPlace = new Map<string, string>();
    const told: string[] = [];
    for (const [id, { copy, gone, title, copyId }] of copies) {
      this.told.add(copyId);
      told.push(copyId);
      if (kept.has(id)) continue;
      const message = goneMessage(title, gone, null, copy.title);
      // A document that went while shown gives its place to the copy, and it is told there.
      if (this.store.openId === id && gone !== "changed") {
        this.window.holdMessage(copy.id, message);
        inPlace.set(id, copy.id);
      } else this.store.showError(message);
    }
    if (told.length > 0)
      void client.acknowledgeKeptCopies(told).catch(() => {
        for (const copyId of told) this.told.delete(copyId);
      });
    return inPlace;
  }

  private async keepOne(id: string, gone: GoneAs, syncCopy: DocumentSummary | null): Promise<void> {
    const store = this.store;
    if (store.openId === id) await store.letHeldInputLand();
    // The document as the workspace has it now (renamed or moved elsewhere before it went); a purged one as last seen.
    const current = store.summary(id) ?? store.cache.get(id);
    const named = current?.title ?? "";
    const notebookId = current?.notebookId;
    const title = store.titleDrafts.get(id);
    const parts = unsavedTextsOf(id, store.cache.get(id)?.blocks ?? [], store.blockStates, store.dirtyBlocks.get(id));
    const wasOpen = store.openId === id;
    if (parts.length === 0 && (title === undefined || title.trim() === "" || title.trim() === named)) {
      if (title !== undefined) store.titleDrafts.delete(id);
      if (syncCopy === null) return;
      // The store's copy takes the place of a document shown (the refresh opens it): it is told there.
      const message = goneMessage(named, gone, null, syncCopy.title);
      if (wasOpen) this.window.holdMessage(syncCopy.id, message);
      else store.showError(message);
      return;
    }
    let refusal: unknown = null;
    const made = await store.runWorkspaceOperation(
      () => client.importMarkdown(titleWithSuffix(title ?? named, kDraftCopySuffix, kUntitled), strandedMarkdown(parts)),
      (error) => {
        refusal = error;
        return true;
      },
      { keepMessage: true },
    );
    if (!made) {
      store.tellAboutDocument(id, goneRefusalMessage(named, gone, commandErrorMessage(refusal, kMainWindowFallback)));
      return;
    }
    store.acceptDocument(made, false);
    if (notebookId !== undefined && store.notebooks.some((notebook) => notebook.id === notebookId && notebook.deletedAt === undefined))
      await store.moveDocumentsToNotebook([made.id], notebookId);
    // Nothing waits from here on: what was typed until now goes with its text into the copy, and
    // what is typed next lands there, the caret where it was.
    const caret = this.rehome(id, parts, made);
    if (title !== undefined && store.titleDrafts.get(id) === title) store.titleDrafts.delete(id);
    if (gone === "purged" && !store.holdsUnsavedText(id)) this.window.forget(id);
    const message = goneMessage(named, gone, made.title, syncCopy?.title ?? null);
    if (wasOpen && store.openId === id) {
      this.window.show(made.id, caret && { blockId: caret.blockId, position: caret.offset });
      store.tellAboutDocument(made.id, message);
    } else store.showError(message);
    if (gone !== "purged") {
      // The document as it is now, for its row and for opening it from the bin or the archive.
      const now = await client.getDocument(id).catch(() => undefined);
      if (now) store.acceptDocument(now, false);
    }
  }

  /**
   * The texts the gone document `goneId` holds now become the copy's: a text stored in the copy goes
   * on as the draft of its block there (what was typed since it was read), any other (typed into
   * another block meanwhile) as a text of the copy's own at its end, which its editor stores. Nothing
   * stays with the gone document, so nothing of it is kept twice. Answers where the caret goes in the
   * copy, when it stood in one of those texts.
   */
  private rehome(goneId: string, parts: readonly UnsavedText[], copy: WorkspaceDocument): { blockId: string; offset: number } | null {
    const store = this.store;
    const states = store.blockStates;
    const caret = store.openId === goneId ? caretInBlock() : null;
    const homes = new Map<string, Block>();
    const free = [...copy.blocks];
    parts.forEach((part, index) => {
      const home = copy.blocks.length === parts.length ? copy.blocks[index] : free.find((block) => editableSource(block) === part.text);
      if (home === undefined) return;
      homes.set(part.blockId, home);
      free.splice(free.indexOf(home), 1);
    });
    const dirty: string[] = [];
    let caretTo: { blockId: string; offset: number } | null = null;
    const lastId = copy.blocks.at(-1)?.id ?? null;
    for (const text of unsavedTextsOf(goneId, store.cache.get(goneId)?.blocks ?? [], states, store.dirtyBlocks.get(goneId))) {
      const home = homes.get(text.blockId);
      const stored = parts.some((part) => part.blockId === text.blockId && part.text === text.text);
      let target: string | null = null;
      if (home) {
        target = home.id;
        states.drafts.observe(target, snapshotOf(home));
        if (states.drafts.edit(target, text.text)) {
          states.places.set(target, {
            documentId: copy.id,
            afterId: copy.blocks[copy.blocks.indexOf(home) - 1]?.id ?? null,
            kind: home.kind,
          });
          dirty.push(target);
        }
      } else if (!stored) {
        target = states.keptId();
        const block = { id: target, kind: keptKind(text.kind), content: "", markdownSource: "", contentHash: "", version: 0 };
        states.kept.set(target, { documentId: copy.id, afterId: lastId, reason: "deleted", block });
        states.drafts.observe(target, snapshotOf(block));
        states.drafts.edit(target, text.text);
        dirty.push(target);
      }
      if (caret?.blockId === text.blockId && target !== null) caretTo = { blockId: target, offset: caret.offset };
      states.drafts.discard(text.blockId);
      states.kept.delete(text.blockId);
      states.places.delete(text.blockId);
      states.undo.delete(text.blockId);
    }
    store.setDirtyBlocks(goneId, []);
    store.setDirtyBlocks(copy.id, dirty);
    return caretTo;
  }
}
