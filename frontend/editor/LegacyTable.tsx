// A legacy quoted-table run (quote blocks holding a table's rows) shown as one
// read-only table, with the one action that turns it into a table block.

import type { EditorCore } from "./editorCore";
import type { LegacyTableRun } from "./markdown";

/**
 * A legacy quoted-table run: the rows of its quote blocks shown as one
 * read-only table, with one action that turns the run into a table block.
 */
export function LegacyTable(props: { readonly core: EditorCore; readonly run: LegacyTableRun; readonly disabled: boolean }) {
  const { core, run, disabled } = props;
  const [header, ...body] = run.table.rows;
  const align = (column: number) => (run.table.alignments[column] === "none" ? undefined : run.table.alignments[column]);
  return (
    <div className="block-content table-editor legacy-table">
      <table>
        <thead>
          <tr>
            {(header ?? []).map((cell, column) => (
              <th key={column} style={{ textAlign: align(column) }}>
                {cell}
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {body.map((cells, row) => (
            <tr key={row}>
              {cells.map((cell, column) => (
                <td key={column} style={{ textAlign: align(column) }}>
                  {cell}
                </td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
      <div className="table-actions" role="group" aria-label="表格操作">
        <button type="button" className="legacy-table-convert" disabled={disabled} onClick={() => void convertLegacyRun(core, run)}>
          转换为可编辑表格
        </button>
      </div>
    </div>
  );
}

/** Replaces the run's quote blocks by its quoted Markdown, which the store reads back as one table block. */
export async function convertLegacyRun(core: EditorCore, run: LegacyTableRun): Promise<boolean> {
  const ids = run.blockIds;
  return core.structural(ids, new Map(), () =>
    core.callbacks
      .onCutBlocks(
        ids,
        ids.map((id) => core.drafts.expectedHash(id) ?? ""),
        "",
        "",
        { kind: "structuredMarkdown", markdown: run.quotedSource },
      )
      .then((answer) => answer !== null),
  );
}
