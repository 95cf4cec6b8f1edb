// Where one step of a block's local undo ends. Typing is undone the way people
// expect it: a word at a time, or what was typed between two pauses, not one
// character per press. A new step starts at a pause, when the edit changes
// from typing to deleting (or is neither), when the caret moved away from
// where the last edit left it, and when a word ends and the next one begins.

/** A pause in typing at least this long starts a new undo step. */
export const kUndoPauseMs = 1000;

export type EditKind = "insert" | "delete" | "other";

/** One edit as the undo steps see it: when, what, where the caret was before it and what it typed. */
export interface TypedEdit {
  readonly time: number;
  readonly kind: EditKind;
  /** The caret before the edit (a selection's start); a selection that was not collapsed replaces text. */
  readonly start: number;
  readonly end: number;
  /** The text typed, for an insertion. */
  readonly data: string;
}

/** What the last edit left: when it ended, its kind, the caret after it and whether it ended a word. */
export interface LastEdit {
  readonly time: number;
  readonly kind: EditKind;
  readonly caret: number;
  readonly endedWord: boolean;
  /** The step holds a word already (a space typed first does not make one). */
  readonly wordInStep: boolean;
}

/** The kind of an `InputEvent.inputType`. */
export function editKind(inputType: string): EditKind {
  if (inputType === "insertText" || inputType === "insertReplacementText") return "insert";
  if (inputType.startsWith("delete")) return "delete";
  return "other";
}

const kWordEnd = /[\s.,;:!?。，；：！？、)\]}）】」』]$/u;

/** Whether an edit begins a new undo step after `last` (none: always). */
export function startsUndoStep(last: LastEdit | null, edit: TypedEdit, pauseMs: number = kUndoPauseMs): boolean {
  if (!last) return true;
  if (edit.kind === "other" || last.kind === "other" || edit.kind !== last.kind) return true;
  if (edit.start !== edit.end) return true;
  if (edit.time - last.time >= pauseMs) return true;
  if (edit.kind === "insert" && edit.start !== last.caret) return true;
  // A deletion steps back from where the last one left the caret (Backspace), or stays (Delete).
  if (edit.kind === "delete" && edit.start !== last.caret && edit.start !== last.caret - 1) return true;
  // The first character of a new word, after a word ended.
  return edit.kind === "insert" && last.endedWord && last.wordInStep && !kWordEnd.test(edit.data);
}

/** What an edit leaves for the next one to compare with; `started` tells whether it began a step. */
export function afterEdit(edit: TypedEdit, caret: number, last: LastEdit | null, started: boolean): LastEdit {
  const typedWord = edit.kind === "insert" && /[^\s.,;:!?。，；：！？、)\]}）】」』]/u.test(edit.data);
  return {
    time: edit.time,
    kind: edit.kind,
    caret,
    endedWord: edit.kind === "insert" && kWordEnd.test(edit.data),
    wordInStep: typedWord || (!started && last !== null && last.wordInStep),
  };
}
