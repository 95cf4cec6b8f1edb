// Held input worked out on the text the way the block's keys and the browser
// would have changed it: what lands where, and what is handed on to an
// operation with the text as it stands then.

import { describe, expect, it } from "vitest";
import { EditorCore } from "../../editor/editorCore";
import type { EditorBlock } from "../../editor/editorTypes";
import type { HeldEntry } from "../../editor/heldInput";
import type { KeyPress } from "../../editor/keyMaps";
import { type Cursor, type Handover, LandingModel } from "../../editor/heldLanding";
import { fakeEditorCallbacks } from "../support/editorCallbacks";

const block = (id: string, source: string, kind = "paragraph"): EditorBlock => ({
  id,
  kind,
  content: source,
  markdownSource: source,
  contentHash: `h:${id}`,
  version: 1,
});

const press = (key: string, modifiers: Partial<Omit<KeyPress, "key">> = {}): HeldEntry => ({
  kind: "key",
  press: { key, code: "", shift: false, control: false, alt: false, ...modifiers },
});
const typed = (text: string): HeldEntry[] => [...text].map((ch) => ({ kind: "text", text: ch }));

function core(blocks: readonly EditorBlock[]): EditorCore {
  const editor = new EditorCore(fakeEditorCallbacks((id, content) => block(id, content)));
  editor.setBlocks(blocks, 1);
  editor.setReferences([{ kind: "document", id: "d1", label: "计划", subtitle: "文档", status: "active" }]);
  return editor;
}

interface Case {
  readonly name: string;
  readonly blocks: readonly EditorBlock[];
  readonly at: Cursor;
  readonly entries: readonly HeldEntry[];
  /** The texts of the blocks afterwards, by id. */
  readonly texts?: Readonly<Record<string, string>>;
  readonly cursor?: Cursor | null;
  readonly handover?: Handover;
  readonly rest?: number;
}

const caret = (blockId: string, at: number): Cursor => ({ blockId, anchor: at, focus: at });

