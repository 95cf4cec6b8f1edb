// The main window's page: start-up, the workspace state, the sidebar, the
// search overlay, the document stage and its toolbar, the confirmation
// dialogs, the action notice, Markdown drops, refresh on events and focus,
// zoom, layout and the close confirmation.

import { useCallback, useEffect, useEffectEvent, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { AccountController, isAccountFailure } from "../account/accountController";
import { isSignedIn, readAccountSession, sessionBannerView, type AccountSession } from "../account/accountSession";
import { AccountSessionBanner, AccountZone } from "../account/AccountZone";
import { AppearanceChoice } from "../account/AppearanceChoice";
import { SettingsDialog } from "../account/SettingsDialog";
import { SignInDialog } from "../account/SignInDialog";
import { accountCommandClient } from "../client/accountCommandClient";
import { commandErrorMessage, hasCommandErrorCode, kMainWindowFallback } from "../client/commandError";
import { byokSettingsClient, clientDebugSettingsClient } from "../client/settingsClients";
import { currentWindowLabel, isInsideShell } from "../client/transport";
import { windowClient } from "../client/windowClient";
import { workspaceCommandClient } from "../client/workspaceCommandClient";
import { browserDiagramAssetEnvironment, buildDiagramAssets, mermaidRenderer } from "../editor/mermaid";
import { leaveEditable } from "../editor/caret";
import { isReplayedKey } from "../editor/heldInput";
import { ClientUpdater } from "../update/clientUpdater";
import { shellUpdaterEnvironment } from "../update/shellUpdater";
import { UpdateButton } from "../update/UpdateButton";
import { pressUpdateButton } from "../update/updatePress";
import { agentAccess } from "./agentAccess";
import { DocumentStage, DocumentToolbar, ReadOnlyDock } from "./DocumentView";
import { useSidebarLayout } from "./shell/sidebarLayout";
import type { HeadingDraft } from "./outline";
import { SearchPanel } from "./SearchPanel";
import { DocumentSources } from "./sources/DocumentSources";
import { SourceLibraryStore } from "./sources/sourceLibrary";
import { SourceLocatorPanel } from "./sources/SourceLocatorPanel";
import { LocalAgentDialog } from "./localAgents/LocalAgentDialog";
import { AgentDock, AgentDrawerArea, AgentHistoryButton, shownDrawer, useAgentStore, useDocumentReview } from "./agent/AgentLayer";
import { useWorkspaceToolbarHeight } from "./agent/dockHeight";
import { WorkspaceAgentDialog } from "./agent/WorkspaceAgentDialog";
import { WorkspaceKnowledgePanel } from "./sources/WorkspaceKnowledgePanel";
import type { WorkspaceSearchResult } from "./types";
import { workspaceUpdatePreparation } from "./updatePreparation";
import { lirraInstallCardState } from "./lirraSidebarSync";
import { WorkspaceSidebar } from "./WorkspaceSidebar";
import { WorkspaceStore } from "./workspaceStore";
import { zoomActionOf } from "./zoom";
import { isDocumentUndoKey, kUncovered, takesDocumentUndo, type DocumentCovers } from "./documentUndoKey";
import { isSearchKey } from "./windowShortcuts";
import { ConfirmDialog, type Dialog } from "./ConfirmDialog";
import { useFileDrags } from "./shell/markdownDrops";
import { useNativeEvents, useStartupClose } from "./shell/nativeEvents";
import { useQuickCaptureShortcut, useWarmStartReadiness } from "./shell/quickCaptureWindow";
import { useWindowZoom } from "./shell/windowZoom";
import { useCloudLibrary } from "./shell/cloudLibraryAccount";
import { useLirraCompanion } from "./shell/lirraCompanion";
import { trapTab } from "../shared/modalFocus";
import { shallowEqual, useStoreSelector } from "../shared/storeSelector";
import type { EditorSessionStore } from "./editorSession";

const kReloadNoticeKey = "orvo-plen.account-reload-notice";
const kNoticeMs = 6000;
const kCompactQuery = "(max-width: 820px)";
const kLibraryOverlayQuery = "(max-width: 1100px)";
const kRetryCodes = ["QUICK_CAPTURE_DRAFT_PENDING", "ACCOUNT_PROFILE_TRANSITION_ACTIVE"];

function reloadWithNotice(notice?: string): void {
  if (notice !== undefined) {
    try {
      sessionStorage.setItem(kReloadNoticeKey, notice);
    } catch {
      // The notice is lost with the reload; the reloaded window still tells the state.
    }
  }
  location.reload();
}

function takeReloadNotice(): string | null {
  try {
    const notice = sessionStorage.getItem(kReloadNoticeKey);
    sessionStorage.removeItem(kReloadNoticeKey);
    return notice === null ? null : notice.slice(0, 512);
  } catch {
    return null;
  }
}

const nextFrame = () => new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));

