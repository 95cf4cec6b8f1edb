// The export control's state: a saved export's file name shows for five
// seconds (a newer one starts the five seconds again, null takes it away), and
// every change reaches the workspace store's listeners as well.

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ExportStatusStore, kExportNoticeMs } from "../../workspace/exportStatus";
import { WorkspaceStore } from "../../workspace/workspaceStore";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("ExportStatusStore", () => {
  it("shows a saved export's file name for five seconds, from the latest one", () => {
    const status = new ExportStatusStore();
    status.showNotice("a.pdf");
    vi.advanceTimersByTime(kExportNoticeMs - 1_000);
    status.showNotice("b.docx");
    vi.advanceTimersByTime(kExportNoticeMs - 1);
    expect(status.notice).toBe("b.docx");
    vi.advanceTimersByTime(1);
    expect(status.notice).toBeNull();
  });

  it("takes the notice away at once on null, and no timer of it is left", () => {
    const status = new ExportStatusStore();
    status.showNotice("a.pdf");
    status.showNotice(null);
    expect(status.notice).toBeNull();
    expect(vi.getTimerCount()).toBe(0);
  });

  it("tells its listeners and the workspace store's of every change, the expiry included", () => {
    const store = new WorkspaceStore();
    const own = vi.fn();
    const workspace = vi.fn();
    store.exportStatus.subscribe(own);
    store.subscribe(workspace);
    store.exportStatus.setPhase("blocking");
    expect(store.exportPhase).toBe("blocking");
    store.exportStatus.showNotice("a.pdf");
    expect(store.exportNotice).toBe("a.pdf");
    vi.advanceTimersByTime(kExportNoticeMs);
    expect(store.exportNotice).toBeNull();
    expect(own).toHaveBeenCalledTimes(3);
    expect(workspace).toHaveBeenCalledTimes(3);
  });
});
