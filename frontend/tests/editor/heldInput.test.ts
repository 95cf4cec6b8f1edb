import { describe, expect, it } from "vitest";
import { type HeldEntry, typedText } from "../../editor/heldInput";

const key = (name: string, modifiers: { control?: boolean; alt?: boolean; shift?: boolean } = {}): HeldEntry => ({
  kind: "key",
  press: { key: name, code: "", shift: modifiers.shift ?? false, control: modifiers.control ?? false, alt: modifiers.alt ?? false },
});
const keys = (text: string) => [...text].map((character) => key(character));

describe("the text held input types, kept when it cannot land before the application ends", () => {
  it.each<[string, HeldEntry[], string]>([
    ["characters typed", keys("next"), "next"],
    ["a character outside the basic plane counts once", keys("a😀"), "a😀"],
    [
      "Enter and Shift+Enter break the line",
      [...keys("a"), key("Enter"), ...keys("b"), key("Enter", { shift: true }), ...keys("c")],
      "a\nb\nc",
    ],
    ["Backspace takes back the last character", [...keys("ab"), key("Backspace"), ...keys("c")], "ac"],
    [
      "shortcuts, arrows and Escape add nothing",
      [...keys("a"), key("b", { control: true }), key("ArrowLeft"), key("Escape"), key("c", { alt: true })],
      "a",
    ],
    [
      "an input method's text and a paste",
      [...keys("x"), { kind: "text", text: "中文" }, { kind: "paste", text: "粘贴", afterCut: false }],
      "x中文粘贴",
    ],
    ["a click adds nothing", [{ kind: "caret", blockId: "b", offset: 0, button: 0, clicks: 1, shift: false }, ...keys("z")], "z"],
  ])("%s", (_name, entries, text) => {
    expect(typedText(entries)).toBe(text);
  });
});
