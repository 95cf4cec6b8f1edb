// Signing in and out with the real orvo-plen, one data directory, against the
// account and sync service doubles, driven by WebKitWebDriver under the Xvfb
// display this process was started in, with a private gnome-keyring on a
// private session bus (this script starts itself again inside one). The
// stores and the claim journals are read with the sqlite3 shell.
// Scenarios:
// - the first sign-in turns the guest into the account's profile;
// - signing out while a delayed sync round waits for the service: the round
//   ends at the held-back reply (or at its next store step, refused) and
//   sends nothing more, the guest's `sqlite3 .dump` stays as it was and
//   nothing of the account reaches it;
// - a guest who typed one character into a new document signs in to that
//   account again: the document is merged, the character there once;
// - the process killed after each step of a claim into a new account and of
//   a merge into an existing one (the profile transitions' crash points, or
//   SIGKILL while the service holds the claim, key or sync request back):
//   the next launch and sign-in reach the same end as an uninterrupted
//   sign-in, each guest document once in the account, the journal 'synced',
//   the claim registered at the service, the store sound;
// - a pristine guest signs in to an account that has a profile: the profile
//   is installed as it is and the guest stays.
// Usage: node claim_e2e.mjs PATH_TO_ORVO_PLEN PATH_TO_ORVO_SERVICE_DOUBLES
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, readFileSync } from "node:fs";
import { basename, join } from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";
import { applicationPid, launch, startDriver, storeQuery, until, waitForExit, withElements } from "./webdriver.mjs";
import { inKeyringSession, startServiceDoubles } from "./services.mjs";

const [executable, doublesProgram] = process.argv.slice(2);
assert.ok(executable && doublesProgram, "usage: node claim_e2e.mjs ORVO_PLEN SERVICE_DOUBLES");
const root = inKeyringSession("orvo-e2e-claim-", fileURLToPath(import.meta.url), [executable, doublesProgram]);
const started = Date.now();
const lap = (what) => console.log(`claim e2e: ${what} (${((Date.now() - started) / 1000).toFixed(1)} s)`);

const doubles = await startServiceDoubles(doublesProgram, join(root, "services"));
const env = { ...process.env, ...doubles.env, ORVO_PLEN_TEST_SYNC_INTERVAL_SECONDS: "2" };
const dataDir = join(env.XDG_CONFIG_HOME, "com.orvo.plen");
const profilesDir = join(dataDir, "profiles");
const guestDir = join(profilesDir, "guest");
const kFailpointVariable = "ORVO_PLEN_TEST_KILL_AFTER_PROFILE_STEP";
// The directory journals of the two profile transitions.
const claimTransition = join(dataDir, "claim-transition.json");
const rotationTransition = join(dataDir, "merged-guest-rotation.json");
// Each request the sync double answers waits this long while a kill is lined up.
const kHeldBackMs = 2000;
const phone = "13800138000";

const sha256 = (text) => createHash("sha256").update(text).digest("hex");
const accountDirOf = (user) => join(profilesDir, `account-${sha256(user)}`);
const storeOf = (dir) => join(dir, "workspace.sqlite3");
const rows = (dir, sql) => storeQuery(storeOf(dir), sql);
const quoted = (text) => `'${text.replaceAll("'", "''")}'`;
const profileIdOf = (dir) => JSON.parse(readFileSync(join(dir, "profile.json"), "utf8")).profile_id;
const workspaceIdOf = (dir) => rows(dir, "SELECT workspace_id FROM documents WHERE is_inbox = 1")[0].workspace_id;
const profileStateOf = (dir) => rows(dir, "SELECT * FROM profile_state")[0];
const journalOf = (dir, guestWorkspace) =>
  rows(dir, `SELECT * FROM claim_journal WHERE guest_workspace_id = ${quoted(guestWorkspace)}`)[0];
const dumpOf = (dir) => {
  const dumped = spawnSync("sqlite3", ["-readonly", storeOf(dir), ".dump"], { encoding: "utf8" });
  assert.equal(dumped.status, 0, dumped.stderr);
  return dumped.stdout;
};
// The lines one dump has and the other lacks.
const dumpDifference = (before, after) => {
  const [old, now] = [before, after].map((text) => text.split("\n"));
  return { gone: old.filter((line) => !now.includes(line)), added: now.filter((line) => !old.includes(line)) };
};
const diagnosticEvents = () => {
  try {
    return readFileSync(join(dataDir, "diagnostics.jsonl"), "utf8").trim().split("\n").filter(Boolean).map((line) => JSON.parse(line));
  } catch {
    return [];
  }
};

