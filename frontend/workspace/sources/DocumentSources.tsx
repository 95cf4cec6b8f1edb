// The sources attached to the open document: every source a task of the
// document froze, shown under the document's meta line as a collapsible
// "附件" list whose entries open the source locator.

import type { SourceLibraryStore } from "./sourceLibrary";
import { formatLabel, parseStatusLabel } from "./sourceRules";

export function DocumentSources(props: { readonly library: SourceLibraryStore }) {
  const { library } = props;
  const sources = library.documentSources;
  if (sources.length === 0 && !library.documentSourcesLoading) return null;
  return (
    <details className="document-sources">
      <summary>
        <span>附件</span>
        <span className="document-sources-count">{library.documentSourcesLoading ? "读取中" : `${sources.length} 份`}</span>
      </summary>
      <ul>
        {sources.map((source) => (
          <li key={source.id}>
            <button
              type="button"
              onClick={() => void library.openSourceLocator({ sourceFileId: source.id, fallbackTitle: source.fileName })}
            >
              <span className="source-icon" aria-hidden="true">
                ▤
              </span>
              <span className="source-name">{source.fileName}</span>
              <span className="source-meta">
                {`${formatLabel(source.format)} · ${parseStatusLabel(source.parseStatus)} · ${
                  source.lifecycle === "workspace-knowledge" ? "工作区资料" : "任务附件"
                }`}
              </span>
            </button>
          </li>
        ))}
      </ul>
      <p className="document-sources-note">
        任务附件随本文档的 Agent 任务保存在本机；工作区资料还可通过 <code>@</code> 和搜索复用。
      </p>
    </details>
  );
}
