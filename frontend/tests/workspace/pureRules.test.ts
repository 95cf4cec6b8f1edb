import { describe, expect, it } from "vitest";
import { agentAccess } from "../../workspace/agentAccess";
import { failedFilesMessage, importTitleOf, pickMarkdownFile } from "../../workspace/markdownImport";
import { placeMenu, type MenuKind } from "../../workspace/menuPlacement";
import { headingPlainText, outlineEntries, outlineMode } from "../../workspace/outline";
import { applySharedIds, shareControlView, shownShareState, type ShareControlInput } from "../../workspace/shareControl";
import { sidebarDragStep, storedSidebarWidth } from "../../workspace/layout";
import { resultDate, searchFailureText, searchResultKey, searchStatusLine, shownResults } from "../../workspace/searchResults";
import type { DocumentShareState, WorkspaceSearchResult } from "../../workspace/types";
import { signedInSessionFixture } from "../support/accountFixtures";
import { fixtureBlock } from "../support/recordFixtures";
import { nextZoom, zoomActionOf, type ZoomAction } from "../../workspace/zoom";

describe("zoom", () => {
  const cases: Array<[number, ZoomAction, number]> = [
    [1, "in", 1.1],
    [1.5, "in", 1.5],
    [0.8, "out", 0.8],
    [0.9, "out", 0.8],
    [1.3, "reset", 1],
    [0.8, "reset", 1],
    [1.04, "in", 1.1],
    [1.26, "out", 1.2],
  ];
  it.each(cases)("%s zoomed %s is %s", (factor, action, expected) => {
    expect(nextZoom(factor, action)).toBe(expected);
  });

  const keys: Array<[string, { key: string; ctrlKey: boolean; altKey: boolean }, ZoomAction | null]> = [
    ["Ctrl+=", { key: "=", ctrlKey: true, altKey: false }, "in"],
    ["Ctrl++", { key: "+", ctrlKey: true, altKey: false }, "in"],
    ["Ctrl+-", { key: "-", ctrlKey: true, altKey: false }, "out"],
    ["Ctrl+_", { key: "_", ctrlKey: true, altKey: false }, "out"],
    ["Ctrl+0", { key: "0", ctrlKey: true, altKey: false }, "reset"],
    ["Ctrl+)", { key: ")", ctrlKey: true, altKey: false }, "reset"],
    ["Alt held is ignored", { key: "=", ctrlKey: true, altKey: true }, null],
    ["without Ctrl", { key: "=", ctrlKey: false, altKey: false }, null],
  ];
  it.each(keys)("%s", (_name, key, expected) => {
    expect(zoomActionOf({ ...key, metaKey: false })).toBe(expected);
  });
});

describe("menu placement", () => {
  const viewport = { width: 1000, height: 800 };
  const cases: Array<
    [
      string,
      MenuKind,
      { left: number; right: number; bottom: number },
      { width: number; height: number },
      { left: number; top: number; width: number; maxHeight: number },
    ]
  > = [
    [
      "document menu below its trigger, right-aligned",
      "document",
      { left: 200, right: 240, bottom: 100 },
      viewport,
      { left: 22, top: 104, width: 218, maxHeight: 688 },
    ],
    [
      "document menu kept 8 px from the left",
      "document",
      { left: 10, right: 30, bottom: 100 },
      viewport,
      { left: 8, top: 104, width: 218, maxHeight: 688 },
    ],
    [
      "document menu kept off the right edge",
      "document",
      { left: 980, right: 1200, bottom: 100 },
      viewport,
      { left: 774, top: 104, width: 218, maxHeight: 688 },
    ],
    [
      "document menu lifted to leave 360 px",
      "document",
      { left: 200, right: 400, bottom: 700 },
      viewport,
      { left: 182, top: 440, width: 218, maxHeight: 352 },
    ],
    [
      "notebook menu lifted to leave 260 px",
      "notebook",
      { left: 200, right: 400, bottom: 700 },
      viewport,
      { left: 182, top: 540, width: 218, maxHeight: 252 },
    ],
    [
      "section menu lifted to leave 96 px",
      "section",
      { left: 200, right: 400, bottom: 750 },
      viewport,
      { left: 182, top: 704, width: 218, maxHeight: 88 },
    ],
    [
      "never above 8 px",
      "document",
      { left: 200, right: 400, bottom: 100 },
      { width: 1000, height: 300 },
      { left: 182, top: 8, width: 218, maxHeight: 284 },
    ],
    [
      "share menu left-aligned, 168 wide",
      "share",
      { left: 900, right: 920, bottom: 100 },
      viewport,
      { left: 824, top: 104, width: 168, maxHeight: 688 },
    ],
    [
      "share menu lifted to leave 54 px",
      "share",
      { left: 100, right: 120, bottom: 790 },
      viewport,
      { left: 100, top: 746, width: 168, maxHeight: 46 },
    ],
  ];
  it.each(cases)("%s", (_name, kind, trigger, view, expected) => {
    expect(placeMenu(kind, trigger, view)).toStrictEqual(expected);
  });
});