// ---- launches: one driver per crash point armed (the application inherits its environment) ----

let driver;
let armed;
let session;
// A session the driver fails to create within its time (seen once in about
// a hundred launches on a busy shared machine, with the same stores that
// every other run starts from) is tried once more with a new driver, after
// whatever the first try started is gone; what was running is printed, and a
// second failure ends the run.
async function start(failpoint) {
  for (let attempt = 1; ; attempt += 1) {
    if (driver && armed !== failpoint) {
      driver.stop();
      driver = undefined;
    }
    if (!driver) {
      driver = await startDriver(failpoint ? { ...env, [kFailpointVariable]: failpoint } : env);
      armed = failpoint;
    }
    try {
      session = withElements(await launch(driver, executable), { env });
      break;
    } catch (error) {
      const running = spawnSync("pgrep", ["-af", "orvo-plen|WebKit"], { encoding: "utf8" }).stdout;
      console.error(`claim e2e: launch ${attempt} failed (${error.message}); running:\n${running}`);
      if (attempt > 1) throw error;
      driver.stop();
      driver = undefined;
      const pid = applicationPid(executable, env.XDG_CONFIG_HOME);
      if (pid) process.kill(pid, "SIGKILL");
      await waitForExit(dataDir, 30000);
    }
  }
  await session.find(".workspace-shell", { ms: 60000 });
}
async function stopped() {
  await session?.close().catch(() => {});
  session = undefined;
  await waitForExit(dataDir, 30000);
}
// Imports a text file as a source through the page's bridge, as the library's
// import does (the raw envelope of "create_source_file"): answers its record.
async function importSource(fileName, content) {
  const made = await session.runAsync(
    `const metadata = new TextEncoder().encode(JSON.stringify({ fileName: arguments[0], mediaType: "" }));
     const text = new TextEncoder().encode(arguments[1]);
     const body = new Uint8Array(4 + metadata.length + text.length);
     new DataView(body.buffer).setUint32(0, metadata.length);
     body.set(metadata, 4);
     body.set(text, 4 + metadata.length);
     window.__orvoIpc.invoke("create_source_file", body).then((value) => done(value), (error) => done({ error }));`,
    [fileName, content],
  );
  assert.ok(made.id, JSON.stringify(made));
  return made;
}
async function ok(command, args = {}) {
  const answer = await session.call(command, args);
  assert.equal(answer.ok, true, `${command}: ${JSON.stringify(answer)}`);
  return answer.value;
}

// ---- accounts ----

// The account double answers every sign-in with this user from now on.
const signInAs = (user) => doubles.setProfile({ user: { id: user, displayName: "Ada", avatarUrl: "" }, organizations: [] });
// Phone code up to the verification, which activates the account's workspace:
// answers {call} with the verification under way.
async function verifySignIn() {
  const { flowId } = await ok("start_account_login", { allowAccountSwitch: true });
  await ok("request_account_login_code", { flowId, phone });
  return { call: session.call("verify_account_login_code", { flowId, phone, code: phone.slice(-6) }) };
}
async function signIn(user) {
  await signInAs(user);
  const verified = await (await verifySignIn()).call;
  assert.equal(verified.ok, true, `${user}'s sign-in: ${JSON.stringify(verified)}`);
}
// The sign-out installs another workspace, and a refresh of the page that meets it reloads the
// page: when that reload comes before the answer, the driver reports the call cut off by the
// unload, and the reloaded page tells whether the sign-out took place.
async function signOut() {
  const answer = await session.call("logout_account", {}).catch((error) => {
    if (!/before the unload event/.test(error.message)) throw error;
    return null;
  });
  if (answer !== null) {
    assert.equal(answer.ok, true, `logout_account: ${JSON.stringify(answer)}`);
    return;
  }
  await until("the guest session after the sign-out", async () => {
    const current = await session.call("get_account_session", {}).catch(() => null);
    return current?.ok && current.value.status === "guest" && !current.value.logoutCleanupPending ? true : undefined;
  });
}
// Every new account claims a remote workspace of its own ("perGuest"); the
// merges all go into the first account, whose workspace the double's first
// claim made.
const claimsPerGuest = (on) => doubles.setSyncFaults({ claims: on ? "perGuest" : null });
// The changes the sync double holds for a workspace. The double rewrites its
// state file after every request, so a read may meet it half written: that
// read is repeated.
const syncDir = join(root, "services", "sync");
const serviceChanges = (workspace) =>
  until("the sync double's state", async () => JSON.parse(readFileSync(join(syncDir, "state.json"), "utf8")).workspaces[workspace] ?? []);
