// Names of the events the native side pushes to the pages.

export const kAppearanceSessionChanged = "appearance-session-changed";
export const kWorkspaceSyncUpdated = "workspace-sync-updated";
export const kSystemOpenMarkdown = "system-open-markdown";
export const kQuickCaptureSaved = "quick-capture-saved";
/** To the quick-capture panel: the window manager asked to close it; the page hides instead. */
export const kQuickCaptureCloseRequested = "quick-capture-close-requested";
export const kAgentTaskProgress = "agent-task-progress";
export const kAgentTaskUpdated = "agent-task-updated";
export const kAgentModelRouteChanged = "agent-model-route-changed";
export const kLocalAgentTaskCreated = "local-agent-task-created";
export const kDocumentExportSnapshotReady = "document-export-snapshot-ready";
