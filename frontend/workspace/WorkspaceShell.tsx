// The main window's page: start-up, the workspace state, the sidebar, the
// search overlay, the document stage and its toolbar, the confirmation
// dialogs, the action notice, Markdown drops, refresh on events and focus,
// zoom, layout and the close confirmation.

import { quickCaptureShortcutLabel, shortcutLabel } from "../client/shortcutLabels";
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { reportPerformanceMilestone, schedulePerformanceAfterPaint } from "../boot/performanceSampling";
import { AccountController, isAccountFailure } from "../account/accountController";
import { isSignedIn, readAccountSession, sessionBannerView, signedInUserId, type AccountSession } from "../account/accountSession";
import { AccountSessionBanner, AccountZone } from "../account/AccountZone";
import { AppearanceChoice } from "../account/AppearanceChoice";
import { SettingsDialog } from "../account/SettingsDialog";
import { LirraImportSectionModel } from "../account/lirraImportSection";
import { SignInDialog } from "../account/SignInDialog";
import { accountCommandClient } from "../client/accountCommandClient";
import { commandErrorMessage, hasCommandErrorCode, kMainWindowFallback } from "../client/commandError";
import { byokSettingsClient, clientDebugSettingsClient } from "../client/settingsClients";
import { kQuickCaptureSaved, kSystemOpenMarkdown, kWorkspaceSyncUpdated } from "../client/events";
import { subscribeEvent } from "../client/invoke";
import { currentWindowLabel, isInsideShell } from "../client/transport";
import { kWindowCloseRequested, windowClient } from "../client/windowClient";
import { workspaceCommandClient } from "../client/workspaceCommandClient";
import { browserDiagramAssetEnvironment, buildDiagramAssets, mermaidRenderer } from "../editor/mermaid";
import { ClientUpdater } from "../update/clientUpdater";
import { shellUpdaterEnvironment } from "../update/shellUpdater";
import { UpdateButton } from "../update/UpdateButton";
import { pressUpdateButton } from "../update/updatePress";
import { agentAccess } from "./agentAccess";
import { DocumentStage, DocumentToolbar, ReadOnlyDock } from "./DocumentView";
import { clamp, kMaxSidebarWidth, kMinSidebarWidth, kSidebarKeyStep, sidebarDragStep, storedSidebarWidth } from "./layout";
import type { HeadingDraft } from "./outline";
import { SearchPanel } from "./SearchPanel";
import { DocumentSources } from "./sources/DocumentSources";
import { SourceLibraryStore } from "./sources/sourceLibrary";
import { CloudLibraryStore, eligibleUserId } from "./sources/cloudLibrary";
import { SourceLocatorPanel } from "./sources/SourceLocatorPanel";
import { LocalAgentDialog } from "./localAgents/LocalAgentDialog";
import { AgentDock, AgentDrawerArea, AgentHistoryButton, shownDrawer, useAgentStore, useDocumentReview } from "./agent/AgentLayer";
import { WorkspaceAgentDialog } from "./agent/WorkspaceAgentDialog";
import { WorkspaceKnowledgePanel } from "./sources/WorkspaceKnowledgePanel";
import type { WorkspaceSearchResult } from "./types";
import { workspaceUpdatePreparation } from "./updatePreparation";
import { lirraInstallCardState, LirraSidebarSync } from "./lirraSidebarSync";
import { trapTab, WorkspaceSidebar } from "./WorkspaceSidebar";
import { kCloseConfirmation, WorkspaceStore } from "./workspaceStore";
import { nextZoom, zoomActionOf } from "./zoom";
import { useModalFocus } from "./modalFocus";

const kWidthKey = "orvo-plen.sidebar-width";
const kCollapsedKey = "orvo-plen.sidebar-collapsed";
const kReloadNoticeKey = "orvo-plen.account-reload-notice";
const kNoticeMs = 6000;
const kCompactQuery = "(max-width: 820px)";
const kLibraryOverlayQuery = "(max-width: 1100px)";
const kRetryCodes = ["QUICK_CAPTURE_DRAFT_PENDING", "ACCOUNT_PROFILE_TRANSITION_ACTIVE"];

