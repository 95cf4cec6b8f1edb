import { describe, expect, it } from "vitest";
import { LocalUndo } from "../../editor/localUndo";
import { arrowFromCell, pastLastCell, trimTrailingEmptyRows } from "../../editor/tableKeys";
import { afterEdit, editKind, startsUndoStep, type LastEdit, type TypedEdit } from "../../editor/undoSteps";
import type { TableModel } from "../../editor/markdown";

const table = (...rows: string[][]): TableModel => ({ alignments: rows[0]!.map(() => "none" as const), rows });

describe("leaving a table by keyboard", () => {
  it.each([
    ["a header and a filled last row", table(["a", "b"], ["1", "2"]), "addRow"],
    ["a last row with one filled cell", table(["a", "b"], ["", "2"]), "addRow"],
    ["a header alone", table(["a", "b"]), "addRow"],
    ["an empty last row", table(["a", "b"], ["1", "2"], ["", " "]), "leave"],
    ["the template's empty rows", table(["列 1", "列 2"], ["", ""], ["", ""]), "leave"],
  ])("Tab past the last cell of %s: %s", (_name, model, action) => {
    expect(pastLastCell(model)).toBe(action);
  });

  it("empty rows at the end are dropped, keeping the header and one body row", () => {
    expect(trimTrailingEmptyRows(table(["a"], ["1"], [""], [" "])).rows).toEqual([["a"], ["1"]]);
    expect(trimTrailingEmptyRows(table(["a"], [""], [""], [""])).rows).toEqual([["a"], [""]]);
    expect(trimTrailingEmptyRows(table(["a"], [""], ["2"], [""])).rows).toEqual([["a"], [""], ["2"]]);
    const whole = table(["a"], ["1"]);
    expect(trimTrailingEmptyRows(whole)).toBe(whole);
  });

  const size = { rows: 3, columns: 2 };
  it.each([
    ["ArrowUp", { row: 0, column: 1 }, { start: 1, end: 1, length: 3 }, "before"],
    ["ArrowUp", { row: 2, column: 1 }, { start: 1, end: 1, length: 3 }, { row: 1, column: 1 }],
    ["ArrowDown", { row: 2, column: 0 }, { start: 0, end: 0, length: 3 }, "after"],
    ["ArrowDown", { row: 0, column: 0 }, { start: 0, end: 0, length: 3 }, { row: 1, column: 0 }],
    ["ArrowLeft", { row: 0, column: 0 }, { start: 0, end: 0, length: 3 }, "before"],
    ["ArrowLeft", { row: 0, column: 0 }, { start: 1, end: 1, length: 3 }, null],
    ["ArrowLeft", { row: 1, column: 0 }, { start: 0, end: 0, length: 3 }, null],
    ["ArrowRight", { row: 2, column: 1 }, { start: 3, end: 3, length: 3 }, "after"],
    ["ArrowRight", { row: 2, column: 1 }, { start: 0, end: 3, length: 3 }, null],
    ["Home", { row: 0, column: 0 }, { start: 0, end: 0, length: 3 }, null],
  ] as const)("%s from %j with caret %j goes %j", (key, at, caret, target) => {
    expect(arrowFromCell(key, at, size, caret)).toEqual(target);
  });
});

describe("local undo steps", () => {
  /** Types `text` at the end of `start` with `gap` ms between keys; answers the texts local undo walks back through. */
  function typeAndUndo(start: string, keys: readonly (string | { pause: number } | "Backspace")[]): string[] {
    const undo = new LocalUndo();
    let text = start;
    let time = 0;
    let last: LastEdit | null = null;
    for (const key of keys) {
      if (typeof key === "object") {
        time += key.pause;
        continue;
      }
      time += 50;
      const caret = text.length;
      const edit: TypedEdit =
        key === "Backspace"
          ? { time, kind: editKind("deleteContentBackward"), start: caret, end: caret, data: "" }
          : { time, kind: editKind("insertText"), start: caret, end: caret, data: key };
      const started = startsUndoStep(last, edit);
      if (started) undo.record({ source: text, selection: { start: caret, end: caret } });
      else undo.continueStep();
      text = key === "Backspace" ? text.slice(0, -1) : text + key;
      last = afterEdit(edit, text.length, last, started);
    }
    const seen: string[] = [];
    for (let step = undo.undo({ source: text, selection: { start: 0, end: 0 } }); step;) {
      seen.push(step.source);
      step = undo.undo(step);
    }
    return seen;
  }

  it.each([
    ["words typed in one go step back a word at a time", "", [..."one two three"], ["one two ", "one ", ""]],
    ["a pause ends a step inside a word", "", [..."ab", { pause: 1500 }, ..."cd"], ["ab", ""]],
    ["deleting after typing is a step of its own", "x", [..."yz", "Backspace", "Backspace"], ["xyz", "x"]],
    ["Chinese punctuation ends a word", "", [..."甲，", ..."乙"], ["甲，", ""]],
    ["a space typed first belongs to the word after it", "one", [..." alpha beta"], ["one alpha ", "one"]],
  ] as const)("%s", (_name, start, keys, expected) => {
    expect(typeAndUndo(start, keys as never)).toEqual(expected);
  });

  it("a step that continues still forgets what could be redone", () => {
    const undo = new LocalUndo();
    undo.record({ source: "", selection: { start: 0, end: 0 } });
    expect(undo.undo({ source: "a", selection: { start: 1, end: 1 } })?.source).toBe("");
    expect(undo.canRedo).toBe(true);
    undo.continueStep();
    expect(undo.canRedo).toBe(false);
  });

  it.each([
    ["insertText", "insert"],
    ["deleteContentBackward", "delete"],
    ["deleteWordBackward", "delete"],
    ["insertFromPaste", "other"],
    ["insertParagraph", "other"],
  ])("%s is a %s", (inputType, kind) => {
    expect(editKind(inputType)).toBe(kind);
  });
});
