// Commands on a selection across blocks from its toolbar and its keys: a kind
// for every selected block (or all of them merged into one code block), an
// inline format and the list levels. Each is one "apply_editor_command" with
// the selected blocks' current sources, run as a structural operation; once
// the answered document is shown the range is selected again (after a merge:
// the merged block's whole text).

import type { EditorCore } from "./editorCore";
import type { SelectionBlockInput } from "./editorTypes";
import { isEditable } from "./caret";
import { selectOffsets } from "./domText";
import { formatAcrossBlocks, type FormatKind, type LogicalSelection } from "./markdown";
import { rangeKindCommand, selectedParts } from "./selectionToolbar";

/**
 * Runs `then` once `ready` holds at a frame, checking for about a second; never while composing.
 * Until it ran (or gave up) the editor holds the keys typed meanwhile: they belong to what it shows.
 */
export function whenShown(core: EditorCore, ready: () => boolean, then: () => void, frames = 60): void {
  core.selectionRequests += 1;
  const settle = () => {
    core.selectionRequests -= 1;
    core.changed();
  };
  const step = (left: number) =>
    requestAnimationFrame(() => {
      if (core.composing.size === 0 && ready()) {
        then();
        settle();
      } else if (left > 1) step(left - 1);
      else settle();
    });
  step(frames);
}

/** Whether the block's text can take the caret now. */
function takesCaret(core: EditorCore, blockId: string): boolean {
  const element = core.elements.get(blockId);
  return element !== undefined && isEditable(element);
}

/**
 * Selects `selection` again once the document answered after `revision` is shown, with the focus
 * back in the editor at the selection's focus: the next key acts on the selection (Shift with an
 * arrow extends it, a letter replaces it).
 */
export function reselectAfter(core: EditorCore, revision: number, selection: LogicalSelection): void {
  whenShown(
    core,
    () => core.revision !== revision && core.structuralCount === 0 && takesCaret(core, selection.focus.blockId),
    () => {
      if (!core.block(selection.anchor.blockId) || !core.block(selection.focus.blockId)) return;
      const element = core.elements.get(selection.focus.blockId)!;
      core.setRange(selection);
      element.focus();
      selectOffsets(element, selection.focus.offset);
    },
  );
}

/**
 * The blocks a command on a selection sends, each with its source and expected hash. The hashes
 * are read when the command goes: the blocks' unsaved text is stored just before it.
 */
function entries(core: EditorCore, ids: readonly string[], sources: readonly string[]): SelectionBlockInput[] {
  return ids.map((blockId, index) => ({ blockId, expectedHash: core.drafts.expectedHash(blockId) ?? "", markdownSource: sources[index]! }));
}

async function applyToRange(
  core: EditorCore,
  command: object,
): Promise<{ ok: boolean; ids: string[]; revision: number; previous: LogicalSelection } | null> {
  const range = core.range;
  if (!range || range.derived.hasTable) return null;
  const parts = selectedParts(range.derived.mutationBlocks);
  const sources = parts.map((part) => core.shown(part.blockId));
  const ids = parts.map((part) => part.blockId);
  core.clearRange();
  const ok = await core.structural(ids, new Map(), () =>
    core.callbacks.onApplyEditorCommand(entries(core, ids, sources), command, range.revision),
  );
  return { ok, ids, revision: range.revision, previous: range.selection };
}

/** The toolbar's kind menu: the common kind only closes it; "代码块" merges the blocks into one. */
export async function convertRange(core: EditorCore, kind: string, commonKind: string | null): Promise<boolean> {
  core.setRangeKindMenu(false);
  const command = rangeKindCommand(kind, commonKind);
  if (!command) return false;
  const done = await applyToRange(core, command);
  if (!done?.ok) return false;
  if (command.command === "mergeAsCodeBlock") {
    const merged = done.ids[0]!;
    whenShown(
      core,
      () =>
        core.revision !== done.revision &&
        core.structuralCount === 0 &&
        core.block(merged)?.kind === "codeBlock" &&
        takesCaret(core, merged),
      () => {
        const element = core.elements.get(merged)!;
        element.focus();
        selectOffsets(element, 0, core.shown(merged).length);
      },
    );
  } else {
    reselectAfter(core, done.revision, done.previous);
  }
  return true;
}

/** The toolbar's list levels: every selected block is a list item. */
export async function indentRange(core: EditorCore, delta: -1 | 1): Promise<boolean> {
  const done = await applyToRange(core, { command: "indentList", delta });
  if (done?.ok) reselectAfter(core, done.revision, done.previous);
  return done?.ok === true;
}

/** A format toggled over the selection across blocks: one "replaceMarkdownSources" command. */
export async function formatRange(core: EditorCore, kind: FormatKind): Promise<void> {
  const range = core.range;
  if (!range || range.derived.hasTable) return;
  const parts = range.derived.mutationBlocks;
  // An atomic block (a picture, a divider) is selected whole as one unit, not as text: it keeps its source.
  const results = formatAcrossBlocks(
    parts.map((part) => ({ source: core.shown(part.blockId), start: part.atomic ? 0 : part.start, end: part.atomic ? 0 : part.end })),
    kind,
  );
  const ids = parts.map((part) => part.blockId);
  const sources = results.map((result) => result.source);
  const revision = range.revision;
  core.clearRange();
  const ok = await core.structural(ids, new Map(ids.map((id, index) => [id, sources[index]!])), () =>
    core.callbacks.onApplyEditorCommand(entries(core, ids, sources), { command: "replaceMarkdownSources" }, revision),
  );
  // The range goes over the reformatted text again, in its direction.
  const start = { blockId: parts[0]!.blockId, offset: parts[0]!.atomic ? 0 : results[0]!.selection.start };
  const end = { blockId: parts.at(-1)!.blockId, offset: parts.at(-1)!.atomic ? 1 : results.at(-1)!.selection.end };
  if (ok)
    reselectAfter(core, revision, range.derived.direction === "backward" ? { anchor: end, focus: start } : { anchor: start, focus: end });
}
