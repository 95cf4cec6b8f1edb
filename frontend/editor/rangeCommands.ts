// Commands on a selection across blocks from its toolbar and its keys: a kind
// for every selected block (or all of them merged into one code block), an
// inline format and the list levels. Each is one "apply_editor_command" with
// the selected blocks' current sources, run as a structural operation; once
// the answered document is shown the range is selected again (after a merge:
// the merged block's whole text), unless the person has moved on meanwhile.

import type { EditorCore } from "./editorCore";
import type { RangeReplacement, SelectionBlockInput } from "./editorTypes";
import { blockKindEntry } from "./blockKinds";
import type { Landing, ToolPlace } from "./heldInput";
import { formatOfPress, type KeyPress, typesCharacter } from "./keyMaps";
import { formatAcrossBlocks, type FormatKind } from "./markdown";
import { rangeKindCommand, selectedParts, type ToolbarState, toolbarState } from "./selectionToolbar";

/**
 * The blocks a command on a selection sends, each with its source and expected hash. The hashes
 * are read when the command goes: the blocks' unsaved text is stored just before it.
 */
function entries(core: EditorCore, ids: readonly string[], sources: readonly string[]): SelectionBlockInput[] {
  return ids.map((blockId, index) => ({ blockId, expectedHash: core.drafts.expectedHash(blockId) ?? "", markdownSource: sources[index]! }));
}

/**
 * Runs a command on the selection's blocks as one structural operation. Once the answered
 * document is shown, `landing` (the selection made again, by default) is placed, with the caret in
 * the editor unless the person has moved on meanwhile: the next key acts on it (Shift with an
 * arrow extends it, a letter replaces it).
 */
async function applyToRange(
  core: EditorCore,
  command: { readonly command: string; readonly [key: string]: unknown },
  landing?: (ids: readonly string[]) => Landing,
): Promise<boolean> {
  const range = core.range;
  if (!range || range.derived.hasTable) return false;
  const parts = selectedParts(range.derived.mutationBlocks);
  const sources = parts.map((part) => core.shown(part.blockId));
  const ids = parts.map((part) => part.blockId);
  const places = toolbarPlaces(core);
  core.clearRange();
  return whileToolbarAway(core, places, () =>
    core.structural(ids, new Map(), () => core.callbacks.onApplyEditorCommand(entries(core, ids, sources), command, range.revision), {
      landing: landing?.(ids) ?? { kind: "range", selection: range.selection },
    }),
  );
}

/**
 * Where the selection toolbar's buttons stand on screen now (a command played while held input
 * lands finds no toolbar drawn yet: where it stood for the command being landed).
 */
function toolbarPlaces(core: EditorCore): readonly ToolPlace[] {
  const buttons = core.container?.querySelectorAll<HTMLElement>(".selection-toolbar [data-tool]") ?? [];
  if (buttons.length === 0) return core.landing?.operation.toolbar ?? [];
  return [...buttons].map((button) => {
    const box = button.getBoundingClientRect();
    return { tool: button.dataset.tool!, left: box.left, top: box.top, right: box.right, bottom: box.bottom };
  });
}

/**
 * Starts a command on the selection, which takes its toolbar away until the command lands: the
 * operation it starts keeps where the toolbar's buttons stood, so that a press there meanwhile
 * is kept as a press on that button.
 */
function whileToolbarAway<T>(core: EditorCore, places: readonly ToolPlace[], start: () => Promise<T>): Promise<T> {
  const before = new Set(core.operations);
  const done = start();
  const operation = core.operations.find((candidate) => !before.has(candidate));
  if (operation) operation.toolbar = places;
  return done;
}

/** The selection toolbar's state for the selection across blocks, or null without one. */
export function rangeToolbarState(core: EditorCore, disabled: boolean): ToolbarState | null {
  const range = core.range;
  if (!range) return null;
  return toolbarState(
    selectedParts(range.derived.mutationBlocks).map((part) => ({ kind: core.block(part.blockId)?.kind ?? "paragraph" })),
    { disabled, hasTable: range.derived.hasTable },
    blockKindEntry,
  );
}

