// The export control's state: whether an export of the open document runs
// (and whether it still blocks the window) and the file name of the last saved
// one, shown for five seconds. Its own change signal; the workspace store
// holds one and passes its changes on.

import { VersionedStore } from "../shared/versionedStore";

/** How long "已导出：<file name>" stays beside the export control. */
export const kExportNoticeMs = 5_000;

export type ExportFormat = "pdf" | "docx";
/** idle; running and blocking the window until the snapshot is ready; running. */
export type ExportPhase = "idle" | "blocking" | "running";

export class ExportStatusStore extends VersionedStore {
  phase: ExportPhase = "idle";
  /** The file name of the last saved export of the open document, for five seconds. */
  notice: string | null = null;
  private noticeTimer: ReturnType<typeof setTimeout> | null = null;

  setPhase(phase: ExportPhase): void {
    this.phase = phase;
    this.changed();
  }

  /** Shows a saved export's file name for five seconds; null takes the last one away. */
  showNotice(fileName: string | null): void {
    if (this.noticeTimer !== null) clearTimeout(this.noticeTimer);
    this.noticeTimer = null;
    this.notice = fileName;
    if (fileName !== null) {
      this.noticeTimer = setTimeout(() => {
        this.noticeTimer = null;
        this.notice = null;
        this.changed();
      }, kExportNoticeMs);
    }
    this.changed();
  }
}