// The requests the sync double logged, up to the last whole line.
const loggedRequests = () => {
  const text = readFileSync(join(syncDir, "requests.jsonl"), "utf8");
  return text.slice(0, text.lastIndexOf("\n") + 1).split("\n").filter(Boolean).map((line) => JSON.parse(line));
};
const claimRequests = () => loggedRequests().filter((entry) => entry.method === "POST" && entry.target === "/v1/workspaces/claim").length;

// ---- what a finished sign-in leaves ----

// A fresh guest: another profile than `previous`, its Inbox alone with one empty paragraph, no claim.
function assertFreshGuest(previous) {
  assert.notEqual(profileIdOf(guestDir), previous, "a new guest profile");
  const documents = rows(guestDir, "SELECT is_inbox, revision FROM documents");
  assert.deepEqual(documents, [{ is_inbox: 1, revision: 0 }], "the new guest holds its Inbox alone");
  assert.deepEqual(rows(guestDir, "SELECT trim(content) AS text FROM blocks"), [{ text: "" }]);
  // Its profile-state row is written when it is first installed.
  assert.notEqual(profileStateOf(guestDir)?.profile_kind, "account");
  assert.deepEqual(rows(guestDir, "SELECT claim_id FROM claim_journal"), []);
}

// The claim of guest workspace `claim.guestWorkspace` into `user`'s profile,
// finished: bound and unlocked, journal 'synced' for the remote workspace,
// each of `claim.documents` ({title: block texts}) there once, every
// earlier one still there once, the service holding the workspace's changes.
async function assertClaimed(user, claim) {
  const dir = accountDirOf(user);
  const state = profileStateOf(dir);
  assert.deepEqual(
    [state.profile_kind, state.account_user_id, state.lock_status, state.remote_workspace_id],
    ["account", user, "unlocked", claim.remote],
    `${user}'s profile state`,
  );
  assert.ok(state.key_version > 0, "the key version kept");
  const journal = journalOf(dir, claim.guestWorkspace);
  assert.deepEqual([journal?.status, journal?.remote_workspace_id, journal?.account_user_id], ["synced", claim.remote, user], "the claim journal");
  for (const [title, texts] of Object.entries(claim.documents)) {
    const found = rows(dir, `SELECT id FROM documents WHERE title = ${quoted(title)}`);
    assert.equal(found.length, 1, `“${title}” once in ${user}'s profile`);
    const blocks = rows(dir, `SELECT content FROM blocks WHERE document_id = ${quoted(found[0].id)} ORDER BY position`);
    assert.deepEqual(blocks.map((block) => block.content), texts, `the blocks of “${title}”`);
  }
  const titles = rows(dir, "SELECT title FROM documents WHERE is_inbox = 0 ORDER BY title").map((row) => row.title);
  assert.deepEqual(titles, Object.keys(claim.documents).sort(), `${user}'s documents, each once`);
  assert.equal(rows(dir, "SELECT count(*) AS n FROM documents WHERE is_inbox = 1")[0].n, 1, "one Inbox");
  assert.deepEqual(rows(dir, "PRAGMA integrity_check"), [{ integrity_check: "ok" }]);
  // Registered at the service: the remote workspace holds every pushed change,
  // among them one per document the claim brought.
  const changes = await serviceChanges(claim.remote);
  const pushedObjects = new Set(changes.map((change) => change.documentId));
  for (const title of Object.keys(claim.documents)) {
    const [{ id }] = rows(dir, `SELECT id FROM documents WHERE title = ${quoted(title)}`);
    assert.ok(pushedObjects.has(id), `“${title}” pushed to ${claim.remote}`);
  }
  assert.ok(!existsSync(claimTransition) && !existsSync(rotationTransition), "no profile transition left pending");
}