const kFormatTools: readonly string[] = ["strong", "emphasis", "strikethrough", "inlineCode", "link"];

/**
 * A button of the selection toolbar, by the name it carries ("kind", a format, "outdent",
 * "indent", "delete"): what a click on it does to the selection, unless it is disabled.
 */
export function runTool(core: EditorCore, tool: string, disabled = false): void {
  const state = rangeToolbarState(core, disabled);
  if (!state) return;
  if (tool === "kind") {
    if (!state.kindDisabled) core.setRangeKindMenu(!core.rangeKindMenu);
  } else if (tool === "indent" || tool === "outdent") {
    if (!state.listDisabled) void indentRange(core, tool === "indent" ? 1 : -1);
  } else if (tool === "delete") {
    if (!state.deleteDisabled) void core.replaceRange(null);
  } else if (kFormatTools.includes(tool) && !state.inlineDisabled) void formatRange(core, tool as FormatKind);
}

/** The toolbar's kind menu: the common kind only closes it; "代码块" merges the blocks into one, whose whole text is selected. */
export async function convertRange(core: EditorCore, kind: string, commonKind: string | null): Promise<boolean> {
  core.setRangeKindMenu(false);
  const command = rangeKindCommand(kind, commonKind);
  if (!command) return false;
  return applyToRange(core, command, command.command === "mergeAsCodeBlock" ? (ids) => ({ kind: "whole", blockId: ids[0]! }) : undefined);
}

/** The toolbar's list levels: every selected block is a list item. */
export function indentRange(core: EditorCore, delta: -1 | 1): Promise<boolean> {
  return applyToRange(core, { command: "indentList", delta });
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
  const places = toolbarPlaces(core);
  core.clearRange();
  // The range goes over the reformatted text again, in its direction.
  const start = { blockId: parts[0]!.blockId, offset: parts[0]!.atomic ? 0 : results[0]!.selection.start };
  const end = { blockId: parts.at(-1)!.blockId, offset: parts.at(-1)!.atomic ? 1 : results.at(-1)!.selection.end };
  await whileToolbarAway(core, places, () =>
    core.structural(
      ids,
      new Map(ids.map((id, index) => [id, sources[index]!])),
      () => core.callbacks.onApplyEditorCommand(entries(core, ids, sources), { command: "replaceMarkdownSources" }, revision),
      {
        landing: {
          kind: "range",
          selection: range.derived.direction === "backward" ? { anchor: end, focus: start } : { anchor: start, focus: end },
        },
      },
    ),
  );
}

/** What a selection across blocks takes: a replacement (null deletes it) or a format. */
export type RangeAction =
  { readonly kind: "replace"; readonly replacement: RangeReplacement | null } | { readonly kind: "format"; readonly format: FormatKind };

/**
 * What a key press does to a selection across blocks: Enter replaces it by a paragraph break
 * (Shift: a line break), Backspace and Delete delete it, a character replaces it, a format key
 * formats it; null for any other key.
 */
export function rangeActionOfPress(press: KeyPress): RangeAction | null {
  if (press.key === "Enter" && !press.control && !press.alt)
    return { kind: "replace", replacement: press.shift ? { kind: "inlineText", text: "\n" } : { kind: "paragraphBreak" } };
  if (press.key === "Backspace" || press.key === "Delete") return { kind: "replace", replacement: null };
  if (typesCharacter(press)) return { kind: "replace", replacement: { kind: "inlineText", text: press.key } };
  const format = formatOfPress(press);
  return format ? { kind: "format", format } : null;
}

/** Does what a key (or a paste, or held input) asks of the selection across blocks. */
export function applyRangeAction(core: EditorCore, action: RangeAction): Promise<unknown> {
  return action.kind === "format" ? formatRange(core, action.format) : core.replaceRange(action.replacement);
}
