// The review of a pending proposal inside the document: the inline review of
// a single-block rewrite, and the projection of a proposal's changes after
// their anchor blocks.

import type { ReactNode } from "react";
import type { Block } from "../types";
import { isComplexBlock, type InlineReview } from "./inlineReviewModel";
import type { ProjectedChange, ProposalProjection } from "./proposalProjection";
import { wordDiff, type DiffPart } from "./wordDiff";

export function DiffText(props: {
  readonly parts: readonly DiffPart[] | null;
  readonly before: string;
  readonly after: string;
}): ReactNode {
  if (props.parts === null) {
    return (
      <div className="review-block-diff">
        <del>{props.before}</del>
        <ins>{props.after}</ins>
      </div>
    );
  }
  return (
    <p className="review-word-diff">
      {props.parts.map((part, index) =>
        part.kind === "delete" ? (
          <del key={index}>{part.text}</del>
        ) : part.kind === "insert" ? (
          <ins key={index}>{part.text}</ins>
        ) : (
          <span key={index}>{part.text}</span>
        ),
      )}
    </p>
  );
}

export interface InlineTaskReviewProps {
  readonly review: InlineReview;
  readonly block: Block | undefined;
  readonly openRevision: number;
  readonly busy: boolean;
  readonly onShowTask: () => void;
  readonly onAccept: () => void;
  readonly onReject: () => void;
}

export function InlineTaskReview(props: InlineTaskReviewProps): ReactNode {
  const { review } = props;
  const stale = review.baseRevision !== props.openRevision;
  const complex =
    (props.block !== undefined && isComplexBlock(props.block)) || isComplexBlock({ kind: review.kind, content: review.after });
  const parts = complex ? null : wordDiff(review.before, review.after);
  return (
    <section className={`inline-task-review${stale ? " is-stale" : ""}`} aria-labelledby={`inline-review-${review.taskId}`}>
      <header>
        <p className="kicker">正文改写</p>
        <h3 id={`inline-review-${review.taskId}`}>先审阅，再写入文档</h3>
        <button type="button" onClick={props.onShowTask}>
          查看任务
        </button>
      </header>
      <p className="inline-review-instruction">“{review.instruction}”</p>
      <div className="inline-review-change" aria-label="修改对比">
        <DiffText parts={parts} before={review.before} after={review.after} />
      </div>
      <footer>
        <p>{stale ? "文档已变化，请拒绝后重新生成。" : "红色将删除，绿色将插入；接受前正文不会改变，接受后可用工具栏撤销。"}</p>
        <button type="button" disabled={props.busy} onClick={props.onReject}>
          拒绝
        </button>
        <button type="button" className="primary" disabled={props.busy || stale} onClick={props.onAccept}>
          {props.busy ? "应用中…" : "接受变更"}
        </button>
      </footer>
    </section>
  );
}

function Change(props: { readonly change: ProjectedChange }): ReactNode {
  const { change } = props;
  if (change.kind === "insert") {
    return (
      <div className="projection-change is-insert">
        <span className="projection-tag">新增</span>
        <ins>{change.markdown}</ins>
      </div>
    );
  }
  if (change.kind === "delete") {
    return (
      <div className="projection-change is-delete">
        <span className="projection-tag">删除</span>
        <del>{change.before}</del>
      </div>
    );
  }
  return (
    <div className="projection-change is-replace">
      <DiffText parts={change.parts} before={change.before} after={change.after} />
    </div>
  );
}

export interface DocumentProposalReviewProps {
  readonly projection: ProposalProjection;
  readonly anchorBlockId: string;
  readonly busy: boolean;
  readonly onShowTask: () => void;
  readonly onAccept: () => void;
  readonly onReject: () => void;
}

/** The changes after one anchor block; the first anchor also carries the actions. */
export function DocumentProposalReview(props: DocumentProposalReviewProps): ReactNode {
  const changes = props.projection.groups.get(props.anchorBlockId);
  if (!changes || props.anchorBlockId === "") return null;
  const first = props.projection.firstAnchor === props.anchorBlockId;
  const stale = props.projection.stale;
  return (
    <section className={`document-proposal-review${stale ? " is-stale" : ""}`} data-task-id={props.projection.taskId}>
      {changes.map((change, index) => (
        <Change key={index} change={change} />
      ))}
      {first ? (
        <div className="projection-actions">
          {stale ? <p role="status">文档已变化，请拒绝后重新生成</p> : null}
          <button type="button" onClick={props.onShowTask}>
            查看详情
          </button>
          <button type="button" disabled={props.busy} onClick={props.onReject}>
            拒绝
          </button>
          <button type="button" className="primary" disabled={props.busy || stale} onClick={props.onAccept}>
            接受
          </button>
        </div>
      ) : null}
    </section>
  );
}
