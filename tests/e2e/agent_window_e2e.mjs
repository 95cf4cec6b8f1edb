// The agents as a person uses them in the real orvo-plen, driven by
// WebKitWebDriver under the Xvfb display this process was started in, signed
// in against the account, gateway and sync doubles (orvo-service-doubles) with
// a private gnome-keyring on a private session bus (this script starts itself
// again inside one). The gateway refuses every model call by its daily quota,
// so each one goes to the person's own OpenAI-compatible endpoint: the
// scripted endpoint of the doubles (tests/support/own_key_endpoint_double.h),
// which logs every request and answers from its script. The store is read
// with sqlite3 after each step. Two launches: the second follows a SIGKILL.
//
// The steps, in order (`kSteps`): the own key saved through the settings form,
// its host shown with its port; a workspace draft whose model reply is not a
// draft, shown in the drawer as failed with its error over the draft it
// opened, its own diagnostic number, and retried into that same draft (no
// empty draft left); a question with an attached Markdown file answered with
// a citation under "回答来源" (stored in task_citations), followed up in the
// drawer (a new run over the same file, its answer shown) and that answer
// inserted after a chosen block (rejected first, then "重试" proposing the same
// answer again with no model request and no follow-up offered), Ctrl+Z kept
// from the document under the task drawer, the source locator and the
// workspace agent and then taking the insertion back; a full-coverage run whose finalizing call is
// first refused (a status its fragments contradict) and whose next call ends uncertain, the
// composer cleared once it was confirmed, and "恢复原任务" sending the same
// request again until the run answers; a full-coverage run whose own key is
// rejected mid-run (the key's text in the drawer and the banner, the key's own
// diagnostic), the key replaced through "打开 BYOK 设置" (the settings open on
// the account section) and "重试" checking the
// run again into its answer; a full-coverage run of one document while the
// person opens another, neither its progress nor its answer shown there; a
// quick conversation held while it runs on the own key (its attempt and key
// named), whose answer with a wide diagram leaves the drawer at its bottom,
// scrolls sideways, offers "回到最新" in sight, keeps the toolbar's "撤销" in
// reach at 1100 and 920 pixels and is refused as too long to insert (the
// place no longer asked for); a document agent's edit offered no "取消任务",
// and the history offering "删除" on quick conversations only, which the store
// takes; an edit task and a document-agent run killed
// with SIGKILL during their model calls, shown after the relaunch as paused
// ("客户端重启后已安全暂停", "网络结果不确定…") in the drawer and the history,
// resumed, the edit accepted.
// Steps marked `needsNativeFixes` wait for native fixes that land separately;
// ORVO_E2E_SKIP_PENDING_NATIVE=1 leaves them out, ORVO_E2E_STEPS=2,5 runs only
// those steps (with the first). Screenshots of each state
// land in ARTIFACT_DIR.
// Usage: node agent_window_e2e.mjs PATH_TO_ORVO_PLEN PATH_TO_ORVO_SERVICE_DOUBLES ARTIFACT_DIR
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import {
  applicationPid,
  Keys,
  launch as launchSession,
  startDriver,
  storeQuery,
  until,
  waitForExit,
  withElements,
} from "./webdriver.mjs";
import { confirmedResourceTask, inKeyringSession, insertAfterAnchorScript, signInThroughBridge, startServiceDoubles } from "./services.mjs";
import { resizeMainWindow } from "./x11.mjs";

const [executable, doublesProgram, artifacts] = process.argv.slice(2);
assert.ok(executable && doublesProgram && artifacts, "usage: node agent_window_e2e.mjs ORVO_PLEN SERVICE_DOUBLES ARTIFACT_DIR");
const root = inKeyringSession("orvo-e2e-agent-window-", fileURLToPath(import.meta.url), [executable, doublesProgram, artifacts]);
mkdirSync(artifacts, { recursive: true });

// Each step with what it needs beyond this window: `needsNativeFixes` names
// the native behaviour it shows (an answer of a document-agent conversation
// inserted, its citations stored, every failure's own diagnostic, a
// full-coverage run resumed after an uncertain call).
const kSteps = [
  { name: "own-key saved with its port" },
  { name: "failed workspace draft shown and retried into its draft" },
  { name: "failed workspace draft's own diagnostic", needsNativeFixes: "each failure records its own diagnostic" },
  {
    name: "question with an attachment cited and inserted",
    needsNativeFixes: "document-agent citations stored; any answer inserted",
  },
  { name: "full-coverage confirmation clears the composer" },
  { name: "full-coverage run resumed after an uncertain call", needsNativeFixes: "resume re-sends the uncertain request" },
  { name: "run failed by a rejected key retried after the key is replaced" },
  { name: "an answer stays with its document" },
  { name: "the drawer offers what the store takes" },
  { name: "task paused by a restart shown and resumed" },
];
const skipPending = process.env.ORVO_E2E_SKIP_PENDING_NATIVE === "1";
// ORVO_E2E_STEPS: the numbers (1-based, comma-separated) of the only steps to run, for a look at
// one of them; the own key's step always runs, every later one needs it.
const only = process.env.ORVO_E2E_STEPS ? new Set(process.env.ORVO_E2E_STEPS.split(",").map(Number)) : null;
const runs = (name) => {
  const index = kSteps.findIndex((each) => each.name === name);
  assert.ok(index >= 0, `no step “${name}”`);
  if (only && index > 0 && !only.has(index + 1)) return false;
  return !(skipPending && kSteps[index].needsNativeFixes);
};
const lap = (name) => console.log(`agent window e2e: ${name}`);

const doubles = await startServiceDoubles(doublesProgram, join(root, "services"));
const env = { ...process.env, ...doubles.env };
const dataDir = join(env.XDG_CONFIG_HOME, "com.orvo.plen");
const store = join(dataDir, "profiles", `account-${createHash("sha256").update("u-e2e").digest("hex")}`, "workspace.sqlite3");
const quoted = (text) => `'${String(text).replaceAll("'", "''")}'`;
const files = join(root, "files");
mkdirSync(files);
const notes = join(files, "perf-notes.md");
writeFileSync(notes, "# 性能记录\n\n接口延迟从 900 毫秒降到 300 毫秒，性能提升明显。\n");

// The gateway's overview: every document-agent protocol and intent routing offered, and quota left
// (a full-coverage preflight asks for its worst case); the gateway then refuses each call by its
// daily quota all the same, as it does when the day's requests ran out meanwhile.
const kOverview = {
  requestCount: 0,
  dailyRequestLimit: 200,
  agentCapabilities: {
    clientToolLoopVersions: ["document-loop-v1", "document-loop-v1.1", "document-loop-v1.2", "document-intent-v1"],
    resourceWorkspaceVersions: ["resource-workspace-v1"],
    coverageExecutionVersions: ["coverage-first-v1"],
    coverageLimits: {
      maxResources: 17,
      maxUnits: 32,
      maxFragments: 36,
      maxTextUtf8Bytes: 147456,
      maxModelCalls: 80,
      maxActiveMs: 1800000,
    },
    maxTools: 32,
    maxToolCallsPerTurn: 8,
    maxRequestBytes: 4194304,
    maxMessages: 200,
    maxInputTokens: 200000,
    maxOutputTokens: 4096,
    supportsToolCallStreaming: false,
    inputTokenEstimation: "utf8-bytes-upper-bound-v1",
  },
};