describe("share control", () => {
  const share = (extra: Partial<DocumentShareState> = {}): DocumentShareState => ({
    documentId: "d",
    status: "active",
    url: "https://example.invalid/s/1",
    publishedRevision: 3,
    publishedAt: "2026-12-01T00:00:00Z",
    hasUnpublishedChanges: false,
    ...extra,
  });
  const base: ShareControlInput = {
    hasDocument: true,
    status: "active",
    share: null,
    shareBusy: false,
    accountChanging: false,
    documentBusy: false,
  };
  const cases: Array<[string, Partial<ShareControlInput>, string, boolean, string[], string | null]> = [
    ["never shared", {}, "共享", false, ["创建公开 Markdown 链接"], "发布当前快照；后续本地修改不会自动公开。"],
    ["active share", { share: share() }, "已共享", false, ["复制公开 Markdown 链接", "取消共享"], null],
    [
      "active share with changes",
      { share: share({ hasUnpublishedChanges: true }) },
      "共享 · 有修改",
      false,
      ["复制公开 Markdown 链接", "更新共享快照", "取消共享"],
      null,
    ],
    [
      "archived with an active share",
      { status: "archived", share: share({ hasUnpublishedChanges: true }) },
      "共享 · 有修改",
      false,
      ["复制公开 Markdown 链接", "取消共享"],
      "归档期间只能复制或取消共享。",
    ],
    [
      "revoked share",
      { share: share({ status: "revoked" }) },
      "共享",
      false,
      ["创建公开 Markdown 链接"],
      "发布当前快照；后续本地修改不会自动公开。",
    ],
    ["busy", { shareBusy: true, share: share() }, "处理中", true, ["复制公开 Markdown 链接", "取消共享"], null],
    // Not confirmed by the service yet: under way, yet it can be turned off, and nothing is updated over it.
    [
      "an update not confirmed",
      { share: share({ pending: "publish", hasUnpublishedChanges: true }) },
      "处理中",
      false,
      ["复制公开 Markdown 链接", "取消共享"],
      null,
    ],
    [
      "a withdrawal not confirmed",
      { share: share({ pending: "withdraw", url: undefined }) },
      "处理中",
      false,
      ["复制公开 Markdown 链接", "取消共享"],
      null,
    ],
    [
      "deleted without an active share",
      { status: "deleted" },
      "共享",
      true,
      ["创建公开 Markdown 链接"],
      "发布当前快照；后续本地修改不会自动公开。",
    ],
    ["deleted with an active share", { status: "deleted", share: share() }, "已共享", false, ["复制公开 Markdown 链接", "取消共享"], null],
    [
      "during an account change",
      { accountChanging: true },
      "共享",
      true,
      ["创建公开 Markdown 链接"],
      "发布当前快照；后续本地修改不会自动公开。",
    ],
    ["document busy", { documentBusy: true }, "共享", true, ["创建公开 Markdown 链接"], "发布当前快照；后续本地修改不会自动公开。"],
    [
      "no document",
      { hasDocument: false, status: null },
      "共享",
      true,
      ["创建公开 Markdown 链接"],
      "发布当前快照；后续本地修改不会自动公开。",
    ],
  ];
  it.each(cases)("%s", (_name, input, label, disabled, items, note) => {
    const view = shareControlView({ ...base, ...input });
    expect(view.label).toBe(label);
    expect(view.disabled).toBe(disabled);
    expect(view.items.map((item) => item.label)).toStrictEqual(items);
    expect(view.note).toBe(note);
  });

  it("a link is copied only when the share names one", () => {
    expect(shareControlView({ ...base, share: share() }).items[0]!.enabled).toBe(true);
    const { url: _url, ...elsewhere } = share();
    const items = shareControlView({ ...base, share: elsewhere }).items;
    expect(items.map((item) => [item.action, item.enabled])).toStrictEqual([
      ["copy", false],
      ["revoke", true],
    ]);
  });

  it("publishing is offered only for an active document", () => {
    expect(shareControlView({ ...base, status: "archived" }).items[0]!.enabled).toBe(false);
    expect(shareControlView(base).items[0]!.enabled).toBe(true);
  });

  it("an active share published below the known revision shows unpublished changes", () => {
    expect(shownShareState(share(), 4)!.hasUnpublishedChanges).toBe(true);
    expect(shownShareState(share(), 3)!.hasUnpublishedChanges).toBe(false);
    expect(shownShareState(share({ status: "revoked" }), 9)!.hasUnpublishedChanges).toBe(false);
    const { url: _url, ...unconfirmed } = share({ publishedRevision: 0 });
    const shown = shownShareState(unconfirmed, 4)!;
    expect(shown.hasUnpublishedChanges).toBe(false);
    expect(shareControlView({ ...base, share: shown }).label).toBe("已共享");
    expect(shareControlView({ ...base, share: shown }).items.map((item) => item.label)).toStrictEqual([
      "复制公开 Markdown 链接",
      "取消共享",
    ]);
  });

  it("answered states list active ids and drop the others", () => {
    expect(
      applySharedIds(
        ["a", "b"],
        [
          { documentId: "a", state: null },
          { documentId: "c", state: share({ documentId: "c" }) },
          { documentId: "b", state: share({ documentId: "b" }) },
        ],
      ),
    ).toStrictEqual(["b", "c"]);
  });
});

