// Editor callbacks for page tests: every structural callback succeeds, a commit
// answers the block `committed` builds from the sent text, and the dirty sets
// the editor reports are kept in order.
import { vi } from "vitest";
import type { BlockEditorCallbacks, EditorBlock } from "../../editor/BlockEditor";

export function fakeEditorCallbacks(
  committed: (id: string, content: string) => EditorBlock,
  overrides: Partial<BlockEditorCallbacks> = {},
): BlockEditorCallbacks & { dirty: string[][] } {
  const dirty: string[][] = [];
  return {
    dirty,
    onCommit: vi.fn(async (id: string, content: string) => ({ block: committed(id, content), persisted: true })),
    onInsert: vi.fn(async () => true),
    onInsertMermaid: vi.fn(async () => true),
    onDelete: vi.fn(async () => true),
    onSplit: vi.fn(async () => true),
    onMergeBackward: vi.fn(async () => true),
    onMove: vi.fn(async () => true),
    onChangeKind: vi.fn(async () => true),
    onApplyEditorCommand: vi.fn(async () => true),
    onSetTodoChecked: vi.fn(async () => true),
    onCutBlocks: vi.fn(async () => ({})),
    onPasteMarkdown: vi.fn(async () => true),
    onDirtyChange: (ids) => dirty.push([...ids]),
    ...overrides,
  };
}