function useMediaQuery(text: string): boolean {
  const [matches, setMatches] = useState(() => typeof matchMedia === "function" && matchMedia(text).matches);
  useEffect(() => {
    if (typeof matchMedia !== "function") return;
    const query = matchMedia(text);
    const update = () => setMatches(query.matches);
    query.addEventListener("change", update);
    return () => query.removeEventListener("change", update);
  }, [text]);
  return matches;
}

const useCompactMode = () => useMediaQuery(kCompactQuery);

/** The window's width, followed as the window is resized (layout choices made in script read it). */
function useWindowWidth(): number {
  const [width, setWidth] = useState(() => window.innerWidth);
  useEffect(() => {
    const update = () => setWidth(window.innerWidth);
    window.addEventListener("resize", update);
    return () => window.removeEventListener("resize", update);
  }, []);
  return width;
}

type StartupState =
  { phase: "loading"; text: string; reopenQuickCapture: boolean } | { phase: "failed"; text: string } | { phase: "ready" };

/** What the window does before an account transition; the mounted workspace sets it. */
class TransitionPreparation {
  private run: () => void = () => undefined;

  prepare(): void {
    this.run();
  }

  set(run: () => void): void {
    this.run = run;
  }
}

export function WorkspaceShell() {
  const [preparation] = useState(() => new TransitionPreparation());
  const accountHolder = useMemo(() => ({ controller: null as AccountController | null }), []);
  const store = useMemo(
    () =>
      new WorkspaceStore({
        requestSignIn: (context) => void accountHolder.controller?.openSignIn(context),
        isAccountFailure,
        classifyAccountFailure: (error) => accountHolder.controller?.classifyAccountFailure(error) ?? Promise.resolve(null),
        blurFocused: () => leaveEditable(document.activeElement),
        nextFrame,
        reload: () => location.reload(),
        buildDiagramAssets: (blocks) =>
          buildDiagramAssets(
            blocks,
            browserDiagramAssetEnvironment((source) => mermaidRenderer().render(source, "light")),
          ),
      }),
    [accountHolder],
  );
  const account = useMemo(() => {
    const controller = new AccountController({
      client: accountCommandClient,
      getByokSettings: byokSettingsClient.getSettings,
      quickCaptureStatus: () => workspaceCommandClient.quickCaptureStatus(),
      hasLocalWork: () => store.hasLocalWorkForAccountChange(),
      settleHeldInput: () => store.letHeldInputLand(),
      prepareTransition: () => preparation.prepare(),
      showBanner: (message) => store.showError(message),
      reload: reloadWithNotice,
      insideShell: isInsideShell,
    });
    accountHolder.controller = controller;
    return controller;
  }, [store, preparation, accountHolder]);
  // The workspace store reads the session and the transition flag for its own guards.
  useEffect(() => {
    const follow = () => store.followAccount(account.session, account.transition);
    follow();
    return account.subscribe(follow);
  }, [store, account]);

  const [startup, setStartup] = useState<StartupState>({ phase: "loading", text: "正在打开工作区…", reopenQuickCapture: false });
  useStartupClose(startup.phase !== "ready");

  useEffect(() => {
    const notice = takeReloadNotice();
    if (notice) store.showError(notice);
    let cancelled = false;
    let focusedOnce = false;
    const start = async () => {
      let session: AccountSession;
      for (;;) {
        try {
          session = readAccountSession(await accountCommandClient.getSession());
          break;
        } catch (error) {
          if (cancelled) return;
          if (!hasCommandErrorCode(error, ...kRetryCodes)) {
            const text = commandErrorMessage(error, kMainWindowFallback);
            store.showError(text);
            setStartup({ phase: "failed", text });
            return;
          }
          const pendingDraft = hasCommandErrorCode(error, "QUICK_CAPTURE_DRAFT_PENDING");
          setStartup({ phase: "loading", text: commandErrorMessage(error, kMainWindowFallback), reopenQuickCapture: pendingDraft });
          if (pendingDraft && !focusedOnce) {
            focusedOnce = true;
            workspaceCommandClient
              .focusQuickCapture()
              .catch((failure: unknown) =>
                setStartup({ phase: "loading", text: commandErrorMessage(failure, kMainWindowFallback), reopenQuickCapture: true }),
              );
          }
          await new Promise((resolve) => setTimeout(resolve, 250));
        }
      }
      account.start(session);
      try {
        const data = await workspaceCommandClient.bootstrap();
        if (cancelled) return;
        store.applyBootstrap(data);
        setStartup({ phase: "ready" });
      } catch (error) {
        if (cancelled) return;
        const text = commandErrorMessage(error, kMainWindowFallback);
        store.showError(text);
        setStartup({ phase: "failed", text });
      }
    };
    void start();
    return () => {
      cancelled = true;
    };
  }, [store, account]);

  if (startup.phase !== "ready") {
    return (
      <main className="startup-shell" aria-label="Orvo Plen 正在启动" aria-busy={startup.phase === "loading"}>
        <div className="startup-shell-logo" aria-hidden="true">
          <span className="startup-shell-logo-first">Orvo</span>
          <span className="startup-shell-logo-second">Plen</span>
        </div>
        <p className="startup-shell-status">{startup.phase === "failed" ? startup.text || "工作区暂时无法打开。" : startup.text}</p>
        {startup.phase === "loading" && startup.reopenQuickCapture ? (
          <button
            type="button"
            onClick={() =>
              workspaceCommandClient
                .focusQuickCapture()
                .catch((failure: unknown) =>
                  setStartup({ phase: "loading", text: commandErrorMessage(failure, kMainWindowFallback), reopenQuickCapture: true }),
                )
            }
          >
            重新打开快速记录
          </button>
        ) : null}
        {startup.phase === "failed" ? (
          <button type="button" onClick={() => location.reload()}>
            重新尝试
          </button>
        ) : null}
      </main>
    );
  }
  return <Workspace store={store} account={account} preparation={preparation} />;
}