describe("Markdown import", () => {
  const failed = (fileName: string, error = "坏了") => ({ fileName, error });
  const cases: Array<[string, Parameters<typeof failedFilesMessage>[0], string | null]> = [
    ["none failed", [{ fileName: "a.md", document: undefined }], null],
    ["one failed", [failed("a.md")], "Markdown 文件打开失败：“a.md”：坏了"],
    ["an empty error", [failed("a.md", "")], "Markdown 文件打开失败：“a.md”：无法导入。"],
    ["three failed", [failed("1.md"), failed("2.md"), failed("3.md")], "Markdown 文件打开失败：“1.md”：坏了；“2.md”：坏了；“3.md”：坏了"],
    [
      "five failed name three and count two",
      [failed("1.md"), failed("2.md"), failed("3.md"), failed("4.md"), failed("5.md")],
      "部分 Markdown 文件打开失败：“1.md”：坏了；“2.md”：坏了；“3.md”：坏了；另有 2 个文件。",
    ],
  ];
  it.each(cases)("%s", (_name, results, expected) => {
    expect(failedFilesMessage(results)).toBe(expected);
  });

  const titles: Array<[string, string]> = [
    ["Notes.MD", "Notes"],
    [".md", "导入文档"],
    ["plan.markdown", "plan"],
    ["a.md.md", "a.md"],
  ];
  it.each(titles)("%s is titled %s", (name, title) => {
    expect(importTitleOf(name)).toBe(title);
  });

  it("picks the first Markdown file by extension or type", () => {
    expect(pickMarkdownFile([{ name: "x.pdf", type: "application/pdf" }])).toBeNull();
    expect(
      pickMarkdownFile([
        { name: "x.pdf", type: "application/pdf" },
        { name: "n", type: "text/markdown" },
      ])!.name,
    ).toBe("n");
    expect(pickMarkdownFile([{ name: "A.Markdown", type: "" }])!.name).toBe("A.Markdown");
  });
});