const cases: Case[] = [
  {
    name: "letters, a deletion and a caret move, in order",
    blocks: [block("a", "")],
    at: caret("a", 0),
    entries: [...typed("ac"), press("Backspace"), ...typed("b"), press("ArrowLeft"), ...typed("x")],
    texts: { a: "axb" },
    cursor: caret("a", 2),
  },
  {
    name: "a character outside the Basic Multilingual Plane is one character for the arrows and Backspace",
    blocks: [block("a", "a😀b😀")],
    at: caret("a", 6),
    entries: [press("Backspace"), press("ArrowLeft"), press("ArrowLeft"), ...typed("x"), press("ArrowRight"), ...typed("😀")],
    texts: { a: "ax😀😀b" },
  },
  {
    name: "Ctrl+Backspace deletes the word before the caret",
    blocks: [block("a", "one two")],
    at: caret("a", 7),
    entries: [press("Backspace", { control: true })],
    texts: { a: "one " },
  },
  {
    name: "Shift+Home selects to the line's start and a letter replaces it",
    blocks: [block("a", "first\nsecond")],
    at: caret("a", 12),
    entries: [press("Home", { shift: true }), ...typed("2")],
    texts: { a: "first\n2" },
  },
  {
    name: "Ctrl+B, a word, Ctrl+B steps out of the run, then a word",
    blocks: [block("a", "")],
    at: caret("a", 0),
    entries: [press("b", { control: true }), ...typed("w"), press("b", { control: true }), ...typed(" v")],
    texts: { a: "**w** v" },
  },
  {
    name: "Ctrl+Z takes back only what was typed meanwhile, one input at a time",
    blocks: [block("a", "kept")],
    at: caret("a", 4),
    entries: [...typed("xy"), press("z", { control: true }), press("z", { control: true }), press("z", { control: true })],
    texts: { a: "kept" },
    cursor: caret("a", 4),
  },
  {
    name: "Shift+Enter is a line break; in a code block Enter is one too",
    blocks: [block("a", "x"), block("c", "code", "codeBlock")],
    at: caret("a", 1),
    entries: [press("Enter", { shift: true }), press("ArrowDown"), press("End"), press("Enter"), ...typed("y")],
    texts: { a: "x\n", c: "code\ny" },
  },
  {
    name: "ArrowUp at the start goes to the end of the block above, ArrowDown at the end to the start of the next",
    blocks: [block("a", "up"), block("b", "mid"), block("c", "down")],
    at: caret("b", 0),
    // From "mid"'s start ArrowDown first goes to its end, as in any last line.
    entries: [press("ArrowUp"), ...typed("!"), press("ArrowDown"), press("ArrowDown"), press("ArrowDown"), ...typed("<")],
    texts: { a: "up!", b: "mid", c: "<down" },
  },
  {
    name: "a click into another block: what follows is typed there",
    blocks: [block("a", "one"), block("b", "two")],
    at: caret("a", 3),
    entries: [...typed("1"), { kind: "caret", blockId: "b", offset: 0 }, ...typed("2")],
    texts: { a: "one1", b: "2two" },
    cursor: caret("b", 1),
  },
  {
    name: "a cut then a paste moves the text, whatever the clipboard held when the paste was pressed",
    blocks: [block("a", "")],
    at: caret("a", 0),
    entries: [...typed("abc"), press("Home", { shift: true }), { kind: "cut" }, ...typed("1"), { kind: "paste", text: "old" }],
    texts: { a: "1abc" },
  },
  {
    name: "Escape leaves the block: what is typed after it reaches no text",
    blocks: [block("a", "")],
    at: caret("a", 0),
    entries: [...typed("a"), press("Escape"), ...typed("b")],
    texts: { a: "a" },
    cursor: null,
  },
  {
    name: "a one-line paste is typing",
    blocks: [block("a", "x")],
    at: caret("a", 1),
    entries: [{ kind: "paste", text: "pasted" }],
    texts: { a: "xpasted" },
  },
  {
    name: "Enter splits at the caret; the rest waits for the split",
    blocks: [block("a", "")],
    at: caret("a", 0),
    entries: [...typed("ab"), press("ArrowLeft"), press("Enter"), ...typed("c")],
    texts: { a: "ab" },
    handover: { kind: "split", blockId: "a", before: "a", after: "b" },
    rest: 1,
  },
  {
    name: '"##" and Space convert the paragraph',
    blocks: [block("a", "")],
    at: caret("a", 0),
    entries: [...typed("## x")],
    texts: { a: "##" },
    handover: { kind: "convert", blockId: "a", to: "heading2" },
    rest: 1,
  },
  {
    name: "three backticks and Enter make a code block",
    blocks: [block("a", "")],
    at: caret("a", 0),
    entries: [...typed("```"), press("Enter")],
    handover: { kind: "convert", blockId: "a", to: "codeBlock" },
  },
  {
    name: "the slash menu: a query, ArrowDown twice and Enter pick its third kind (正文, 一级标题, 二级标题)",
    blocks: [block("a", "")],
    at: caret("a", 0),
    entries: [...typed("/h"), press("ArrowDown"), press("ArrowDown"), press("Enter")],
    handover: { kind: "convert", blockId: "a", to: "heading2" },
  },
  {
    name: "the reference picker: Enter picks the document and writes its link",
    blocks: [block("a", "")],
    at: caret("a", 0),
    entries: [...typed("[[计"), press("Enter"), ...typed("!")],
    texts: { a: "[计划](orvo-doc:d1)!" },
  },
  {
    name: "Backspace in an empty block merges it into the one above",
    blocks: [block("a", "x"), block("b", "")],
    at: caret("b", 0),
    entries: [press("Backspace"), ...typed("y")],
    handover: { kind: "merge", blockId: "b", previousId: "a" },
    rest: 1,
  },
  {
    name: "Backspace in an empty quote makes it a paragraph",
    blocks: [block("q", "", "quote")],
    at: caret("q", 0),
    entries: [press("Backspace")],
    handover: { kind: "quoteToParagraph", blockId: "q" },
  },
  {
    name: "two pasted lines are structured Markdown: pasted by the store between the halves",
    blocks: [block("a", "ab")],
    at: caret("a", 1),
    entries: [{ kind: "paste", text: "x\ny" }],
    handover: { kind: "paste", blockId: "a", before: "a", markdown: "x\ny", after: "b" },
  },
  {
    name: "Ctrl+Enter inserts a paragraph below",
    blocks: [block("a", "x")],
    at: caret("a", 1),
    entries: [press("Enter", { control: true })],
    handover: { kind: "insertBelow", blockId: "a" },
  },
];

describe("held input worked out on the text", () => {
  it.each(cases)("$name", (c) => {
    const editor = core(c.blocks);
    const model = new LandingModel(editor, c.at);
    const { handover, rest } = model.apply(c.entries);
    const changed = Object.fromEntries(model.changed());
    for (const [id, text] of Object.entries(c.texts ?? {})) expect(changed[id] ?? editor.shown(id)).toBe(text);
    if (c.cursor !== undefined) expect(model.cursor).toEqual(c.cursor);
    expect(handover).toEqual(c.handover ?? null);
    expect(rest).toHaveLength(c.rest ?? 0);
  });

  it("every change leaves the undo step typing would have left before it", () => {
    const editor = core([block("a", "k")]);
    const model = new LandingModel(editor, caret("a", 1));
    model.apply([...typed("xy"), press("Backspace")]);
    expect(model.steps.get("a")?.map((step) => step.source)).toEqual(["k", "kx", "kxy"]);
  });
});
