// The agent's screens in the real orvo-plen, driven by WebKitWebDriver under
// the Xvfb display this process was started in, against the account, gateway
// and sync doubles (orvo-service-doubles) and a private gnome-keyring on a
// private session bus (this script starts itself again inside one). One
// launch. As the guest: the composer's sign-in gate; the local-agent dialog
// creating "Agent A" (its command copied to the X clipboard, the npm MCP SDK
// client started with that command line listing the seven tools); that
// client's change shown in the document, refused while the document moved
// on, proposed again and accepted there (the store read with sqlite3);
// "撤销" removing the row and its keyring item. Signed in: a request from the
// composer opening the drawer, which, closed while the model call is held,
// stays closed through the task's failure; the history opening it again; a
// question answered from a streamed model reply with its "回答来源", the
// answer inserted after a chosen block and accepted there; the https and
// mailto links of an answer handed, when clicked, to the desktop's handler
// for their scheme (a program of this script's own, registered in the private
// XDG folders) while the window keeps its page, the mailto link without the
// file it asked to attach, and links of other schemes, a link followed in
// place and one a script clicked opening nothing; the web view's own menu on
// a link holding only the working "copy link address", and no menu where
// nothing can be copied or edited; a sentence selected
// in a block and "把这句改短" routed to an editSelection request, allowed,
// reviewed inline in red and green, accepted and undone from the toolbar; a document agent's proposal shown as
// "新增" and accepted from the document with the drawer open over it (each
// checked with sqlite3); the workspace dialog's
// pinned document, a second search's candidate admitted
// for this task only and the draft created and opened; the local-agent
// dialog opened from the settings; a sentence typed with X keys into a
// paragraph of a page slow to take each key, then at once a click on the
// composer's box: the sentence stored in the paragraph, the box empty and
// focused. Screenshots of each state land in ARTIFACT_DIR.
// Usage: node agent_e2e.mjs PATH_TO_ORVO_PLEN PATH_TO_ORVO_SERVICE_DOUBLES ARTIFACT_DIR
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import { Keys, launch as launchSession, startDriver, storeQuery, until, waitForExit, withElements } from "./webdriver.mjs";
import {
  confirmedResourceTask,
  inKeyringSession,
  insertAfterAnchorScript,
  signInThroughBridge,
  startServiceDoubles,
} from "./services.mjs";
import { connectCommandLine, proposeFirstBlockEdit } from "./mcp_clients/agent_client.mjs";
import { putOnClipboard, run as runTool, screenPoint, visibleWindow, windowPid } from "./x11.mjs";

const [executable, doublesProgram, artifacts] = process.argv.slice(2);
assert.ok(executable && doublesProgram && artifacts, "usage: node agent_e2e.mjs ORVO_PLEN SERVICE_DOUBLES ARTIFACT_DIR");
const root = inKeyringSession("orvo-e2e-agent-", fileURLToPath(import.meta.url), [executable, doublesProgram, artifacts]);
mkdirSync(artifacts, { recursive: true });

const doubles = await startServiceDoubles(doublesProgram, join(root, "services"));
const env = { ...process.env, ...doubles.env };
const dataDir = join(env.XDG_CONFIG_HOME, "com.orvo.plen");
const guestStore = join(dataDir, "profiles", "guest", "workspace.sqlite3");
// The desktop's handler of links, as a person's browser and mail program are found: a program of
// this script's own, registered for the schemes in the private XDG folders, that records each
// address it is given. It is registered for file and ftp as well, which must never reach it.
const opened = join(root, "opened-links.txt");
const opener = join(root, "link-opener.sh");
writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
chmodSync(opener, 0o755);
const kHandledSchemes = ["http", "https", "mailto", "file", "ftp"];
mkdirSync(join(env.XDG_DATA_HOME, "applications"), { recursive: true });
writeFileSync(
  join(env.XDG_DATA_HOME, "applications", "orvo-e2e-link-opener.desktop"),
  `[Desktop Entry]\nType=Application\nName=Link opener\nNoDisplay=true\nExec=${opener} %u\nMimeType=${kHandledSchemes
    .map((scheme) => `x-scheme-handler/${scheme};`)
    .join("")}\n`,
);
writeFileSync(
  join(env.XDG_CONFIG_HOME, "mimeapps.list"),
  `[Default Applications]\n${kHandledSchemes.map((scheme) => `x-scheme-handler/${scheme}=orvo-e2e-link-opener.desktop\n`).join("")}`,
);
const openedLinks = () => (existsSync(opened) ? readFileSync(opened, "utf8").split("\n").filter((line) => line !== "") : []);
const accountStore = join(dataDir, "profiles", `account-${createHash("sha256").update("u-e2e").digest("hex")}`, "workspace.sqlite3");
// The secret the application keeps for an integration, or null when the keyring has none.
const keyringItem = (integrationId) => {
  const found = spawnSync("secret-tool", ["lookup", "service", "com.orvo.plen.local-agent", "account", integrationId], {
    env,
    encoding: "utf8",
  });
  return found.status === 0 && found.stdout !== "" ? found.stdout : null;
};
const clipboard = () => spawnSync("xclip", ["-o", "-selection", "clipboard"], { env, encoding: "utf8" }).stdout;