function readStored(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function writeStored(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    // Storage failures are ignored everywhere.
  }
}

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

type Dialog =
  | { kind: "delete-one"; id: string; trigger: HTMLElement | null }
  | { kind: "delete-many"; ids: readonly string[] }
  | { kind: "purge"; ids: readonly string[] };

/** What the window does before an account transition; the mounted workspace fills it in. */
interface TransitionPreparation {
  prepare: () => void;
}

export function WorkspaceShell() {
  const preparation = useMemo<TransitionPreparation>(() => ({ prepare: () => undefined }), []);
  const accountHolder = useMemo(() => ({ controller: null as AccountController | null }), []);
  const store = useMemo(
    () =>
      new WorkspaceStore({
        requestSignIn: (context) => void accountHolder.controller?.openSignIn(context),
        isAccountFailure,
        classifyAccountFailure: (error) => accountHolder.controller?.classifyAccountFailure(error) ?? Promise.resolve(null),
        blurFocused: () => {
          const active = document.activeElement;
          if (active instanceof HTMLElement) active.blur();
        },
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
  useSyncExternalStore(store.subscribe, store.getVersion);
  const account = useMemo(() => {
    const controller = new AccountController({
      client: accountCommandClient,
      getByokSettings: byokSettingsClient.getSettings,
      quickCaptureStatus: () => workspaceCommandClient.quickCaptureStatus(),
      hasLocalWork: () => store.hasLocalWorkForAccountChange(),
      prepareTransition: () => preparation.prepare(),
      showBanner: (message) => store.showError(message),
      reload: reloadWithNotice,
      insideShell: isInsideShell,
    });
    accountHolder.controller = controller;
    // The workspace store reads the session and the transition flag for its own guards.
    controller.subscribe(() => {
      store.session = controller.session;
      store.accountChanging = controller.transition;
      store.changed();
    });
    return controller;
  }, [store, preparation, accountHolder]);

  const [startup, setStartup] = useState<StartupState>({ phase: "loading", text: "正在打开工作区…", reopenQuickCapture: false });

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

function Workspace(props: {
  readonly store: WorkspaceStore;
  readonly account: AccountController;
  readonly preparation: TransitionPreparation;
}) {
  const { store, account } = props;
  useSyncExternalStore(account.subscribe, account.getVersion);
  const [accountMenuOpen, setAccountMenuOpen] = useState(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  // Where focus returns when the settings dialog closes.
  const settingsOpener = useRef<"account" | "lirra">("account");
  const lirra = useMemo(() => {
    // Each side adopts the statuses the other read, so the section's count follows a sidebar sync.
    const adopting: { section: LirraImportSectionModel | null } = { section: null };
    const sidebar = new LirraSidebarSync({
      client: accountCommandClient,
      classify: (error) => account.classifyAccountFailure(error),
      openSettings: () => {
        settingsOpener.current = "lirra";
        setSettingsOpen(true);
      },
      setTimer: (run, millis) => window.setTimeout(run, millis),
      clearTimer: (timer) => window.clearTimeout(timer as number),
      onStatus: (status, accountId) => adopting.section?.adoptStatus(status, accountId),
    });
    const section = new LirraImportSectionModel({
      client: accountCommandClient,
      classify: (error) => account.classifyAccountFailure(error),
      onStatus: (status) => sidebar.adoptStatus(status),
    });
    adopting.section = section;
    const follow = () => {
      const session = account.session;
      sidebar.updateAvailability({
        accountId: signedInUserId(session),
        remoteAvailable: isSignedIn(session) && session.credentialStatus === "active" && !session.logoutCleanupPending,
        accountBlocked: account.transition,
      });
    };
    follow();
    account.subscribe(follow);
    return { sidebar, section };
  }, [account]);
  const compact = useCompactMode();
  const [width, setWidth] = useState(() => storedSidebarWidth(readStored(kWidthKey)));
  const [collapsed, setCollapsed] = useState(() => readStored(kCollapsedKey) === "true");
  const [compactOpen, setCompactOpen] = useState(false);
  const [dragging, setDragging] = useState(false);
  const [searchOpen, setSearchOpen] = useState(false);
  const [localAgentsOpen, setLocalAgentsOpen] = useState(false);
  const [query, setQuery] = useState("");
  const [dialog, setDialog] = useState<Dialog | null>(null);
  const [dialogBusy, setDialogBusy] = useState(false);
  const [dragDepth, setDragDepth] = useState(0);
  const [shortcut, setShortcut] = useState({ label: shortcutLabel("quickCapture"), registered: false });
  const [headingDrafts] = useState<ReadonlyMap<string, HeadingDraft>>(() => new Map());
  const zoom = useRef({ applied: 1, chain: Promise.resolve() as Promise<void>, syncTimers: [] as ReturnType<typeof setTimeout>[] });
  const libraryOverlay = useMediaQuery(kLibraryOverlayQuery);
  const library = useMemo(
    () =>
      new SourceLibraryStore({
        addPendingSourceWork: (by) => {
          store.pendingSourceWork = Math.max(0, store.pendingSourceWork + by);
          store.changed();
        },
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
  useEffect(() => {
    if (!agentAllowed) setWorkspaceDialogOpen(false);
  }, [agentAllowed]);
  // The cloud library follows the eligible account: provisioned when it changes to a user, its timer stopped otherwise.
  const cloud = useMemo(() => {
    const created = new CloudLibraryStore({
      setLibraryError: (message) => {
        library.libraryError = message;
        library.changed();
      },
    });
    library.cloud = created;
    return created;
  }, [library]);
  useEffect(() => () => cloud.dispose(), [cloud]);
  const cloudUserId = eligibleUserId(account.session);
  useEffect(() => cloud.accountChanged(cloudUserId), [cloud, cloudUserId]);

  // ---- Account transitions close the search, the source locator and the account menu, and reset the drag state.
  useEffect(() => {
    props.preparation.prepare = () => {
      setSearchOpen(false);
      setAccountMenuOpen(false);
      library.closeSourceLocator(false);
      setDragDepth(0);
    };
  }, [props.preparation, library]);

  // ---- Client update: automatic checks from the loaded workspace on; the account zone's button.
  const updater = useMemo(() => new ClientUpdater(shellUpdaterEnvironment()), []);
  useEffect(() => updater.startAutomaticChecks(), [updater]);
  const pressUpdate = useCallback(() => void pressUpdateButton(updater, workspaceUpdatePreparation(store)), [store, updater]);
  useEffect(() => void library.start(), [library]);
  // The open document's sources follow the open document.
  useEffect(() => void library.loadDocumentSources(store.openId), [library, store.openId]);

  // ---- Persisted layout.
  useEffect(() => {
    if (!dragging) writeStored(kWidthKey, String(width));
  }, [width, dragging]);
  useEffect(() => writeStored(kCollapsedKey, collapsed ? "true" : "false"), [collapsed]);
  useEffect(() => {
    if (!compact) setCompactOpen(false);
  }, [compact]);

  // ---- The action notice disappears after 6 s.
  useEffect(() => {
    if (!store.notice) return;
    const timer = setTimeout(() => store.dismissNotice(), kNoticeMs);
    return () => clearTimeout(timer);
  }, [store, store.notice]);

  // ---- Events, focus, the import loop and quick-capture updates.
  useEffect(() => {
    if (!isInsideShell()) return;
    const subscriptions = [
      subscribeEvent(kWorkspaceSyncUpdated, () => void store.refresh()),
      subscribeEvent(kSystemOpenMarkdown, () => void store.importPendingMarkdownFiles()),
      subscribeEvent(kQuickCaptureSaved, () => void store.checkQuickCaptureUpdate()),
    ];
    subscriptions[1]!.registered.then(
      () => void store.importPendingMarkdownFiles(),
      (error: unknown) => store.showError("Markdown 文件监听失败：" + commandErrorMessage(error, kMainWindowFallback)),
    );
    subscriptions[2]!.registered.then(
      () => void store.checkQuickCaptureUpdate(),
      () => undefined,
    );
    const onFocus = () => {
      void store.refresh();
      void store.checkQuickCaptureUpdate();
    };
    window.addEventListener("focus", onFocus);
    return () => {
      for (const subscription of subscriptions) subscription.dispose();
      window.removeEventListener("focus", onFocus);
    };
  }, [store]);

  // ---- The quick-capture shortcut label, asked at start and again after 1 s.
  useEffect(() => {
    if (!isInsideShell()) return;
    const ask = () =>
      workspaceCommandClient.quickCaptureStatus().then(
        (status) => setShortcut({ label: quickCaptureShortcutLabel(status.shortcutLabel), registered: status.shortcutRegistered }),
        () => undefined,
      );
    void ask();
    const timer = setTimeout(ask, 1000);
    return () => clearTimeout(timer);
  }, []);

  // ---- The close request: refused while local work would be lost, unless confirmed.
  useEffect(() => {
    if (!isInsideShell()) return;
    const subscription = subscribeEvent(kWindowCloseRequested, () => {
      if (store.hasUnsavedWork() && !window.confirm(kCloseConfirmation)) return;
      void windowClient.destroy();
    });
    subscription.registered.then(() => windowClient.guardClose()).catch(() => undefined);
    return () => subscription.dispose();
  }, [store]);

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

  // ---- Warm-start readiness, once a document is open, then the quick-capture window is preloaded.
  const warmStartDone = useRef(false);
  useEffect(() => {
    if (warmStartDone.current || store.openId === null || !isInsideShell()) return;
    return schedulePerformanceAfterPaint(() => {
      warmStartDone.current = true;
      void reportPerformanceMilestone("warmStartReady").finally(() => workspaceCommandClient.preloadQuickCapture().catch(() => undefined));
    });
  }, [store.openId]);

  // ---- Compact mode: entering it moves focus off the hidden navigation; the open overlay keeps Tab inside.
  const menuButton = useRef<HTMLButtonElement>(null);
  const windowToggle = useRef<HTMLButtonElement>(null);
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
  const syncZoom = useCallback((factor: number) => {
    for (const timer of zoom.current.syncTimers) clearTimeout(timer);
    const send = () => void windowClient.syncTrafficLights(factor).catch(() => undefined);
    requestAnimationFrame(send);
    zoom.current.syncTimers = [setTimeout(send, 60), setTimeout(send, 180)];
  }, []);
  const changeZoom = useCallback(
    (action: "in" | "out" | "reset") => {
      const state = zoom.current;
      state.chain = state.chain.then(async () => {
        const factor = nextZoom(state.applied, action);
        try {
          await windowClient.setZoom(factor);
          state.applied = factor;
        } catch {
          // The last applied factor stays.
        }
        syncZoom(state.applied);
      });
    },
    [syncZoom],
  );
  useEffect(() => {
    const onResize = () => syncZoom(zoom.current.applied);
    window.addEventListener("resize", onResize);
    window.addEventListener("focus", onResize);
    return () => {
      window.removeEventListener("resize", onResize);
      window.removeEventListener("focus", onResize);
    };
  }, [syncZoom]);

  // ---- Window-wide keys.
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.defaultPrevented) return;
      const command = event.ctrlKey || event.metaKey;
      if (command && !event.altKey && event.key.toLowerCase() === "k") {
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
      if (command && !event.shiftKey && !event.altKey && event.key.toLowerCase() === "z") {
        const target = event.target as HTMLElement | null;
        const inField = target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement;
        const editable = target?.isContentEditable && !target.closest(".document-stage");
        if (inField || editable || dialog || searchOpen || store.openDocument?.status !== "active") return;
        event.preventDefault();
        if (store.openId !== null) void store.undo(store.openId);
      }
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  });

  // ---- Markdown drops.
  useEffect(() => {
    const carriesFiles = (event: DragEvent) => [...(event.dataTransfer?.types ?? [])].includes("Files");
    const onEnter = (event: DragEvent) => {
      if (carriesFiles(event)) setDragDepth((depth) => depth + 1);
    };
    const onLeave = (event: DragEvent) => {
      if (carriesFiles(event)) setDragDepth((depth) => Math.max(0, depth - 1));
    };
    const onOver = (event: DragEvent) => {
      if (carriesFiles(event)) event.preventDefault();
    };
    const onDrop = (event: DragEvent) => {
      setDragDepth(0);
      // A drop the editor took (pictures on the document) imports nothing.
      if (!carriesFiles(event) || event.defaultPrevented) return;
      event.preventDefault();
      const files = [...(event.dataTransfer?.files ?? [])];
      if (files.length > 0) void store.importDroppedFiles(files);
    };
    const reset = () => setDragDepth(0);
    window.addEventListener("dragenter", onEnter);
    window.addEventListener("dragleave", onLeave);
    window.addEventListener("dragover", onOver);
    window.addEventListener("drop", onDrop);
    window.addEventListener("dragend", reset);
    window.addEventListener("blur", reset);
    return () => {
      window.removeEventListener("dragenter", onEnter);
      window.removeEventListener("dragleave", onLeave);
      window.removeEventListener("dragover", onOver);
      window.removeEventListener("drop", onDrop);
      window.removeEventListener("dragend", reset);
      window.removeEventListener("blur", reset);
    };
  }, [store]);

  // ---- Dialogs.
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

  // ---- The sidebar's resize handle.
  const resize = useRef<{ startX: number; startWidth: number; pointer: number } | null>(null);
  const onHandlePointerDown = (event: React.PointerEvent<HTMLDivElement>) => {
    if (event.button !== 0) return;
    event.preventDefault();
    resize.current = { startX: event.clientX, startWidth: width, pointer: event.pointerId };
    event.currentTarget.setPointerCapture?.(event.pointerId);
    setDragging(true);
  };
  const onHandlePointerMove = (event: React.PointerEvent<HTMLDivElement>) => {
    const drag = resize.current;
    if (!drag) return;
    const step = sidebarDragStep(drag.startWidth, drag.startX, event.clientX);
    setWidth(step.width);
    if (step.kind === "collapse") {
      resize.current = null;
      setCollapsed(true);
      setDragging(false);
    }
  };
  const onHandlePointerUp = () => {
    if (!resize.current) return;
    resize.current = null;
    setWidth((value) => clamp(value, kMinSidebarWidth, kMaxSidebarWidth));
    setDragging(false);
  };
  const resizeHandle = compact ? null : (
    <div
      className="sidebar-resize"
      role="separator"
      aria-orientation="vertical"
      aria-label="调整侧边栏宽度"
      aria-valuemin={kMinSidebarWidth}
      aria-valuemax={kMaxSidebarWidth}
      aria-valuenow={Math.round(width)}
      tabIndex={0}
      onPointerDown={onHandlePointerDown}
      onPointerMove={onHandlePointerMove}
      onPointerUp={onHandlePointerUp}
      onPointerCancel={onHandlePointerUp}
      onKeyDown={(event) => {
        const keys: Record<string, number> = {
          ArrowLeft: width - kSidebarKeyStep,
          ArrowRight: width + kSidebarKeyStep,
          Home: kMinSidebarWidth,
          End: kMaxSidebarWidth,
        };
        const next = keys[event.key];
        if (next === undefined) return;
        event.preventDefault();
        setWidth(clamp(next, kMinSidebarWidth, kMaxSidebarWidth));
      }}
    />
  );

  const openResult = (result: WorkspaceSearchResult) => {
    if (result.sourceFileId) {
      const target = result.sourceChunkId
        ? { sourceFileId: result.sourceFileId, sourceChunkId: result.sourceChunkId }
        : { sourceFileId: result.sourceFileId };
      void library.openSourceLocator(target);
      return;
    }
    if (!result.documentId) return;
    setSearchOpen(false);
    void store.openWorkspaceDocument(result.documentId);
  };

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
      }${agent.surface === "inline" && agent.activeTaskId !== null ? " has-inline-review" : ""}`}
      style={{ "--sidebar-width": `${width}px` } as React.CSSProperties}
      data-zoom={zoom.current.applied}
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
                settingsOpener.current = "account";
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
        {searchOpen ? (
          <SearchPanel
            query={query}
            onQueryChange={setQuery}
            onClose={() => setSearchOpen(false)}
            onOpenResult={openResult}
            sourceFormat={(id) => library.library.find((source) => source.id === id)?.format}
          />
        ) : null}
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
          settingsOpener.current = "account";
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
          onClose={() => {
            setSettingsOpen(false);
            const target = settingsOpener.current === "lirra" ? ".sidebar-lirra-sync" : ".account-entry";
            requestAnimationFrame(() => document.querySelector<HTMLElement>(target)?.focus());
          }}
        />
      ) : null}
      {dialog ? (
        <ConfirmDialog dialog={dialog} store={store} busy={dialogBusy} onCancel={closeDialog} onConfirm={() => void confirmDialog()} />
      ) : null}
      {dragDepth > 0 ? (
        <div className="drop-overlay" aria-hidden="true">
          <strong>拖入 Markdown</strong>
          <span>将按标题、段落、列表、待办、引用和代码块解析</span>
        </div>
      ) : null}
    </div>
  );
}

function ConfirmDialog(props: {
  readonly dialog: Dialog;
  readonly store: WorkspaceStore;
  readonly busy: boolean;
  readonly onCancel: () => void;
  readonly onConfirm: () => void;
}) {
  const { dialog, store } = props;
  const dialogElement = useRef<HTMLDivElement>(null);
  const busyNow = useRef(false);
  useModalFocus(dialogElement, () => {
    if (!busyNow.current) props.onCancel();
  });
  let eyebrow: string;
  let title: string;
  let text: string;
  let confirm: string;
  let busyText: string;
  let busy: boolean;
  if (dialog.kind === "delete-one") {
    const document = store.summary(dialog.id);
    eyebrow = "删除文档";
    title = `将“${document?.title ? document.title : "未命名"}”移到废纸篓？`;
    text = "文档将从工作区、搜索和 Agent 范围中移除，但仍可从废纸篓恢复。";
    confirm = "移到废纸篓";
    busyText = "正在移到废纸篓…";
    busy = store.busy.has(dialog.id) || props.busy;
  } else if (dialog.kind === "delete-many") {
    eyebrow = "批量删除";
    title = `将 ${dialog.ids.length} 篇文稿移到废纸篓？`;
    text = "仍在公开共享的文稿会先撤销链接；全部操作完成后仍可从废纸篓恢复。";
    confirm = "移到废纸篓";
    busyText = "正在移到废纸篓…";
    busy = store.batchBusy || props.busy;
  } else {
    eyebrow = "永久删除";
    title = `永久删除废纸篓中的 ${dialog.ids.length} 篇文稿？`;
    text = "本机正文会立即清除并写入防复活记录；联网后会通过 Sync v3 同步到其他设备。此操作无法撤销。";
    confirm = "永久删除";
    busyText = "正在永久删除…";
    busy = store.batchBusy || props.busy;
  }
  busyNow.current = busy;
  return (
    <div className="dialog-backdrop" onPointerDown={(event) => event.target === event.currentTarget && !busy && props.onCancel()}>
      <div
        ref={dialogElement}
        className="dialog"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="confirm-title"
        aria-describedby="confirm-text"
        onKeyDown={(event) => {
          trapTab(event);
          if (event.key === "Escape" && !busy) {
            event.stopPropagation();
            props.onCancel();
          }
        }}
      >
        <p className="dialog-eyebrow">{eyebrow}</p>
        <h2 id="confirm-title">{title}</h2>
        <p id="confirm-text">{text}</p>
        <DialogButtons busy={busy} confirm={busy ? busyText : confirm} onCancel={props.onCancel} onConfirm={props.onConfirm} />
      </div>
    </div>
  );
}

function DialogButtons(props: {
  readonly busy: boolean;
  readonly confirm: ReactNode;
  readonly onCancel: () => void;
  readonly onConfirm: () => void;
}) {
  return (
    <div className="dialog-buttons">
      <button type="button" autoFocus disabled={props.busy} onClick={props.onCancel}>
        取消
      </button>
      <button type="button" className="danger" disabled={props.busy} onClick={props.onConfirm}>
        {props.confirm}
      </button>
    </div>
  );
}
