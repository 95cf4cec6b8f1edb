// The agent's place in the main window: the store over the workspace and the
// account, the shared drawer place (detail drawer, history, progress), the
// composer dock, and the review content the editor shows after blocks.

import { useKeyChanged } from "../../shared/keyChange";
import { useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import type { AccountController } from "../../account/accountController";
import { isSignedIn } from "../../account/accountSession";
import type { RangeSelectionPayload } from "../../editor/BlockEditor";
import { isInsideShell } from "../../client/transport";
import { agentAccess } from "../agentAccess";
import { keptBlockSelection, selectBlock, type BlockSelection } from "../blockSelection";
import type { DocumentReview } from "../DocumentView";
import type { SourceLibraryStore } from "../sources/sourceLibrary";
import type { WorkspaceStore } from "../workspaceStore";
import { AgentComposer, AgentLoginGate } from "./AgentComposer";
import { AgentSessionHistory } from "./AgentSessionHistory";
import { AgentStore } from "./agentStore";
import { useComposerDockHeight } from "./dockHeight";
import { inlineReviewModel } from "./inlineReviewModel";
import { proposalProjection, reviewedTask } from "./proposalProjection";
import { DocumentProposalReview, InlineTaskReview } from "./ProposalReview";
import { documentSessions } from "./sessionHistory";
import { supportsIntentTasks } from "./submissionRouting";
import { TaskDrawer } from "./TaskDrawer";
import { TaskProgressDrawer } from "./TaskProgressDrawer";

/** The agent store of the main window, loaded with the workspace and rebuilt on account changes. */
export function useAgentStore(store: WorkspaceStore, account: AccountController, library: SourceLibraryStore): AgentStore {
  const agent = useMemo(() => {
    const created: AgentStore = new AgentStore(store, {
      access: () => {
        const access = agentAccess(account.session, account.overviewMode, account.transition);
        return { available: access.available, reason: access.reason, transition: account.transition };
      },
      intentTasks: () => supportsIntentTasks(account.gatewayOverview),
      signedIn: () => isSignedIn(account.session),
      announce: (text) => created.showAnnouncement(text),
      reloadDocumentSources: () => void library.loadDocumentSources(store.openId),
    });
    return created;
  }, [store, account, library]);
  useSyncExternalStore(agent.subscribe, agent.getVersion);
  const sessionKey = isSignedIn(account.session) ? `${account.session.user.id}:${account.session.activeOrganizationId ?? ""}` : "guest";
  // The list is loaded once per account (guest, user and organization), after any transition has
  // ended. A transition that ends with the same account (one refused because a quick capture is
  // open, or a closed sign-in dialog) loads nothing: a load is a workspace operation, and starting
  // one would clear the banner that tells why the transition was refused.
  const loaded = useRef<{ agent: AgentStore; key: string } | null>(null);
  useEffect(() => {
    if (!store.ready || account.transition) return;
    if (loaded.current?.agent === agent && loaded.current.key === sessionKey) return;
    loaded.current = { agent, key: sessionKey };
    void agent.loadTasks();
  }, [agent, store.ready, sessionKey, account.transition]);
  useEffect(() => (store.ready && isInsideShell() ? agent.installListeners() : undefined), [agent, store.ready]);
  useEffect(() => agent.documentChanged(), [agent, store.openId]);
  useEffect(() => agent.settleInlineSurface());
  return agent;
}

export interface AgentDrawerAreaProps {
  readonly agent: AgentStore;
  readonly store: WorkspaceStore;
  readonly library: SourceLibraryStore;
  readonly onOpenSettings: () => void;
  readonly onNewConversation: () => void;
  readonly lastSelectedBlockId: string | null;
}

/** What the shared drawer place shows: the detail drawer first, then the history, then the progress drawer. */
export function shownDrawer(agent: AgentStore): "detail" | "history" | "progress" | null {
  const detail = agent.activeTask();
  if (detail && agent.surface === "drawer") return "detail";
  if (agent.historyOpen) return "history";
  if (agent.activeProgress()) return "progress";
  return null;
}

export function AgentDrawerArea(props: AgentDrawerAreaProps): ReactNode {
  const { agent, store, library } = props;
  const shown = shownDrawer(agent);
  if (shown === "detail") {
    const detail = agent.activeTask()!;
    const external = detail.task.origin.kind === "externalAgent";
    const access = agent.hooks.access();
    return (
      <TaskDrawer
        agent={agent}
        detail={detail}
        openDocument={store.openDocument}
        documentTitle={(id) => store.summary(id)?.title || `文档 ${id.slice(0, 8)}`}
        agentAvailable={external || (access.available && !access.transition)}
        busy={agent.busy()}
        onOpenDocument={(id, keepDrawer) => {
          if (!keepDrawer) agent.closeSurface();
          void store.openWorkspaceDocument(id).then(() => {
            if (keepDrawer) agent.showTaskSurface(detail.task.id, "drawer");
          });
        }}
        onOpenSettings={props.onOpenSettings}
        onLocateCitation={(citation) => {
          const locate = () =>
            void library.openSourceLocator({
              sourceFileId: citation.sourceFileId,
              sourceChunkId: citation.chunkId,
              fallbackCitation: { ...citation, heading: citation.heading ?? null, pageNumber: citation.pageNumber ?? null },
            });
          // A citation that supports a block of the open document shows that block first, with the
          // caret in it, so that closing the locator returns there.
          const documentId = detail.task.primaryDocumentId;
          if (citation.targetBlockId && documentId && documentId === store.openId)
            void store.revealThenFrame(documentId, citation.targetBlockId).then(locate);
          else locate();
        }}
        lastSelectedBlockId={props.lastSelectedBlockId}
      />
    );
  }
  if (shown === "history")
    return <AgentSessionHistory agent={agent} documentId={store.openId} onNewConversation={props.onNewConversation} />;
  if (shown === "progress") return <TaskProgressDrawer agent={agent} progress={agent.activeProgress()!} />;
  return null;
}

/** The toolbar's "Agent 对话" with the number of the open document's sessions. */
export function AgentHistoryButton(props: { readonly agent: AgentStore; readonly documentId: string | null }): ReactNode {
  const count = documentSessions(props.agent.tasks, props.documentId).length;
  return (
    <button type="button" className="toolbar-button" aria-pressed={props.agent.historyOpen} onClick={() => props.agent.openHistory()}>
      Agent 对话{count > 0 ? ` · ${count}` : ""}
    </button>
  );
}

/** What the editor reports to the composer: a text range, or several whole blocks, or nothing. */
export interface EditorSelection {
  readonly range: RangeSelectionPayload | null;
  /** The whole blocks selected with the handles (one block is no selection scope). */
  readonly blockIds: readonly string[];
  /** The block a new answer goes after by default: the last selected one. */
  readonly lastBlockId: string | null;
}

// What the editor gets while nothing is selected or under review: the same
// objects on every render, so that the editor (memoised on its props) does not
// render its rows again for the window's other changes.
const kNoBlockIds: readonly string[] = [];
const kNoReviewBlocks: ReadonlySet<string> = new Set();

/**
 * The review content after blocks (the inline review when shown, else the proposal projection),
 * the insertion anchors while an answer's place is being chosen, and the editor's selections.
 */
export function useDocumentReview(agent: AgentStore, store: WorkspaceStore): { review: DocumentReview; selection: EditorSelection } {
  const document = store.openDocument;
  const [range, setRange] = useState<RangeSelectionPayload | null>(null);
  const [blocks, setBlocks] = useState<BlockSelection | null>(null);
  const openId = document?.id ?? null;
  // Opening another document drops both selections.
  if (useKeyChanged(openId)) {
    setRange(null);
    setBlocks(null);
  }
  const keptBlocks = document ? keptBlockSelection(blocks, document.blocks) : null;
  const selection: EditorSelection = {
    range,
    blockIds: keptBlocks?.ids ?? kNoBlockIds,
    lastBlockId: range?.blocks.at(-1)?.blockId ?? keptBlocks?.ids.at(-1) ?? null,
  };
  const busy = agent.busy();
  const active = agent.activeTask();
  const inline = agent.surface === "inline" && active ? inlineReviewModel(active) : null;
  const inlineShown = inline !== null && document !== null && inline.documentId === document.id ? inline : null;
  const reviewed = !inlineShown && document ? reviewedTask(agent.tasks, agent.activeTaskId, document.id) : null;
  const projection = reviewed && document ? proposalProjection(reviewed, document) : null;
  const insertion = agent.insertion;
  const review: DocumentReview = {
    // A text range replaces the block selection.
    onRangeSelectionChange: (payload) => {
      setRange(payload);
      if (payload) setBlocks(null);
    },
    selectedBlockIds: selection.blockIds,
    onSelectBlock: (blockId, extend) => setBlocks((current) => selectBlock(current, store.openDocument?.blocks ?? [], blockId, extend)),
    onClearBlockSelection: () => setBlocks(null),
    submitting: agent.submitting,
    insertionAnchors: insertion
      ? { anchorBlockId: insertion.anchorBlockId, choose: (blockId) => agent.chooseInsertionAnchor(blockId) }
      : null,
    reviewBlockIds: inlineShown ? new Set([inlineShown.blockId]) : (projection?.replacedBlockIds ?? kNoReviewBlocks),
    afterBlock:
      !inlineShown && !projection
        ? undefined
        : (blockId) => {
            if (inlineShown) {
              if (blockId !== inlineShown.blockId) return null;
              return (
                <InlineTaskReview
                  review={inlineShown}
                  block={document!.blocks.find((block) => block.id === blockId)}
                  openRevision={document!.revision}
                  busy={busy}
                  onShowTask={() => agent.showTaskSurface(inlineShown.taskId, "drawer")}
                  onAccept={() => void agent.acceptProposal(inlineShown.taskId, inlineShown.proposalId)}
                  onReject={() => void agent.rejectProposal(inlineShown.taskId, inlineShown.proposalId)}
                />
              );
            }
            if (!projection || !projection.groups.has(blockId)) return null;
            return (
              <DocumentProposalReview
                projection={projection}
                anchorBlockId={blockId}
                busy={busy}
                onShowTask={() => agent.showTaskSurface(projection.taskId, "drawer")}
                onAccept={() => void agent.acceptProposal(projection.taskId, projection.proposalId)}
                onReject={() => void agent.rejectProposal(projection.taskId, projection.proposalId)}
              />
            );
          },
  };
  return { review, selection };
}

export interface AgentDockProps {
  readonly agent: AgentStore;
  readonly account: AccountController;
  readonly store: WorkspaceStore;
  readonly library: SourceLibraryStore;
  readonly selection: EditorSelection;
  readonly textareaRef?: React.RefObject<HTMLTextAreaElement | null>;
}

/** The dock of the sign-in gate: its height is the dock's height, as the composer's is. */
function GateDock(props: { readonly children: ReactNode }): ReactNode {
  const dock = useRef<HTMLDivElement>(null);
  useComposerDockHeight(dock);
  return (
    <div className="composer-dock" ref={dock}>
      {props.children}
    </div>
  );
}

/** The composer dock under an active document; the sign-in gate while the agent is unavailable. */
export function AgentDock(props: AgentDockProps): ReactNode {
  const { agent, account, store } = props;
  const document = store.openDocument;
  if (!document || document.status !== "active") return null;
  const state = account.accessState;
  if (state !== "available") {
    return (
      <GateDock>
        <AgentLoginGate
          state={state}
          accountVisible={isSignedIn(account.session)}
          accountBusy={account.transition}
          onRetryCleanup={() => void account.signOut("retryCleanup")}
          onSignIn={(mode) => void account.openSignIn(mode)}
        />
      </GateDock>
    );
  }
  return (
    <AgentComposer
      agent={agent}
      library={props.library}
      selection={props.selection.range}
      selectedBlockIds={props.selection.blockIds}
      documentBusy={store.busy.has(document.id)}
      textareaRef={props.textareaRef}
    />
  );
}