let driver;
let session;
// The window, signed in once the account zone shows the person (its entry is drawn again until then).
const ready = async () => {
  await session.find(".workspace-shell", { ms: 30000 });
  await until("the account shown", async () =>
    (await session.run(`return document.querySelector("button.account-entry")?.textContent ?? "";`)).includes("Ada") ? true : undefined,
  );
};
const textOf = (css) => session.run(`return document.querySelector(arguments[0])?.textContent.trim() ?? null;`, [css]);
const waitText = (css, expected, ms = 60000) =>
  until(`${css} reading “${expected}”`, async () => ((await textOf(css)) === expected ? true : undefined), ms);
const waitGone = (css, ms = 30000) => until(`no ${css}`, async () => ((await textOf(css)) === null ? true : undefined), ms);
const button = async (label, scope = "") => session.click(await session.find(`${scope} button`, { text: label, ms: 60000 }));
const openTitle = () => session.run(`return document.querySelector('textarea[aria-label="文档标题"]')?.value ?? null;`);
const openFromSidebar = (title) =>
  until(`“${title}” open`, async () => {
    if ((await openTitle()) === title) return true;
    const row = await session.find("#workspace-navigation .sidebar-row-main .overflowing-label-text", { text: title });
    await session.click(row);
    return (await openTitle()) === title ? true : undefined;
  });
const typeInto = async (css, text) => {
  const input = await session.find(css);
  await session.clear(input);
  await session.type(input, text);
};
const composer = '.agent-composer textarea[aria-label="Agent 指令"]';
const send = async () => session.click(await session.find('.agent-composer button[aria-label="发送给 Agent"]'));
const closeDrawer = async () => {
  if ((await textOf(".task-drawer")) === null) return;
  await session.click(await session.find('.task-drawer button[aria-label="收起任务"]'));
  await waitGone(".task-drawer");
};
const blocksOf = (documentId) =>
  storeQuery(store, `SELECT id, content FROM blocks WHERE document_id = ${quoted(documentId)} ORDER BY position`);
const taskRow = (taskId) =>
  storeQuery(store, `SELECT status, pause_reason, last_error FROM tasks WHERE task_id = ${quoted(taskId)}`)[0];
// The diagnostic events written so far (the JSON-lines log of the data folder), each as its line reads.
const diagnosticEvents = () => {
  const events = [];
  for (const file of ["diagnostics.previous.jsonl", "diagnostics.jsonl"]) {
    let text = "";
    try {
      text = readFileSync(join(dataDir, file), "utf8");
    } catch {
      continue;
    }
    for (const line of text.split("\n").filter(Boolean)) events.push(JSON.parse(line));
  }
  return events;
};
// The ids of the diagnostics written so far.
const diagnosticIds = () =>
  new Set(
    diagnosticEvents().flatMap((event) =>
      ["id", "diagnosticId", "eventId"].map((key) => event[key]).filter((value) => typeof value === "string"),
    ),
  );
// The chat-completions requests the endpoint answered from its script (the settings' check left out).
const modelRequests = async () => (await doubles.ownKeyRequests()).filter((entry) => entry.answer !== "compatibility");
const lastTaskOf = (documentId, where = "1") =>
  storeQuery(
    store,
    `SELECT task_id, status, pause_reason, last_error FROM tasks WHERE primary_document_id = ${quoted(documentId)} AND ${where}
     ORDER BY created_at DESC, task_id DESC LIMIT 1`,
  )[0];

