// The account, gateway and sync service doubles for end-to-end runs with a
// signed-in account: tests/support/service_doubles_main.cpp as one process,
// the environment that points the application at it, the sync double's
// request log, state and fault knobs, the companion link's and the cloud
// library's knobs and logs, the gateway's reply script and overview variants,
// the phone-code sign-in through the page's bridge, and the doubles' request
// logs among the evidence a scenario leaves when a wait runs out.
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { request } from "node:https";
import { connect, createServer } from "node:net";
import { basename, join } from "node:path";
import { fileURLToPath } from "node:url";
import { createInterface } from "node:readline";
import assert from "node:assert/strict";
import { addEvidence, copyPresent, privateEnvironment, scaled } from "./webdriver.mjs";

// Starts gnome-keyring's secrets on the session bus, unlocked with a throw-away password.
const kUnlockKeyring = "printf orvo-e2e-keyring | gnome-keyring-daemon --unlock --components=secrets";

// Runs the calling script again inside a private session bus with an unlocked
// gnome-keyring and private XDG folders, then exits with its status. Inside,
// it answers the private root (ORVO_E2E_KEYRING_ROOT). `script` is the
// caller's file, `args` its arguments. With ORVO_E2E_KEEP set the root stays
// for a look after a failure.
export function inKeyringSession(prefix, script, args) {
  if (process.env.ORVO_E2E_KEYRING_ROOT) return process.env.ORVO_E2E_KEYRING_ROOT;
  const { root, env } = privateEnvironment(prefix);
  const home = join(root, "home");
  const inner = {
    ...env,
    ORVO_E2E_KEYRING_ROOT: root,
    HOME: home,
    XDG_DATA_HOME: join(root, "data"),
    XDG_CACHE_HOME: join(root, "cache"),
    TMPDIR: join(root, "tmp"),
  };
  for (const dir of [home, inner.XDG_DATA_HOME, inner.XDG_CACHE_HOME, inner.TMPDIR]) mkdirSync(dir);
  const run = spawnSync(
    "dbus-run-session",
    [
      "--",
      "bash",
      "-c",
      `${kUnlockKeyring} >/dev/null && exec node "$@"`,
      "node",
      script,
      ...args,
    ],
    { env: inner, stdio: "inherit" },
  );
  if (!process.env.ORVO_E2E_KEEP) {
    // A launch whose driver session just closed may still be exiting and
    // writing into its data folder: wait until every instance under the root
    // has let go of its lock before removing the root.
    const seconds = String(Math.ceil(scaled(30000) / 1000));
    let entries = [];
    try {
      entries = readdirSync(root, { recursive: true });
    } catch {
      // Files vanishing while the tree is read: the removal below retries.
    }
    for (const entry of entries) {
      if (basename(entry) === ".app-instance.lock") spawnSync("flock", ["-w", seconds, join(root, entry), "true"]);
    }
    // A process of the session may still be finishing a write there (the
    // keyring daemon, a launch's last words): the removal retries meanwhile.
    rmSync(root, { recursive: true, force: true, maxRetries: 50, retryDelay: 200 });
  }
  process.exit(run.status ?? 1);
}

// A session bus of its own with an unlocked gnome-keyring of its own, for a
// second instance that stands for another device: two devices never share a
// keychain, and one signing in must not replace the other's credentials item.
// `env` names the folders the keyring keeps its files in (XDG_DATA_HOME,
// XDG_RUNTIME_DIR). Answers that environment with the bus in it, and `stop`.
export function startKeyringSession(env) {
  const bus = spawnSync("dbus-daemon", ["--session", "--fork", "--print-address=1", "--print-pid=1"], {
    env,
    encoding: "utf8",
  });
  if (bus.status !== 0) throw new Error(`dbus-daemon: ${bus.stderr}`);
  const [address, pid] = bus.stdout.trim().split("\n");
  const sessionEnv = { ...env, DBUS_SESSION_BUS_ADDRESS: address };
  const unlocked = spawnSync("bash", ["-c", `${kUnlockKeyring} >/dev/null`], { env: sessionEnv, encoding: "utf8" });
  if (unlocked.status !== 0) {
    process.kill(Number(pid), "SIGTERM");
    throw new Error(`gnome-keyring-daemon: ${unlocked.stderr}`);
  }
  // The keyring daemon leaves once its bus is gone.
  return { env: sessionEnv, stop: () => process.kill(Number(pid), "SIGTERM") };
}