describe("outline", () => {
  const blocks = [
    { id: "h1", kind: "heading1", content: "**概述**  与 `目标`" },
    { id: "p", kind: "paragraph", content: "正文" },
    { id: "h2", kind: "heading2", content: "   " },
    { id: "h3", kind: "heading3", content: "[链接](https://x) 三" },
  ].map((block) => fixtureBlock(block));
  it("lists headings with plain text, 未命名标题 for an empty one", () => {
    expect(outlineEntries(blocks, new Map())).toStrictEqual([
      { blockId: "h1", index: 0, level: 1, text: "概述 与 目标" },
      { blockId: "h2", index: 2, level: 2, text: "未命名标题" },
      { blockId: "h3", index: 3, level: 3, text: "链接 三" },
    ]);
  });
  it("a heading draft sets the level; a draft without level hides the entry", () => {
    const entries = outlineEntries(
      blocks,
      new Map([
        ["p", { level: 2, text: "新标题" }],
        ["h1", {}],
      ]),
    );
    expect(entries.map((entry) => [entry.blockId, entry.level, entry.text])).toStrictEqual([
      ["p", 2, "新标题"],
      ["h2", 2, "未命名标题"],
      ["h3", 3, "链接 三"],
    ]);
  });
  it.each([
    [884, 3, "docked"],
    [883, 3, "overlay"],
    [1200, 0, "overlay"],
  ] as const)("stage %s px with %s entries is %s", (width, count, mode) => {
    expect(outlineMode(width, count)).toBe(mode);
  });
  it("plain text folds whitespace", () => {
    expect(headingPlainText(" a\t\n b ")).toBe("a b");
  });
});

describe("sidebar width", () => {
  it.each([
    [null, 252],
    ["", 252],
    ["abc", 252],
    ["300", 300],
    ["100", 220],
    ["999", 420],
  ] as const)("stored %j reads as %s", (text, width) => {
    expect(storedSidebarWidth(text)).toBe(width);
  });

  it.each([
    ["a drag to the right widens", 252, 100, 150, { kind: "resize", width: 302 }],
    ["clamped at 420", 400, 100, 400, { kind: "resize", width: 420 }],
    ["169 px still resizes", 252, 100, 17, { kind: "resize", width: 169 }],
    ["168 px collapses, keeping the start width", 300, 100, -32, { kind: "collapse", width: 300 }],
    ["a start below the minimum comes back at 220", 200, 100, -100, { kind: "collapse", width: 220 }],
  ] as const)("%s", (_name, start, startX, x, step) => {
    expect(sidebarDragStep(start, startX, x)).toStrictEqual(step);
  });
});

describe("search results", () => {
  const result = (kind: "document" | "source", id: string, updatedAt: string): WorkspaceSearchResult => ({
    kind,
    documentId: kind === "document" ? id : undefined,
    sourceFileId: kind === "source" ? id : undefined,
    title: id,
    location: "正文",
    excerpt: "",
    updatedAt,
  });
  const results = [result("document", "a", "2026-01-01"), result("source", "s", "2026-03-01"), result("document", "b", "2026-02-01")];

  it.each([
    ["all, relevance order", "all", false, ["a", "s", "b"]],
    ["documents only", "document", false, ["a", "b"]],
    ["sources only", "source", false, ["s"]],
    ["recent first", "all", true, ["s", "b", "a"]],
  ] as const)("%s", (_name, filter, recent, titles) => {
    expect(shownResults(results, filter, recent).map((entry) => entry.title)).toStrictEqual(titles);
  });

  it("keys join kind and ids with colons", () => {
    expect(searchResultKey({ ...results[0]!, blockId: "b1" })).toBe("document:a:b1::");
  });

  it.each([
    [true, "x", "正在搜索"],
    [false, " ", "输入关键词开始搜索"],
    [false, "x", "没有匹配结果"],
  ] as const)("status line while searching=%s for %j", (searching, query, line) => {
    expect(searchStatusLine(searching, query, [], undefined)).toBe(line);
  });

  // The command answers an overlong query as changed data; the panel names the query as too long,
  // counting UTF-8 bytes of the trimmed query as the store does (171 Chinese characters are 513).
  it.each([
    ["513 Latin letters", "q".repeat(513), "搜索内容过长，请缩短到 512 字节以内。"],
    ["171 Chinese characters", "检".repeat(171), "搜索内容过长，请缩短到 512 字节以内。"],
    ["512 bytes between blanks", `  ${"q".repeat(512)}  `, "文档内容已发生变化或数据无效，请刷新后重试。"],
    ["too many terms", "a b c d e f g h i j k l m n o p q", "文档内容已发生变化或数据无效，请刷新后重试。"],
  ] as const)("failure text of %s", (_name, query, shown) => {
    const failure = { code: "INVALID_CHANGE", message: "文档内容已发生变化或数据无效，请刷新后重试。" };
    expect(searchFailureText(query, failure, "操作未完成，请重试。")).toBe(shown);
  });

  it("names the highlighted result", () => {
    expect(searchStatusLine(false, "x", results, results[1])).toBe("共 3 项结果，当前选择 s，正文");
    expect(resultDate("not a date")).toBe("未知日期");
  });

  // The hidden status line names the place as the store answered it, a slide of a presentation included.
  it("names the place of a presentation's result as answered", () => {
    const slide = { ...results[1]!, title: "deck.pptx", location: "预算 · 第 1 页" };
    expect(searchStatusLine(false, "x", [slide], slide)).toBe("共 1 项结果，当前选择 deck.pptx，预算 · 第 1 页");
  });
});

