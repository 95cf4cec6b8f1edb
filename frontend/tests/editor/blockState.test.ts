import { describe, expect, it } from "vitest";
import { CommitChains } from "../../editor/commitChains";
import { BlockDrafts, type PersistedSnapshot } from "../../editor/drafts";
import { kCellUndoLimit, LocalUndo } from "../../editor/localUndo";

const stored = (source: string, contentHash: string, version: number): PersistedSnapshot => ({ source, contentHash, version });

describe("block drafts and commits", () => {
  it("typing makes a draft based on the stored hash; typing back to the stored text drops it", () => {
    const drafts = new BlockDrafts();
    drafts.observe("b", stored("abc", "h1", 1));
    expect(drafts.edit("b", "abcd")).toBe(true);
    expect(drafts.draft("b")).toEqual({ content: "abcd", baseContentHash: "h1" });
    expect(drafts.expectedHash("b")).toBe("h1");
    expect(drafts.edit("b", "abc")).toBe(false);
    expect(drafts.draft("b")).toBeUndefined();
  });

  it("a commit answered while typing went on rebases the newer text on the answered hash", () => {
    const drafts = new BlockDrafts();
    drafts.observe("b", stored("a", "h1", 1));
    drafts.edit("b", "ab");
    const commit = drafts.beginCommit("b");
    expect(commit).toEqual({ content: "ab", expectedHash: "h1" });
    drafts.edit("b", "abc");
    drafts.commitSucceeded("b", commit!, stored("ab", "h2", 2));
    expect(drafts.draft("b")).toEqual({ content: "abc", baseContentHash: "h2" });
    expect(drafts.expectedHash("b")).toBe("h2");
  });

  it("a commit of the current text settles the draft", () => {
    const drafts = new BlockDrafts();
    drafts.observe("b", stored("a", "h1", 1));
    drafts.edit("b", "ab");
    const commit = drafts.beginCommit("b")!;
    drafts.commitSucceeded("b", commit, stored("ab", "h2", 2));
    expect(drafts.draft("b")).toBeUndefined();
    expect(drafts.snapshot("b")).toEqual(stored("ab", "h2", 2));
    expect(drafts.beginCommit("b")).toBeNull();
  });

  it("while a commit is in flight, typing back to the stored text keeps a draft", () => {
    const drafts = new BlockDrafts();
    drafts.observe("b", stored("a", "h1", 1));
    drafts.edit("b", "ab");
    const commit = drafts.beginCommit("b")!;
    expect(drafts.edit("b", "a")).toBe(true);
    drafts.commitSucceeded("b", commit, stored("ab", "h2", 2));
    expect(drafts.draft("b")).toEqual({ content: "a", baseContentHash: "h2" });
  });

  it("a refused commit keeps the draft and its base", () => {
    const drafts = new BlockDrafts();
    drafts.observe("b", stored("a", "h1", 1));
    drafts.edit("b", "mine");
    drafts.beginCommit("b");
    drafts.commitFailed("b");
    // The stored block changes meanwhile (sync): the draft stays, still based on h1.
    expect(drafts.observe("b", stored("theirs", "h9", 5))).toBe(true);
    expect(drafts.draft("b")).toEqual({ content: "mine", baseContentHash: "h1" });
    expect(drafts.commitsInFlight("b")).toBe(0);
  });

  it("a stored block equal to the draft drops it; an older one is ignored", () => {
    const drafts = new BlockDrafts();
    drafts.observe("b", stored("a", "h1", 3));
    drafts.edit("b", "x");
    expect(drafts.observe("b", stored("old", "h0", 2))).toBe(true);
    expect(drafts.snapshot("b")?.contentHash).toBe("h1");
    expect(drafts.observe("b", stored("x", "h4", 4))).toBe(false);
    expect(drafts.draftedBlockIds()).toEqual([]);
  });

  it("the drafted blocks are listed in the order the blocks were first seen, whatever order they were typed in", () => {
    const drafts = new BlockDrafts();
    for (const id of ["a", "b", "c", "d"]) drafts.observe(id, stored(id, `h-${id}`, 1));
    drafts.edit("c", "c1");
    drafts.edit("a", "a1");
    drafts.edit("d", "d1");
    expect(drafts.draftedBlockIds()).toEqual(["a", "c", "d"]);
    // Settled, discarded or typed back to the stored text, a block leaves the list; typed again, it returns to its place.
    const pending = drafts.beginCommit("c")!;
    drafts.commitSucceeded("c", pending, stored("c1", "h-c2", 2));
    drafts.discard("d");
    drafts.edit("a", "a");
    expect(drafts.draftedBlockIds()).toEqual([]);
    drafts.edit("d", "d2");
    drafts.edit("b", "b1");
    expect(drafts.draftedBlockIds()).toEqual(["b", "d"]);
  });

  it("a draft begun during composition keeps the hash current when it started", () => {
    const drafts = new BlockDrafts();
    drafts.observe("b", stored("a", "h1", 1));
    drafts.startComposition("b");
    drafts.observe("b", stored("a", "h2", 2));
    drafts.edit("b", "a中");
    drafts.endComposition("b");
    expect(drafts.draft("b")?.baseContentHash).toBe("h1");
  });
});