// The files under the application's private folders (the keyring daemon's own
// excepted) and the application's output that contain `probe`; empty when none.
export function leaksOf(probe, env, output) {
  const places = [env.XDG_CONFIG_HOME, env.XDG_DATA_HOME, env.XDG_CACHE_HOME, env.XDG_RUNTIME_DIR, env.TMPDIR];
  const found = spawnSync("grep", ["-rlF", "--devices=skip", "--exclude-dir=keyrings", "--", probe, ...places], {
    encoding: "utf8",
  }).stdout;
  return found + (output.includes(probe) ? "(the application's output)\n" : "");
}

// Starts the Python account double (account_service_double.py) with its files
// in `serviceDir`, made here; resolves with its process and the environment
// that points the application at it once it listens.
export async function startAccountDouble(serviceDir) {
  mkdirSync(serviceDir);
  const service = spawn("/usr/bin/python3", [fileURLToPath(new URL("./account_service_double.py", import.meta.url)), serviceDir], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const port = await new Promise((resolve, reject) => {
    createInterface({ input: service.stdout }).once("line", (line) => resolve(Number(line)));
    service.once("exit", () => reject(new Error("the account double ended")));
  });
  const origin = `https://127.0.0.1:${port}`;
  // Its request log, for the evidence at a timeout, while it runs.
  const removeEvidence = addEvidence(async (folder) => copyPresent(serviceDir, ["requests.jsonl"], folder, "account-double-"));
  service.once("exit", removeEvidence);
  return {
    service,
    env: {
      ORVO_PLEN_ACCOUNT_ORIGIN: origin,
      ORVO_PLEN_GATEWAY_URL: `${origin}/`,
      ORVO_PLEN_SYNC_URL: `${origin}/`,
      SSL_CERT_FILE: join(serviceDir, "ca.pem"),
    },
  };
}

// Starts the doubles with their files under `workDir`; resolves once they
// listen. The application reaches the account service (and the gateway on
// the same origin) through a loopback TCP relay, so a scenario can take the
// service down and bring it back (`setAccountDown`) without losing its state.
export async function startServiceDoubles(program, workDir) {
  const child = spawn(program, [workDir], { stdio: ["pipe", "pipe", "inherit"] });
  const ready = await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once("line", (line) => resolve(JSON.parse(line)));
    child.once("exit", (code) => reject(new Error(`the service doubles ended (${code})`)));
  });
  const ca = readFileSync(ready.caFile);
  const syncDir = join(workDir, "sync");
  // The complete lines of a log the doubles append to; a line still being
  // written (no newline yet) is left for the next read.
  const jsonLines = (file) => {
    let text;
    try {
      text = readFileSync(file, "utf8");
    } catch {
      return [];
    }
    return text.split("\n").slice(0, -1).filter(Boolean).map((line) => JSON.parse(line));
  };
  // One HTTPS call to a double: resolves with {status, body}.
  const call = (origin, method, path, value, ms = 30000) =>
    new Promise((resolve, reject) => {
      const body = value === undefined ? "" : JSON.stringify(value);
      const headers = body ? { "content-type": "application/json", "content-length": Buffer.byteLength(body) } : {};
      const sent = request(`${origin}${path}`, { method, ca, headers }, (reply) => {
        let text = "";
        reply.setEncoding("utf8");
        reply.on("data", (piece) => (text += piece));
        reply.on("end", () => resolve({ status: reply.statusCode, body: text }));
      });
      sent.on("error", reject);
      // A double that never answers fails the call instead of holding the scenario.
      sent.setTimeout(scaled(ms), () => sent.destroy(new Error(`${method} ${path}: no answer`)));
      sent.end(body);
    });
  const control = async (origin, path, value) => {
    const { status } = await call(origin, "POST", path, value);
    if (status !== 204) throw new Error(`${path}: ${status}`);
  };

  // The relay: while down, a connection is reset at once, as a stopped service's would be refused.
  const accountPort = Number(new URL(ready.account).port);
  let down = false;
  const open = new Set();
  const relay = createServer((incoming) => {
    if (down) return incoming.resetAndDestroy();
    const outgoing = connect(accountPort, "127.0.0.1");
    for (const socket of [incoming, outgoing]) {
      open.add(socket);
      socket.on("close", () => open.delete(socket));
      socket.on("error", () => {});
    }
    incoming.pipe(outgoing).pipe(incoming);
  });
  await new Promise((resolve) => relay.listen(0, "127.0.0.1", resolve));
  const relayed = `https://127.0.0.1:${relay.address().port}`;

  // The doubles' request logs, for the evidence at a timeout.
  const removeEvidence = addEvidence(async (folder) => {
    const written = copyPresent(syncDir, ["requests.jsonl"], folder, "sync-double-");
    const { body } = await call(ready.account, "GET", "/__test/requests", undefined, 10000);
    writeFileSync(join(folder, "account-double-requests.json"), body);
    return [...written, "account-double-requests.json"];
  });

  return {
    env: {
      ORVO_PLEN_ACCOUNT_ORIGIN: relayed,
      ORVO_PLEN_GATEWAY_URL: `${relayed}/`,
      ORVO_PLEN_SYNC_URL: ready.sync,
      SSL_CERT_FILE: ready.caFile,
    },
    // The own-key model endpoint's base URL.
    ownKeyBaseUrl: `${ready.account}/own-key/v1`,
    // The scripted own-key endpoint (tests/support/own_key_endpoint_double.h), a
    // server of its own: its base URL, reply script, request log and held replies.
    scriptedOwnKeyBaseUrl: `${ready.ownKey}/v1`,
    setOwnKeyReplies: (steps) => control(ready.ownKey, "/__test/replies", steps),
    // Every request: [{answer, body}], the body as sent.
    ownKeyRequests: async () => JSON.parse((await call(ready.ownKey, "GET", "/__test/requests")).body),
    heldOwnKeyReplies: async () => JSON.parse((await call(ready.ownKey, "GET", "/__test/held")).body).held,
    releaseOwnKeyReplies: async () => JSON.parse((await call(ready.ownKey, "POST", "/__test/release")).body).released,
    setAccountDown: (value) => {
      down = value;
      if (down) for (const socket of open) socket.resetAndDestroy();
    },
    // The account service's requests so far: [{method, path}].
    accountRequests: async () => JSON.parse((await call(ready.account, "GET", "/__test/requests")).body),
    setOverview: (overview) => control(ready.account, "/__test/overview", overview),
    setProfile: (profile) => control(ready.account, "/__test/profile", profile),
    setTokenLifetime: (seconds) => control(ready.account, "/__test/token-lifetime", { seconds }),
    // Every session the service knows ends, as "sign out everywhere" from another device would end them.
    endAllSessions: async () => {
      const { status } = await call(ready.account, "POST", "/api/account/sessions/revoke-all");
      if (status !== 204) throw new Error(`revoke-all: ${status}`);
    },
    // Every request the sync double received: {method, target, headers[, body]}.
    syncLog: () => jsonLines(join(syncDir, "requests.jsonl")),
    // What the sync double holds: key versions, devices, changes by workspace, shares.
    syncState: () => {
      try {
        return JSON.parse(readFileSync(join(syncDir, "state.json"), "utf8"));
      } catch {
        return { workspaces: {}, shares: {}, devices: [] };
      }
    },
    // POST /__test/faults on the sync double (see tests/support/sync_double.h).
    setSyncFaults: (faults) => control(ready.sync, "/__test/faults", faults),
    // The code the phone verification texts and accepts from now on.
    setPhoneCode: (code) => control(ready.account, "/__test/phone", { code }),
    // The companion-link grants the phone verification issued so far.
    phoneGrants: async () => JSON.parse((await call(ready.account, "GET", "/__test/phone/grants")).body),
    // Puts `count` companion transcripts in the companion cloud for the
    // account's workspace; false while no workspace is claimed yet.
    addCompanionTranscripts: async (userId, count) => {
      const { status } = await call(ready.sync, "POST", "/__test/lirra/waiting", { userId, count });
      if (status !== 204 && status !== 409) throw new Error(`/__test/lirra/waiting: ${status}`);
      return status === 204;
    },
    // The gateway's reply script for POST /v1/ai/responses: steps as in
    // tests/support/gateway_double.h ({calls}, {body}, {close}, {quota}, each may "hold").
    setGatewayReplies: (steps) => control(ready.account, "/__test/responses", steps),
    // The model calls so far: [{idempotencyKey, answer, body}].
    gatewayRequests: async () => JSON.parse((await call(ready.account, "GET", "/__test/responses")).body),
    // Held model replies not yet released, and their release (answers how many).
    heldGatewayReplies: async () => JSON.parse((await call(ready.account, "GET", "/__test/responses/held")).body).held,
    releaseGatewayReplies: async () =>
      JSON.parse((await call(ready.account, "POST", "/__test/responses/release")).body).released,
    // The overview of gateway_overview_variant for u-e2e: {agentCapabilities, coverageLimits,
    // maxModelCalls, dailyRequestLimit, requestCount}, each optional.
    setOverviewVariant: (options = {}) => control(ready.account, "/__test/overview/variant", options),
    setCloudDocuments: (organizationId, documents) =>
      control(ready.account, "/__test/cloud/documents", { organizationId, documents }),
    // The cloud library's requests: {operation, method, path[, body][, form]}.
    cloudRequests: async () => JSON.parse((await call(ready.account, "GET", "/__test/cloud/requests")).body),
    // Every uploaded file, written out: {cloudDocumentId: path}.
    cloudUploads: async () => JSON.parse((await call(ready.account, "POST", "/__test/cloud/uploads")).body),
    stop: () => {
      removeEvidence();
      relay.close();
      for (const socket of open) socket.destroy();
      child.stdin.end();
      child.kill();
    },
  };
}

