// Names of the events the native side pushes to the pages.

export const kAppearanceSessionChanged = "appearance-session-changed";
export const kWorkspaceSyncUpdated = "workspace-sync-updated";
export const kSystemOpenMarkdown = "system-open-markdown";
export const kQuickCaptureSaved = "quick-capture-saved";
export const kAgentTaskProgress = "agent-task-progress";
export const kAgentTaskUpdated = "agent-task-updated";
export const kAgentModelRouteChanged = "agent-model-route-changed";
export const kLocalAgentTaskCreated = "local-agent-task-created";
export const kDocumentExportSnapshotReady = "document-export-snapshot-ready";