try {
  // --- the first sign-in: the guest becomes the first account's profile ---
  const firstUser = "u-claim-first";
  await start();
  await ok("import_markdown", { title: "First note", markdown: "written as a guest" });
  // A source file imported through the page, as a person does: its stored
  // path is its bare name in the profile's "sources".
  const imported = await importSource("guest.txt", "a source of the guest");
  const firstGuest = { profile: profileIdOf(guestDir), workspace: workspaceIdOf(guestDir) };
  await signIn(firstUser);
  const firstDir = accountDirOf(firstUser);
  assert.equal(profileIdOf(firstDir), firstGuest.profile, "the account directory is the old guest");
  assert.deepEqual(
    rows(firstDir, `SELECT local_path FROM source_files WHERE source_file_id = ${quoted(imported.id)}`),
    [{ local_path: imported.localPath }],
    "the imported source keeps its stored name",
  );
  assert.equal(readFileSync(join(firstDir, "sources", imported.localPath), "utf8"), "a source of the guest");
  const firstRemote = profileStateOf(firstDir).remote_workspace_id;
  assert.equal(firstRemote, `ws-claimed-${firstGuest.workspace}`);
  const firstDocuments = { "First note": ["written as a guest"] };
  await assertClaimed(firstUser, { guestWorkspace: firstGuest.workspace, remote: firstRemote, documents: firstDocuments });
  assertFreshGuest(firstGuest.profile);
  lap("the first sign-in claimed the guest");

  // --- signing out while a delayed round waits for the service ---
  // An edit makes local work, so a round starts at the next tick. Once its
  // push is answered and recorded (the outbox empty again), the round waits
  // for the pull that brings the change back, which the service holds back,
  // and the sign-out happens meanwhile. The reply belongs to an ended
  // session: the account client refuses it (an account error, which records
  // no sync diagnostic) before the round's next store step, whose fence
  // refuses it otherwise ("sync_profile_changed", "ACCOUNT_SESSION_CHANGED").
  {
    const marker = "account-only-marker";
    const [{ id: noteId }] = rows(firstDir, "SELECT id FROM documents WHERE title = 'First note'");
    const note = await ok("get_document", { documentId: noteId });
    await doubles.setSyncFaults({ delayMs: kHeldBackMs });
    const logged = loggedRequests().length;
    const diagnosed = diagnosticEvents().length;
    await ok("update_block", { documentId: note.id, blockId: note.blocks[0].id, content: marker, expectedHash: note.blocks[0].contentHash });
    const pushed = await until(
      "the round's push",
      async () => {
        const at = loggedRequests().findIndex((entry, index) => index >= logged && entry.target.startsWith("/v1/sync/changes:push"));
        return at >= 0 ? at : undefined;
      },
      30000,
    );
    await until("the push recorded", async () => (rows(firstDir, "SELECT count(*) AS n FROM sync_outbox")[0].n === 0 ? true : undefined));
    const guestBefore = dumpOf(guestDir);
    await signOut();
    const events = await until(
      "the round to end",
      async () => {
        const codes = diagnosticEvents()
          .slice(diagnosed)
          .filter((event) => event.category === "workspace_sync")
          .map((event) => event.eventCode);
        return codes.includes("background_sync_round_failed") ? codes : undefined;
      },
      30000,
    );
    await doubles.setSyncFaults({ delayMs: null });
    assert.ok(
      ["background_sync_round_failed", "sync_profile_changed,background_sync_round_failed"].includes(events.join()),
      `the round ended at the sign-out: ${events}`,
    );
    const after = loggedRequests().slice(pushed + 1).map((entry) => entry.target.split("?")[0]);
    assert.ok(after.every((target) => target === "/v1/sync/changes:pull") && after.length <= 1, `nothing after the held-back pull: ${after}`);
    // The sign-out's installation writes the guest's profile-state row, the first time; nothing else changed.
    const { gone, added } = dumpDifference(guestBefore, dumpOf(guestDir));
    assert.deepEqual(gone, [], "nothing of the guest gone");
    assert.ok(
      added.every((line) => line.startsWith("INSERT INTO profile_state VALUES(1,'guest',NULL,NULL,'unlocked',")),
      `only the guest's own profile state added: ${added.join("\n")}`,
    );
    const leaked = spawnSync("grep", ["-rlF", "--", marker, guestDir], { encoding: "utf8" }).stdout;
    assert.equal(leaked, "", "nothing of the account in the guest");
    assert.equal((await ok("get_account_session")).status, "guest");
  }
  lap("signing out ended the delayed round, the guest untouched");
  firstDocuments["First note"] = ["account-only-marker"];

  // --- a guest types one character into a new document and signs in to the same account: a merge ---
  {
    const guest = { profile: profileIdOf(guestDir), workspace: workspaceIdOf(guestDir) };
    await session.click(await session.find(".sidebar-actions button", { text: "新建文档" }));
    const created = await until("the new document", async () => {
      const found = rows(guestDir, "SELECT id FROM documents WHERE is_inbox = 0");
      return found.length === 1 ? found[0].id : undefined;
    });
    const [{ id: blockId }] = rows(guestDir, `SELECT id FROM blocks WHERE document_id = ${quoted(created)}`);
    const textbox = `[data-block-id="${blockId}"] [role="textbox"]`;
    await session.find(textbox);
    await session.run(`const node = document.querySelector(arguments[0]); node.focus(); getSelection().setBaseAndExtent(node, 0, node, 0); return true;`, [textbox]);
    await session.request("POST", session.at("/actions"), {
      actions: [{ type: "key", id: "keyboard", actions: [{ type: "keyDown", value: "x" }, { type: "keyUp", value: "x" }] }],
    });
    // Leaving the block stores what was typed.
    await session.click(await session.find('textarea[aria-label="文档标题"]'));
    await until("the character stored", async () =>
      rows(guestDir, `SELECT content FROM blocks WHERE id = ${quoted(blockId)}`)[0].content === "x" ? true : undefined,
    );
    const title = rows(guestDir, `SELECT title FROM documents WHERE id = ${quoted(created)}`)[0].title;
    const merged = await importSource("merged.txt", "a source merged into the account");
    await signIn(firstUser);
    const [{ local_path: mergedPath }] = rows(firstDir, `SELECT local_path FROM source_files WHERE source_file_id = ${quoted(merged.id)}`);
    assert.equal(readFileSync(join(firstDir, "sources", basename(mergedPath)), "utf8"), "a source merged into the account");
    firstDocuments[title] = ["x"];
    await assertClaimed(firstUser, { guestWorkspace: guest.workspace, remote: firstRemote, documents: firstDocuments });
    assert.deepEqual(rows(firstDir, `SELECT content FROM blocks WHERE document_id = ${quoted(created)}`), [{ content: "x" }], "the guest's document kept its id");
    assert.equal(rows(firstDir, "SELECT count(*) AS n FROM blocks WHERE content = 'x'")[0].n, 1, "the character there once");
    assertFreshGuest(guest.profile);
  }
  lap("the guest's one typed character was merged once");

  // --- the process killed after each step of a claim and of a merge ---
  // A crash point of the profile transitions (armed in the launch's
  // environment) or SIGKILL while the service holds a request back ends the
  // sign-in; the next launch finishes what the transition journals say and
  // the next sign-in resumes the claim from its journal. Each new-account
  // claim is a new user's; each merge goes into the first account. A launch
  // resumes the previous kill and is armed for the next one, so a claim's
  // crash point never follows a claim's (the start-up would meet it while it
  // finishes the previous one), nor a merge's a merge's.
  const journalStatus = (user, claim) => journalOf(accountDirOf(user), claim.guestWorkspace)?.status;
  const kills = [
    { into: "new", failpoint: "claim.journal_written" },
    { into: "existing", failpoint: "rotation.journal_written" },
    { into: "new", failpoint: "claim.staging_copied" },
    { into: "existing", failpoint: "rotation.guest_moved" },
    { into: "new", failpoint: "claim.staging_moved" },
    { into: "existing", failpoint: "rotation.new_guest_created" },
    { into: "new", failpoint: "claim.guest_retired" },
    { into: "existing", failpoint: "rotation.receipt_written" },
    { into: "new", failpoint: "claim.new_guest_created" },
    { into: "existing", failpoint: "rotation.backup_removed" },
    { into: "new", failpoint: "claim.receipt_written" },
    {
      into: "new",
      heldBack: "the claim request",
      // The directory handed over, the journal still 'prepared' in the new account's store.
      reached: (user, claim) => !existsSync(claimTransition) && journalStatus(user, claim) === "prepared",
      left: (user) => assert.equal(profileStateOf(accountDirOf(user)).profile_kind, "guest"),
    },
    { into: "new", failpoint: "claim.retired_removed" },
    {
      into: "existing",
      heldBack: "the claim request",
      // Merged, the guest rotated, the account installed, its claim 'prepared'.
      reached: (user, claim, guest) =>
        !existsSync(rotationTransition) && profileIdOf(guestDir) !== guest.profile && journalStatus(user, claim) === "prepared",
      left: (user, claim) => assert.equal(journalStatus(user, claim), "prepared"),
    },
    {
      into: "new",
      heldBack: "the key request",
      reached: (user, claim) => journalStatus(user, claim) === "local_committed",
      left: (user) => assert.equal(profileStateOf(accountDirOf(user)).key_version, null),
    },
    {
      into: "new",
      heldBack: "the sync pass",
      reached: (user, claim) => journalStatus(user, claim) === "local_committed" && profileStateOf(accountDirOf(user)).key_version > 0,
      left: (user, claim) => assert.equal(journalStatus(user, claim), "local_committed"),
    },
    {
      into: "existing",
      heldBack: "the key request",
      reached: (user, claim) => journalStatus(user, claim) === "local_committed",
      left: (user, claim) => assert.equal(journalStatus(user, claim), "local_committed"),
    },
  ];
  await signOut();
  await stopped();
  await start(kills[0].failpoint);
  for (const [index, kill] of kills.entries()) {
    const step = kill.failpoint ?? `${kill.into === "new" ? "claim" : "merge"} held at ${kill.heldBack}`;
    const user = kill.into === "new" ? `u-kill-${index}` : firstUser;
    await claimsPerGuest(kill.into === "new");
    const title = `Kill ${index}`;
    const text = `written before the kill at ${step}`;
    await ok("import_markdown", { title, markdown: text });
    const guest = { profile: profileIdOf(guestDir), workspace: workspaceIdOf(guestDir) };
    const claim =
      kill.into === "new"
        ? { guestWorkspace: guest.workspace, remote: `ws-claimed-${guest.workspace}`, documents: { [title]: [text] } }
        : { guestWorkspace: guest.workspace, remote: firstRemote, documents: Object.assign(firstDocuments, { [title]: [text] }) };

    await signInAs(user);
    if (kill.heldBack) await doubles.setSyncFaults({ delayMs: kHeldBackMs });
    const claimsBefore = claimRequests();
    const verifying = (await verifySignIn()).call;
    if (kill.heldBack) {
      await until(`the sign-in held at ${kill.heldBack}`, async () => (kill.reached(user, claim, guest) ? true : undefined));
      process.kill(applicationPid(executable, env.XDG_CONFIG_HOME), "SIGKILL");
    }
    const answer = await verifying.catch((error) => ({ ok: false, error: error.message }));
    assert.equal(answer.ok, false, `the sign-in ended by the kill at ${step}`);
    await stopped();
    await doubles.setSyncFaults({ delayMs: null });
    if (kill.failpoint) assert.ok(existsSync(kill.into === "new" ? claimTransition : rotationTransition), `${step}: the transition left pending`);
    else kill.left(user, claim);

    await start(kills[index + 1]?.failpoint);
    await signIn(user);
    await assertClaimed(user, claim);
    assert.ok(claimRequests() > claimsBefore, "the claim sent to the service");
    if (kill.into === "new") assert.equal(profileIdOf(accountDirOf(user)), guest.profile, "the account directory is the old guest");
    assertFreshGuest(guest.profile);
    await signOut();
    lap(`killed at ${step}, resumed`);
  }

  // --- a pristine guest signs in to an account that has a profile ---
  {
    const guest = profileIdOf(guestDir);
    const documents = () => rows(firstDir, "SELECT id, revision FROM documents ORDER BY id");
    const before = documents();
    await signIn(firstUser);
    assert.equal(profileIdOf(guestDir), guest, "the pristine guest stays");
    assert.deepEqual(documents(), before, "the account's documents as they were");
    assert.equal(profileStateOf(firstDir).lock_status, "unlocked");
  }
  lap("a pristine guest's sign-in installed the account's profile as it was");
  console.log("claim e2e: ok");
} catch (error) {
  console.error(`the sync double's last requests:\n${doubles.syncLog().slice(-30).map((entry) => `${entry.method} ${entry.target}`).join("\n")}`);
  console.error(`diagnostics:\n${diagnosticEvents().slice(-30).map((event) => JSON.stringify(event)).join("\n")}`);
  throw error;
} finally {
  await session?.close().catch(() => {});
  driver?.stop();
  doubles.stop();
}
process.exit(0);