// Signs in through the page's bridge with the double's code for `phone` (its
// last six digits) and keeps the credentials; answers the verify's value.
export async function signInThroughBridge(session, phone = "13800138000") {
  const started = await session.call("start_account_login", { allowAccountSwitch: true });
  assert.equal(started.ok, true, JSON.stringify(started));
  const { flowId } = started.value;
  const sent = await session.call("request_account_login_code", { flowId, phone });
  assert.equal(sent.ok, true, JSON.stringify(sent));
  const verified = await session.call("verify_account_login_code", { flowId, phone, code: phone.slice(-6) });
  assert.equal(verified.ok, true, JSON.stringify(verified));
  const kept = await session.call("persist_account_credentials", {});
  assert.equal(kept.ok, true, JSON.stringify(kept));
  return verified.value;
}

// The gateway script of a document agent that reads the anchor, inserts one
// paragraph of `markdown` after it and submits that as its proposal.
export function insertAfterAnchorScript(anchor, markdown, summary) {
  return [
    { calls: [{ id: "c1", name: "read_draft", arguments: { blockIds: [anchor.blockId] } }] },
    {
      calls: [
        {
          id: "c2",
          name: "apply_draft_patch",
          arguments: {
            draftRevision: 0,
            operations: [
              {
                operation: "insert_block",
                afterBlockId: anchor.blockId,
                expectedAfterHash: anchor.hash,
                kind: "paragraph",
                markdown,
              },
            ],
          },
        },
      ],
    },
    { calls: [{ id: "c3", name: "submit_proposal", arguments: { summary, citationIds: [] } }] },
  ];
}

// The arguments of "start_document_agent_resource_task" that confirm `preflight`,
// the answer of "preflight_document_agent_task" to `request`.
export function confirmedResourceTask(request, preflight) {
  const { preferredAnchorBlockId, ...confirmed } = request;
  return {
    ...confirmed,
    proposedTaskId: preflight.proposedTaskId,
    frozenAt: preflight.frozenAt,
    expectedRevision: preflight.expectedRevision,
    anchorBlockId: preferredAnchorBlockId,
    expectedAnchorHash: preflight.anchor.hash,
    expectedScopeHash: preflight.scopeHash,
    expectedSelectionHash: preflight.selectionHash,
    expectedManifestHash: preflight.manifestHash,
  };
}