const selectOpenDocument = (editing: EditorSessionStore) => ({ openId: editing.openId, openDocument: editing.openDocument });

function Workspace(props: {
  readonly store: WorkspaceStore;
  readonly account: AccountController;
  readonly preparation: TransitionPreparation;
}) {
  const { store, account } = props;
  useSyncExternalStore(account.subscribe, account.getVersion);
  // The window reads the store's parts but the editing one, and of that only which document is open: an
  // edit renders the document's own views again (they follow the whole store), not the window and its sidebar.
  useSyncExternalStore(store.list.subscribe, store.list.getVersion);
  useSyncExternalStore(store.account.subscribe, store.account.getVersion);
  useSyncExternalStore(store.activity.subscribe, store.activity.getVersion);
  useSyncExternalStore(store.shares.subscribe, store.shares.getVersion);
  useSyncExternalStore(store.exportStatus.subscribe, store.exportStatus.getVersion);
  useStoreSelector(store.editing, selectOpenDocument, shallowEqual);
  const [accountMenuOpen, setAccountMenuOpen] = useState(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  // What opened the settings dialog: where focus returns when it closes (the account entry unless the
  // companion's sync button), and whether it opens on the account section (the task drawer's own-key error).
  const [settingsOpener, setSettingsOpener] = useState<"account" | "lirra" | "drawer">("account");
  const openLirraSettings = useCallback(() => {
    setSettingsOpener("lirra");
    setSettingsOpen(true);
  }, []);
  const lirra = useLirraCompanion(account, openLirraSettings);
  const compact = useCompactMode();
  // ---- The sidebar's width and folding, kept across starts, and its resize handle.
  const { width, collapsed, setCollapsed, compactOpen, setCompactOpen, resizeHandle } = useSidebarLayout(compact);
  const [searchOpen, setSearchOpen] = useState(false);
  const [localAgentsOpen, setLocalAgentsOpen] = useState(false);
  const [query, setQuery] = useState("");
  const [dialog, setDialog] = useState<Dialog | null>(null);
  const [dialogBusy, setDialogBusy] = useState(false);
  const [headingDrafts] = useState<ReadonlyMap<string, HeadingDraft>>(() => new Map());
  const libraryOverlay = useMediaQuery(kLibraryOverlayQuery);
  const library = useMemo(
    () =>
      new SourceLibraryStore({
        addPendingSourceWork: (by) => store.addPendingSourceWork(by),
        showError: (message) => store.showError(message),
        closeSearch: () => setSearchOpen(false),
        nextFrame,
      }),
    [store],
  );
  useSyncExternalStore(library.subscribe, library.getVersion);
  const agent = useAgentStore(store, account, library);
  const [workspaceDialogOpen, setWorkspaceDialogOpen] = useState(false);
  const composerField = useRef<HTMLTextAreaElement>(null);
  const { review: documentReview, selection: editorSelection } = useDocumentReview(agent, store);
  const agentAllowed = agentAccess(account.session, account.overviewMode, account.transition).available;
  // The dialog closes when the agent stops being available.
  if (!agentAllowed && workspaceDialogOpen) setWorkspaceDialogOpen(false);
  // The cloud library follows the eligible account: provisioned when it changes to a user, its timer stopped otherwise.
  useCloudLibrary(library, account.session);
  const [dropHint, resetDragDepth] = useFileDrags(store);

  // ---- Account transitions close the search, the source locator and the account menu, and reset the drag state.
  const { preparation } = props;
  useEffect(() => {
    preparation.set(() => {
      setSearchOpen(false);
      setAccountMenuOpen(false);
      library.closeSourceLocator(false);
      resetDragDepth();
    });
    return () => preparation.set(() => undefined);
  }, [preparation, library, resetDragDepth]);

  // ---- Client update: automatic checks from the loaded workspace on; the account zone's button.
  const updater = useMemo(() => new ClientUpdater(shellUpdaterEnvironment()), []);
  useEffect(() => updater.startAutomaticChecks(), [updater]);
  const pressUpdate = useCallback(() => void pressUpdateButton(updater, workspaceUpdatePreparation(store)), [store, updater]);
  useEffect(() => void library.start(), [library]);
  // The open document's sources follow the open document.
  useEffect(() => void library.loadDocumentSources(store.openId), [library, store.openId]);

  // ---- The action notice disappears after 6 s.
  useEffect(() => {
    if (!store.notice) return;
    const timer = setTimeout(() => store.dismissNotice(), kNoticeMs);
    return () => clearTimeout(timer);
  }, [store, store.notice]);

  // ---- The native side's events, the window's focus and its close request.
  useNativeEvents(store);

  // ---- The quick-capture shortcut label; once a document is open, the quick-capture window is preloaded.
  const shortcut = useQuickCaptureShortcut();
  useWarmStartReadiness(store.openId);

  // ---- The workspace agent: its dialog while the agent is available, else why it is not.
  const askWorkspaceAgent = useCallback(() => {
    setSearchOpen(false);
    const access = agentAccess(account.session, account.overviewMode, account.transition);
    if (!access.available) {
      if (access.reason) store.showError(access.reason);
      return;
    }
    if (library.libraryOpen) void library.toggleLibrary();
    agent.closeSurface(false);
    agent.closeHistory();
    setWorkspaceDialogOpen(true);
  }, [store, account, library, agent]);

  // ---- Compact mode: entering it moves focus off the hidden navigation; the open overlay keeps Tab inside.
  const menuButton = useRef<HTMLButtonElement>(null);
  const windowToggle = useRef<HTMLButtonElement>(null);
  const toolbar = useRef<HTMLElement>(null);
  useWorkspaceToolbarHeight(toolbar);
  useEffect(() => {
    const active = document.activeElement;
    const onToggle = active instanceof HTMLElement && active.classList.contains("sidebar-window-toggle");
    if (compact) {
      if (onToggle || document.getElementById("workspace-navigation")?.contains(active)) menuButton.current?.focus();
    } else if (onToggle || active === menuButton.current) {
      requestAnimationFrame(() => windowToggle.current?.focus());
    }
  }, [compact]);

  // ---- Zoom.
  const { appliedZoom, changeZoom } = useWindowZoom();

  const closeDialog = () => {
    const trigger = dialog?.kind === "delete-one" ? dialog.trigger : null;
    setDialog(null);
    setDialogBusy(false);
    requestAnimationFrame(() => {
      if (trigger?.isConnected) trigger.focus();
      else if (store.openId !== null)
        document.querySelector<HTMLElement>(`[data-document-id="${CSS.escape(store.openId)}"] .sidebar-row-main`)?.focus();
    });
  };

  // ---- Window-wide keys, read with the window's latest state.
  const onWindowKeyDown = useEffectEvent((event: KeyboardEvent) => {
    if (event.defaultPrevented) return;
    if (isSearchKey(event)) {
      event.preventDefault();
      if (store.accountChanging || dialog?.kind === "delete-one") return;
      // The search or the workspace agent takes the place of the locator and the library.
      if (library.locatorTarget !== null) library.closeSourceLocator(false);
      if (library.libraryOpen) library.closeLibrary(false);
      if (event.shiftKey) askWorkspaceAgent();
      else setSearchOpen(true);
      return;
    }
    if (event.key === "Escape") {
      if (dialog?.kind === "delete-one") {
        if (!store.busy.has(dialog.id)) closeDialog();
        return;
      }
      // The detail of a library source closes alone; otherwise the overlays close together
      // (an Escape the library's own panel did not hear, the focus having left it).
      if (library.locatorTarget?.origin === "workspaceKnowledge" && library.libraryOpen) {
        library.closeSourceLocator(true);
        return;
      }
      setSearchOpen(false);
      if (library.libraryOpen) library.closeLibrary(true);
      else if (library.locatorTarget !== null) library.closeSourceLocator(true);
      return;
    }
    if (currentWindowLabel() === "main") {
      const action = zoomActionOf(event);
      if (action) {
        event.preventDefault();
        changeZoom(action);
        return;
      }
    }
    if (isDocumentUndoKey(event)) {
      const covers: DocumentCovers = {
        confirmation: dialog !== null,
        search: searchOpen,
        library: library.libraryOpen,
        workspaceAgent: workspaceDialogOpen,
        sourceLocator: library.locatorTarget !== null,
        taskDrawer: shownDrawer(agent) !== null,
        settings: settingsOpen,
        signIn: account.signIn !== null,
        localAgents: localAgentsOpen,
        otherModal: document.querySelector('[aria-modal="true"]') !== null,
      };
      // A held Ctrl+Z being played was typed at the document before what covers it now was opened.
      if (
        takesDocumentUndo(event, isReplayedKey(event) ? kUncovered : covers, store.openDocument?.status === "active") &&
        store.openId !== null
      ) {
        event.preventDefault();
        void store.undo(store.openId);
      }
    }
  });
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => onWindowKeyDown(event);
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, []);

  // ---- Dialogs.
  const confirmDialog = async () => {
    if (!dialog) return;
    setDialogBusy(true);
    if (dialog.kind === "delete-one") await store.deleteDocument(dialog.id);
    else if (dialog.kind === "delete-many") await store.deleteDocuments(dialog.ids);
    else await store.purgeDocuments(dialog.ids);
    closeDialog();
  };
  const requestDelete = (ids: readonly string[], trigger: HTMLElement | null) => {
    if (ids.length === 1) setDialog({ kind: "delete-one", id: ids[0]!, trigger });
    else if (ids.length > 1) setDialog({ kind: "delete-many", ids });
  };

  // The search panel renders again only when its props change: these keep their identity.
  const openResult = useCallback(
    (result: WorkspaceSearchResult) => {
      if (result.sourceFileId) {
        const target = result.sourceChunkId
          ? { sourceFileId: result.sourceFileId, sourceChunkId: result.sourceChunkId }
          : { sourceFileId: result.sourceFileId };
        void library.openSourceLocator(target);
        return;
      }
      if (!result.documentId) return;
      setSearchOpen(false);
      void store.openDocumentAt(result.documentId, result.blockId);
    },
    [library, store],
  );
  const closeSearch = useCallback(() => setSearchOpen(false), []);

  const sidebarHidden = compact ? !compactOpen : collapsed;
  const signIn = account.signIn;
  const modal = dialog !== null || signIn !== null || settingsOpen;
  // During an account transition the sidebar and the document pane are inert and marked busy.
  const accountBusy = account.transition;
  const sessionBanner = sessionBannerView(account.session);
  // Until the native side has its snapshot, nothing may change the document.
  const exportBlocking = store.exportPhase === "blocking";
  const openDocument = store.openDocument;
  const drawerShown = shownDrawer(agent) !== null;
  const windowWidth = useWindowWidth();
  const noticeTitle = store.notice ? (store.notice.title === "" ? "未命名" : store.notice.title) : "";

  return (
    <div
      className={`workspace-shell${compact ? " is-compact" : ""}${sidebarHidden ? " sidebar-hidden" : ""}${drawerShown ? " has-drawer" : ""}${
        drawerShown && (compact || windowWidth - (sidebarHidden ? 0 : width) - 380 < 760) ? " is-drawer-overlay" : ""
      }${agent.surface === "inline" && agent.activeTaskId !== null ? " has-inline-review" : ""}${
        documentReview.afterBlock ? " has-document-review" : ""
      }`}
      style={{ "--sidebar-width": `${width}px` } as React.CSSProperties}
      data-zoom={appliedZoom}
    >
      <nav
        id="workspace-navigation"
        className="workspace-sidebar"
        aria-label="工作区导航"
        aria-hidden={sidebarHidden || modal || undefined}
        inert={sidebarHidden || modal || exportBlocking || accountBusy}
        aria-busy={accountBusy || undefined}
        data-width={Math.round(width)}
        data-collapsed={collapsed ? "true" : "false"}
        onKeyDown={(event) => {
          if (!compact || !compactOpen) return;
          if (event.key === "Escape") {
            setCompactOpen(false);
            menuButton.current?.focus();
          } else {
            trapTab(event);
          }
        }}
      >
        <WorkspaceSidebar
          store={store}
          compact={compact}
          searchOpen={searchOpen}
          onToggleSearch={() => {
            setSearchOpen(!searchOpen);
            setCompactOpen(false);
          }}
          libraryOpen={library.libraryOpen}
          libraryCount={library.library.length}
          onToggleLibrary={() => void library.toggleLibrary()}
          localAgentsOpen={localAgentsOpen}
          onToggleLocalAgents={() => setLocalAgentsOpen(!localAgentsOpen)}
          onCloseCompact={() => setCompactOpen(false)}
          onAskAgent={() => {
            setCompactOpen(false);
            askWorkspaceAgent();
          }}
          agentTooltip={agentAccess(store.session, account.overviewMode, account.transition).tooltip}
          onRequestDelete={requestDelete}
          onRequestPurge={(ids) => ids.length > 0 && setDialog({ kind: "purge", ids })}
          resizeHandle={resizeHandle}
          lirraSync={lirra.sidebar}
          lirraInstallState={lirraInstallCardState({
            transition: account.transition,
            cleanupPending: account.session.logoutCleanupPending,
            guest: !isSignedIn(account.session),
            offline: isSignedIn(account.session) && account.session.credentialStatus === "offline",
            reauthenticationRequired: isSignedIn(account.session) && account.session.credentialStatus === "reauthenticationRequired",
          })}
          accountZone={
            <AccountZone
              controller={account}
              open={accountMenuOpen}
              onOpenChange={setAccountMenuOpen}
              onOpenSettings={() => {
                setSettingsOpener("account");
                setSettingsOpen(true);
              }}
            >
              <UpdateButton updater={updater} accountChanging={store.accountChanging} onPress={pressUpdate} />
            </AccountZone>
          }
        />
      </nav>
      {compact ? (
        compactOpen ? (
          <button type="button" className="compact-backdrop" aria-label="关闭工作区导航" onClick={() => setCompactOpen(false)} />
        ) : null
      ) : (
        <button
          ref={windowToggle}
          type="button"
          className="sidebar-window-toggle"
          aria-label={collapsed ? "打开工作区导航" : "隐藏侧边栏"}
          aria-controls="workspace-navigation"
          onClick={() => setCollapsed(!collapsed)}
        >
          ☰
        </button>
      )}
      <main
        className={`workspace-pane${sessionBanner ? " has-account-session-banner" : ""}`}
        inert={modal || (compact && compactOpen) || exportBlocking || accountBusy}
        aria-hidden={modal || undefined}
        aria-busy={accountBusy || undefined}
      >
        <header
          ref={toolbar}
          className="workspace-toolbar"
          data-drag-region="true"
          onPointerDown={(event) => {
            if (event.button === 0 && event.target === event.currentTarget) void windowClient.startDragging().catch(() => undefined);
          }}
        >
          {compact ? (
            <button ref={menuButton} type="button" className="icon-button" aria-label="打开工作区导航" onClick={() => setCompactOpen(true)}>
              ☰
            </button>
          ) : null}
          <button
            type="button"
            className="quick-capture-trigger"
            onClick={() =>
              workspaceCommandClient
                .openQuickCapture()
                .catch((error: unknown) => store.showError("快速记录打开失败：" + commandErrorMessage(error, kMainWindowFallback)))
            }
          >
            <span>快速记录</span>
            <span className="shortcut-label">{shortcut.registered ? shortcut.label : "快捷键未启用"}</span>
          </button>
          <DocumentToolbar
            store={store}
            agentButton={openDocument ? <AgentHistoryButton agent={agent} documentId={store.openId} /> : null}
          />
        </header>
        <AccountSessionBanner controller={account} />
        {store.errorBanner !== null ? (
          <div className="error-banner" role="alert">
            <span>{store.errorBanner}</span>
            <button type="button" aria-label="关闭错误" onClick={() => store.showError(null)}>
              ×
            </button>
          </div>
        ) : null}
        {searchOpen ? <SearchPanel query={query} onQueryChange={setQuery} onClose={closeSearch} onOpenResult={openResult} /> : null}
        {openDocument ? (
          <DocumentStage
            key={openDocument.id}
            store={store}
            library={library}
            headingDrafts={headingDrafts}
            sources={<DocumentSources library={library} />}
            review={documentReview}
          />
        ) : (
          <div className="empty-state">
            <h1>开始一篇文档</h1>
            <button type="button" onClick={() => void store.createDocument()}>
              新建文档
            </button>
          </div>
        )}
        <ReadOnlyDock store={store} />
        <AgentDock
          agent={agent}
          account={account}
          store={store}
          library={library}
          selection={editorSelection}
          textareaRef={composerField}
        />
      </main>
      <AgentDrawerArea
        agent={agent}
        store={store}
        library={library}
        lastSelectedBlockId={editorSelection.lastBlockId}
        onOpenSettings={() => {
          setSettingsOpener("drawer");
          setSettingsOpen(true);
        }}
        onNewConversation={() => requestAnimationFrame(() => composerField.current?.focus())}
      />
      {library.libraryOpen ? (
        <div id="workspace-knowledge" className="workspace-knowledge-layer">
          <WorkspaceKnowledgePanel
            library={library}
            detailShown={library.locatorTarget?.origin === "workspaceKnowledge"}
            overlay={libraryOverlay}
          />
          {library.locatorTarget?.origin === "workspaceKnowledge" ? (
            <SourceLocatorPanel library={library} mode={libraryOverlay ? "libraryOverlay" : "libraryDetail"} />
          ) : null}
        </div>
      ) : null}
      {localAgentsOpen ? (
        <LocalAgentDialog onClose={() => setLocalAgentsOpen(false)} onWorkspaceChanged={() => void store.refresh()} />
      ) : null}
      {workspaceDialogOpen && agentAllowed ? (
        <WorkspaceAgentDialog
          documents={store.documents}
          openDocumentId={store.openId}
          busy={store.pendingOperations > 0}
          windowError={store.errorBanner}
          close={() => setWorkspaceDialogOpen(false)}
          discover={(text) => workspaceCommandClient.discoverWorkspaceTaskCandidates(text)}
          submit={(submission) => void agent.startWorkspaceTask(submission, () => setWorkspaceDialogOpen(false))}
        />
      ) : null}
      {library.locatorTarget && library.locatorTarget.origin !== "workspaceKnowledge" ? (
        <div className="dialog-backdrop source-locator-backdrop">
          <SourceLocatorPanel library={library} mode="dialog" />
        </div>
      ) : null}
      <p className="visually-hidden" aria-live="polite">
        {agent.announcement}
      </p>
      {store.notice ? (
        <div className="action-notice" role="status">
          <span>{store.notice.kind === "archived" ? `“${noticeTitle}”已归档` : `“${noticeTitle}”已移到废纸篓`}</span>
          <button type="button" onClick={() => void store.restoreDocument(store.notice!.documentId, true)}>
            恢复
          </button>
          <button type="button" aria-label="关闭文档操作提示" onClick={() => store.dismissNotice()}>
            ×
          </button>
        </div>
      ) : null}
      {signIn ? (
        <SignInDialog
          key={signIn.opening}
          client={accountCommandClient}
          context={signIn.context}
          guestDocumentCount={account.session.status === "guest" ? store.documents.length : null}
          onClose={() => account.closeSignIn()}
          onSignedIn={(answer) => account.completeSignIn(answer)}
        />
      ) : null}
      {settingsOpen ? (
        <SettingsDialog
          controller={account}
          ownKeyClient={byokSettingsClient}
          debugClient={clientDebugSettingsClient}
          appearance={<AppearanceChoice />}
          lirra={lirra.section}
          onOpenLocalAgents={() => setLocalAgentsOpen(true)}
          initialSection={settingsOpener === "drawer" ? "account" : undefined}
          onClose={() => {
            setSettingsOpen(false);
            const target = settingsOpener === "lirra" ? ".sidebar-lirra-sync" : ".account-entry";
            requestAnimationFrame(() => document.querySelector<HTMLElement>(target)?.focus());
          }}
        />
      ) : null}
      {dialog ? (
        <ConfirmDialog dialog={dialog} store={store} busy={dialogBusy} onCancel={closeDialog} onConfirm={() => void confirmDialog()} />
      ) : null}
      {dropHint ? (
        <div className="drop-overlay" aria-hidden="true">
          <div className="drop-overlay-card">
            <strong>{dropHint.title}</strong>
            <span>{dropHint.detail}</span>
          </div>
        </div>
      ) : null}
    </div>
  );
}