try {
  driver = await startDriver(env);
  session = withElements(await launchSession(driver, executable), { env, artifacts });
  await session.find(".workspace-shell", { ms: 30000 });
  await doubles.setOverviewVariant(kOverview);
  // Every model call the gateway is asked for is refused by the daily quota and goes to the own key.
  await doubles.setGatewayReplies(Array.from({ length: 400 }, () => ({ quota: true })));
  await signInThroughBridge(session);
  await session.run("location.reload();");
  await ready();

  const plan = await session.call("import_markdown", {
    title: "发布计划",
    markdown: "发布分三步：冻结、验证、上线。\n\n冻结期间只修缺陷。\n\n验证覆盖迁移脚本。\n\n上线后观察一周。",
  });
  assert.equal(plan.ok, true, JSON.stringify(plan));
  const planId = plan.value.id;
  const planBlocks = plan.value.blocks;
  assert.equal(planBlocks.length, 4);
  const other = await session.call("import_markdown", { title: "另一篇", markdown: "另一篇文档的第一段。\n\n它的第二段。" });
  assert.equal(other.ok, true, JSON.stringify(other));
  await session.run("window.dispatchEvent(new Event('focus')); return true;");
  await session.run("location.reload();");
  await ready();

  // --- the own key, saved through the settings form: its host keeps the port ---
  if (runs("own-key saved with its port")) {
    await session.click(await session.find("button.account-entry"));
    await session.click(await session.find("button.account-menu-settings"));
    await session.find(".settings-dialog");
    await waitText(".own-key-state", "未配置 BYOK");
    await typeInto("#own-key-base-url", doubles.scriptedOwnKeyBaseUrl);
    await typeInto("#own-key-model", "own-model");
    await typeInto("#own-key-api-key", "sk-own-key-window-e2e");
    if (!(await session.run(`return document.querySelector(".own-key-consent input").checked;`)))
      await session.click(await session.find(".own-key-consent input"));
    await session.click(await session.find(".own-key-buttons button.primary"));
    await waitText(".own-key-feedback strong", "已安全保存");
    const host = new URL(doubles.scriptedOwnKeyBaseUrl).host;
    assert.ok(host.includes(":"), host);
    await waitText(".own-key-current p", `${host} · own-model`);
    await session.screenshot("agent-window-own-key.png");
    await session.click(await session.find('button[aria-label="关闭设置"]'));
    await waitGone(".settings-dialog");
    lap("own key saved");
  }

  await openFromSidebar("发布计划");

  // --- a workspace draft whose model reply is no draft: the drawer shows the failed task over
  // the draft it opened; "重试" fills that same draft ---
  if (runs("failed workspace draft shown and retried into its draft")) {
    const diagnosticsBefore = diagnosticIds();
    await doubles.setOwnKeyReplies([{ text: "这不是一份草稿。" }]);
    await session.chord([Keys.Control, Keys.Shift], "k");
    await session.find(".workspace-agent-dialog");
    await typeInto(".workspace-agent-dialog textarea", "汇总发布计划的步骤");
    await typeInto('.workspace-agent-dialog input[placeholder="例如：客户 安全要求"]', "发布");
    await button("本地发现候选", ".workspace-agent-dialog");
    await button("确认范围并创建", ".workspace-agent-dialog");
    await waitGone(".workspace-agent-dialog", 60000);
    await waitText(".task-drawer .task-status", "执行失败");
    await until("the draft open", async () => ((await openTitle()) === "工作区综合草稿" ? true : undefined));
    const error = await textOf(".task-drawer .task-error");
    assert.ok(error && error.length > 0, "the drawer shows the task's error");
    const [failed] = storeQuery(store, `SELECT task_id, primary_document_id FROM tasks WHERE entry_point = 'workspace'`);
    assert.equal(taskRow(failed.task_id).status, "failed");
    const offered = await session.texts(".task-drawer-footer button");
    assert.ok(offered.includes("重试") && !offered.includes("恢复原任务"), JSON.stringify(offered));
    await session.screenshot("agent-window-workspace-failed.png");

    if (runs("failed workspace draft's own diagnostic")) {
      const numberIn = (text) => /诊断编号：([^）]+)）/u.exec(text ?? "")?.[1];
      const number = numberIn(error);
      assert.ok(number, `the error names a diagnostic: ${error}`);
      assert.ok(!diagnosticsBefore.has(number), `the number ${number} is no earlier failure's`);
      assert.ok(diagnosticIds().has(number), `the diagnostic ${number} was written`);
      // The same failure once more: its own number, not the first one's.
      const written = diagnosticIds();
      await doubles.setOwnKeyReplies([{ text: "还是不是草稿。" }]);
      await button("重试", ".task-drawer-footer");
      await until("the second attempt's failure shown", async () =>
        (await textOf(".task-drawer .eyebrow"))?.includes("第 2 次执行") &&
        (await textOf(".task-drawer .task-status")) === "执行失败"
          ? true
          : undefined,
      );
      const second = numberIn(await textOf(".task-drawer .task-error"));
      assert.ok(second, "the second failure names a diagnostic");
      assert.notEqual(second, number, "the second failure shows the first one's number");
      assert.ok(!written.has(second), `the number ${second} is no earlier failure's`);
      assert.ok(diagnosticIds().has(second), `the diagnostic ${second} was written`);
      lap("each failure's own diagnostic shown");
    }

    const summary = "汇总：发布分三步，冻结、验证、上线。";
    await doubles.setOwnKeyReplies([{ text: JSON.stringify({ content: summary, citedChunkIds: [], citedDocumentIds: [] }) }]);
    await button("重试", ".task-drawer-footer");
    await button("应用到当前文档", ".task-drawer .task-proposal-actions");
    await until("the draft filled", async () => {
      const drafts = storeQuery(store, `SELECT id FROM documents WHERE title = '工作区综合草稿'`);
      if (drafts.length !== 1) return undefined;
      return blocksOf(drafts[0].id).map((block) => block.content).join("\n") === summary ? true : undefined;
    });
    assert.equal(storeQuery(store, `SELECT count(*) AS n FROM documents WHERE title = '工作区综合草稿'`)[0].n, 1, "no second draft");
    await session.screenshot("agent-window-workspace-retried.png");
    await closeDrawer();
    lap("the failed workspace draft shown and retried into its draft");
  }

  await openFromSidebar("发布计划");

  // --- a question with an attached Markdown file: the answer cites it under "回答来源", and is
  // inserted after the second block ---
  const attach = async () => {
    await session.type(await session.find('.composer-add-sources input[type="file"]'), notes);
    await until("the attachment ready", async () =>
      (await session.texts(".source-attachments .source-meta")).some((meta) => meta.includes("可使用")) ? true : undefined,
    60000);
  };
  // A full-coverage question about the document and the attached file, up to its confirmation.
  const askFullCoverage = async (question) => {
    await closeDrawer();
    await attach();
    await session.click(await session.find('.agent-read-mode button[aria-pressed]', { text: "全文覆盖" }));
    await typeInto(composer, question);
    await send();
    await session.find(".agent-coverage-confirmation", { ms: 60000 });
  };
  if (runs("question with an attachment cited and inserted")) {
    const answer = "延迟从 900 毫秒降到了 300 毫秒。";
    await attach();
    await doubles.setOwnKeyReplies([
      { calls: [{ id: "s1", name: "search_resources", arguments: { query: "毫秒" } }] },
      { citeSearch: answer, match: "毫秒" },
    ]);
    await typeInto(composer, "接口延迟降到了多少？");
    await send();
    await until("the answer in the drawer", async () =>
      (await textOf(".task-drawer .task-message.role-assistant"))?.includes(answer) ? true : undefined,
    90000);
    assert.equal(await textOf(".task-drawer .task-citations header span"), "回答来源");
    assert.equal(await textOf(".task-drawer .task-citations header span:last-child"), "已保存 · 1 条");
    const asked = lastTaskOf(planId);
    assert.ok(storeQuery(store, `SELECT count(*) AS n FROM task_citations WHERE task_id = ${quoted(asked.task_id)}`)[0].n >= 1);
    await session.find(".task-drawer .task-message-actions button", { text: "查看来源" });
    await session.screenshot("agent-window-cited-answer.png");

    // A follow-up in that conversation reaches the endpoint as a new run over the same file, asking
    // the question it follows with it, and its answer is the one the drawer shows next.
    const shorter = "延迟降到 300 毫秒。";
    const requestsBefore = (await modelRequests()).length;
    await doubles.setOwnKeyReplies([
      { calls: [{ id: "s2", name: "search_resources", arguments: { query: "毫秒" } }] },
      { citeSearch: shorter, match: "毫秒" },
    ]);
    await typeInto('.task-drawer input[aria-label="继续任务"]', "再简短一些");
    await button("继续", ".task-drawer .task-follow-up");
    await until("the follow-up's answer in the drawer", async () =>
      (await textOf(".task-drawer .task-message.role-assistant"))?.includes(shorter) ? true : undefined,
    90000);
    const followUp = (await modelRequests()).slice(requestsBefore);
    assert.ok(
      followUp.length >= 2 &&
        followUp.every((entry) => {
          const body = JSON.stringify(JSON.parse(entry.body));
          return body.includes("再简短一些") && body.includes("接口延迟降到了多少？");
        }),
      JSON.stringify(followUp.map((entry) => entry.answer)),
    );
    const second = lastTaskOf(planId);
    assert.notEqual(second.task_id, asked.task_id, "the follow-up is a task of its own");
    assert.deepEqual(
      storeQuery(store, `SELECT source_file_id FROM task_source_files WHERE task_id = ${quoted(second.task_id)} ORDER BY ordinal`).map(
        (row) => row.source_file_id,
      ),
      storeQuery(store, `SELECT source_file_id FROM task_source_files WHERE task_id = ${quoted(asked.task_id)} ORDER BY ordinal`).map(
        (row) => row.source_file_id,
      ),
      "the follow-up reads the same file",
    );
    assert.equal(await textOf(".error-banner"), null);
    await session.screenshot("agent-window-follow-up.png");
    // The drawer stays at its latest message: the answer's own buttons show above the sticky
    // footer without the person scrolling.
    await until("the follow-up's answer buttons in sight above the footer", async () =>
      (await session.run(`
        const b = [...document.querySelectorAll(".task-drawer .task-message-actions button")].filter((x) => x.textContent === "插入到文档").pop();
        if (!b) return false;
        const r = b.getBoundingClientRect();
        return document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2) === b;`))
        ? true
        : undefined,
    );
    await button("插入到文档", ".task-drawer .task-message-actions");
    await waitGone(".task-drawer");
    await session.click(await session.find(`[data-block-id="${planBlocks[1].id}"] ~ .insertion-anchor`));
    await button("确认插入", ".agent-insert-bar");
    const review = `[data-block-id="${planBlocks[1].id}"] ~ .document-proposal-review`;
    await waitText(`${review} .projection-change.is-insert ins`, shorter);
    // Rejected in its drawer, the insertion is offered "重试" and no follow-up a model would write;
    // "重试" proposes the same answer again at once, with no request to the endpoint.
    await session.click(await session.find(`${review} .projection-actions button`, { text: "查看详情" }));
    await button("拒绝", ".task-drawer .task-proposal-actions");
    await waitGone(review);
    const insertion = lastTaskOf(planId);
    await until("the insertion paused by the rejection", async () =>
      taskRow(insertion.task_id).pause_reason === "proposal_rejected" ? true : undefined,
    );
    const requestsAtRetry = (await modelRequests()).length;
    await session.find(".task-drawer-footer button", { text: "重试" });
    assert.equal(await textOf('.task-drawer input[aria-label="继续任务"]'), null, "no follow-up offered");
    assert.ok(!(await session.texts(".task-drawer-footer button")).includes("继续"), "no 继续 offered");
    await session.screenshot("agent-window-insertion-rejected.png");
    await button("重试", ".task-drawer-footer");
    await until("the same answer proposed again", async () => {
      const row = storeQuery(
        store,
        `SELECT t.status, t.attempt, count(p.proposal_id) AS pending FROM tasks t LEFT JOIN task_proposals p
           ON p.task_id = t.task_id AND p.status = 'pending' WHERE t.task_id = ${quoted(insertion.task_id)} GROUP BY t.task_id`,
      )[0];
      return row.status === "awaiting_review" && row.attempt === 2 && row.pending === 1 ? true : undefined;
    });
    // The drawer reads the answer as the second attempt's proposal, word for word.
    await until("the second proposal in the drawer", async () =>
      (await session.texts(".task-drawer .task-diff-card")).some((card) => card.startsWith("第 2 次执行提案") && card.includes(shorter))
        ? true
        : undefined,
    );
    assert.equal((await modelRequests()).length, requestsAtRetry, "the retry asked no model");
    await session.screenshot("agent-window-insertion-retried.png");
    // At 1400×900 and at the smallest window, 920×640, the proposal's buttons stay in reach.
    const sizeAtRetry = await session.run("return [window.innerWidth, window.innerHeight];");
    for (const [width, height] of [[1400, 900], [920, 640]]) {
      await resizeMainWindow(session, width, height);
      const reachable = await session.run(`
        return [...document.querySelectorAll(".task-drawer .task-proposal-actions button")].map((b) => {
          const r = b.getBoundingClientRect();
          const inside = r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth;
          return [b.textContent, inside && document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2)?.closest("button") === b];
        });`);
      assert.ok(reachable.length === 2 && reachable.every(([, hit]) => hit), `${width}×${height}: ${JSON.stringify(reachable)}`);
      await session.screenshot(`agent-window-insertion-retried-${width}.png`);
    }
    await resizeMainWindow(session, ...sizeAtRetry);
    await closeDrawer();
    await waitText(`${review} .projection-change.is-insert ins`, shorter);
    await session.click(await session.find(`${review} .projection-actions button`, { text: "接受" }));
    await until("the answer stored after the second block", async () =>
      blocksOf(planId)[2]?.content === shorter ? true : undefined,
    );
    await waitGone(".document-proposal-review");

    // Ctrl+Z at the window leaves the document alone while the task drawer, the source locator or
    // the workspace agent is open over it ("撤销" stays offered and no undo is sent); with none
    // open it takes the insertion back.
    const undoOffered = () =>
      session.run(`return [...document.querySelectorAll(".document-toolbar button")].some((b) => b.textContent === "撤销" && !b.disabled);`);
    await until("撤销 offered for the insertion", async () => ((await undoOffered()) ? true : undefined));
    const undosSent = async () => (await session.sentCommands()).filter((name) => name === "undo_change").length;
    const undosBefore = await undosSent();
    // The window's own key handler runs before this listener (both on the window, it was added
    // first) and marks a key it takes for an undo as handled: whether it did is read at once.
    await session.run(
      `window.__e2eUndoKeys = [];
       addEventListener("keydown", (event) => {
         if (event.ctrlKey && event.key.toLowerCase() === "z") window.__e2eUndoKeys.push(event.defaultPrevented);
       });
       return true;`,
    );
    let undoKeys = 0;
    /** Ctrl+Z at the window; answers whether the window took it for an undo. */
    const ctrlZ = async (where) => {
      // Not from a field of the surface: the key reaches the window.
      await session.run(`document.activeElement?.blur(); return true;`);
      await session.chord([Keys.Control], "z");
      undoKeys += 1;
      const seen = await until(`Ctrl+Z ${where} reaching the window`, async () => {
        const keys = await session.run("return window.__e2eUndoKeys;");
        return keys.length >= undoKeys ? keys : undefined;
      });
      return seen[undoKeys - 1];
    };
    const keptFromUndo = async (where) => {
      assert.equal(await ctrlZ(where), false, `Ctrl+Z taken for an undo ${where}`);
      assert.equal(await undosSent(), undosBefore, `no undo sent ${where}`);
      assert.equal(await undoOffered(), true, `撤销 still offered ${where}`);
      assert.equal(blocksOf(planId)[2]?.content, shorter, `the insertion kept ${where}`);
    };
    // The task drawer: the conversation opened again from the history.
    const historyLabel = await session.run(
      `return [...document.querySelectorAll(".document-toolbar button")].find((b) => b.textContent.startsWith("Agent 对话")).textContent;`,
    );
    await session.click(await session.find(".document-toolbar button", { text: historyLabel }));
    await session.click(await session.find(".agent-history-row"));
    await session.find(".task-drawer");
    await keptFromUndo("under the task drawer");
    await closeDrawer();
    // The source locator, opened from the document's attachments.
    await session.click(await session.find(".document-sources summary"));
    await session.click(await session.find(".document-sources li button"));
    await session.find(".source-locator");
    await keptFromUndo("under the source locator");
    await session.chord([], Keys.Escape);
    await waitGone(".source-locator");
    // The workspace agent.
    await session.chord([Keys.Control, Keys.Shift], "k");
    await session.find(".workspace-agent-dialog");
    await keptFromUndo("under the workspace agent");
    await session.click(await session.find('.workspace-agent-dialog button[aria-label="关闭工作区任务"]'));
    await waitGone(".workspace-agent-dialog");
    assert.equal(await ctrlZ("with nothing over the document"), true, "Ctrl+Z with nothing over the document not taken");
    await until("the insertion undone by Ctrl+Z", async () => (blocksOf(planId)[2]?.content !== shorter ? true : undefined));
    assert.equal(await undosSent(), undosBefore + 1);
    lap("the question with an attachment cited and inserted");
  }

  // --- a full-coverage run: its second model call ends without an answer. The composer is
  // cleared once the run is confirmed; "恢复原任务" sends that request again ---
  if (runs("full-coverage confirmation clears the composer")) {
    await askFullCoverage("文档和资料里提到了哪些数字？");
    await session.screenshot("agent-window-coverage-confirmation.png");
    const before = (await modelRequests()).length;
    // The model first finalizes the units with a status their fragment
    // digests contradict (a submission the run refuses as a failed tool call, so it asks for
    // the same phase again), and that next call ends uncertain. A finalization that names no
    // fragment digests would break the tool's argument rules; such a reply does not answer the
    // phase at all and ends the run, so it cannot stand in for the refused submission here.
    const refusedFinalize = { coverage: true, refuse: "statusAgainstRelevance" };
    await doubles.setOwnKeyReplies([
      { coverage: true },
      ...(runs("full-coverage run resumed after an uncertain call") ? [refusedFinalize] : []),
      { close: true },
      ...Array.from({ length: 12 }, () => ({ coverage: true })),
    ]);
    await button("确认全文检查", ".agent-coverage-confirmation");
    await session.find(".task-drawer", { ms: 90000 });
    // The run holds the instruction, its file and its read mode now: the composer starts afresh.
    await until("the composer cleared", async () =>
      (await session.run(`return document.querySelector(arguments[0]).value;`, [composer])) === "" ? true : undefined,
    );
    assert.deepEqual(await session.texts(".source-attachments .source-name"), []);
    assert.equal(
      await session.run(`return document.querySelector('.agent-read-mode button[aria-pressed="true"]')?.textContent;`),
      "相关内容",
    );
    await session.screenshot("agent-window-coverage-started.png");
    lap("the composer cleared after the confirmed run");

    if (runs("full-coverage run resumed after an uncertain call")) {
      const task = lastTaskOf(planId, "status = 'paused'");
      assert.equal(task?.pause_reason, "model_call_uncertain", JSON.stringify(task));
      await button("恢复原任务", ".task-drawer-footer");
      // Answered, the conversation waits for the person's next question.
      await until("the run answered", async () => {
        const row = taskRow(task.task_id);
        return row.status === "completed" || (row.status === "paused" && row.pause_reason === "waiting_for_user") ? true : undefined;
      }, 120000);
      await until("the answer in the drawer", async () =>
        (await textOf(".task-drawer .task-message.role-assistant")) !== null ? true : undefined,
      );
      // The refused finalization was journaled as a failed tool call of the same run.
      const refusals = storeQuery(
        store,
        `SELECT count(*) AS n FROM task_run_events e JOIN task_runs r ON r.run_id = e.run_id
         WHERE r.task_id = ${quoted(task.task_id)} AND e.event_type = 'tool_call_completed'
           AND json_extract(e.payload_json, '$.resultCode') = 'TOOL_ARGUMENTS_INVALID'
           AND json_extract(e.payload_json, '$.toolName') = 'finalize_coverage_units'`,
      )[0].n;
      assert.equal(refusals, 1, "one refused finalization journaled");
      const requests = (await modelRequests()).slice(before);
      const closedAt = requests.findIndex((entry) => entry.answer === "close");
      assert.ok(closedAt >= 0, JSON.stringify(requests.map((entry) => entry.answer)));
      const again = requests[closedAt + 1];
      assert.ok(again, "a request after the uncertain one");
      assert.deepEqual(JSON.parse(again.body).messages, JSON.parse(requests[closedAt].body).messages, "the same request again");
      await session.screenshot("agent-window-coverage-resumed.png");
      lap("the full-coverage run resumed to completion");
    }
    await closeDrawer();
  }

  // --- a full-coverage run whose own key is rejected mid-run: the failure says so in the drawer
  // and the banner, with the key's own diagnostic; the key replaced in the settings, "重试" checks
  // the run again, and once confirmed it runs to its answer ---
  if (runs("run failed by a rejected key retried after the key is replaced")) {
    await askFullCoverage("资料里的接口延迟是多少？");
    const eventsBefore = diagnosticEvents().length;
    await doubles.setOwnKeyReplies([{ coverage: true }, { status: 401 }]);
    await button("确认全文检查", ".agent-coverage-confirmation");
    await waitText(".task-drawer .task-status", "执行失败", 90000);
    const failed = lastTaskOf(planId);
    assert.deepEqual([failed.status, failed.last_error], ["failed", "BYOK_REQUEST_REJECTED"]);
    const rejected = "BYOK 服务拒绝了请求，请前往账户设置检查 API Key、模型和端点";
    await waitText(".task-drawer .task-error span", rejected);
    const banner = await textOf(".error-banner span");
    assert.ok(banner?.startsWith(`${rejected}（诊断编号：`), `the banner says why: ${banner}`);
    const number = /诊断编号：([^）]+)）/u.exec(banner)[1];
    const written = diagnosticEvents().slice(eventsBefore);
    const own = written.find((event) => event.diagnosticId === number);
    assert.deepEqual([own?.category, own?.eventCode], ["agent", "byok_request_rejected"], JSON.stringify(written));
    assert.ok(!written.some((event) => event.category === "document_agent_internal"), JSON.stringify(written));
    assert.deepEqual(await session.texts(".task-drawer-footer button"), ["继续", "重试"]);
    // The drawer lies over the window here; the banner's close button is beside it, not under it.
    assert.ok(
      await session.run(`
        const close = document.querySelector('.error-banner button[aria-label="关闭错误"]');
        const r = close.getBoundingClientRect();
        return document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2) === close;`),
      "the banner's close button is in reach",
    );
    await session.screenshot("agent-window-key-rejected.png");

    // The person replaces the key where the drawer sends them.
    await button("打开 BYOK 设置", ".task-drawer .task-error");
    await session.find(".settings-dialog");
    // The settings open on the account section, scrolled to the top of their body, the focus on it.
    const accountShown = await until("the account section focused", async () => {
      const offset = await session.run(`
        const section = document.querySelector('.settings-dialog section[aria-labelledby="settings-account"]');
        if (document.activeElement !== section) return null;
        return section.getBoundingClientRect().top - document.querySelector(".settings-body").getBoundingClientRect().top;`);
      return offset === null ? undefined : offset;
    });
    assert.ok(Math.abs(accountShown) <= 1, `the account section stands ${accountShown} px from the settings' top`);
    await session.screenshot("agent-window-settings-account.png");
    await typeInto("#own-key-api-key", "sk-own-key-window-e2e-replaced");
    if (!(await session.run(`return document.querySelector(".own-key-consent input").checked;`)))
      await session.click(await session.find(".own-key-consent input"));
    await session.click(await session.find(".own-key-buttons button.primary"));
    await waitText(".own-key-feedback strong", "已安全保存");
    await session.click(await session.find('button[aria-label="关闭设置"]'));
    await waitGone(".settings-dialog");

    await doubles.setOwnKeyReplies(Array.from({ length: 12 }, () => ({ coverage: true })));
    await button("重试", ".task-drawer-footer");
    await session.find(".agent-coverage-confirmation", { ms: 60000 });
    await session.screenshot("agent-window-key-retry-confirmation.png");
    await button("确认全文检查", ".agent-coverage-confirmation");
    await until("the run started over answered", async () => {
      const row = lastTaskOf(planId);
      return row.task_id !== failed.task_id && row.status === "paused" && row.pause_reason === "waiting_for_user" ? true : undefined;
    }, 120000);
    await until("its answer in the drawer", async () =>
      (await textOf(".task-drawer .task-message.role-assistant")) !== null ? true : undefined,
    );
    assert.equal(taskRow(failed.task_id).status, "failed");
    assert.equal(await textOf(".error-banner"), null);
    await session.screenshot("agent-window-key-retried.png");
    await closeDrawer();
    lap("the run failed by a rejected key retried after the key was replaced");
  }

  // --- a full-coverage run of one document while the person opens another: neither its progress
  // nor its answer opens over that other document; the answer waits in its own document's history ---
  if (runs("an answer stays with its document")) {
    await openFromSidebar("发布计划");
    await askFullCoverage("发布计划分几步？");
    await doubles.setOwnKeyReplies([{ coverage: true, hold: true }, ...Array.from({ length: 12 }, () => ({ coverage: true }))]);
    await button("确认全文检查", ".agent-coverage-confirmation");
    await until("the run's first model call held", async () => ((await doubles.heldOwnKeyReplies()) === 1 ? true : undefined), 60000);
    await session.find(".patch-drawer", { ms: 60000 });
    await openFromSidebar("另一篇");
    await waitGone(".patch-drawer");
    await doubles.releaseOwnKeyReplies();
    const asked = lastTaskOf(planId);
    await until("the run answered", async () => {
      const row = taskRow(asked.task_id);
      return row.status === "paused" && row.pause_reason === "waiting_for_user" ? true : undefined;
    }, 120000);
    // The start has answered the window (its composer is no longer busy): still nothing over this document.
    await until("the start answered", async () =>
      (await textOf('.agent-composer button[aria-label="发送给 Agent"] .spinner')) === null ? true : undefined,
    90000);
    assert.equal(await openTitle(), "另一篇");
    assert.equal(await textOf(".patch-drawer"), null, "a drawer over the other document");
    assert.equal(await textOf(".agent-insert-bar"), null);
    await session.screenshot("agent-window-answer-elsewhere.png");
    // Back in its own document, the answer is in the history and opens there.
    await openFromSidebar("发布计划");
    await session.click(await session.find(".document-toolbar button[aria-pressed]"));
    await session.click(await session.find(".agent-history-row strong", { text: "发布计划分几步？" }));
    await until("the answer in the drawer", async () =>
      (await textOf(".task-drawer .task-message.role-assistant")) !== null ? true : undefined,
    );
    assert.equal(await textOf(".task-drawer .task-instruction"), "“发布计划分几步？”");
    await closeDrawer();
    lap("the answer stayed with its document");
  }

  // --- the drawer offers only what the store takes, and stays usable as a person reads in it ---
  if (runs("the drawer offers what the store takes")) {
    await openFromSidebar("发布计划");
    await closeDrawer();
    // A quick conversation whose answer (17 paragraphs and a diagram wider than the drawer) is more
    // than one insertion takes. Its model call is held while it runs on the own key.
    const paragraphs = Array.from({ length: 17 }, (_, index) => `第 ${index + 1} 条：发布前逐项核对清单中的这一项，并记录结果。`);
    const diagram = ["```mermaid", "flowchart LR", ...Array.from({ length: 9 }, (_, i) => `  S${i}[阶段 ${i + 1} 核对与确认] --> S${i + 1}`), "```"];
    const answer = [...paragraphs, diagram.join("\n")].join("\n\n");
    await doubles.setOwnKeyReplies([
      { calls: [{ id: "r1", name: "respond_to_user", arguments: {} }], hold: true },
      { text: JSON.stringify({ answer, citedChunkIds: [] }) },
    ]);
    await typeInto(composer, "把发布计划改写成核对清单和流程图");
    await send();
    await until("the routing call held", async () => ((await doubles.heldOwnKeyReplies()) === 1 ? true : undefined), 60000);
    // While it runs the drawer names the attempt that runs and the own key that pays for it.
    const host = new URL(doubles.scriptedOwnKeyBaseUrl).host;
    await until("the running attempt on the own key", async () => {
      const eyebrow = await textOf(".task-drawer .eyebrow");
      const facts = await session.texts(".task-drawer .task-scope-facts li");
      return eyebrow?.endsWith("第 1 次执行") && facts.includes(`BYOK · ${host} · own-model`) ? true : undefined;
    }, 60000);
    assert.ok(!(await session.texts(".task-drawer .task-scope-facts li")).includes("平台赠送额度"));
    await session.screenshot("agent-window-own-key-running.png");
    await doubles.releaseOwnKeyReplies();
    await session.find(".task-drawer .task-message.role-assistant .mermaid-diagram svg", { ms: 90000 });
    // Drawn after the text, the diagram leaves the reader at the bottom of the drawer.
    const gapBelow = `const d = document.querySelector(".task-drawer"); return d.scrollHeight - d.scrollTop - d.clientHeight;`;
    await until("the drawer at its bottom", async () => ((await session.run(gapBelow)) <= 1 ? true : undefined));
    // The diagram keeps its size and scrolls sideways to its end.
    const diagramEnd = await session.run(`
      const frame = document.querySelector(".task-drawer .task-diagram");
      const wide = frame.scrollWidth > frame.clientWidth + 40;
      frame.scrollLeft = frame.scrollWidth;
      const f = frame.getBoundingClientRect(), s = frame.querySelector("svg").getBoundingClientRect();
      return { wide, endInSight: s.right <= f.right + 1 && s.right > f.left, frameInDrawer: f.right <= document.querySelector(".task-drawer").getBoundingClientRect().right };`);
    assert.deepEqual(diagramEnd, { wide: true, endInSight: true, frameInDrawer: true });
    await session.screenshot("agent-window-diagram-answer.png");
    // Scrolled back up, "回到最新" shows in sight, above the footer, and returns to the bottom.
    await session.run(`document.querySelector(".task-drawer").scrollTop = 0;`);
    const latest = await session.find(".task-drawer button.task-thread-latest", { text: "回到最新" });
    const placed = await session.run(`
      const b = document.querySelector(".task-drawer button.task-thread-latest").getBoundingClientRect();
      const d = document.querySelector(".task-drawer").getBoundingClientRect();
      const footer = document.querySelector(".task-drawer-footer").getBoundingClientRect();
      const hit = document.elementFromPoint(b.x + b.width / 2, b.y + b.height / 2);
      return { inDrawer: b.top >= d.top && b.bottom <= footer.top + 1, reachable: hit?.closest("button")?.textContent === "回到最新" };`);
    assert.deepEqual(placed, { inDrawer: true, reachable: true });
    await session.screenshot("agent-window-back-to-latest.png");
    await session.click(latest);
    await until("the drawer back at its bottom", async () => ((await session.run(gapBelow)) <= 1 ? true : undefined));
    await waitGone(".task-drawer button.task-thread-latest");

    // Covering the document at 1100 and 920 pixels, the drawer leaves the toolbar's "撤销" in reach.
    const size = await session.run("return [window.innerWidth, window.innerHeight];");
    for (const width of [1100, 920]) {
      await resizeMainWindow(session, width, 876);
      await session.find(".workspace-shell.is-drawer-overlay .task-drawer");
      const reach = await session.run(`
        return [...document.querySelectorAll(".document-toolbar button")].filter((b) => ["撤销", "导出"].includes(b.textContent) || b.textContent.startsWith("Agent 对话"))
          .map((b) => { const r = b.getBoundingClientRect(); return [b.textContent, document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2) === b]; });`);
      assert.ok(reach.length === 3 && reach.every(([, hit]) => hit), `${width}: ${JSON.stringify(reach)}`);
      await session.screenshot(`agent-window-toolbar-${width}.png`);
    }
    await resizeMainWindow(session, ...size);

    // The answer is too long for one insertion: the failure is told and the place is no longer asked for.
    await button("插入到文档", ".task-drawer .task-message-actions");
    await waitGone(".task-drawer");
    await session.find(".insertion-anchor");
    await button("确认插入", ".agent-insert-bar");
    await waitText(".error-banner span", "一次最多插入 16 个段落");
    await waitGone(".agent-insert-bar");
    assert.equal(await textOf(".insertion-anchor"), null, "the insertion anchors stay");
    await session.click(await session.find('.error-banner button[aria-label="关闭错误"]'));

    // A document agent's edit (started through the bridge, as no composer route starts one) is
    // offered no "取消任务": the store refuses to cancel it.
    const [anchor] = storeQuery(store, `SELECT id FROM blocks WHERE document_id = ${quoted(planId)} ORDER BY position LIMIT 1`);
    const request = {
      documentId: planId,
      instruction: "在第一段后补一句",
      preferredAnchorBlockId: anchor.id,
      sourceFileIds: [],
      retrievalPolicy: "searchFirst",
      deliveryMode: "proposal",
    };
    const preflight = await session.call("preflight_document_agent_task", request);
    assert.equal(preflight.ok, true, JSON.stringify(preflight));
    await doubles.setOwnKeyReplies(insertAfterAnchorScript(preflight.value.anchor, "补充的一句。", "补一句"));
    const started = await session.call("start_document_agent_resource_task", confirmedResourceTask(request, preflight.value));
    assert.equal(started.value?.outcome, "proposalReady", JSON.stringify(started));
    const editId = preflight.value.proposedTaskId;
    const refused = await session.call("cancel_task", { taskId: editId });
    assert.equal(refused.error?.code, "INVALID_TASK_STATE", JSON.stringify(refused));
    await session.run("location.reload();");
    await ready();
    await openFromSidebar("发布计划");
    await button("查看详情", ".document-proposal-review");
    await waitText(".task-drawer h2", "Agent 任务");
    const offered = await session.texts(".task-drawer-footer button");
    assert.ok(offered.includes("接受变更") && !offered.includes("取消任务"), JSON.stringify(offered));
    await button("拒绝", ".task-drawer .task-proposal-actions");
    await until("the edit rejected", async () => (taskRow(editId).status !== "awaitingReview" ? true : undefined));
    await closeDrawer();

    // The history offers "删除" only on the quick conversations: the store deletes no document
    // agent's (asked with a file, in full coverage, or followed up).
    await session.click(await session.find(".document-toolbar button[aria-pressed]"));
    await session.find(".agent-history-list .agent-history-row", { ms: 30000 });
    const conversations = storeQuery(
      store,
      `SELECT execution_mode AS mode, count(*) AS n FROM tasks WHERE primary_document_id = ${quoted(planId)}
       AND task_purpose = 'conversation' GROUP BY execution_mode`,
    );
    const count = (mode) => conversations.find((row) => row.mode === mode)?.n ?? 0;
    assert.ok(count("fast-edit") > 0, JSON.stringify(conversations));
    if (runs("an answer stays with its document")) assert.ok(count("document-loop-v1") > 0, JSON.stringify(conversations));
    const rows = await session.run(`
      return [...document.querySelectorAll(".agent-history-list li")].map((li) => li.querySelectorAll("button").length);`);
    assert.equal(rows.filter((buttons) => buttons === 2).length, count("fast-edit"), JSON.stringify(rows));
    assert.equal(rows.filter((buttons) => buttons === 1).length, count("document-loop-v1"), JSON.stringify(rows));
    assert.equal(await session.run(`return document.querySelector(".agent-history-list").innerHTML.includes("任务结束后可删除");`), false);
    await session.screenshot("agent-window-history-deletable.png");
    // What is offered, the store takes.
    const quick = lastTaskOf(planId, "task_purpose = 'conversation' AND execution_mode = 'fast-edit'");
    await session.click(await session.find('.agent-history-list button[aria-label^="删除“把发布计划改写成核对清单和流程图"]'));
    await button("删除对话", ".dialog");
    await until("the quick conversation deleted", async () => (taskRow(quick.task_id) === undefined ? true : undefined));
    assert.equal(await textOf(".error-banner"), null);
    await session.click(await session.find('button[aria-label="收起对话记录"]'));
    lap("the drawer offered only what the store takes");
  }

  // --- an edit task killed during its model call: after the relaunch it is shown as paused by
  // the restart, in the drawer and the history, and resumed ---
  if (runs("task paused by a restart shown and resumed")) {
    const target = blocksOf(planId)[0];
    const shortened = "发布三步走。";
    await doubles.setOwnKeyReplies([
      {
        calls: [
          {
            id: "w1",
            name: "request_write_scope",
            arguments: { kind: "editSelection", blockIds: [], anchorBlockId: null, reason: "缩短所选句子" },
          },
        ],
      },
      { text: JSON.stringify({ replacements: [{ blockId: target.id, selectedMarkdown: shortened }], citedChunkIds: [] }), hold: true },
    ]);
    await session.run(
      `const node = document.querySelector('[data-block-id="' + arguments[0] + '"] [role="textbox"]');
       node.focus(); const range = document.createRange(); range.selectNodeContents(node);
       const selection = getSelection(); selection.removeAllRanges(); selection.addRange(range);`,
      [target.id],
    );
    await until("the selection as the scope", async () => ((await textOf("#agent-scope-status"))?.endsWith("切换全文") ? true : undefined));
    await session.type(await session.find(composer), "把这句改短");
    await send();
    await button("允许并生成修改", ".task-drawer .task-permission-actions");
    await until("the edit's model call held", async () => ((await doubles.heldOwnKeyReplies()) === 1 ? true : undefined), 60000);
    const edit = lastTaskOf(planId, "task_purpose = 'edit'");
    assert.equal(edit?.status, "running", JSON.stringify(edit));

    // Meanwhile a question with the file starts a document-agent run, held in its first model call.
    await doubles.setOwnKeyReplies([{ calls: [{ id: "k1", name: "search_resources", arguments: { query: "毫秒" } }], hold: true }]);
    // The selection may still be held after the edit's start: its pill (“所选文字切换全文”) gives the
    // whole document back.
    await until("the whole document as the scope", async () => {
      const status = await textOf("#agent-scope-status");
      if (status?.startsWith("当前文档（全文）")) return true;
      if (status?.endsWith("切换全文")) await session.click(await session.find("#agent-scope-status button"));
      return undefined;
    });
    await attach();
    await typeInto(composer, "延迟降了多少？");
    await send();
    await until("the run's model call held", async () => ((await doubles.heldOwnKeyReplies()) === 2 ? true : undefined), 60000);
    const run = lastTaskOf(planId, "execution_mode = 'document-loop-v1' AND status = 'running'");
    assert.ok(run, "the document-agent run is running");

    const pid = applicationPid(executable, env.XDG_CONFIG_HOME);
    assert.ok(pid, "the application's process");
    process.kill(pid, "SIGKILL");
    await session.close().catch(() => {});
    session = undefined;
    await waitForExit(dataDir, 30000);
    await doubles.releaseOwnKeyReplies();

    session = withElements(await launchSession(driver, executable), { env, artifacts });
    await ready();
    const pausedAs = (taskId) => (({ status, pause_reason }) => ({ status, pause_reason }))(taskRow(taskId));
    assert.deepEqual(pausedAs(edit.task_id), { status: "paused", pause_reason: "client_restarted" });
    // The run was cut off in its model call: it waits to send that call again.
    assert.deepEqual(pausedAs(run.task_id), { status: "paused", pause_reason: "model_call_uncertain" });
    const restarted = "暂停原因：客户端重启后已安全暂停";
    const uncertain = "暂停原因：网络结果不确定；恢复时会复用原请求身份";
    // Opening the document shows one of them in the drawer (the newer), as paused.
    await openFromSidebar("发布计划");
    await until("a paused task in the drawer", async () =>
      [restarted, uncertain].includes(await textOf(".task-drawer .task-pause")) ? true : undefined,
    );
    assert.equal(await textOf(".task-drawer .task-status"), "已暂停");
    await session.screenshot("agent-window-restart-paused.png");
    await closeDrawer();
    // The history lists both beside the conversations, each opening in the drawer the same way.
    const history = async () => {
      if ((await textOf(".agent-session-history")) === null)
        await session.click(await session.find(".document-toolbar button[aria-pressed]"));
      await session.find(".agent-history-paused .agent-history-row", { ms: 30000 });
    };
    const openPaused = async (reason) => {
      await history();
      await session.click(await session.find(".agent-history-paused .agent-history-row span", { text: reason.replace("暂停原因：", "") }));
      await waitText(".task-drawer .task-pause", reason);
    };
    await history();
    const listed = await textOf(".agent-history-paused");
    assert.ok(listed.includes("客户端重启后已安全暂停") && listed.includes("网络结果不确定；恢复时会复用原请求身份"), listed);
    await session.screenshot("agent-window-restart-history.png");

    await openPaused(uncertain);
    assert.equal(await textOf(".task-drawer .task-status"), "已暂停");
    await doubles.setOwnKeyReplies([
      { calls: [{ id: "k1", name: "search_resources", arguments: { query: "毫秒" } }] },
      { citeSearch: "降了 600 毫秒。", match: "毫秒" },
    ]);
    await button("恢复原任务", ".task-drawer-footer");
    await until("the resumed run's answer in the drawer", async () =>
      (await textOf(".task-drawer .task-message.role-assistant"))?.includes("降了 600 毫秒。") ? true : undefined,
    90000);
    assert.deepEqual(pausedAs(run.task_id), { status: "paused", pause_reason: "waiting_for_user" });
    await closeDrawer();

    await openPaused(restarted);
    const actions = await session.texts(".task-drawer-footer button");
    assert.ok(actions.includes("重试") && actions.includes("取消任务"), JSON.stringify(actions));

    await doubles.setOwnKeyReplies([
      { text: JSON.stringify({ replacements: [{ blockId: target.id, selectedMarkdown: shortened }], citedChunkIds: [] }) },
    ]);
    await button("重试", ".task-drawer-footer");
    // Resumed from the drawer, its rewrite is reviewed there.
    await button("应用到当前文档", ".task-drawer .task-proposal-actions");
    await until("the shortened block stored", async () => (blocksOf(planId)[0].content === shortened ? true : undefined), 60000);
    assert.equal(taskRow(edit.task_id).status, "completed");
    lap("the task paused by the restart shown and resumed");
  }

  await session.close().catch(() => {});
  session = undefined;
  await waitForExit(dataDir);
  console.log("agent window e2e: ok");
} catch (error) {
  // What the window showed and sent, for the failure's report.
  if (session) {
    await session.screenshot("agent-window-failure.png").catch(() => {});
    console.log("banner:", await textOf(".error-banner").catch(() => null));
    console.log("drawer:", await textOf(".patch-drawer").catch(() => null));
    console.log("sent:", JSON.stringify(await session.sentCommands().then((sent) => sent.slice(-16), () => null)));
    console.log("model requests:", JSON.stringify((await doubles.ownKeyRequests().catch(() => [])).map((entry) => entry.answer)));
  }
  throw error;
} finally {
  if (session) await session.close().catch(() => {});
  if (driver) driver.stop();
  doubles.stop();
}
process.exit(0);
