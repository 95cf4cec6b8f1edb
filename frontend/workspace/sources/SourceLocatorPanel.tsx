// A source with its located chunk, or a citation's saved snapshot when the
// chunk no longer exists. Three modes: a modal dialog for a target from
// outside the library, the library's detail beside its list, and that detail
// as an overlay on a narrow window.

import { useEffect, useRef } from "react";
import { trapTab } from "../../shared/modalFocus";
import type { SourceLibraryStore } from "./sourceLibrary";
import { formatByteSize, formatCardDate, formatLabel, locationText, type SourceFile } from "./sourceRules";

export type LocatorMode = "dialog" | "libraryDetail" | "libraryOverlay";

function statusText(parseStatus: string, reindexing: boolean): string {
  if (reindexing) return "重新索引中";
  switch (parseStatus) {
    case "pending":
      return "等待解析";
    case "parsing":
      return "重新索引中";
    case "ready":
      return "索引可用";
    case "failed":
      return "解析失败";
    case "stale":
      return "索引已过期";
    default:
      return parseStatus;
  }
}

/** What the excerpt region shows: the chunk, else the citation's snapshot. */
export function locatorExcerpt(library: Pick<SourceLibraryStore, "locator" | "locatorTarget">): {
  text: string | null;
  snapshot: boolean;
  location: string;
} {
  const chunk = library.locator?.chunk ?? null;
  const citation = library.locatorTarget?.fallbackCitation;
  const format = library.locator?.source.format ?? "";
  const text = chunk ? chunk.text : (citation?.excerpt ?? null);
  const snapshot = !chunk && citation !== undefined;
  const heading = chunk?.heading ?? citation?.heading ?? null;
  const page = chunk?.pageNumber ?? citation?.pageNumber ?? null;
  return { text, snapshot, location: locationText(format, heading, page) || "文件正文" };
}

export function SourceLocatorPanel(props: { readonly library: SourceLibraryStore; readonly mode: LocatorMode }) {
  const { library, mode } = props;
  const titleRef = useRef<HTMLHeadingElement>(null);
  const target = library.locatorTarget;
  const source = library.locator?.source ?? null;
  const citation = target?.fallbackCitation;
  useEffect(() => {
    if (mode !== "libraryDetail") titleRef.current?.focus();
  }, [mode, citation?.id, source?.id]);
  if (!target) return null;

  const dialog = mode === "dialog";
  const busy = library.locatorLoading || library.reindexing;
  const excerpt = locatorExcerpt(library);
  const title = source?.fileName ?? citation?.fileName ?? target.fallbackTitle ?? "来源定位";
  const canReindex = source !== null && ["pending", "failed", "stale"].includes(source.parseStatus);
  return (
    <aside
      id={dialog ? "source-locator-dialog" : "workspace-knowledge-source-detail"}
      className={`source-locator ${dialog ? "is-dialog" : "is-library-detail"}${mode === "libraryOverlay" ? " is-overlay" : ""}`}
      role={dialog ? "dialog" : "region"}
      aria-modal={dialog ? true : undefined}
      aria-labelledby="source-locator-title"
      aria-busy={busy}
      onKeyDown={(event) => {
        if (event.key === "Escape") {
          event.preventDefault();
          event.stopPropagation();
          library.closeSourceLocator(true);
        } else if (dialog) {
          trapTab(event);
        }
      }}
    >
      <header className="source-locator-heading" data-drag-region={dialog ? "true" : undefined}>
        <p className="dialog-eyebrow">{dialog ? "本地来源定位" : "资料库 · 资料详情"}</p>
        <h2 id="source-locator-title" ref={titleRef} tabIndex={-1}>
          {title}
        </h2>
        <button
          type="button"
          className="icon-button"
          aria-label={dialog ? "关闭来源定位" : "返回资料列表"}
          title={dialog ? undefined : "返回资料列表（Esc）"}
          onClick={() => library.closeSourceLocator(true)}
        >
          ×
        </button>
      </header>
      {library.locatorLoading ? <p role="status">正在定位精确来源…</p> : null}
      {source ? (
        <div className="source-card">
          <span className="source-format" aria-hidden="true">
            {formatLabel(source.format)}
          </span>
          <strong>{source.fileName}</strong>
          <span>{`${formatByteSize(source.byteSize)} · ${source.chunkCount} 个片段 · ${formatCardDate(source.modifiedAt)}`}</span>
          <span className={`status-pill status-${source.parseStatus}`}>
            {`${source.lifecycle === "workspace-knowledge" ? "已提升" : "任务资料"} · ${statusText(source.parseStatus, library.reindexing)}`}
          </span>
        </div>
      ) : null}
      {library.locatorError !== null ? (
        <div className="source-locator-error" role="alert">
          <strong>{excerpt.snapshot ? "当前来源不可定位" : "无法打开来源"}</strong>
          <span>{library.locatorError}</span>
        </div>
      ) : null}
      {source?.parseError ? (
        <div className="source-locator-warning">
          <strong>{source.parseStatus === "stale" ? "来源已过期" : "解析未完成"}</strong>
          <span>{source.parseError}</span>
        </div>
      ) : null}
      {excerpt.text !== null ? (
        <section className="source-excerpt" aria-label="来源片段">
          <p className="source-excerpt-caption">
            <span>{excerpt.snapshot ? "任务保存的引用快照" : "精确来源片段"}</span>
            <span className="source-location">{excerpt.location}</span>
          </p>
          <blockquote>{excerpt.text}</blockquote>
          {excerpt.snapshot ? <p className="source-note">当前只显示任务执行时保存的不可变快照；没有跳转到其他相似片段。</p> : null}
          {!excerpt.snapshot && library.locator?.chunk && source ? <ChunkPager library={library} source={source} /> : null}
        </section>
      ) : !library.locatorLoading && library.locatorError === null ? (
        <p className="source-empty">此来源还没有可显示的解析片段。</p>
      ) : null}
      {canReindex ? (
        <div className="source-reindex">
          <button type="button" className="primary" disabled={library.reindexing} onClick={() => void library.reindexSource(source)}>
            {library.reindexing ? "正在重新索引…" : "重新索引"}
          </button>
          <p>已被历史任务冻结的资料不可原地替换，需要重新导入新版本。</p>
        </div>
      ) : null}
      <p className="source-footnote">文件内容和索引保留在本机；该视图不会把来源正文发送到控制面服务。</p>
    </aside>
  );
}

/** Pages through the source's whole extracted text, one chunk at a time, in reading order. */
function ChunkPager(props: { readonly library: SourceLibraryStore; readonly source: SourceFile }) {
  const { library, source } = props;
  const locator = library.locator;
  const ordinal = locator?.chunk?.ordinal;
  const previous = locator?.previousChunkId ?? null;
  const next = locator?.nextChunkId ?? null;
  if (previous === null && next === null) return null;
  const busy = library.locatorLoading;
  return (
    <nav className="source-pager" aria-label="翻阅资料全文">
      <button
        type="button"
        disabled={previous === null || busy}
        onClick={() => previous !== null && void library.pageSourceLocator(previous)}
      >
        上一段
      </button>
      <span className="source-pager-position" aria-live="polite">
        {typeof ordinal === "number" ? `第 ${ordinal + 1} / ${source.chunkCount} 段` : `共 ${source.chunkCount} 段`}
      </span>
      <button type="button" disabled={next === null || busy} onClick={() => next !== null && void library.pageSourceLocator(next)}>
        下一段
      </button>
    </nav>
  );
}