let driver;
let session;
const ready = () => session.find(".workspace-shell", { ms: 30000 });
const textOf = (css) => session.run(`return document.querySelector(arguments[0])?.textContent.trim() ?? null;`, [css]);
const waitText = (css, expected, ms = 30000) =>
  until(`${css} reading “${expected}”`, async () => ((await textOf(css)) === expected ? true : undefined), ms);
const waitGone = (css, ms = 30000) => until(`no ${css}`, async () => ((await textOf(css)) === null ? true : undefined), ms);
const button = async (label, scope = "") => session.click(await session.find(`${scope} button`, { text: label }));
const openTitle = () => session.run(`return document.querySelector('textarea[aria-label="文档标题"]')?.value ?? null;`);
// Opens a document from the sidebar; the list may still be moving, so it is clicked until the title shows.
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

try {
  driver = await startDriver(env);
  session = withElements(await launchSession(driver, executable), { env, artifacts });
  await ready();
  const imported = await session.call("import_markdown", { title: "外部修改", markdown: "第一段旧文字\n\n第二段" });
  assert.equal(imported.ok, true, JSON.stringify(imported));
  const draftId = imported.value.id;
  const [firstBlock, secondBlock] = imported.value.blocks;
  await session.run("window.dispatchEvent(new Event('focus')); return true;");
  await openFromSidebar("外部修改");

  // --- the guest: the gate in place of the composer ---
  await waitText(".agent-login-gate h3", "登录后可使用 Agent");
  assert.equal(await textOf(".agent-login-gate p"), "笔记无需登录也会继续保存在本机。");
  assert.deepEqual(await session.texts(".agent-login-gate button"), ["创建账号", "登录已有账号"]);
  // The gate sits under the document, styled as the composer's dock.
  const gate = await session.run(
    `const box = document.querySelector(".agent-login-gate").getBoundingClientRect();
     return { top: box.top, bottom: box.bottom, height: innerHeight, radius: getComputedStyle(document.querySelector(".agent-login-gate")).borderTopLeftRadius };`,
  );
  assert.ok(gate.bottom <= gate.height && gate.top > gate.height / 2, JSON.stringify(gate));
  assert.notEqual(gate.radius, "0px", "the gate has the dock's style");
  assert.equal((await session.texts(".document-toolbar button")).filter((text) => text.startsWith("Agent 对话")).length, 1);
  await session.screenshot("agent-guest-gate.png");

  // --- the local-agent dialog: create, copy, connect, revoke ---
  await button("本地 Agent", ".workspace-sidebar");
  await session.find(".local-agents");
  await waitText(".local-agents-empty", "还没有本地 Agent 授权。");
  await typeInto('.local-agents-create input[placeholder="例如 Codex"]', "Agent A");
  await button("创建授权", ".local-agents-create");
  await waitText(".local-agents-list li strong", "Agent A");
  const integrationId = await session.run(`return document.querySelector(".local-agents-list li").dataset.integration;`);
  const command = await textOf(".local-agents-list li .local-agents-command");
  assert.ok(command.includes(integrationId), command);
  assert.ok(keyringItem(integrationId) !== null, "the keyring holds the integration's secret");

  await button("复制通用命令", ".local-agents-list li");
  await session.find(".local-agents-list li button", { text: "已复制" });
  assert.equal(await textOf(".local-agents-list li .local-agents-actions button:last-child"), "复制 Codex 配置命令");
  await until("the command on the clipboard", async () => (clipboard() === command ? true : undefined));
  await session.screenshot("agent-local-agent-created.png");

  const client = await connectCommandLine(command, env);
  const { tools } = await client.listTools();
  assert.equal(tools.length, 7, JSON.stringify(tools.map((tool) => tool.name)));
  await session.click(await session.find('button[aria-label="关闭本地 Agent 接口"]'));
  await waitGone(".local-agents");

  // --- the agent's proposal in the document: stale once the document moves on, then accepted ---
  const shownChange = () =>
    session.run(
      `const review = document.querySelector('[data-block-id="' + arguments[0] + '"] ~ .document-proposal-review');
       return review && { del: [...review.querySelectorAll("del")].map((n) => n.textContent), ins: [...review.querySelectorAll("ins")].map((n) => n.textContent), text: review.textContent };`,
      [firstBlock.id],
    );
  const reviewButton = (label) => session.find(".document-proposal-review .projection-actions button", { text: label });
  await proposeFirstBlockEdit(client, draftId, "第一段新文字");
  // The page hears of it and opens it in the drawer; the document shows the change after its block.
  await waitText("#task-drawer-heading", "外部变更请求");
  await until("the change after its block", async () => ((await shownChange())?.ins.length ? true : undefined));
  assert.deepEqual(await shownChange().then(({ del, ins }) => ({ del, ins })), { del: ["旧"], ins: ["新"] });
  await session.screenshot("agent-external-proposal.png");
  // The drawer covers the document's right side in a window this narrow: closed, it stays closed.
  const closeDrawer = async () => {
    await session.click(await session.find('.task-drawer button[aria-label="收起任务"]'));
    await waitGone(".task-drawer");
  };
  await closeDrawer();
  // An edit of the second block moves the open revision past the proposal's base.
  await session.run(
    `const node = document.querySelector('[data-block-id="' + arguments[0] + '"] [role="textbox"]');
     node.focus(); node.textContent = arguments[1]; node.dispatchEvent(new InputEvent("input", { bubbles: true })); node.blur();`,
    [secondBlock.id, "第二段已改"],
  );
  await until("the stale projection", async () => ((await shownChange())?.text.includes("文档已变化，请拒绝后重新生成") ? true : undefined));
  assert.equal(
    await session.run(
      `return [...document.querySelectorAll(".document-proposal-review .projection-actions button")].find((b) => b.textContent === "接受")?.disabled ?? null;`,
    ),
    true,
    "a stale change cannot be accepted",
  );
  await session.screenshot("agent-external-proposal-stale.png");
  await session.click(await reviewButton("拒绝"));
  await until("the rejected change gone", async () => ((await shownChange()) === null ? true : undefined));

  // Proposed again over the new revision, accepted from the document: the store holds it and undo is offered.
  await proposeFirstBlockEdit(client, draftId, "第一段新文字");
  await until("the fresh change", async () => ((await shownChange())?.ins.length ? true : undefined));
  await waitText("#task-drawer-heading", "外部变更请求");
  await closeDrawer();
  await session.click(await reviewButton("接受"));
  await until("the accepted block stored", async () =>
    storeQuery(guestStore, `SELECT content FROM blocks WHERE id = '${firstBlock.id}'`)[0]?.content === "第一段新文字" ? true : undefined,
  );
  assert.deepEqual(storeQuery(guestStore, `SELECT content FROM blocks WHERE document_id = '${draftId}' ORDER BY position`), [
    { content: "第一段新文字" },
    { content: "第二段已改" },
  ]);
  await until("the toolbar's undo", async () =>
    (await session.run(`return [...document.querySelectorAll(".document-toolbar button")].find((b) => b.textContent === "撤销")?.disabled;`)) === false
      ? true
      : undefined,
  );
  await client.close();

  await button("本地 Agent", ".workspace-sidebar");
  await session.find(".local-agents-list li");
  await button("撤销", ".local-agents-list li");
  await waitText(".local-agents-empty", "还没有本地 Agent 授权。");
  assert.equal(keyringItem(integrationId), null, "the revoked integration's secret left the keyring");
  await session.click(await session.find('button[aria-label="关闭本地 Agent 接口"]'));
  await waitGone(".local-agents");

  // --- signed in: documents to ask about and to search ---
  await signInThroughBridge(session);
  await session.run("location.reload();");
  await ready();
  const titles = {};
  for (const [title, text] of [
    ["发布计划", "发布分三步：冻结、验证、上线。"],
    ["Alpha 评审", "Alpha 评审关注安全要求。"],
    ["Beta 风险", "Beta 的主要风险是迁移窗口。"],
  ]) {
    const created = await session.call("create_document", { title });
    assert.equal(created.ok, true, JSON.stringify(created));
    const { id, blocks, revision } = created.value;
    titles[title] = id;
    const updated = await session.call("update_block", { documentId: id, blockId: blocks[0].id, content: text, expectedHash: blocks[0].contentHash });
    assert.equal(updated.ok, true, JSON.stringify({ updated, revision }));
  }
  await session.run("location.reload();");
  await ready();
  await session.click(await session.find("#workspace-navigation .sidebar-row-main .overflowing-label-text", { text: "发布计划" }));
  await until("the plan open", async () =>
    (await session.run(`return document.querySelector(".document-title")?.value ?? null;`)) === "发布计划" ? true : undefined,
  );

  // --- a request from the composer opens the drawer (an edit word starts the conversation
  // without a preflight); closed while the model call is held, it is not opened again by
  // the task's later progress; the history opens it again ---
  await doubles.setGatewayReplies([{ body: "{}", hold: true }]);
  const field = await session.find('.agent-composer textarea[aria-label="Agent 指令"]');
  assert.equal(await textOf("#agent-scope-status"), "当前文档（全文）");
  await session.type(field, "润色这篇文档的措辞");
  await session.screenshot("agent-composer.png");
  await session.click(await session.find('.agent-composer button[aria-label="发送给 Agent"]'));
  await session.find(".patch-drawer", { ms: 60000 }).catch(async (error) => {
    // What the window said and sent instead, for the failure's report.
    console.log("no drawer; banner:", await textOf(".error-banner"), "sent:", JSON.stringify((await session.sentCommands()).slice(-12)));
    throw error;
  });
  await until("the model call held", async () => ((await doubles.heldGatewayReplies()) === 1 ? true : undefined), 60000);
  await session.screenshot("agent-drawer-running.png");
  await session.click(await session.find('.patch-drawer button[aria-label="收起任务"], .patch-drawer button[aria-label="收起任务进度"]'));
  await waitGone(".patch-drawer");
  const fetched = async () => (await session.sentCommands()).filter((name) => name === "get_task").length;
  const fetchedBefore = await fetched();
  assert.equal(await doubles.releaseGatewayReplies(), 1);
  // The reply is no stream, so the task fails; the page hears of it and fetches the task.
  await until("the task failed", async () => {
    const listed = await session.call("list_tasks", {});
    return listed.ok && listed.value.some((detail) => detail.task.status === "failed") ? true : undefined;
  }, 60000);
  await until("the page fetched the failed task", async () => ((await fetched()) > fetchedBefore ? true : undefined), 60000);
  assert.equal(await textOf(".patch-drawer"), null, "a drawer the person closed stays closed");

  // --- the history of the open document ---
  const historyButton = await session.find(".document-toolbar button[aria-pressed]");
  const historyLabel = await textOf(".document-toolbar button[aria-pressed]");
  assert.match(historyLabel, /^Agent 对话( · \d+)?$/u);
  await session.click(historyButton);
  await session.find(".agent-session-history");
  // The button counts the rows the history lists.
  const rows = (await session.texts(".agent-history-list > li")).length;
  assert.equal(historyLabel, rows > 0 ? `Agent 对话 · ${rows}` : "Agent 对话");
  assert.equal(await textOf(".agent-history-state"), "执行失败");
  await session.screenshot("agent-history.png");
  await session.click(await session.find(".agent-history-row"));
  await waitText("#task-drawer-heading", "文档讨论");
  assert.equal(await textOf(".task-instruction"), "“润色这篇文档的措辞”");
  await session.find(".task-drawer .task-error");
  await session.screenshot("agent-drawer.png");
  await session.click(await session.find('.task-drawer button[aria-label="收起任务"]'));
  await waitGone(".task-drawer");

  // --- a question answered in the drawer from the streamed model reply; the answer
  // inserted after a chosen block, shown there as "新增" and accepted ---
  const planId = titles["发布计划"];
  const planBlocks = () => storeQuery(accountStore, `SELECT id, content FROM blocks WHERE document_id = '${planId}' ORDER BY position`);
  const [planFirst] = planBlocks();
  const answer = "发布共有三步：先冻结，再验证，最后上线。";
  await doubles.setGatewayReplies([{ text: JSON.stringify({ answer, citedChunkIds: [] }) }]);
  await typeInto('.agent-composer textarea[aria-label="Agent 指令"]', "发布分几步？");
  await session.click(await session.find('.agent-composer button[aria-label="发送给 Agent"]'));
  await session.find(".patch-drawer", { ms: 60000 });
  await until("the answer in the drawer", async () =>
    (await textOf(".task-drawer .task-message.role-assistant"))?.includes(answer) ? true : undefined,
  60000);
  assert.equal(await textOf(".task-drawer .task-citations header span"), "回答来源");
  const streamed = (await doubles.gatewayRequests()).at(-1);
  assert.equal(JSON.parse(streamed.body).stream, true, "the conversation call asks for a stream");
  await session.screenshot("agent-answer.png");
  await button("插入到文档", ".task-drawer .task-message-actions");
  await waitGone(".task-drawer");
  await session.click(await session.find(`[data-block-id="${planFirst.id}"] ~ .insertion-anchor`));
  await session.find(`[data-block-id="${planFirst.id}"] ~ .insertion-anchor.is-chosen`);
  await session.screenshot("agent-answer-anchor.png");
  await button("确认插入", ".agent-insert-bar");
  const insertedReview = `[data-block-id="${planFirst.id}"] ~ .document-proposal-review`;
  await waitText(`${insertedReview} .projection-change.is-insert .projection-tag`, "新增", 60000);
  assert.equal(await textOf(`${insertedReview} .projection-change.is-insert ins`), answer);
  assert.deepEqual(planBlocks(), [planFirst], "the document does not change before the acceptance");
  await session.screenshot("agent-answer-insert.png");
  await session.click(await session.find(`${insertedReview} .projection-actions button`, { text: "接受" }));
  await until("the inserted answer stored", async () => (planBlocks().length === 2 ? true : undefined));
  assert.deepEqual(planBlocks().map((block) => block.content), [planFirst.content, answer]);
  await waitGone(".document-proposal-review");

  // --- the links of an answer: http(s) and mailto open in the desktop's own programs, clicked in
  // the drawer; the window keeps its page; other schemes are no links, and open nothing even when
  // a page makes an anchor of one ---
  const handbook = "https://example.com/handbook?step=1#freeze";
  // A mail link that asks the mail program to attach one of the person's files: only the
  // recipients and the message's own fields reach the desktop.
  const mail = "mailto:release@example.com?subject=release&attach=/home/user/.ssh/id_ed25519&cc=ops@example.com";
  const mailHandedOn = "mailto:release@example.com?subject=release&cc=ops@example.com";
  const linked = `发布手册见[这里](${handbook})，问题请写信给[发布组](${mail})，不要点[这个](javascript:alert(1))。`;
  await doubles.setGatewayReplies([{ text: JSON.stringify({ answer: linked, citedChunkIds: [] }) }]);
  await typeInto('.agent-composer textarea[aria-label="Agent 指令"]', "发布手册在哪？");
  await session.click(await session.find('.agent-composer button[aria-label="发送给 Agent"]'));
  const answerLinks = ".task-drawer .task-message.role-assistant:last-of-type .task-markdown a";
  await until("the answer's links in the drawer", async () => ((await session.texts(answerLinks)).length === 2 ? true : undefined), 60000);
  assert.deepEqual(
    await session.run(`return [...document.querySelectorAll(arguments[0])].map((a) => [a.textContent, a.getAttribute("href"), a.target]);`, [answerLinks]),
    [
      ["这里", handbook, "_blank"],
      ["发布组", mail, "_blank"],
    ],
  );
  const page = await session.run("return location.href;");
  // Anchors no answer makes: of other schemes, clicked as a person would; an https one followed in
  // place (no new window), clicked as a person would; and an https one in a new window that a
  // script clicks, with no click of the person behind it. The desktop is asked to open none of them.
  await session.run(
    `const message = document.querySelector(arguments[0]).closest(".task-markdown");
     for (const [href, target, name] of arguments[1]) {
       const anchor = document.createElement("a");
       anchor.href = href; anchor.className = "planted-link"; anchor.textContent = name;
       if (target) anchor.target = target;
       message.append(anchor, document.createElement("br"));
     }
     return true;`,
    [
      answerLinks,
      [
        ["file:///etc/hostname", "_blank", "file"],
        ["ftp://example.com/release", "_blank", "ftp"],
        ["https://example.com/in-place", null, "in place"],
        ["https://example.com/scripted", "_blank", "scripted"],
      ],
    ],
  );
  for (const name of ["file", "ftp", "in place"]) await session.click(await session.find(".task-drawer .planted-link", { text: name }));
  await session.run(
    `[...document.querySelectorAll(".task-drawer .planted-link")].find((node) => node.textContent === "scripted").click();
     return true;`,
  );
  await session.click(await session.find(answerLinks, { text: "这里" }));
  await until("the https link handed to the desktop", async () => (openedLinks().includes(handbook) ? true : undefined));
  await session.click(await session.find(answerLinks, { text: "发布组" }));
  await until("the mailto link handed to the desktop", async () => (openedLinks().includes(mailHandedOn) ? true : undefined));
  assert.deepEqual(openedLinks(), [handbook, mailHandedOn], "only the answer's two links reached the desktop, the mail link without its attachment");
  assert.equal(await session.run("return location.href;"), page, "the window keeps its page");
  assert.equal(await openTitle(), "发布计划");
  await session.find(".task-drawer .task-message.role-assistant");
  await session.screenshot("agent-answer-links.png");

  // --- the web view's own menu on an answer's link holds one item, which works: the link's
  // address copied (its first and its last item both copy it); where nothing is selected and
  // nothing can be edited no menu opens, so a key goes on to the page ---
  const screenPointOf = async (css, text) => {
    const box = await session.run(
      `const node = [...document.querySelectorAll(arguments[0])].find((found) => found.textContent.trim() === arguments[1]);
       node.scrollIntoView({ block: "nearest" });
       const r = node.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 };`,
      [css, text],
    );
    return screenPoint("Orvo Plen", box.x, box.y).map(String);
  };
  // The application's mapped windows: its menus are windows of their own while they are up.
  const applicationPid = windowPid(visibleWindow("Orvo Plen"));
  const mappedWindows = () =>
    until("a whole search of the application's windows", async () => {
      const found = spawnSync("xdotool", ["search", "--onlyvisible", "--pid", String(applicationPid)], { env, encoding: "utf8" });
      return found.stderr ? undefined : found.stdout.split(/\s+/).filter(Boolean).length;
    });
  const withoutMenu = await mappedWindows();
  const menuUp = async (up) =>
    until(up ? "the menu up" : "the menu gone", async () => ((await mappedWindows()) > withoutMenu === up ? true : undefined));
  const menuCopies = async (key) => {
    await putOnClipboard(env, "nothing copied");
    runTool("xdotool", ["mousemove", ...(await screenPointOf(answerLinks, "这里")), "click", "3"]);
    await menuUp(true);
    if (key === "Down") await session.screenshot("agent-answer-link-menu.png");
    runTool("xdotool", ["key", key, "Return"]);
    await until(`the link's address copied by the menu's item ${key} reaches`, async () => (clipboard() === handbook ? true : undefined));
    await menuUp(false);
  };
  await menuCopies("Down");
  await menuCopies("Up");
  await session.run(
    `document.activeElement?.blur(); window.__e2eMenus = 0; window.__e2eKeys = [];
     addEventListener("contextmenu", () => window.__e2eMenus++, true);
     addEventListener("keydown", (event) => window.__e2eKeys.push(event.key), true);
     return true;`,
  );
  runTool("xdotool", ["mousemove", ...(await screenPointOf(".task-drawer .task-message.role-user .task-markdown", "发布手册在哪？")), "click", "3"]);
  await until("the right-click reaching the page", async () => ((await session.run("return window.__e2eMenus;")) === 1 ? true : undefined));
  await until("a key after the right-click reaching the page", async () => {
    runTool("xdotool", ["key", "x"]);
    return (await session.run("return window.__e2eKeys.includes('x');")) ? true : undefined;
  });
  assert.equal(await mappedWindows(), withoutMenu, "no menu where nothing can be copied or edited");
  assert.deepEqual(openedLinks(), [handbook, mailHandedOn], "no menu item opened a link");
  assert.equal(await session.run("return location.href;"), page, "the window keeps its page");
  await session.click(await session.find('.task-drawer button[aria-label="收起任务"]'));
  await waitGone(".task-drawer");

  // --- a gateway that routes intents: a sentence selected in a block and "把这句改短" become an
  // editSelection request; once allowed, the streamed draft is reviewed inline, red and green, and
  // accepted, which the toolbar's undo takes back ---
  await doubles.setOverviewVariant({
    agentCapabilities: {
      clientToolLoopVersions: ["document-loop-v1", "document-loop-v1.1", "document-loop-v1.2", "document-intent-v1"],
      resourceWorkspaceVersions: ["resource-workspace-v1"],
      coverageExecutionVersions: [],
      maxTools: 32,
      maxToolCallsPerTurn: 8,
      maxRequestBytes: 4194304,
      maxMessages: 200,
      maxInputTokens: 200000,
      maxOutputTokens: 4096,
      supportsToolCallStreaming: false,
      inputTokenEstimation: "utf8-bytes-upper-bound-v1",
    },
  });
  await session.run("location.reload();");
  await ready();
  await openFromSidebar("发布计划");
  await doubles.setGatewayReplies([
    {
      calls: [{ id: "i1", name: "request_write_scope", arguments: { kind: "editSelection", blockIds: [], anchorBlockId: null, reason: "缩短所选句子" } }],
    },
    { text: JSON.stringify({ replacements: [{ blockId: planFirst.id, selectedMarkdown: "发布三步走。" }], citedChunkIds: [] }) },
  ]);
  await session.run(
    `const node = document.querySelector('[data-block-id="' + arguments[0] + '"] [role="textbox"]');
     node.focus(); const range = document.createRange(); range.selectNodeContents(node);
     const selection = getSelection(); selection.removeAllRanges(); selection.addRange(range);`,
    [planFirst.id],
  );
  await until("the selection as the scope", async () => ((await textOf("#agent-scope-status"))?.endsWith("切换全文") ? true : undefined));
  await session.type(await session.find('.agent-composer textarea[aria-label="Agent 指令"]'), "把这句改短");
  await session.click(await session.find('.agent-composer button[aria-label="发送给 Agent"]'));
  await session.find(".task-drawer .task-permission-actions button", { text: "允许并生成修改", ms: 60000 });
  const routed = (await doubles.gatewayRequests()).at(-1);
  assert.equal(JSON.parse(JSON.parse(routed.body).messages[1].content).hasExactSelection, true, "the intent call carries the selection");
  await session.screenshot("agent-edit-permission.png");
  await button("允许并生成修改", ".task-drawer .task-permission-actions");
  // The new edit task runs on the drawer; once its rewrite is reviewable the review moves into the
  // document, after the block: the removed words red, the added ones green.
  const inlineReview = ".inline-task-review";
  await session.find(`${inlineReview} footer button.primary`, { text: "接受变更", ms: 60000 });
  await waitGone(".task-drawer");
  const marks = await session.run(
    `const review = document.querySelector(arguments[0]);
     const colour = (node) => { const rgb = getComputedStyle(node).color.match(/\\d+/g).map(Number); return rgb[0] > rgb[1] ? "red" : rgb[1] > rgb[0] ? "green" : "grey"; };
     return { deleted: [...review.querySelectorAll("del")].map((node) => [node.textContent, colour(node)]),
              inserted: [...review.querySelectorAll("ins")].map((node) => [node.textContent, colour(node)]) };`,
    [inlineReview],
  );
  assert.ok(marks.deleted.length > 0 && marks.deleted.every(([, colour]) => colour === "red"), JSON.stringify(marks));
  assert.ok(marks.inserted.length > 0 && marks.inserted.every(([, colour]) => colour === "green"), JSON.stringify(marks));
  assert.ok(marks.inserted.every(([text]) => "发布三步走。".includes(text)), JSON.stringify(marks));
  assert.ok(marks.deleted.every(([text]) => planFirst.content.includes(text)), JSON.stringify(marks));
  const draftRequest = (await doubles.gatewayRequests()).at(-1);
  assert.equal(JSON.parse(draftRequest.body).stream, true, "the draft call asks for a stream");
  const firstContent = () => planBlocks()[0].content;
  assert.equal(firstContent(), planFirst.content, "nothing written before the acceptance");
  await session.screenshot("agent-edit-review.png");
  await session.click(await session.find(`${inlineReview} footer button.primary`, { text: "接受变更" }));
  await until("the shortened block stored", async () => (firstContent() === "发布三步走。" ? true : undefined), 60000);
  await waitGone(inlineReview);
  await until("the toolbar's undo", async () =>
    (await session.run(`return [...document.querySelectorAll(".document-toolbar button")].find((b) => b.textContent === "撤销")?.disabled;`)) === false
      ? true
      : undefined,
  );
  await session.click(await session.find(".document-toolbar button", { text: "撤销" }));
  await until("the change undone", async () => (firstContent() === planFirst.content ? true : undefined), 60000);

  // --- a document agent's proposal: shown as "新增" after its anchor, accepted from the document ---
  const agentRequest = {
    documentId: planId,
    instruction: "在第一段后补一句",
    preferredAnchorBlockId: planFirst.id,
    sourceFileIds: [],
    retrievalPolicy: "searchFirst",
    deliveryMode: "proposal",
  };
  const preflight = await session.call("preflight_document_agent_task", agentRequest);
  assert.equal(preflight.ok, true, JSON.stringify(preflight));
  const { anchor: agentAnchor, proposedTaskId } = preflight.value;
  await doubles.setGatewayReplies(insertAfterAnchorScript(agentAnchor, "上线后观察一周。", "补一句。"));
  const agentStarted = await session.call(
    "start_document_agent_resource_task",
    confirmedResourceTask(agentRequest, preflight.value),
  );
  assert.equal(agentStarted.ok, true, JSON.stringify(agentStarted));
  assert.equal(agentStarted.value.outcome, "proposalReady", JSON.stringify(agentStarted));
  // Started through the bridge, not from the composer: the page learns of the task when it loads its list.
  await session.run("location.reload();");
  await ready();
  await openFromSidebar("发布计划");
  const agentReview = `[data-block-id="${planFirst.id}"] ~ .document-proposal-review`;
  await waitText(`${agentReview} .projection-change.is-insert ins`, "上线后观察一周。", 60000).catch(async (error) => {
    await session.screenshot("agent-document-agent-missing.png");
    console.log("no projection; drawer:", await textOf(".task-drawer"), "sent:", JSON.stringify((await session.sentCommands()).slice(-8)));
    throw error;
  });
  assert.equal(await textOf(`${agentReview} .projection-change.is-insert .projection-tag`), "新增");
  // With the task open in the drawer, which covers the document's right side in a window this
  // narrow, every control of the review is where the person can click it.
  if ((await textOf(".task-drawer")) === null) await session.click(await session.find(`${agentReview} .projection-actions button`, { text: "查看详情" }));
  await session.find(".task-drawer");
  assert.equal(await session.run(`return document.querySelector(".workspace-shell").classList.contains("is-drawer-overlay");`), true);
  const covered = await session.run(
    `return [...document.querySelectorAll(arguments[0] + " .projection-actions button")].flatMap((button) => {
       const box = button.getBoundingClientRect();
       const top = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
       return button.contains(top) ? [] : [button.textContent + " under " + (top?.className ?? "nothing")];
     });`,
    [agentReview],
  );
  assert.deepEqual(covered, [], "the review's controls are not under the drawer");
  await session.screenshot("agent-document-agent-proposal.png");
  await session.click(await session.find(`${agentReview} .projection-actions button`, { text: "接受" }));
  await until("the agent's block stored", async () => (planBlocks().length === 3 ? true : undefined), 60000);
  await session.find(".task-drawer");
  assert.deepEqual(planBlocks().map((block) => block.content), [planFirst.content, "上线后观察一周。", answer]);
  assert.deepEqual(storeQuery(accountStore, `SELECT status FROM tasks WHERE task_id = '${proposedTaskId}'`), [{ status: "completed" }]);
  await waitGone(".document-proposal-review");
  await session.screenshot("agent-document-agent-accepted.png");

  // --- the workspace dialog: the open document pinned, a second search's hit admitted once ---
  await session.chord([Keys.Control, Keys.Shift], "k");
  await session.find(".workspace-agent-dialog");
  assert.equal(await textOf(".workspace-agent-candidates li .candidate-meta"), "当前文档 · 显式固定");
  assert.equal(await textOf(".workspace-agent-candidates li button"), "已固定");
  assert.equal(
    await session.run(`return [...document.querySelectorAll(".workspace-agent-dialog button")].find((b) => b.textContent === "确认范围并创建").disabled;`),
    true,
    "no search yet",
  );
  await typeInto('.workspace-agent-dialog input[placeholder="例如：客户 安全要求"]', "Alpha");
  await button("本地发现候选", ".workspace-agent-dialog");
  await session.find(".workspace-agent-candidates li strong", { text: "Alpha 评审" });
  await typeInto('.workspace-agent-dialog input[placeholder="例如：合规 风险"]', "Beta");
  await button("发现更多候选", ".workspace-agent-dialog");
  await session.find(".workspace-agent-candidates li strong", { text: "Beta 风险" });
  await until("the expansion candidate", async () =>
    (await session.texts(".workspace-agent-candidates li .candidate-meta")).includes("新增候选 · 待一次性授权") ? true : undefined,
  );
  await button("仅本次允许", ".workspace-agent-candidates");
  await session.find(".workspace-agent-candidates button", { text: "本次已允许" });
  assert.deepEqual(await session.texts('.workspace-agent-dialog ul[aria-label="已搜索范围"] li'), ["首轮 · Alpha", "扩展 1 · Beta"]);
  await session.screenshot("agent-workspace-dialog.png");
  // Created with the scope frozen: the draft document opens.
  await typeInto('.workspace-agent-dialog textarea', "汇总发布计划的安全要求");
  await button("确认范围并创建", ".workspace-agent-dialog");
  await waitGone(".workspace-agent-dialog", 60000);
  await until("the draft open", async () => ((await openTitle()) === "工作区综合草稿" ? true : undefined), 60000);
  // The frozen scope reads the pinned document and the one admitted once (beside the draft it writes), not the unchosen hit.
  const workspaceTask = (await session.call("list_tasks", {})).value.find((detail) => detail.task.entryPoint === "workspace");
  const read = workspaceTask.task.scope.readScope.noteIds;
  assert.ok(read.includes(titles["发布计划"]) && read.includes(titles["Beta 风险"]) && !read.includes(titles["Alpha 评审"]), JSON.stringify(read));
  assert.equal(workspaceTask.task.primaryDocumentId, read.find((id) => !Object.values(titles).includes(id)));
  assert.deepEqual(workspaceTask.task.scope.discoveryScope.approvedExpansionNoteIds, [titles["Beta 风险"]]);

  // --- signed in, the local-agent dialog opens from the settings too ---
  await session.click(await session.find("button.account-entry"));
  await session.click(await session.find("button.account-menu-settings"));
  await button("本地 Agent 接口", ".settings-dialog");
  await session.find(".local-agents");
  await session.click(await session.find('button[aria-label="关闭本地 Agent 接口"]'));

  // --- a sentence typed into a paragraph 30 ms a key, then at once a click on the composer's box,
  // while the page takes 60 ms a key (a listener of the test's own, so that the keys pile up in the
  // web view on any machine): the whole sentence is in the paragraph, the box empty and focused ---
  {
    const title = "键序";
    const imported = await session.call("import_markdown", { title, markdown: "start" });
    assert.equal(imported.ok, true, JSON.stringify(imported));
    const [block] = imported.value.blocks;
    await session.run("window.dispatchEvent(new Event('focus')); return true;");
    await openFromSidebar(title);
    const text = `[data-block-id="${block.id}"] [role="textbox"]`;
    const composer = '.agent-composer textarea[aria-label="Agent 指令"]';
    await session.find(composer);
    await session.run(
      `window.__slowKeys = 0;
       addEventListener("keydown", (event) => {
         if (!event.isTrusted) return;
         window.__slowKeys += 1;
         const end = performance.now() + 60;
         while (performance.now() < end);
       }, true);
       return true;`,
    );
    const pointOf = async (css) => {
      const box = await session.run(
        `const r = document.querySelector(arguments[0]).getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 };`,
        [css],
      );
      return screenPoint("Orvo Plen", box.x, box.y).map(String);
    };
    const sentence = " the quick brown fox";
    await session.caretAtEnd(text);
    // The X keyboard's focus follows the pointer here (no window manager): it rests on the paragraph.
    runTool("xdotool", ["mousemove", ...(await pointOf(text))]);
    runTool("xdotool", ["type", "--delay", "30", sentence]);
    runTool("xdotool", ["mousemove", ...(await pointOf(composer)), "click", "1"]);
    await until("every key dispatched", async () => ((await session.run("return window.__slowKeys;")) >= sentence.length ? true : undefined));
    const expected = ["Agent 指令", "", `start${sentence}`];
    let last;
    await until("the sentence in the paragraph, the composer's box empty and focused", async () => {
      last = await session.run(
        `return [document.activeElement?.getAttribute("aria-label") ?? null, document.querySelector(arguments[0]).value, document.querySelector(arguments[1]).textContent];`,
        [composer, text],
      );
      return JSON.stringify(last) === JSON.stringify(expected) ? true : undefined;
    }, 10000).catch(() => assert.deepEqual(last, expected));
    await until("the sentence stored in the paragraph", async () =>
      storeQuery(accountStore, `SELECT coalesce(markdown_source, content) AS source FROM blocks WHERE id = '${block.id}'`)[0]?.source === `start${sentence}`
        ? true
        : undefined,
    );
  }

  await session.close().catch(() => {});
  session = undefined;
  await waitForExit(dataDir);
  console.log("agent e2e: ok");
} finally {
  if (session) await session.close().catch(() => {});
  if (driver) driver.stop();
  doubles.stop();
}
process.exit(0);
