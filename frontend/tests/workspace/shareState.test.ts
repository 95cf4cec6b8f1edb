// The window's share state: which reads of a share are stale (a newer
// operation on that document, another document opened), the shared list after
// answers, the open share's unpublished changes, and that every change reaches
// the workspace store's listeners.

import { describe, expect, it, vi } from "vitest";
import { ShareStateStore } from "../../workspace/shareState";
import type { DocumentShareState } from "../../workspace/types";
import { WorkspaceStore } from "../../workspace/workspaceStore";

function share(documentId: string, status: "active" | "revoked", publishedRevision = 3): DocumentShareState {
  return { documentId, status, publishedRevision, publishedAt: "2026-12-01T00:00:00Z", hasUnpublishedChanges: false };
}

describe("ShareStateStore", () => {
  const reads: Array<[string, (shares: ShareStateStore) => void, string | null, boolean]> = [
    ["nothing in between", () => undefined, "a", true],
    ["an operation on that document", (shares) => shares.bumpGenerations(["a"], "a"), "a", false],
    ["an operation on another, closed document", (shares) => shares.bumpGenerations(["b"], "a"), "a", true],
    ["another document opened", (shares) => shares.forgetOpenShare(), "a", false],
    ["the document no longer open", () => undefined, "b", false],
  ];
  it.each(reads)("a read of the open document's share with %s", (_name, between, openAfter, current) => {
    const shares = new ShareStateStore();
    const ticket = shares.ticket("a");
    between(shares);
    expect(shares.isCurrent(ticket, openAfter)).toBe(current);
  });

  it("an operation on the open document makes even a read of another stale in view", () => {
    const shares = new ShareStateStore();
    const ticket = shares.ticket("b");
    shares.bumpGenerations(["a"], "a");
    expect(shares.isCurrentView(ticket)).toBe(false);
  });

  it("lists the active shares answered and drops the others, keeping the rest", () => {
    const shares = new ShareStateStore();
    shares.followSharedIds(["a", "b"]);
    shares.applyAnswers([
      { documentId: "a", state: share("a", "revoked") },
      { documentId: "c", state: share("c", "active") },
      { documentId: "d", state: null },
    ]);
    expect(shares.sharedIds).toEqual(["b", "c"]);
  });

  it("shows an active share published below the known revision as changed since", () => {
    const shares = new ShareStateStore();
    const linked = (publishedRevision: number) => ({ ...share("a", "active", publishedRevision), url: "https://share.example/s/A" });
    shares.showOpenShare(linked(3), 5);
    expect(shares.openShare?.hasUnpublishedChanges).toBe(true);
    shares.showOpenShare(linked(5), 5);
    expect(shares.openShare?.hasUnpublishedChanges).toBe(false);
    // Without a link it is a version nobody here published (an upload not yet
    // confirmed, another device's): its revision says nothing to update.
    shares.showOpenShare(share("a", "active", 0), 5);
    expect(shares.openShare?.hasUnpublishedChanges).toBe(false);
    shares.forgetOpenShare();
    expect(shares.openShare).toBeNull();
  });

  it("reads as withdrawing while a withdrawal runs or the open share's is not confirmed", () => {
    const shares = new ShareStateStore();
    expect(shares.isWithdrawing("a")).toBe(false);
    shares.setBusy(true, "a");
    expect([shares.isWithdrawing("a"), shares.isWithdrawing("b")]).toEqual([true, false]);
    shares.setBusy(false);
    shares.showOpenShare({ ...share("a", "active"), pending: "withdraw" }, 3);
    expect([shares.isWithdrawing("a"), shares.isWithdrawing("b")]).toEqual([true, false]);
    shares.showOpenShare({ ...share("a", "active"), pending: "publish" }, 3);
    expect(shares.isWithdrawing("a")).toBe(false);
  });

  it("shows no changes to publish over a publish not confirmed", () => {
    const shares = new ShareStateStore();
    shares.showOpenShare({ ...share("a", "active", 3), url: "https://share.example/s/A", pending: "publish" }, 5);
    expect(shares.openShare?.hasUnpublishedChanges).toBe(false);
  });

  it("tells its listeners and the workspace store's of each change", () => {
    const store = new WorkspaceStore();
    const workspace = vi.fn();
    store.subscribe(workspace);
    store.shares.setBusy(true);
    store.shares.followSharedIds(["a"]);
    expect([store.shareBusy, store.sharedIds]).toEqual([true, ["a"]]);
    expect(workspace).toHaveBeenCalledTimes(2);
  });
});