describe("commit chains", () => {
  function deferred() {
    let resolve!: () => void;
    let reject!: (error: Error) => void;
    const promise = new Promise<void>((res, rej) => {
      resolve = res;
      reject = rej;
    });
    return { promise, resolve, reject };
  }

  it("runs the tasks of a block one after another, past a failure", async () => {
    const chains = new CommitChains();
    const log: string[] = [];
    const first = deferred();
    const a = chains.run("b", async () => {
      log.push("a start");
      await first.promise;
      log.push("a end");
    });
    const b = chains.run("b", async () => {
      log.push("b");
      throw new Error("refused");
    });
    const c = chains.run("b", async () => {
      log.push("c");
      return 3;
    });
    const other = chains.run("other", async () => {
      log.push("other");
    });
    await other;
    expect(log).toEqual(["a start", "other"]);
    expect(chains.pending("b")).toBe(3);
    first.resolve();
    await a;
    await expect(b).rejects.toThrow("refused");
    await expect(c).resolves.toBe(3);
    expect(log).toEqual(["a start", "other", "a end", "b", "c"]);
  });

  it("waits until the chains of the given blocks are empty, tasks added meanwhile included", async () => {
    const chains = new CommitChains();
    const gate = deferred();
    const log: string[] = [];
    void chains.run("x", async () => {
      await gate.promise;
      log.push("x1");
      void chains.run("y", async () => {
        log.push("y1");
      });
    });
    const idle = chains.idle(["x", "y"]).then(() => log.push("idle"));
    gate.resolve();
    await idle;
    expect(log).toEqual(["x1", "y1", "idle"]);
    expect(chains.pending("x") + chains.pending("y")).toBe(0);
    await chains.idle(["never-used"]);
  });
});

describe("local undo", () => {
  const snap = (source: string, caret = source.length) => ({ source, selection: { start: caret, end: caret } });

  it("undoes and redoes one snapshot at a time; a new edit clears redo", () => {
    const undo = new LocalUndo();
    undo.record(snap(""));
    undo.record(snap("a"));
    expect(undo.undo(snap("ab"))).toEqual(snap("a"));
    expect(undo.undo(snap("a"))).toEqual(snap(""));
    expect(undo.undo(snap(""))).toBeNull();
    expect(undo.redo(snap(""))).toEqual(snap("a"));
    expect(undo.redo(snap("a"))).toEqual(snap("ab"));
    expect(undo.redo(snap("ab"))).toBeNull();
    undo.undo(snap("ab"));
    undo.record(snap("a"));
    expect(undo.canRedo).toBe(false);
  });

  it("skips a repeated snapshot and one equal to the current text", () => {
    const undo = new LocalUndo();
    undo.record(snap("a", 0));
    undo.record(snap("a", 0));
    undo.record(snap("ab"));
    expect(undo.size).toBe(2);
    expect(undo.undo(snap("ab"))).toEqual(snap("a", 0));
  });

  it.each([
    ["a block", new LocalUndo(), 200],
    ["a table cell", new LocalUndo(kCellUndoLimit), 100],
  ])("keeps at most its limit in %s", (_name, undo, limit) => {
    for (let i = 0; i < 250; i += 1) undo.record(snap(`v${i}`));
    expect(undo.size).toBe(limit);
    let last = snap("now");
    let steps = 0;
    for (let previous = undo.undo(last); previous; previous = undo.undo(last)) {
      last = previous;
      steps += 1;
    }
    expect(steps).toBe(limit);
    expect(last.source).toBe(`v${250 - limit}`);
  });

  it("forgets the steps kept before a mark, and redo, keeping those after it; also past its limit and after undo and redo", () => {
    const undo = new LocalUndo(3);
    undo.record(snap(""));
    undo.record(snap("a"));
    const stored = undo.mark();
    undo.record(snap("ab"));
    undo.record(snap("abc"));
    expect(undo.undo(snap("abcd"))).toEqual(snap("abc"));
    expect(undo.redo(snap("abc"))).toEqual(snap("abcd"));
    undo.forgetBefore(stored);
    expect(undo.canRedo).toBe(false);
    expect(undo.size).toBe(2);
    expect(undo.undo(snap("abcd"))).toEqual(snap("abc"));
    expect(undo.undo(snap("abc"))).toEqual(snap("ab"));
    expect(undo.undo(snap("ab"))).toBeNull();
    // Nothing kept after the mark: all is forgotten.
    undo.record(snap("x"));
    undo.forgetBefore(undo.mark());
    expect(undo.size).toBe(0);
  });
});
