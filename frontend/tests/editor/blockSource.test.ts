import { describe, expect, it } from "vitest";
import type { KeyboardEvent } from "react";
import { editableSource, isMermaid, isQuoteShown, snapshotOf } from "../../editor/blockSource";
import type { EditorBlock } from "../../editor/editorTypes";
import { formatOfKey, pressOf, shortcutLetter, typesCharacter } from "../../editor/keyMaps";

const block = (fields: Partial<EditorBlock> & { kind: string }): EditorBlock => ({ id: "b", content: "", ...fields });

describe("what a block edits and shows", () => {
  it.each([
    ["a paragraph's Markdown source", block({ kind: "paragraph", content: "bold", markdownSource: "**bold**" }), "**bold**"],
    ["a paragraph without a source: its content", block({ kind: "paragraph", content: "plain" }), "plain"],
    ["a code block without a source: its code", block({ kind: "codeBlock", content: "x", body: { text: "let x;" } }), "let x;"],
    ["a code block with a source: the source", block({ kind: "codeBlock", content: "x", markdownSource: "y", body: { text: "z" } }), "y"],
    ["a quote placeholder: an empty quote", block({ kind: "paragraph", content: "", markdownSource: " > " }), ""],
    ["a placeholder whose content is the marker", block({ kind: "paragraph", content: ">", markdownSource: ">" }), ""],
    ["a paragraph with text and a marker source", block({ kind: "paragraph", content: "a", markdownSource: ">" }), ">"],
    ["a quote keeps its marker", block({ kind: "quote", content: "", markdownSource: ">" }), ">"],
  ])("%s", (_name, given, expected) => {
    expect(editableSource(given)).toBe(expected);
  });

  it.each([
    ["a quote", block({ kind: "quote", content: "said" }), true],
    ["a quote placeholder paragraph", block({ kind: "paragraph", content: "", markdownSource: ">" }), true],
    ["a placeholder without a source", block({ kind: "paragraph", content: " > " }), true],
    ["a paragraph with text", block({ kind: "paragraph", content: "a", markdownSource: ">" }), false],
    ["a plain paragraph", block({ kind: "paragraph", content: "a" }), false],
    ["a heading holding a marker", block({ kind: "heading1", content: ">" }), false],
  ])("shown as a quote: %s → %s", (_name, given, expected) => {
    expect(isQuoteShown(given)).toBe(expected);
  });

  it("the snapshot holds the editable source, the hash and the version (missing ones empty)", () => {
    expect(snapshotOf(block({ kind: "codeBlock", body: { text: "c" }, contentHash: "h", version: 3 }))).toEqual({
      source: "c",
      contentHash: "h",
      version: 3,
    });
    expect(snapshotOf(block({ kind: "paragraph", content: "p" }))).toEqual({ source: "p", contentHash: "", version: 0 });
  });

  it.each([
    ["the body's language", block({ kind: "codeBlock", body: { language: "mermaid" } }), true],
    ["the language property, in capitals with spaces", block({ kind: "codeBlock", properties: { language: " Mermaid " } }), true],
    ["the body before the property", block({ kind: "codeBlock", body: { language: "ts" }, properties: { language: "mermaid" } }), false],
    ["another language", block({ kind: "codeBlock", body: { language: "python" } }), false],
    ["a language that is not text", block({ kind: "codeBlock", properties: { language: 7 } }), false],
    ["no language", block({ kind: "codeBlock" }), false],
    ["a paragraph", block({ kind: "paragraph", properties: { language: "mermaid" } }), false],
  ])("a Mermaid diagram by %s: %s", (_name, given, expected) => {
    expect(isMermaid(given)).toBe(expected);
  });
});

const key = (fields: Partial<KeyboardEvent>): KeyboardEvent =>
  ({ key: "", code: "", ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...fields }) as KeyboardEvent;

describe("the editor's key maps", () => {
  it.each([
    ["Ctrl+B", key({ key: "b", ctrlKey: true }), "strong"],
    ["Command+B", key({ key: "B", metaKey: true }), "strong"],
    ["Ctrl+I", key({ key: "i", ctrlKey: true }), "emphasis"],
    ["Ctrl+`", key({ key: "`", ctrlKey: true }), "inlineCode"],
    ["Ctrl and the backquote key on another layout", key({ key: "ö", code: "Backquote", ctrlKey: true }), "inlineCode"],
    ["Ctrl+Shift+X", key({ key: "X", ctrlKey: true, shiftKey: true }), "strikethrough"],
    ["Ctrl+Shift+B", key({ key: "B", ctrlKey: true, shiftKey: true }), null],
    ["Ctrl+Alt+B", key({ key: "b", ctrlKey: true, altKey: true }), null],
    ["B alone", key({ key: "b" }), null],
    ["Ctrl+X (cut)", key({ key: "x", ctrlKey: true }), null],
    ["Ctrl with the B key on a Russian layout", key({ key: "и", code: "KeyB", ctrlKey: true }), "strong"],
    ["Ctrl+Shift with the X key on a Russian layout", key({ key: "Ч", code: "KeyX", ctrlKey: true, shiftKey: true }), "strikethrough"],
    ["Ctrl+I on a layout that puts I elsewhere (Dvorak's C key)", key({ key: "i", code: "KeyC", ctrlKey: true }), "emphasis"],
    ["Ctrl with the I key there, which types C", key({ key: "c", code: "KeyI", ctrlKey: true }), null],
  ])("%s toggles %s", (_name, event, expected) => {
    expect(formatOfKey(event)).toBe(expected);
  });

  it.each([
    ["a letter", key({ key: "a" }), true],
    ["a capital with Shift", key({ key: "A", shiftKey: true }), true],
    ["a space", key({ key: " " }), true],
    ["a character outside the Basic Multilingual Plane", key({ key: "😀" }), true],
    ["Enter", key({ key: "Enter" }), false],
    ["Ctrl+A", key({ key: "a", ctrlKey: true }), false],
    ["Command+A", key({ key: "a", metaKey: true }), false],
    ["Alt+A", key({ key: "a", altKey: true }), false],
  ])("%s types a character: %s", (_name, event, expected) => {
    expect(typesCharacter(pressOf(event))).toBe(expected);
  });

  it.each([
    ["a Latin letter: itself", { key: "Z", code: "KeyZ" }, "z"],
    ["a French keyboard's Z key, where a US keyboard has W", { key: "z", code: "KeyW" }, "z"],
    ["a Russian layout's Z key", { key: "я", code: "KeyZ" }, "z"],
    ["a Greek layout's K key", { key: "κ", code: "KeyK" }, "k"],
    ["a key that is no letter", { key: "Enter", code: "Enter" }, "enter"],
    ["a digit on a layout without Latin letters", { key: "1", code: "Digit1" }, "1"],
  ])("the letter a shortcut names, %s", (_name, press, expected) => {
    expect(shortcutLetter(press)).toBe(expected);
  });
});