describe("agent access", () => {
  it.each([
    ["no session", null, "登录后可使用 Agent。", "登录后可使用 Agent"],
    ["a guest", { status: "guest", configured: false, logoutCleanupPending: false }, "登录后可使用 Agent。", "登录后可使用 Agent"],
    [
      "a logout clean-up pending",
      { status: "guest", logoutCleanupPending: true },
      "请先完成退出清理后再使用 Agent。",
      "请先完成退出清理后再使用 Agent",
    ],
    ["signed in, entitlements unknown", { status: "signedIn" }, "正在确认 Agent 权益，请稍候重试。", "正在确认 Agent 权益"],
  ] as const)("%s", (_name, session, reason, tooltip) => {
    const access = agentAccess(session);
    expect(access.available).toBe(false);
    expect(access.reason).toBe(reason);
    expect(access.tooltip).toBe(tooltip);
  });

  // The banner's texts for a signed-in account, whatever the composer's gate titles them, and the
  // tooltip of the sidebar's "询问工作区".
  it.each([
    [
      "offline",
      { credentialStatus: "offline" },
      "personal",
      "当前离线，Agent 与同步暂不可用；本地编辑不受影响。",
      "恢复连接后可继续使用 Agent",
    ],
    [
      "to be confirmed",
      { credentialStatus: "reauthenticationRequired" },
      "personal",
      "登录状态需要确认，完成短信验证后可继续使用 Agent。",
      "确认登录状态后可继续使用 Agent",
    ],
    [
      "to be confirmed without the credential store",
      { credentialStatus: "reauthenticationRequired", credentialIssue: "credentialStoreUnavailable" },
      "personal",
      "系统安全凭据存储不可用；本地文档不受影响。请解锁系统钥匙串后重试；本地试装包请改用正式签名版本。",
      "确认登录状态后可继续使用 Agent",
    ],
    [
      "without an organization",
      { activeOrganizationId: null },
      "organization",
      "请选择可使用 Agent 的组织。",
      "登录并选择组织后可使用 Agent",
    ],
    ["entitlements unknown", {}, "unknown", "正在确认 Agent 权益，请稍候重试。", "正在确认 Agent 权益"],
  ] as const)("signed in, %s", (_name, extra, mode, reason, tooltip) => {
    const access = agentAccess(signedInSessionFixture(extra), mode);
    expect(access.available).toBe(false);
    expect(access.reason).toBe(reason);
    expect(access.tooltip).toBe(tooltip);
  });

  it("is available to a signed-in account with its entitlements", () => {
    expect(agentAccess(signedInSessionFixture(), "personal")).toEqual({ available: true, reason: null, tooltip: null });
  });
});
