// The window's operation runner asks the account layer about every failure:
// a classified remote account failure stays out of the error banner, and
// "reauthenticate" opens the sign-in dialog once the operation is over.

import { describe, expect, it } from "vitest";
import { isAccountFailure } from "../../account/accountController";
import { WorkspaceStore } from "../../workspace/workspaceStore";

describe("operation runner and account failures", () => {
  it.each([
    ["re-authentication", { code: "ACCOUNT_LOGIN_REQUIRED", message: "需要登录" }, "reauthenticate", null, ["reauthentication"]],
    ["offline", { code: "ACCOUNT_UNAVAILABLE", message: "服务不可用" }, "offline", null, []],
    ["an account failure left unclassified", { code: "ACCOUNT_UNAVAILABLE", message: "服务不可用" }, null, "服务不可用", []],
    ["another failure", { code: "DOCUMENT_NOT_FOUND", message: "文档不存在" }, "reauthenticate", "文档不存在", []],
  ] as const)("%s", async (_name, failure, verdict, banner, signIns) => {
    const requested: string[] = [];
    let pendingAtSignIn = -1;
    let classified = 0;
    const store: WorkspaceStore = new WorkspaceStore({
      isAccountFailure,
      classifyAccountFailure: async () => {
        classified += 1;
        return verdict;
      },
      requestSignIn: (context) => {
        pendingAtSignIn = store.pendingOperations;
        requested.push(context);
      },
    });
    const answer = await store.runWorkspaceOperation(async () => {
      throw failure;
    });
    expect(answer).toBeUndefined();
    expect(store.errorBanner).toBe(banner);
    expect(requested).toEqual(signIns);
    if (signIns.length > 0) expect(pendingAtSignIn).toBe(0);
    expect(classified).toBe(isAccountFailure(failure) ? 1 : 0);
  });
});

describe("local work before an account transition", () => {
  const localWork: Array<[string, (store: WorkspaceStore) => unknown, boolean]> = [
    ["nothing pending", () => undefined, false],
    ["a title draft", (store: WorkspaceStore) => store.titleDrafts.set("d1", "新标题"), true],
    ["an editor draft", (store: WorkspaceStore) => store.dirtyBlocks.set("d1", new Set(["b1"])), true],
    ["a pending operation", (store: WorkspaceStore) => (store.pendingOperations = 1), true],
    ["source-file work", (store: WorkspaceStore) => (store.pendingSourceWork = 1), true],
    ["a mutation in flight", (store: WorkspaceStore) => store.inFlight.set("d1", 1), true],
    ["a rename in flight", (store: WorkspaceStore) => store.renamesInFlight.set("d1", 1), true],
    ["a busy document", (store: WorkspaceStore) => store.busy.add("d1"), true],
    ["a failed save", (store: WorkspaceStore) => store.failedSaves.add("d1"), true],
  ];
  it.each(localWork)("%s", (_name, arrange, expected) => {
    const store = new WorkspaceStore();
    arrange(store);
    expect(store.hasLocalWorkForAccountChange()).toBe(expected);
  });
});
