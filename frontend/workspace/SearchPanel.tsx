// The search overlay: a query run 120 ms after the last change, the results
// with kind filters and a recency toggle, and a preview of the highlighted one.

import { useKeyChanged } from "../shared/keyChange";
import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { kMainWindowFallback } from "../client/commandError";
import { shortcutLabel } from "../client/shortcutLabels";
import { workspaceCommandClient } from "../client/workspaceCommandClient";
import {
  kSearchDelayMs,
  kSearchLimit,
  resultDate,
  searchFailureText,
  searchResultKey,
  searchStatusLine,
  shownResults,
  type SearchFilter,
} from "./searchResults";
import type { WorkspaceSearchResult } from "./types";

/**
 * The panel renders again only when its props change (the window's own changes do not reach it), so
 * its owner passes callbacks that keep their identity.
 */
export const SearchPanel = memo(function SearchPanel(props: {
  readonly query: string;
  readonly onQueryChange: (query: string) => void;
  readonly onClose: () => void;
  readonly onOpenResult: (result: WorkspaceSearchResult) => void;
}) {
  const [results, setResults] = useState<WorkspaceSearchResult[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [searching, setSearching] = useState(false);
  const [filter, setFilter] = useState<SearchFilter>("all");
  const [recent, setRecent] = useState(false);
  const [highlighted, setHighlighted] = useState(0);
  const token = useRef(0);
  const input = useRef<HTMLInputElement>(null);
  const trimmed = props.query.trim();

  useEffect(() => input.current?.focus(), []);

  // An emptied query shows nothing; the search of the last query is dropped below.
  const emptied = useKeyChanged(trimmed === "") && trimmed === "";
  if (emptied) {
    setResults([]);
    setError(null);
    setSearching(false);
  }
  useEffect(() => {
    const mine = ++token.current;
    if (trimmed === "") return;
    const timer = setTimeout(() => {
      setSearching(true);
      workspaceCommandClient.searchWorkspace(trimmed, kSearchLimit).then(
        (answer) => {
          if (mine !== token.current) return;
          setResults(answer);
          setError(null);
          setSearching(false);
        },
        (failure: unknown) => {
          if (mine !== token.current) return;
          setResults([]);
          setError(searchFailureText(trimmed, failure, kMainWindowFallback));
          setSearching(false);
        },
      );
    }, kSearchDelayMs);
    return () => clearTimeout(timer);
  }, [trimmed]);

  const shown = useMemo(() => shownResults(results, filter, recent), [results, filter, recent]);
  // Other results, or another query, start from the first row.
  const shownChanged = useKeyChanged(shown);
  const queryChanged = useKeyChanged(props.query);
  if (shownChanged || queryChanged) setHighlighted(0);
  const current = shown[Math.min(highlighted, shown.length - 1)];

  // The highlighted result stays in sight in the scrolling list as the arrows move it.
  const list = useRef<HTMLUListElement>(null);
  useLayoutEffect(() => {
    list.current?.querySelector<HTMLElement>('[aria-selected="true"]')?.scrollIntoView?.({ block: "nearest" });
  }, [highlighted, shown]);

  const onKeyDown = (event: React.KeyboardEvent) => {
    if (event.key === "ArrowDown") {
      event.preventDefault();
      setHighlighted((index) => Math.min(index + 1, Math.max(shown.length - 1, 0)));
    } else if (event.key === "ArrowUp") {
      event.preventDefault();
      setHighlighted((index) => Math.max(index - 1, 0));
    } else if (event.key === "Enter" && !event.nativeEvent.isComposing && current) {
      event.preventDefault();
      props.onOpenResult(current);
    }
  };

  return (
    <section className="search-panel" aria-label="搜索工作区" onKeyDown={onKeyDown}>
      <div className="search-head">
        <input
          ref={input}
          className="search-input"
          placeholder="搜索文档和工作区资料"
          aria-label="搜索文档和工作区资料"
          spellCheck={false}
          value={props.query}
          onChange={(event) => props.onQueryChange(event.currentTarget.value)}
        />
        {searching ? <span className="search-busy">检索中</span> : null}
        <button type="button" className="icon-button" aria-label="关闭搜索" title="关闭搜索（Esc）" onClick={props.onClose}>
          ×
        </button>
      </div>
      <div className="search-bar">
        <h2>{trimmed === "" ? "全局搜索" : "搜索结果"}</h2>
        {(["all", "document", "source"] as const).map((kind) => (
          <button key={kind} type="button" aria-pressed={filter === kind} onClick={() => setFilter(kind)}>
            {kind === "all" ? "全部" : kind === "document" ? "文档" : "资料"}
          </button>
        ))}
        <button type="button" aria-pressed={recent} onClick={() => setRecent(!recent)}>
          最近
        </button>
        <span className="search-count">{shown.length > 0 ? `${shown.length} 项` : shortcutLabel("search")}</span>
      </div>
      <div className="search-body">
        {trimmed === "" ? (
          <p className="search-message">输入标题或正文关键词，搜索文档与资料。</p>
        ) : error !== null ? (
          <p className="search-message">{error}</p>
        ) : shown.length === 0 && !searching ? (
          <p className="search-message">没有找到匹配结果。</p>
        ) : (
          <ul ref={list} className="search-results" role="listbox" aria-label="搜索结果">
            {shown.map((result, index) => (
              <li
                key={searchResultKey(result)}
                role="option"
                aria-selected={index === highlighted}
                className="search-result"
                onClick={() => setHighlighted(index)}
                onDoubleClick={() => props.onOpenResult(result)}
              >
                <span className="search-kind">{result.kind === "document" ? "文" : "资"}</span>
                <span className="search-title">{result.title === "" ? "未命名" : result.title}</span>
                <span className="search-location">{result.location}</span>
                <span className="search-date">{resultDate(result.updatedAt)}</span>
              </li>
            ))}
          </ul>
        )}
        <aside className="search-preview">
          {current ? (
            <>
              <span className="search-preview-kind">{current.kind === "document" ? "文档" : "工作区资料"}</span>
              <span className="search-location">{current.location}</span>
              <h3>{current.title === "" ? "未命名" : current.title}</h3>
              <p>{current.excerpt === "" ? "此结果没有可显示的文本摘要。" : current.excerpt}</p>
              <button type="button" onClick={() => props.onOpenResult(current)}>
                {current.sourceFileId ? "定位来源" : "打开文档"}
              </button>
            </>
          ) : (
            <p>选择一项查看摘要</p>
          )}
        </aside>
      </div>
      <p className="visually-hidden" role="status">
        {searchStatusLine(searching, props.query, shown, current)}
      </p>
    </section>
  );
});
